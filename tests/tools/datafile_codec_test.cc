// The data-file codec: JSON -> bytes -> JSON -> bytes on schemas that cover
// every field form, the bytes checked against the library's encoder and
// reader, and the compile errors a JSON author meets.
#include "tools/sonmira/lib/datafile_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "sonmira/support/arena.h"
#include "sonmira/support/data_file_integrity.h"
#include "testing/struct_encoder.h"
#include "sonmira/support/struct_reader.h"
#include "testing/log_capture.h"
#include "testing/random.h"
#include "tools/sonmira/lib/files.h"
#include "tools/tool_testing.h"

namespace sonmira {
namespace {

using testing::kInnerConfigDescription;
using testing::kOptionsConfigDescription;
using testing::kOuterConfigDescription;
using testing::OuterConfig;
using tool::Json;

// Takes documents from JSON text to bytes and back through a small chain of helpers: parse gives a
// Json, compile turns it into bytes, and dump reads the bytes into a Json again. The round-trip
// tests compile that dump once more and require the same bytes, so the dump must lose nothing that
// the file holds. compile_error is the counterpart for documents that must be refused, and returns
// the message for an exact comparison. The helpers share one test registry of structs, and a name
// passed to entry must be registered there, since it returns a reference to what it finds.
const tool::RegisteredStruct& entry(const char* name) {
  const tool::RegisteredStruct* e = testing::test_struct_registry().find(name);
  EXPECT_NE(e, nullptr) << name;
  return *e;
}

// A failure is recorded together with the text that caused it, and the caller then goes on with a
// null document.
Json parse(const std::string& text) {
  Json doc;
  std::string error;
  EXPECT_TRUE(tool::json_parse(text, &doc, &error)) << error << "\n" << text;
  return doc;
}

// Relative names in {"file": ...} blobs are looked up in `folder`, so tests that use such blobs
// pass their temporary directory.
std::vector<uint8_t> compile(const Json& doc, const std::string& folder = ".") {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(tool::datafile_compile(doc, testing::test_struct_registry(), folder, &bytes,
                                     nullptr, &error))
      << error << "\n" << doc.dump();
  return bytes;
}

// Here success is the failure. The document is printed in that case, because there is no error
// text to show.
std::string compile_error(const Json& doc, const std::string& folder = ".") {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_FALSE(tool::datafile_compile(doc, testing::test_struct_registry(), folder, &bytes,
                                      nullptr, &error))
      << doc.dump();
  return error;
}

Json dump(const char* name, const std::vector<uint8_t>& bytes) {
  const tool::AlignedBytes aligned(bytes.data(), bytes.size());
  Json doc;
  size_t end = 0;
  EXPECT_TRUE(tool::datafile_to_json(entry(name), aligned.data(), aligned.size(), &doc, &end));
  // The reader has to stop exactly at the end, so bytes left over after the last field are a
  // failure even when the fields themselves read well.
  EXPECT_EQ(end, bytes.size());
  return doc;
}

// Both counts are left out for the compiler to fill in. blob and wide_blob have five elements each
// because they share one count, blob_size. 4294967295 has the same four bytes as -1, and 1e-45
// becomes the smallest positive float.
constexpr char kEveryForm[] = R"({
  "struct": "OuterConfig",
  "value": {
    "inner": {"window": -3, "threshold": 0.5},
    "options": {"level": 9},
    "items": [{"window": 1}, {"window": 2, "threshold": -1.25}],
    "blob": [1, -2, 300, -32768, 32767],
    "kind": 1,
    "choice": {"level": 42},
    "width": 4,
    "wide_blob": [1, -2, 3, 2147483647, 4294967295],
    "big": -9223372036854775808,
    "gain": 1e-45
  }
})";

// What dump prints for kEveryForm: the count field the tool inserted, the
// unsigned element read back signed, everything in file order.
constexpr char kEveryFormDumped[] = R"({
  "struct": "OuterConfig",
  "value": {
    "inner": {"window": -3, "threshold": 0.5},
    "options": {"level": 9},
    "num_items": 2,
    "items": [{"window": 1}, {"window": 2, "threshold": -1.25}],
    "blob_size": 5,
    "blob": [1, -2, 300, -32768, 32767],
    "kind": 1,
    "choice": {"level": 42},
    "width": 4,
    "wide_blob": [1, -2, 3, 2147483647, -1],
    "big": -9223372036854775808,
    "gain": 1e-45
  }
})";

TEST(DatafileCodec, EveryFieldFormMatchesTheLibraryEncoderAndRoundTrips) {
  const std::vector<uint8_t> bytes = compile(parse(kEveryForm));

  // The expected bytes are built a second way, with the encoder and the same field descriptions,
  // so a mistake in the compiler is not hidden by a matching one in the dump.
  StructEncoder inner(kInnerConfigDescription);
  inner.set_int("window", -3).set("threshold", 0.5);
  StructEncoder first(kInnerConfigDescription);
  first.set_int("window", 1);
  StructEncoder second(kInnerConfigDescription);
  second.set_int("window", 2).set("threshold", -1.25);
  StructEncoder options(kOptionsConfigDescription);
  options.set_int("level", 9);
  StructEncoder choice(kOptionsConfigDescription);
  choice.set_int("level", 42);
  // The fields are set in the order of the document. As in the JSON, no call sets num_items or
  // blob_size.
  StructEncoder e(kOuterConfigDescription);
  e.set_struct("inner", inner)
      .set_struct("options", options)
      .set_array("items", {first, second})
      .set_blob("blob", std::vector<int16_t>{1, -2, 300, -32768, 32767})
      .set_int("kind", 1)
      .set_struct("choice", choice)
      .set_int("width", 4)
      .set_blob("wide_blob", std::vector<int32_t>{1, -2, 3, 2147483647, -1})
      .set_int("big", std::numeric_limits<int64_t>::min())
      .set("gain", 1e-45);
  EXPECT_EQ(bytes, e.encode());

  // The library reads it: blob aligned to 16 with filler to 8 elements.
  const tool::AlignedBytes aligned(bytes.data(), bytes.size());
  // The struct read below lives in this arena, so the checks on c have to come before
  // arena_free_all.
  StructArena arena = arena_init_heap();
  StructReader reader = struct_reader_over(aligned.data(), aligned.size());
  int ok = 0;
  const OuterConfig* c = struct_read_as(kOuterConfigDescription, &reader,
                                        static_cast<OuterConfig*>(nullptr), &ok, &arena);
  // Has to be an ASSERT, because the lines below dereference c.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(reader.pos, bytes.size());
  // Alignment is counted from the start of the file data, not from address zero, hence the
  // subtraction.
  EXPECT_EQ((reinterpret_cast<const uint8_t*>(c->blob) - aligned.data()) % 16, 0);
  EXPECT_EQ(c->blob[2], 300);
  EXPECT_EQ(c->items[1].threshold, -1.25f);
  // kind is 1 in the document, so `options` is the union member that holds the value.
  EXPECT_EQ(c->choice.options.level, 42);
  EXPECT_EQ(c->big, std::numeric_limits<int64_t>::min());
  // 1e-45 lies nearest to the smallest denormal, about 1.4e-45, so it must not be flushed to zero.
  EXPECT_EQ(c->gain, std::numeric_limits<float>::denorm_min());
  arena_free_all(&arena);

  const Json dumped = dump("OuterConfig", bytes);
  // Comparing printed text makes the order of the fields and the form of the numbers count as well
  // as the values.
  EXPECT_EQ(tool::json_print(dumped), tool::json_print(parse(kEveryFormDumped)));
  // The dump names the counts explicitly and shows the last wide element as -1, yet it has to give
  // the same bytes as the shorter document.
  EXPECT_EQ(compile(dumped), bytes);
}

TEST(DatafileCodec, BlobFormsAbsentPointersAndSpecialFloats) {
  testing::TempDir dir;
  std::vector<uint8_t> weights(600);
  // 37 is odd, so i * 37 runs through all 256 byte values before it repeats, and 600 bytes cover
  // each of them at least twice.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<uint8_t>(i * 37);
  testing::write_bytes(dir.file("weights.bin"), weights);
  const struct {
    const char* label;
    const char* value;     // the JSON "value" compiled
    // Differs from `value` where the compiler or the dump picks a form: counts are added, true
    // becomes 1, and base64 turns into a list. Eight base64 characters carry 6 bytes, which make 3
    // two-byte elements.
    const char* dumped;    // what dump prints for it
  } cases[] = {
      {"absent pointer, union alternative 0, empty arrays",
       R"({"inner": {"window": 1}, "options": null, "items": [], "blob": [], "kind": 0,
           "choice": {}})",
       R"({"inner": {"window": 1}, "options": null, "num_items": 0, "items": [],
           "blob_size": 0, "blob": [], "kind": 0, "choice": {}})"},
      {"text blob of 1-byte elements, given before its width",
       R"({"inner": {"window": 1}, "width": 1, "wide_blob": {"text": "hello, world"}})",
       R"({"inner": {"window": 1}, "width": 1, "blob_size": 12,
           "wide_blob": {"text": "hello, world"}})"},
      {"base64 blob",
       R"({"inner": {"window": 1}, "blob": {"base64": "AQACAAMA"}})",
       R"({"inner": {"window": 1}, "blob_size": 3, "blob": [1, 2, 3]})"},
      {"special floats",
       R"({"inner": {"window": 1, "threshold": "-inf"}, "gain": "nan",
           "items": [{"window": 0, "threshold": -0.0}, {"window": 0, "threshold": 3.4028235e38}]})",
       R"({"inner": {"window": 1, "threshold": "-inf"}, "gain": "nan", "num_items": 2,
           "items": [{"window": 0, "threshold": -0.0}, {"window": 0, "threshold": 3.4028235e38}]})"},
      {"explicit counts anywhere before the array, booleans as integers",
       R"({"blob_size": 3, "num_items": 1, "inner": {"window": true}, "items": [{"window": false}],
           "blob": [7, 8, 9]})",
       R"({"blob_size": 3, "num_items": 1, "inner": {"window": 1}, "items": [{"window": 0}],
           "blob": [7, 8, 9]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The table holds just the inner value; the struct name is the same for all rows and is put
    // around it here.
    const Json doc = parse(std::string(R"({"struct": "OuterConfig", "value": )") + c.value + "}");
    const std::vector<uint8_t> bytes = compile(doc, dir.path());
    // An empty result means the compile has failed, and dumping it would only add further errors.
    ASSERT_FALSE(bytes.empty());
    const Json dumped = dump("OuterConfig", bytes);
    if (c.dumped != nullptr) {
      EXPECT_EQ(tool::json_print(dumped["value"]), tool::json_print(parse(c.dumped)));
    }
    // No folder is passed this time, so the dump has to carry its blob contents itself.
    EXPECT_EQ(compile(dumped), bytes);
  }
  // A file blob of 300 two-byte elements: its count, shared with `blob`,
  // must agree with that array too. Large blobs print as base64.
  const Json mismatched = parse(R"({"struct": "OuterConfig", "value": {"inner": {"window": 1},
      "width": 2, "wide_blob": {"file": "weights.bin"}, "blob": [1, 2]}})");
  // The 600 bytes of the file at width 2 make 300 elements. wide_blob comes first and fixes the
  // shared count, so the error is reported at blob, the later array.
  EXPECT_EQ(compile_error(mismatched, dir.path()),
            "value.blob: count field OuterConfig.blob_size is 300 but blob has 2 elements");
  const Json large = parse(R"({"struct": "OuterConfig", "value": {"inner": {"window": 1},
      "width": 2, "wide_blob": {"file": "weights.bin"}}})");
  const Json dumped = dump("OuterConfig", compile(large, dir.path()));
  // The dump shows the contents and not the file name, so the expected text is the encoding of the
  // bytes written above.
  EXPECT_EQ(dumped["value"]["wide_blob"]["base64"],
            tool::base64_encode(weights.data(), weights.size()));
}

TEST(DatafileCodec, ModelNameIsSealedAndFoldedBack) {
  const Json doc = parse(R"({"struct": "TestDataFile", "model_name": "demo-model v1",
      "value": {"config": {"inner": {"window": 5}}}})");
  const std::vector<uint8_t> bytes = compile(doc);
  // name, 22 checksum characters and a zero end the file.
  const std::string name = "demo-model v1";
  // 13 characters of name plus 22 of checksum and the closing zero make 36 bytes.
  const size_t length = name.size() + kModelIdTrailerSize;
  // Guards the subtraction below: with fewer bytes than `length`, the pointer would lie before the
  // buffer.
  ASSERT_GT(bytes.size(), length);
  const uint8_t* id = bytes.data() + bytes.size() - length;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id), name.size()), name);
  EXPECT_EQ(bytes.back(), 0);
  EXPECT_EQ((bytes.size() - length) % 16, 0u) << "model id is 16-byte aligned";
  // The endpointer and the hotword check both have to accept the same sealed bytes, although the
  // struct is just a test type.
  EXPECT_TRUE(data_file_verify_endpointer(bytes.data(), bytes.size(), id,
                                          static_cast<uint16_t>(length)));
  // Starts as false, so the true expected below must have been set by the call.
  bool verified = false;
  EXPECT_TRUE(data_file_verify_hotword(bytes.data(), bytes.size(), id,
                                       static_cast<uint16_t>(length), &verified));
  EXPECT_TRUE(verified);

  const Json dumped = dump("TestDataFile", bytes);
  EXPECT_EQ(dumped["model_name"], name);
  // The id must not appear twice: a document that gives both model_name and value.model_id is
  // refused.
  EXPECT_FALSE(dumped["value"].contains("model_id"));
  // Compiling the dump computes the checksum anew from the name, and it must come out the same.
  EXPECT_EQ(compile(dumped), bytes);
  EXPECT_EQ(dumped.begin().key(), "struct");

  // An empty name is the bare trailer; a model id the tool would not write
  // (too short to carry a checksum) prints as its fields and rebuilds as is.
  EXPECT_EQ(dump("TestDataFile", compile(parse(R"({"struct": "TestDataFile", "model_name": "",
      "value": {"config": {"inner": {"window": 5}}}})")))["model_name"], "");
  // Five letters and a zero make 6 bytes, too few for the 22 checksum characters. The id is
  // therefore kept as an ordinary field with its length.
  const Json raw = parse(R"({"struct": "TestDataFile", "value": {"config": {"inner": {"window": 5}},
      "model_id": {"text": "short\u0000"}}})");
  const std::vector<uint8_t> raw_bytes = compile(raw);
  const Json raw_dumped = dump("TestDataFile", raw_bytes);
  EXPECT_FALSE(raw_dumped.contains("model_name"));
  EXPECT_EQ(raw_dumped["value"]["model_id_length"], 6);
  EXPECT_EQ(compile(raw_dumped), raw_bytes);
}

// Random documents over every field form: compile, dump, compile again.
TEST(DatafileCodec, RandomDocumentsRoundTrip) {
  // The documents obey the rules on field order that the compiler enforces, so a refusal in this
  // test is a failure.
  testing::SeededRandom random;
  auto chance = [&](int percent) { return random.uniform(0, 99) < percent; };
  auto random_float = [&]() -> Json {
    // Any of the 2^32 bit patterns may come up, so denormals, both zeros and infinities occur
    // without special cases.
    uint32_t bits = static_cast<uint32_t>(random.uniform(0, 0xffffffffll));
    float f;
    memcpy(&f, &bits, 4);
    if (std::isnan(f)) return 0.0;  // dump prints every NaN as the one "nan"
    const std::string text = tool::float_text(f);
    // JSON has no number for infinity, so it stays a string. Finite values go through their short
    // text, because 0.14f widened to a double would be about 0.1400000006 and not the 0.14 that
    // the dump prints.
    return std::isinf(f) ? Json(text) : Json::parse(text);
  };
  auto inner = [&]() {
    Json v = Json::object();
    v["window"] = random.uniform(-32768, 32767);
    if (chance(50)) v["threshold"] = random_float();
    return v;
  };
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    // A group holds fields whose order matters among themselves, such as a count and its array.
    // Groups are shuffled as a whole, so the order inside them survives.
    std::vector<std::vector<std::pair<std::string, Json>>> groups;
    groups.push_back({{"inner", inner()}});
    // Covers the three states of the pointer field: left out, given as null, and given with a
    // value.
    if (chance(60)) groups.push_back({{"options", chance(30) ? Json(nullptr) : Json{
                                                      {"level", random.uniform(INT32_MIN, INT32_MAX)}}}});
    if (chance(60)) {
      std::vector<std::pair<std::string, Json>> g;
      Json items = Json::array();
      for (int64_t i = random.uniform(0, 3); i > 0; --i) items.push_back(inner());
      // The count may be left out, but when it is given it has to stand before the array, so it
      // goes into the group first.
      if (chance(50)) g.push_back({"num_items", items.size()});
      g.push_back({"items", items});
      groups.push_back(g);
    }
    if (chance(70)) {
      std::vector<std::pair<std::string, Json>> g;
      const int64_t n = random.uniform(0, 20);
      const int64_t width = std::vector<int64_t>{1, 2, 4, 8}[random.uniform(0, 3)];
      // The element width has no default and must be known before wide_blob, so it leads the
      // group.
      g.push_back({"width", width});
      if (chance(50)) g.push_back({"blob_size", n});
      // blob may be missing, but when present it gets the same n elements as wide_blob, because
      // the two share blob_size.
      if (chance(70)) {
        Json blob = Json::array();
        for (int64_t i = 0; i < n; ++i) blob.push_back(random.uniform(-32768, 32767));
        g.push_back({"blob", blob});
      }
      Json wide = Json::array();
      // Largest signed value for the width: for 1 byte, (1 << 7) - 1 = 127. Width 8 is handled
      // apart because 1 << 63 does not fit in an int64_t.
      const int64_t high = width == 8 ? INT64_MAX : (int64_t{1} << (8 * width - 1)) - 1;
      // The lower end is -high - 1, for example -128. Signed values are used because the dump
      // prints elements signed.
      for (int64_t i = 0; i < n; ++i) wide.push_back(random.uniform(-high - 1, high));
      g.push_back({"wide_blob", wide});
      groups.push_back(g);
    }
    if (chance(60)) {
      const int64_t kind = random.uniform(0, 1);
      Json choice = Json::object();
      // The key has to belong to the struct that kind selects, otherwise it would be refused as an
      // unknown field.
      if (chance(70)) choice[kind == 0 ? "empty_field" : "level"] = random.uniform(-5, 5);
      // kind comes before choice, since the compiler needs the selector first.
      groups.push_back({{"kind", kind}, {"choice", choice}});
    }
    if (chance(50)) groups.push_back({{"big", random.uniform(INT64_MIN, INT64_MAX)}});
    if (chance(50)) groups.push_back({{"gain", random_float()}});
    // Uses the engine behind the other random values, so the order of the fields follows from the
    // same seed as the rest of the document.
    std::shuffle(groups.begin(), groups.end(), random.engine());
    Json value = Json::object();
    for (const auto& g : groups) {
      // The order of insertion is the order of the fields in the document, which is how the
      // shuffle reaches the compiler.
      for (const auto& [key, v] : g) value[key] = v;
    }
    const Json doc = {{"struct", "OuterConfig"}, {"value", value}};
    const std::vector<uint8_t> bytes = compile(doc);
    const Json dumped = dump("OuterConfig", bytes);
    // Stops at the first document that does not survive and prints it, so that it can be tried
    // alone.
    ASSERT_EQ(compile(dumped), bytes) << tool::json_print(doc);
    ASSERT_EQ(dump("OuterConfig", bytes), dumped);
    testing::expect_writers_agree(testing::test_struct_registry(), entry("OuterConfig"), bytes);
    // Failures recorded by the helpers do not leave this loop, so without the break one fault
    // could be reported for up to 200 documents.
    if (HasFailure()) break;
  }
}

TEST(DatafileCodec, CompileErrorsNameThePlaceAndTheStruct) {
  // Each document breaks one rule, and the message must match in full, starting with the path to
  // the place. Some values sit beyond a limit on purpose: 40000 is over the int16 maximum of
  // 32767, 70000 fits a 2-byte element neither signed nor unsigned, and the 3 bytes of "abc" are
  // one and a half 2-byte elements.
  const struct {
    const char* label;
    const char* document;
    // Null marks the one row whose message is written out below the table.
    const char* error;
  } cases[] = {
      {"unknown field", R"({"struct": "OuterConfig", "value": {"inner": {"window": 1, "windw": 2}}})",
       "value.inner: unknown field 'windw' in InnerConfig (its fields: window, threshold)"},
      {"unknown struct", R"({"struct": "NoSuchConfig"})",
       "struct: unknown struct 'NoSuchConfig' (known: OuterConfig, TestDataFile, "
       "TestHotwordFile, VersionOnly, RefusingConfig)"},
      {"missing struct", R"({"value": {}})",
       "\"struct\" must name the top-level struct (known: OuterConfig, TestDataFile, "
       "TestHotwordFile, VersionOnly, RefusingConfig)"},
      {"unknown top-level key", R"({"struct": "OuterConfig", "values": {}})",
       "unknown key 'values' (expected \"struct\", \"model_name\", \"value\")"},
      {"value not an object", R"({"struct": "OuterConfig", "value": []})",
       "value: expected an object for struct OuterConfig, got an array"},
      {"string for an integer", R"({"struct": "OuterConfig", "value": {"kind": "1"}})",
       "value.kind: expected an integer for enum8 field OuterConfig.kind, got a string"},
      {"fraction for an integer", R"({"struct": "OuterConfig", "value": {"num_items": 1.5}})",
       "value.num_items: expected an integer for int32 field OuterConfig.num_items, got 1.5"},
      {"out of range", R"({"struct": "OuterConfig", "value": {"inner": {"window": 40000}}})",
       "value.inner.window: 40000 is out of range for int16 field InnerConfig.window "
       "(-32768 to 32767)"},
      {"negative enum", R"({"struct": "OuterConfig", "value": {"kind": -1}})",
       "value.kind: -1 is out of range for enum8 field OuterConfig.kind (0 to 255)"},
      {"float beyond float", R"({"struct": "OuterConfig", "value": {"gain": 1e39}})",
       "value.gain: 1e+39 is out of range for float field OuterConfig.gain"},
      {"float from an object", R"({"struct": "OuterConfig", "value": {"gain": {}}})",
       "value.gain: expected a number (or \"nan\", \"inf\", \"-inf\") for float field "
       "OuterConfig.gain, got an object"},
      {"count disagrees", R"({"struct": "OuterConfig", "value": {"num_items": 3, "items": [{}]}})",
       nullptr},
      {"count after its array",
       R"({"struct": "OuterConfig", "value": {"items": [], "num_items": 0}})",
       "value.items: OuterConfig.num_items must come before items (the reader needs it first); "
       "move it up or leave it out"},
      {"union without its selector", R"({"struct": "OuterConfig", "value": {"choice": {}}})",
       "value.choice: OuterConfig.kind must be given before choice (it selects the struct)"},
      {"selector after the union",
       R"({"struct": "OuterConfig", "value": {"choice": {}, "kind": 0}})",
       "value.choice: OuterConfig.kind must be given before choice (it selects the struct)"},
      {"selector picks nothing",
       R"({"struct": "OuterConfig", "value": {"kind": 2, "choice": {}}})",
       "value.choice: OuterConfig.kind = 2 selects no struct for choice"},
      {"width with no default left out",
       R"({"struct": "OuterConfig", "value": {"wide_blob": [1]}})",
       "value.wide_blob: OuterConfig.width must be given before wide_blob (its element width)"},
      {"integer list with an odd width",
       R"({"struct": "OuterConfig", "value": {"width": 3, "wide_blob": [1]}})",
       "value.wide_blob: an integer list needs an element width of 1, 2, 4 or 8 bytes, and "
       "OuterConfig.wide_blob has 3; give it as {\"base64\": ...} or {\"file\": ...}"},
      {"element out of range",
       R"({"struct": "OuterConfig", "value": {"blob": [1, 70000]}})",
       "value.blob[1]: 70000 does not fit in a 2-byte element of OuterConfig.blob"},
      {"float element", R"({"struct": "OuterConfig", "value": {"blob": [0.5]}})",
       "value.blob[0]: expected an integer in OuterConfig.blob, got 0.5"},
      {"bytes not whole elements", R"({"struct": "OuterConfig", "value": {"blob": {"text": "abc"}}})",
       "value.blob: 3 bytes are not a whole number of 2-byte elements of OuterConfig.blob"},
      {"bad base64", R"({"struct": "OuterConfig", "value": {"blob": {"base64": "A*=="}}})",
       "value.blob.base64: not valid base64"},
      {"missing blob file",
       R"({"struct": "OuterConfig", "value": {"blob": {"file": "no/such.bin"}}})",
       "value.blob.file: cannot read 'no/such.bin': No such file or directory"},
      {"blob form unknown", R"({"struct": "OuterConfig", "value": {"blob": {"hex": "00"}}})",
       "value.blob: expected an array of integers, {\"text\": ...}, {\"base64\": ...} or "
       "{\"file\": ...} for in-place array OuterConfig.blob, got an object"},
      {"array of structs not an array",
       R"({"struct": "OuterConfig", "value": {"items": {"window": 1}}})",
       "value.items: expected an array of InnerConfig objects, got an object"},
      {"error inside an array element",
       R"({"struct": "OuterConfig", "value": {"items": [{}, {"level": 1}]}})",
       "value.items[1]: unknown field 'level' in InnerConfig (its fields: window, threshold)"},
      {"model name on a configuration",
       R"({"struct": "OuterConfig", "model_name": "x", "value": {}})",
       "model_name: OuterConfig is not a data file with a model id"},
      {"model name and model id",
       R"({"struct": "TestDataFile", "model_name": "x", "value": {"model_id": []}})",
       "model_name: give the model id either as model_name or as value.model_id, not both"},
      {"model name not a string", R"({"struct": "TestDataFile", "model_name": 3})",
       "model_name: expected a string, got a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string error = compile_error(parse(c.document));
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
    } else {
      // num_items says 3, while the list holds a single empty object. The count is compared before
      // that object is looked into, so the message is about the count.
      EXPECT_EQ(error, "value.items: count field OuterConfig.num_items is 3 but items has 1 "
                       "elements");
    }
  }
}

TEST(DatafileCodec, VerifyFollowsTheModelIdRules) {
  const Json sealed = parse(R"({"struct": "TestDataFile", "model_name": "m",
      "value": {"config": {"inner": {"window": 5}}}})");
  // Not const, because one bit of the sealed file is changed further down.
  std::vector<uint8_t> bytes = compile(sealed);
  const tool::LoadOptions options;
  {
    // Each block has its own capture, so a message is matched with the calls of that block alone.
    testing::LogCapture log;
    EXPECT_TRUE(tool::datafile_verify(entry("TestDataFile"), bytes.data(), bytes.size(), options));
    EXPECT_EQ(log.text(), "");
  }
  // Turns the window from 5 into 4. That is still a valid value and the file keeps its structure,
  // so the checksum is what has to notice the change.
  bytes[14] ^= 1;  // the low byte of config.inner.window
  {
    testing::LogCapture log;
    EXPECT_FALSE(tool::datafile_verify(entry("TestDataFile"), bytes.data(), bytes.size(), options));
    EXPECT_EQ(log.text(), "Checksum of endpointer data file differs.\n");
  }
  // A 10-byte model id: not verified for endpointer files, refused for hotword files.
  const std::string config = R"("config": {"inner": {"window": 5}}, "model_id": {"text": "123456789\u0000"})";
  // Both files carry the same fields and the same short id, and differ in the struct, so a
  // different verdict comes from the rules for that kind of file.
  const std::vector<uint8_t> endpointer =
      compile(parse(R"({"struct": "TestDataFile", "value": {)" + config + "}}"));
  const std::vector<uint8_t> hotword =
      compile(parse(R"({"struct": "TestHotwordFile", "value": {)" + config + "}}"));
  {
    testing::LogCapture log;
    EXPECT_TRUE(tool::datafile_verify(entry("TestDataFile"), endpointer.data(), endpointer.size(),
                                      options));
    EXPECT_FALSE(tool::datafile_verify(entry("TestHotwordFile"), hotword.data(), hotword.size(),
                                       options));
    // One message for two calls: the endpointer file passes without a word, and the line comes
    // from the refused hotword file.
    EXPECT_EQ(log.text(), "Invalid model ID length found in data buffer.\n");
  }
}

TEST(DatafileCodec, SchemaTextListsFieldsAndDependencies) {
  // The text is searched for single lines and not compared as a whole, so other parts of the
  // listing are free to change.
  const std::string text = tool::datafile_schema_text(entry("TestDataFile"));
  EXPECT_NE(text.find("TestDataFile (magic number 7001, version 1, data file with a model id"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  1  config: struct OuterConfig, required"), std::string::npos) << text;
  // This line and the two after it belong to OuterConfig, so the text for TestDataFile has to
  // describe the structs nested in it too.
  EXPECT_NE(text.find("9  wide_blob: in-place array, count blob_size, element width width, "
                      "aligned to 16, filler to 8 elements, optional"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("7  choice: union by kind (0: EmptyConfig, 1: OptionsConfig), optional"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("11  gain: float, default 1.5"), std::string::npos) << text;
}

TEST(JsonIo, Base64AndFloatText) {
  const uint8_t bytes[] = {0xfb, 0xff, 0x00, 0x41};
  // Lengths 0 to 4 reach each way a base64 text can end: empty, two padding signs, one, none, and
  // two again after a full group.
  for (size_t n = 0; n <= 4; ++n) {
    const std::string text = tool::base64_encode(bytes, n);
    std::vector<uint8_t> back;
    ASSERT_TRUE(tool::base64_decode(text, &back)) << text;
    EXPECT_EQ(back, std::vector<uint8_t>(bytes, bytes + n));
  }
  // The encoder writes the standard alphabet with padding, while the decoder below also accepts
  // the URL-safe signs for the same two bytes.
  EXPECT_EQ(tool::base64_encode(bytes, 2), "+/8=");
  std::vector<uint8_t> back;
  EXPECT_TRUE(tool::base64_decode("-_8", &back)) << "URL-safe, unpadded";
  EXPECT_EQ(back, std::vector<uint8_t>({0xfb, 0xff}));
  // A single character carries 6 bits, which is less than one byte.
  EXPECT_FALSE(tool::base64_decode("A", &back));
  // Padding may stand only at the end, so a letter after it is refused.
  EXPECT_FALSE(tool::base64_decode("AB=C", &back));
  // The text is the short decimal that reads back as the same float, not the longer digits of the
  // value as a double.
  EXPECT_EQ(tool::float_text(0.14f), "0.14");
  // The sign of zero must be kept, or a file holding -0.0 would compile to other bytes after a
  // dump.
  EXPECT_EQ(tool::float_text(-0.0f), "-0");
  EXPECT_EQ(tool::float_text(std::numeric_limits<float>::infinity()), "inf");
  Json doc;
  std::string error;
  // The repeated key sits in a nested object, so the check has to reach below the top level.
  EXPECT_FALSE(tool::json_parse(R"({"a": 1, "b": {"c": 1, "c": 2}})", &doc, &error));
  EXPECT_EQ(error, "duplicate key 'c'");
  EXPECT_FALSE(tool::json_parse("{\n  \"a\": 1,\n}", &doc, &error));
  EXPECT_EQ(error.rfind("line 3, column 1: ", 0), 0u) << error;
}

}  // namespace
}  // namespace sonmira
