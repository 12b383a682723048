// `sonmira datafile compile | dump | schema`: the data-file commands over the
// generic codec (datafile_codec.h) and the struct registry.
#include <cstring>

#include "tools/sonmira/lib/datafile_codec.h"
#include "tools/sonmira/lib/files.h"
#include "tools/sonmira/lib/library_log.h"
#include "tools/sonmira/lib/tool.h"

namespace sonmira::tool {

namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// A nested struct is never a file the library reads on its own.
std::string nested_struct_message(const RegisteredStruct& entry) {
  // The command named in this text exists for FrontendConfig, so a new nested struct that gets a
  // command of its own needs the wording extended. run_compile and run_dump both return this
  // message, each after finding a role other than kTopLevel.
  return std::string(entry.name) +
         " is a nested struct, not a file the library reads on its own; commands that need "
         "one alone take its JSON (FrontendConfig: sonmira features --config)";
}

// The sample rate the library's loaders build engine data for.
bool sample_rate_option(ToolContext& context, const Command& command, const ParsedArgs& args,
                        LoadOptions* options) {
  // Without the flag, `options` keeps the default from LoadOptions. The help texts of compile and
  // dump state that default as 16000, so the three have to change together.
  if (!args.has("--sample-rate")) return true;
  long long rate = 0;
  // The bounds are inclusive: 1 and 1000000 pass, while 0, -8000 and 1000001 are usage errors. The
  // upper bound also keeps the cast to int32_t below lossless.
  if (!parse_int(args.get("--sample-rate"), 1, 1000000, &rate)) {
    tool_usage_error(context, command, "--sample-rate must be a positive number of Hz, not '" +
                                           args.get("--sample-rate") + "'");
    // The usage error has already been reported here, so callers only return kExitUsage and must
    // not print a second message.
    return false;
  }
  options->sample_rate = static_cast<int32_t>(rate);
  return true;
}

// Works strictly in memory until the last step: parse the JSON, build the bytes, check the
// struct's role, verify, then write. Each failure returns before write_file_atomically is reached,
// so a refused document leaves an existing output as it was.
int run_compile(ToolContext& context, const ParsedArgs& args) {
  // Built once, on the first call, and used for the command name in messages. The factory only
  // stores a pointer to run_compile and does not call it, so the mutual reference does not
  // recurse.
  static const Command command = datafile_compile_command();
  const std::string& input = args.positional[0];
  const std::string output = args.get("--output");
  LoadOptions options;
  if (!sample_rate_option(context, command, args, &options)) return kExitUsage;
  std::string text;
  std::string error;
  // Checked before any reading, because writing over the input would destroy the JSON being
  // compiled. A clash counts as a usage error, unlike the read, parse and build failures below.
  if (!check_output_is_not_input(input, output, &error)) {
    return tool_usage_error(context, command, error);
  }
  if (!read_text_file(input, &text, &error)) return tool_fail(context, command, error);
  Json document;
  if (!json_parse(text, &document, &error)) {
    return tool_fail(context, command, input + ": " + error);
  }
  std::vector<uint8_t> bytes;
  const RegisteredStruct* entry = nullptr;
  // The folder of the input is the base for {"file": ...} values, not the working directory: for
  // conf/a.json, {"file": "w.bin"} means conf/w.bin. `entry` is read below only because success
  // has filled it in.
  if (!datafile_compile(document, context.registry, path_folder(input), &bytes, &entry, &error)) {
    return tool_fail(context, command, input + ": " + error);
  }
  // The role can be tested only now, since the struct is named inside the document and looked up
  // during compilation. A nested struct compiles without error but is rejected here, even with
  // --no-verify.
  if (entry->role != StructRole::kTopLevel) {
    return tool_fail(context, command, input + ": " + nested_struct_message(*entry));
  }
  if (!args.has("--no-verify")) {
    // A std::vector<uint8_t> promises no alignment suited to the structs, so verification reads
    // the bytes through AlignedBytes. run_dump loads its file straight into one for the same use.
    const AlignedBytes aligned(bytes.data(), bytes.size());
    // The log has to exist before datafile_verify runs, since the library reports the reasons for
    // a refusal there and not in the return value. Messages from an accepted file are collected
    // too but not shown.
    LibraryLog log;
    const bool accepted = datafile_verify(*entry, aligned.data(), aligned.size(), options);
    const std::string messages = log.finish();
    if (!accepted) {
      return tool_fail_with_log(context, command,
                                "the library refuses the " + std::string(entry->name) +
                                    " built from " + quoted(input) +
                                    " (nothing written; --no-verify writes it anyway):",
                                messages);
    }
  }
  if (!write_file_atomically(output, bytes.data(), bytes.size(), &error)) {
    return tool_fail(context, command, error);
  }
  return kExitOk;
}

// Where the JSON does not rebuild the file byte for byte, says so.
void warn_round_trip(ToolContext& context, const Command& command, const std::string& input,
                     const Json& document, const uint8_t* data, size_t size, size_t end) {
  // `end` is where the reader stopped. With size 120 and end 112, the warning reports 8 bytes
  // after the struct at 112; the comparison below then covers just the first 112 bytes.
  if (end < size) {
    context.err << "sonmira " << command.name << ": warning: " << quoted(input) << " has "
                << size - end << " bytes after the end of the struct (at " << end
                << "); the library does not read them and the JSON leaves them out\n";
  }
  std::vector<uint8_t> rebuilt;
  std::string error;
  // Compiles the document that was just printed, as a later `datafile compile` would. The struct
  // is already known, so no entry is requested. A failure here is a warning, because the dump
  // itself has succeeded.
  if (!datafile_compile(document, context.registry, ".", &rebuilt, nullptr, &error)) {
    context.err << "sonmira " << command.name << ": warning: the JSON does not compile back ("
                << error << ")\n";
    return;
  }
  // The sizes are compared first, which keeps memcmp within `rebuilt` when the rebuilt struct is
  // shorter than `end`.
  if (rebuilt.size() == end && memcmp(rebuilt.data(), data, end) == 0) return;
  size_t at = 0;
  while (at < end && at < rebuilt.size() && rebuilt[at] == data[at]) ++at;
  // `at` is the first differing offset, or the shorter length when one side is a prefix of the
  // other: 96 matching rebuilt bytes against an `end` of 112 report offset 96.
  context.err << "sonmira " << command.name << ": warning: the JSON compiles to bytes that differ"
              << " from " << quoted(input) << " from offset " << at
              << " (nonzero alignment or filler bytes, a field given twice, or a value the"
              << " record cannot hold exactly)\n";
}

// Settles the options and the struct name before reading the file, then verifies, converts, prints
// and finally compares. Trouble found by warn_round_trip goes to the error stream and leaves the
// exit status at kExitOk.
int run_dump(ToolContext& context, const ParsedArgs& args) {
  static const Command command = datafile_dump_command();
  const std::string& input = args.positional[0];
  std::string error;
  LoadOptions options;
  if (!sample_rate_option(context, command, args, &options)) return kExitUsage;
  const RegisteredStruct* entry = nullptr;
  if (args.has("--struct")) {
    entry = context.registry.find(args.get("--struct"));
    if (entry == nullptr) {
      return tool_fail(context, command, "unknown struct '" + args.get("--struct") +
                                             "' (known: " + context.registry.names() + ")");
    }
    if (entry->role != StructRole::kTopLevel) {
      return tool_fail(context, command, nested_struct_message(*entry));
    }
  }
  if (args.has("--output") && !check_output_is_not_input(input, args.get("--output"), &error)) {
    return tool_usage_error(context, command, error);
  }
  AlignedBytes bytes;
  if (!read_file(input, &bytes, &error)) return tool_fail(context, command, error);
  // Detection from the contents runs only when --struct was not given, so an explicit name also
  // serves for a file that detect() cannot identify.
  if (entry == nullptr) {
    entry = context.registry.detect(bytes.data(), bytes.size(), &error);
    if (entry == nullptr) return tool_fail(context, command, input + ": " + error);
  }
  Json document;
  size_t end = 0;
  {
    // The enclosing block ends this log's life before the JSON is printed and before
    // warn_round_trip runs the codec again, so the captured messages concern only verification and
    // reading.
    LibraryLog log;
    // --no-verify skips the loader and checksum checks, not the parse: datafile_to_json must still
    // succeed.
    const bool accepted =
        args.has("--no-verify") || datafile_verify(*entry, bytes.data(), bytes.size(), options);
    // A refused file is not read a second time, so the messages come from the step that refused
    // it.
    const bool read = accepted && datafile_to_json(*entry, bytes.data(), bytes.size(), &document,
                                                   &end);
    const std::string messages = log.finish();
    if (!accepted || !read) {
      return tool_fail_with_log(context, command,
                                quoted(input) + " is not a valid " + entry->name + ":", messages);
    }
  }
  const std::string text = json_print(document);
  if (args.has("--output")) {
    if (!write_file_atomically(args.get("--output"), text.data(), text.size(), &error)) {
      return tool_fail(context, command, error);
    }
  } else {
    context.out << text;
    // Flushed before warn_round_trip writes to the other stream, so that on a shared terminal the
    // warning follows the JSON instead of landing inside it.
    context.out.flush();
  }
  warn_round_trip(context, command, input, document, bytes.data(), bytes.size(), end);
  return kExitOk;
}

int run_schema(ToolContext& context, const ParsedArgs& args) {
  static const Command command = datafile_schema_command();
  if (args.positional.empty()) {
    if (context.registry.entries().empty()) {
      context.out << "No top-level structs are registered yet.\n";
      return kExitOk;
    }
    // Set during the first pass so that the nested heading appears only when there is something to
    // put under it.
    bool nested = false;
    for (const RegisteredStruct& entry : context.registry.entries()) {
      if (entry.role != StructRole::kTopLevel) {
        nested = true;
        continue;
      }
      context.out << entry.name
                  << (entry.model_id != ModelIdRule::kNone ? "  (data file with a model id)" : "")
                  << "\n";
    }
    if (nested) {
      context.out << "\nnested structs (not files of their own):\n";
      for (const RegisteredStruct& entry : context.registry.entries()) {
        if (entry.role != StructRole::kTopLevel) context.out << entry.name << "\n";
      }
    }
    return kExitOk;
  }
  const RegisteredStruct* entry = context.registry.find(args.positional[0]);
  if (entry == nullptr) {
    std::string known = context.registry.names();
    const std::string nested = context.registry.names(StructRole::kNested);
    // names() yields the word "none" for a role without entries, and this test depends on that
    // exact text. With one struct of each role the message reads "(known: A; nested: B)".
    if (nested != "none") known += "; nested: " + nested;
    return tool_fail(context, command,
                     "unknown struct '" + args.positional[0] + "' (known: " + known + ")");
  }
  context.out << datafile_schema_text(*entry);
  return kExitOk;
}

}  // namespace

// The two 1s are the least and greatest number of positional arguments, which is what lets
// run_compile index positional[0] unchecked. The trailing `true` marks --output as required, so it
// is read there without has().
Command datafile_compile_command() {
  return Command{
      "datafile compile",
      "IN.json -o OUT.data [--no-verify] [--sample-rate R]",
      "build a data file or configuration from its JSON description",
      "Builds the serialized struct a JSON document describes, with the library's own schema\n"
      "descriptions:\n\n"
      "  {\"struct\": \"<top-level struct>\", \"model_name\": \"<name>\", \"value\": {...}}\n\n"
      "Fields are written in the order given. Scalars are numbers; nested structs and union\n"
      "alternatives are objects; an absent struct pointer is null; arrays of structs are\n"
      "arrays of objects; in-place arrays are arrays of integers, {\"text\": \"...\"},\n"
      "{\"base64\": \"...\"} or {\"file\": \"path relative to IN.json\"}. Count fields may be\n"
      "left out (they are written just before their array), and so may width fields that\n"
      "have a nonzero default. \"model_name\" (data files only) appends model_id_length and\n"
      "model_id with a correct checksum trailer. The result is read back and verified as\n"
      "the library's loader would before OUT.data is written; refusals print the library's\n"
      "messages. 'sonmira datafile schema NAME' lists a struct's fields.\n",
      {{"--output", "-o", "OUT.data", "where to write the bytes", true},
       {"--no-verify", nullptr, nullptr, "write the bytes even if the library refuses them"},
       {"--sample-rate", nullptr, "R", "sample rate (Hz) for loaders that build engine data "
                                       "(default 16000)"}},
      1,
      1,
      run_compile,
  };
}

// Here --output is optional, so run_dump tests has() before each use. The 512 in the help repeats
// kInlineBlobBytes by hand and has to follow it if that constant changes.
Command datafile_dump_command() {
  return Command{
      "datafile dump",
      "IN.data [--struct NAME] [-o OUT.json] [--no-verify] [--sample-rate R]",
      "verify a data file as the library loads it and print it as JSON",
      "Tells the struct from its magic and version numbers (or --struct NAME), verifies the\n"
      "file as the library's loader would (printing the library's own messages when it is\n"
      "refused, with exit status 1), and prints it as the JSON that 'datafile compile' turns\n"
      "back into the same bytes, with the fields in the order they appear in the file.\n"
      "In-place arrays print as integer lists (signed, by element width), as text when\n"
      "printable, and as base64 beyond 512 bytes. A sealed model id prints as \"model_name\".\n"
      "A warning says so when the JSON would not rebuild the file byte for byte (for\n"
      "example nonzero filler bytes, or bytes after the struct).\n",
      {{"--struct", nullptr, "NAME", "the file's top-level struct"},
       {"--output", "-o", "OUT.json", "write the JSON to a file instead of standard output"},
       {"--no-verify", nullptr, nullptr, "only parse; skip the loader and checksum checks"},
       {"--sample-rate", nullptr, "R", "sample rate (Hz) for loaders that build engine data "
                                       "(default 16000)"}},
      1,
      1,
      run_dump,
  };
}

// Zero positional arguments are allowed, so run_schema must test for an empty list before it looks
// at positional[0].
Command datafile_schema_command() {
  return Command{
      "datafile schema",
      "[NAME]",
      "list the top-level structs, or the fields of one",
      "Without NAME, lists the top-level structs that 'datafile compile' and 'datafile dump'\n"
      "know, and the nested structs that other commands take as JSON of their own (such as\n"
      "the FrontendConfig of 'sonmira features --config'). With NAME, prints its fields as the library describes them: id, name, wire\n"
      "type, dependencies, presence and default, nested structs indented below their field.\n",
      {},
      0,
      1,
      run_schema,
  };
}

}  // namespace sonmira::tool
