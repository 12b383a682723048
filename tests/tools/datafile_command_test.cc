// `sonmira datafile ...` end to end in-process: files in, files out, exit
// statuses, the library's own messages on refusal, and nothing written on
// failure.
#include <gtest/gtest.h>

#include "tools/sonmira/lib/datafile_codec.h"
#include "tools/sonmira/lib/tool.h"
#include "tools/tool_testing.h"

namespace sonmira {
namespace {

using testing::run_tool;
using testing::TempDir;
using testing::ToolRun;

// Gives a model_name instead of raw model id fields, so compile has to build the id and dump has
// to turn it back into the name. In the compiled file config.inner.window sits at offset 14: five
// header bytes, the id of config, five nested header bytes, the id of inner, its field count and
// the id of window. The tests that patch or cut this file rely on that offset, so a field written
// ahead of window would break them.
constexpr char kSealedJson[] = R"({
  "struct": "TestDataFile",
  "model_name": "cli-model",
  "value": {"config": {"inner": {"window": 5}, "blob": [1, 2, 3], "gain": 0.75}}
})";

// Compiles `json` into dir/name; fails the test if the tool refuses.
std::string compile_to(const TempDir& dir, const std::string& json, const std::string& name) {
  // The JSON stays in the directory beside the output, which matters to a test that compares
  // directory listings.
  testing::write_text(dir.file(name + ".json"), json);
  const ToolRun run =
      run_tool({"datafile", "compile", dir.file(name + ".json"), "-o", dir.file(name)});
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return nothing and so cannot be used
  // in a function with a return value. After a refusal the caller still gets the path, though the
  // file may not exist.
  EXPECT_EQ(run.status, 0) << run.err;
  // Even a successful run must keep stderr empty, so a stray warning fails the caller too.
  EXPECT_EQ(run.err, "");
  return dir.file(name);
}

TEST(DatafileCommand, CompileDumpCompileGivesTheSameFile) {
  TempDir dir;
  const std::string data = compile_to(dir, kSealedJson, "model.data");
  const ToolRun dumped = run_tool({"datafile", "dump", data});
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_EQ(dumped.err, "");
  // rfind with position 0 can match only at the start, so this is a prefix check. It pins the key
  // order and shows that the sealed id comes back as model_name.
  EXPECT_EQ(dumped.out.rfind("{\n  \"struct\": \"TestDataFile\",\n  \"model_name\": \"cli-model\",", 0),
            0u)
      << dumped.out;
  // Closes the round trip: the dumped text is fed back unchanged, and byte equality means the JSON
  // carried everything in the file, the sealed model id included.
  const std::string again = compile_to(dir, dumped.out, "again.data");
  EXPECT_EQ(testing::read_bytes(again), testing::read_bytes(data));

  // -o writes the same text to a file instead.
  const ToolRun to_file = run_tool({"datafile", "dump", data, "-o", dir.file("dump.json")});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  // With -o the text goes to the file alone; stdout has to stay empty.
  EXPECT_EQ(to_file.out, "");
  const std::vector<uint8_t> text = testing::read_bytes(dir.file("dump.json"));
  EXPECT_EQ(std::string(text.begin(), text.end()), dumped.out);
}

TEST(DatafileCommand, CorruptedFileReportsTheChecksumMessage) {
  TempDir dir;
  const std::string data = compile_to(dir, kSealedJson, "model.data");
  std::vector<uint8_t> bytes = testing::read_bytes(data);
  // Flips one bit in the low byte of window, turning 5 into 69. Counts and field ids are
  // untouched, so the structure reads normally and only the checksum can reveal the change.
  bytes[14] ^= 0x40;  // config.inner.window: still parses
  testing::write_bytes(data, bytes);
  const ToolRun run = run_tool({"datafile", "dump", data, "-o", dir.file("out.json")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "sonmira datafile dump: '" + data + "' is not a valid TestDataFile:\n"
                     "  Checksum of endpointer data file differs.\n");
  // Verification has to come before the output is created, otherwise a refused dump would leave a
  // file behind.
  EXPECT_FALSE(testing::file_exists(dir.file("out.json")));

  // --no-verify still prints it; the model id no longer folds into a name.
  const ToolRun unverified = run_tool({"datafile", "dump", data, "--no-verify"});
  EXPECT_EQ(unverified.status, 0) << unverified.err;
  // Without a matching checksum the dump falls back to the plain fields, so the 32-byte length
  // shows up and the model_name key must be gone.
  EXPECT_NE(unverified.out.find("\"model_id_length\": 32"), std::string::npos) << unverified.out;
  EXPECT_EQ(unverified.out.find("model_name"), std::string::npos);
}

TEST(DatafileCommand, DumpReportsEveryRefusalWithTheLibraryMessages) {
  TempDir dir;
  const std::vector<uint8_t> sealed = testing::read_bytes(compile_to(dir, kSealedJson, "m.data"));
  std::vector<uint8_t> wrong_version = sealed;
  // Offset 3 is the low byte of the version, after the field count and the two magic bytes. The
  // magic stays intact, so the struct is still recognised and the refusal is about its version.
  wrong_version[3] = 9;
  // Keeps offsets 0 to 14, which is one of the two bytes of window. The reader therefore fails at
  // position 14 (0xe) wanting 2 bytes, and each enclosing struct adds its own line to the message.
  const std::vector<uint8_t> truncated(sealed.begin(), sealed.begin() + 15);
  const std::string short_id =
      R"({"struct": "TestHotwordFile", "value": {"config": {"inner": {"window": 5}},
          "model_id": {"text": "123456789\u0000"}}})";
  testing::write_text(dir.file("short.json"), short_id);
  // The library refuses an id of this length, so the input for the later dump can only be built
  // with --no-verify.
  ASSERT_EQ(run_tool({"datafile", "compile", dir.file("short.json"), "-o", dir.file("short.data"),
                      "--no-verify"})
                .status,
            0);
  // The extra arguments go after the file path, and message is what must follow the quoted path.
  // In the last case the bytes 2, 5, 0 are a field count and version 5, enough to pick
  // VersionOnly; the next byte is field id 9, which that struct lacks, so reading stops at
  // position 4.
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {"wrong version, told by its magic", wrong_version, {},
       "is not a valid TestDataFile:\n  Invalid version number for TestDataFile.\n"},
      {"truncated", truncated, {},
       "is not a valid TestDataFile:\n"
       "  read failed &read_target buffer.size 15 length 2 pos 14\n"
       "  Failed to read InnerConfig.window at 0xe\n"
       "  Failed to read OuterConfig.inner\n"
       "  Failed to read TestDataFile.config\n"},
      {"hotword file with a 10-byte model id", testing::read_bytes(dir.file("short.data")), {},
       "is not a valid TestHotwordFile:\n  Invalid model ID length found in data buffer.\n"},
      {"the struct's own loader", {0}, {"--struct", "RefusingConfig"},
       "is not a valid RefusingConfig:\n  RefusingConfig loader says no.\n"},
      {"unknown field, with the reader's diagnostics", {2, 5, 0, 9, 0}, {},
       "is not a valid VersionOnly:\n"
       "  Unknown field id 9 in VersionOnly\n"
       "  Unknown field diagnostics for struct VersionOnly:\n"
       "  Buffer: pos = 4 size = 5 contents = 00000000000000000000000000000000\n"
       "  Fields set: 1 = 0, 2 = 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::write_bytes(dir.file("case.data"), c.bytes);
    std::vector<std::string> args = {"datafile", "dump", dir.file("case.data")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // Compares the whole error text, not just its first line, so the order of the library's
    // messages is checked as well.
    EXPECT_EQ(run.err, "sonmira datafile dump: '" + dir.file("case.data") + "' " + c.message);
  }
}

TEST(DatafileCommand, CompileRefusesWhatTheLibraryRefusesUnlessAskedNotToVerify) {
  TempDir dir;
  // Sets only threshold and leaves out window, which InnerConfig requires. The JSON itself is well
  // formed, so the refusal comes from reading back the built bytes.
  testing::write_text(dir.file("in.json"),
                      R"({"struct": "OuterConfig", "value": {"inner": {"threshold": 1}}})");
  const ToolRun run =
      run_tool({"datafile", "compile", dir.file("in.json"), "-o", dir.file("out.data")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "sonmira datafile compile: the library refuses the OuterConfig built from '" +
                         dir.file("in.json") +
                         "' (nothing written; --no-verify writes it anyway):\n"
                         "  window has not been set in InnerConfig.\n"
                         "  Failed to read OuterConfig.inner\n");
  // The input must be the sole entry: neither out.data nor a temporary file may remain after the
  // refusal.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.json"});
  const ToolRun forced = run_tool(
      {"datafile", "compile", dir.file("in.json"), "-o", dir.file("out.data"), "--no-verify"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  // Reads as field count 3 (magic, version and one field), magic 0x1234 and version 2 in
  // little-endian order, id 1 for inner, its field count 1, id 2 for threshold, then 1.0f as
  // 0x3f800000.
  EXPECT_EQ(testing::read_bytes(dir.file("out.data")),
            std::vector<uint8_t>({3, 0x34, 0x12, 2, 0, 1, 1, 2, 0, 0, 0x80, 0x3f}));
}

TEST(DatafileCommand, BadInputFailsCleanlyAndWritesNothing) {
  TempDir dir;
  testing::write_text(dir.file("good.json"), kSealedJson);
  // The stray comma is the 13th character of the second line, which is the position the expected
  // message names. Changing the spacing here changes that column.
  testing::write_text(dir.file("syntax.json"), "{\"struct\": \"OuterConfig\",\n  \"value\": {,}}");
  testing::write_text(dir.file("dup.json"), R"({"struct": "OuterConfig", "struct": "OuterConfig"})");
  testing::write_text(dir.file("unknown.json"), R"({"struct": "OuterConfig", "value": {"x": 1}})");
  // Matches no registered header. The cases that pass this file along with a bad option must be
  // refused for the option, not for the bytes.
  testing::write_bytes(dir.file("noise.data"), {0x11, 0x22, 0x33, 0x44});
  // 1e500 exceeds the largest double, about 1.8e308. Its last digit is character 36 of the second
  // line, the column reported in the expected message.
  testing::write_text(dir.file("huge.json"),
                      "{\"struct\": \"OuterConfig\",\n \"value\": {\"inner\": {\"window\": 1e500}}}");
  // Snapshot taken once all inputs exist; every case compares the directory with it, so a new
  // input file has to be written above this line.
  const std::vector<std::string> inputs = dir.entries();
  const struct {
    const char* label;
    // Complete command lines, where @ stands for the temporary directory. One dump case writes to
    // @/./noise.data, a different spelling of its input path, so comparing the two strings would
    // not be enough to catch it.
    std::vector<std::string> args;
    // Status 2 is for command lines refused as such, including an output that is also the input; 1
    // is for failures over files, their contents or struct names. An unknown --struct name
    // therefore gives 1, while --struct without a value gives 2.
    int status;
    std::string err;  // the first line of the error text
  } cases[] = {
      {"missing JSON", {"datafile", "compile", "@/missing.json", "-o", "@/out.data"}, 1,
       "sonmira datafile compile: cannot read '@/missing.json': No such file or directory"},
      {"unreadable JSON", {"datafile", "compile", "@/syntax.json", "-o", "@/out.data"}, 1,
       "sonmira datafile compile: @/syntax.json: line 2, column 13: syntax error while parsing "
       "object key - unexpected ','; expected string literal"},
      {"duplicate key", {"datafile", "compile", "@/dup.json", "-o", "@/out.data"}, 1,
       "sonmira datafile compile: @/dup.json: duplicate key 'struct'"},
      {"unknown field", {"datafile", "compile", "@/unknown.json", "-o", "@/out.data"}, 1,
       "sonmira datafile compile: @/unknown.json: value: unknown field 'x' in OuterConfig (its "
       "fields: inner, options, num_items, items, blob_size, blob, kind, choice, width, "
       "wide_blob, big, gain)"},
      {"output folder missing", {"datafile", "compile", "@/good.json", "-o", "@/no/out.data"}, 1,
       "sonmira datafile compile: cannot write '@/no/out.data': No such file or directory"},
      {"output is a folder", {"datafile", "compile", "@/good.json", "-o", "@"}, 1,
       "sonmira datafile compile: cannot write '@': it is a folder"},
      {"no -o", {"datafile", "compile", "@/good.json"}, 2,
       "sonmira datafile compile: missing --output OUT.data"},
      {"unknown option", {"datafile", "compile", "@/good.json", "-o", "@/x", "--fast"}, 2,
       "sonmira datafile compile: unknown option '--fast'"},
      {"two inputs", {"datafile", "compile", "@/good.json", "@/good.json", "-o", "@/x"}, 2,
       "sonmira datafile compile: unexpected argument '@/good.json'"},
      {"missing data file", {"datafile", "dump", "@/missing.data"}, 1,
       "sonmira datafile dump: cannot read '@/missing.data': No such file or directory"},
      {"data file is a folder", {"datafile", "dump", "@"}, 1,
       "sonmira datafile dump: cannot read '@': not a regular file"},
      {"struct not told by the header", {"datafile", "dump", "@/noise.data"}, 1,
       "sonmira datafile dump: @/noise.data: the file does not start with the magic or version "
       "number of a known struct, nor does it read as one without them; name its struct with "
       "--struct (known: OuterConfig, TestDataFile, TestHotwordFile, VersionOnly, "
       "RefusingConfig)"},
      {"unknown --struct", {"datafile", "dump", "@/noise.data", "--struct", "Nope"}, 1,
       "sonmira datafile dump: unknown struct 'Nope' (known: OuterConfig, TestDataFile, "
       "TestHotwordFile, VersionOnly, RefusingConfig)"},
      {"--struct without its value", {"datafile", "dump", "@/noise.data", "--struct"}, 2,
       "sonmira datafile dump: --struct needs a value (NAME)"},
      {"bad sample rate", {"datafile", "dump", "@/noise.data", "--sample-rate", "16k"}, 2,
       "sonmira datafile dump: --sample-rate must be a positive number of Hz, not '16k'"},
      {"unknown datafile command", {"datafile", "convert"}, 2,
       "sonmira: datafile needs a command (unknown: 'convert'):"},
      {"output is the input", {"datafile", "compile", "@/good.json", "-o", "@/good.json"}, 2,
       "sonmira datafile compile: '@/good.json' is both the input and the output; write to "
       "another file"},
      {"dump output is the input", {"datafile", "dump", "@/noise.data", "-o", "@/./noise.data"}, 2,
       "sonmira datafile dump: '@/./noise.data' is both the input and the output; write to "
       "another file"},
      {"number beyond a double", {"datafile", "compile", "@/huge.json", "-o", "@/out.data"}, 1,
       "sonmira datafile compile: @/huge.json: line 2, column 36: number overflow parsing "
       "'1e500' (beyond the range of a JSON number this tool reads)"},
      {"unknown command", {"transcribe"}, 2,
       "sonmira: unknown command 'transcribe' (see 'sonmira --help')"},
      {"no command", {}, 2, "usage: sonmira <command> [arguments]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The command prefix is empty because the cases spell out the full line, down to the one with
    // no arguments at all.
    const std::vector<std::string> args = testing::tool_args("", c.args, dir);
    const std::string expected = testing::in_dir(c.err, dir);
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    // If the text has no newline, find returns npos and substr keeps all of it, so one-line
    // messages need no special treatment.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), expected);
    EXPECT_EQ(dir.entries(), inputs) << "nothing written, no temporary files left";
  }
}

TEST(DatafileCommand, DumpWarnsWhenTheJsonCannotRebuildTheFile) {
  TempDir dir;
  // OuterConfig carries no model id, so changing a byte afterwards is not caught by a checksum and
  // the dump gets as far as its warning.
  testing::write_text(dir.file("in.json"),
                      R"({"struct": "OuterConfig", "value": {"inner": {"window": 1}, "blob": [5]}})");
  ASSERT_EQ(run_tool({"datafile", "compile", dir.file("in.json"), "-o", dir.file("a.data")}).status,
            0);
  const std::vector<uint8_t> clean = testing::read_bytes(dir.file("a.data"));
  std::vector<uint8_t> filler = clean;
  filler.back() = 0x7f;  // the blob's filler after its single element
  testing::write_bytes(dir.file("filler.data"), filler);
  const ToolRun run = run_tool({"datafile", "dump", dir.file("filler.data")});
  EXPECT_EQ(run.status, 0) << run.err;
  // The dump succeeds and still warns: the JSON has no place for the filler value, so compiling it
  // again differs at the one changed byte, the last in the file.
  EXPECT_EQ(run.err, "sonmira datafile dump: warning: the JSON compiles to bytes that differ from '" +
                         dir.file("filler.data") + "' from offset " +
                         std::to_string(filler.size() - 1) +
                         " (nonzero alignment or filler bytes, a field given twice, or a value "
                         "the record cannot hold exactly)\n");

  std::vector<uint8_t> trailing = clean;
  trailing.push_back(0);
  testing::write_bytes(dir.file("trailing.data"), trailing);
  const ToolRun extra = run_tool({"datafile", "dump", dir.file("trailing.data")});
  EXPECT_EQ(extra.status, 0) << extra.err;
  // The end of the struct is the size of the untouched file, and the added byte lies just past it.
  // Exact equality also means the warning about differing bytes must not appear here as well.
  EXPECT_EQ(extra.err, "sonmira datafile dump: warning: '" + dir.file("trailing.data") +
                           "' has 1 bytes after the end of the struct (at " +
                           std::to_string(clean.size()) +
                           "); the library does not read them and the JSON leaves them out\n");
}

TEST(DatafileCommand, DetectionByVersionAndAmbiguity) {
  TempDir dir;
  // VersionOnly: count 2 (version + one field), version 5, window = 7.
  testing::write_bytes(dir.file("v.data"), {2, 5, 0, 1, 7, 0});
  const ToolRun run = run_tool({"datafile", "dump", dir.file("v.data")});
  EXPECT_EQ(run.status, 0) << run.err;
  // The version is not part of the JSON; the struct name alone implies it.
  EXPECT_EQ(run.out, "{\n  \"struct\": \"VersionOnly\",\n  \"value\": {\"window\": 7}\n}\n");

  // Two names share one description, so a header that fits one fits the other and detection cannot
  // choose between them.
  const tool::StructRegistry twins(std::vector<tool::RegisteredStruct>{
      {"VersionOnly", &testing::kVersionOnlyDescription, tool::ModelIdRule::kNone, nullptr},
      {"AlsoVersionOnly", &testing::kVersionOnlyDescription, tool::ModelIdRule::kNone, nullptr},
  });
  const ToolRun ambiguous = run_tool({"datafile", "dump", dir.file("v.data")}, twins);
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_EQ(ambiguous.err, "sonmira datafile dump: " + dir.file("v.data") +
                               ": the file's header matches several structs (VersionOnly, "
                               "AlsoVersionOnly); name its struct with --struct\n");
  // Naming the struct settles the tie, with the same file and registry that were refused just
  // before.
  EXPECT_EQ(run_tool({"datafile", "dump", dir.file("v.data"), "--struct", "AlsoVersionOnly"},
                     twins)
                .status,
            0);
}

TEST(DatafileCommand, HelpAndSchema) {
  const ToolRun overview = run_tool({"--help"});
  EXPECT_EQ(overview.status, 0);
  EXPECT_NE(overview.out.find("  datafile compile  build a data file"), std::string::npos)
      << overview.out;
  EXPECT_NE(overview.out.find("  decimate          lower the sample rate"), std::string::npos);
  for (const char* name : {"compile", "dump", "schema"}) {
    const ToolRun help = run_tool({"datafile", name, "--help"});
    EXPECT_EQ(help.status, 0) << name;
    EXPECT_EQ(help.out.rfind(std::string("usage: sonmira datafile ") + name, 0), 0u) << help.out;
    // Both ways of asking for help must print identical text.
    EXPECT_EQ(help.out, run_tool({"help", "datafile", name}).out);
  }
  const ToolRun list = run_tool({"datafile", "schema"});
  // Lists the structs in the same order as the "known:" lists in the error messages, and marks
  // those that have a model id.
  EXPECT_EQ(list.out, "OuterConfig\nTestDataFile  (data file with a model id)\n"
                      "TestHotwordFile  (data file with a model id)\nVersionOnly\nRefusingConfig\n");
  const ToolRun schema = run_tool({"datafile", "schema", "OuterConfig"});
  EXPECT_EQ(schema.status, 0);
  // Checks the beginning only, so fields after inner can change freely. 4660 is 0x1234, the magic
  // seen as 0x34, 0x12 in the compiled bytes above.
  EXPECT_EQ(schema.out.rfind("OuterConfig (magic number 4660, version 2)\n"
                             "  1  inner: struct InnerConfig, required\n"
                             "         1  window: int16, required\n"
                             "         2  threshold: float, default 0.25\n",
                             0),
            0u)
      << schema.out;
  EXPECT_EQ(run_tool({"datafile", "schema", "Nope"}).status, 1);
  // Passes the tool's own registry, so listing its structs is tried as well as listing the test
  // ones.
  EXPECT_EQ(run_tool({"datafile", "schema"}, tool::tool_struct_registry()).status, 0);
}

// Registered structs go by their description's name, and every data file
// ends with the model id fields the tool seals.
TEST(DatafileCommand, RegisteredDataFilesHaveModelIdFields) {
  // Iterates over pointers so that the registries are not copied and the loop can tell by address
  // which one it is in.
  for (const tool::StructRegistry* registry :
       {&tool::tool_struct_registry(), &testing::test_struct_registry()}) {
    for (const tool::RegisteredStruct& entry : registry->entries()) {
      SCOPED_TRACE(entry.name);
      if (registry == &tool::tool_struct_registry()) {
        EXPECT_STREQ(entry.name, entry.description->name);
      }
      if (entry.model_id == tool::ModelIdRule::kNone) continue;
      const FieldDescription* id = struct_field_by_id(entry.description, 255);
      const FieldDescription* length = struct_field_by_id(entry.description, 254);
      // ASSERT, since both pointers are dereferenced below; a struct without these fields ends the
      // test before later entries are looked at.
      ASSERT_NE(id, nullptr);
      ASSERT_NE(length, nullptr);
      EXPECT_STREQ(id->name, "model_id");
      EXPECT_EQ(id->wire, kWireBlob);
      // Ties the blob to its length: the count of model_id has to come from field 254, the uint16
      // checked next.
      EXPECT_EQ(id->count_id, 254);
      EXPECT_EQ(length->wire, kWireUint16);
      EXPECT_FALSE(id->flags & kFieldPadded);
    }
  }
}

}  // namespace
}  // namespace sonmira
