// Helpers of the tool tests: a scratch folder, an in-process run of the tool
// with captured streams, and a registry of test structs that covers every
// field form and both model id rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sonmira/support/struct_schema.h"
#include "support/struct_format_testing.h"
#include "tools/sonmira/lib/plot.h"
#include "tools/sonmira/lib/struct_registry.h"

namespace sonmira::testing {

// A data file around OuterConfig, laid out like the library's data files:
// magic and version, the config, then model_id_length (254) and model_id
// (255, 16-byte aligned bytes).
struct TestDataFile {
  OuterConfig config;          // id 1, required
  uint16_t model_id_length;    // id 254
  const uint8_t* model_id;     // id 255
};

extern const StructDescription kTestDataFileDescription;     // magic 7001, version 1
extern const StructDescription kTestHotwordFileDescription;  // magic 7002, version 1
extern const StructDescription kVersionOnlyDescription;      // InnerConfig fields, version 5

// The registry the tests run the tool with: OuterConfig (no magic needed for
// --struct, detected by its magic 4660), TestDataFile (endpointer rules),
// TestHotwordFile (hotword rules), VersionOnly, and RefusingConfig, whose
// loader logs "RefusingConfig loader says no.\n" and refuses everything.
const tool::StructRegistry& test_struct_registry();

// A folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the folder, sorted (hidden files included).
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Runs `sonmira args...` in-process with the given registry.
ToolRun run_tool(const std::vector<std::string>& args,
                 const tool::StructRegistry& registry = test_struct_registry());

// `text` with every '@' replaced by the folder's path (command-line cases
// name their files as "@/name").
std::string in_dir(std::string text, const TempDir& dir);

// A command line: `first` (a command, or nothing when empty) and `args`, each
// with '@' replaced by the folder's path.
std::vector<std::string> tool_args(const std::string& first, const std::vector<std::string>& args,
                                   const TempDir& dir);

// The library's writer and the tool's encoder agree on `bytes`, a file of
// `entry`: struct_write of the record struct_read makes of them is exactly
// what the encoder writes for that record's dump (datafile compile of
// datafile dump, field for field in the same order), and reading and writing
// it once more changes nothing.
void expect_writers_agree(const tool::StructRegistry& registry, const tool::RegisteredStruct& entry,
                          const std::vector<uint8_t>& bytes);

// Writes `frames` frames of constant samples in any libsndfile format (for
// the refused inputs).
void write_sound(const std::string& path, int format, int channels, int rate, int frames);

void write_text(const std::string& path, const std::string& text);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_bytes(const std::string& path);
bool file_exists(const std::string& path);

// Reads a PNG back as RGB rows through libpng; false when it is not a valid PNG.
bool read_png(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgb);

// The colour at (x, y) of an RGB image `width` pixels wide.
tool::Color pixel(const std::vector<uint8_t>& rgb, int width, int x, int y);

}  // namespace sonmira::testing
