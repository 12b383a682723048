/*
 * Lets the tool's tests run commands inside the test process and check what they leave behind. A
 * test makes a TempDir, fills it through the write helpers, builds a command line whose '@' marks
 * become the folder's path, passes it to run_tool, and then inspects the status, the captured text
 * and the files. Runs share one registry, built on first use, unless the test passes its own. A
 * separate check sends serialized bytes through the library's reader and writer and through the
 * JSON codec, and compares the results.
 */
#include "tools/tool_testing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>
#include <png.h>

#include "sonmira/support/arena.h"
#include "sonmira/support/log.h"
#include "sonmira/support/struct_reader.h"
#include "sonmira/support/struct_writer.h"
#include "tools/sonmira/lib/datafile_codec.h"
#include "tools/sonmira/lib/files.h"
#include "tools/sonmira/lib/tool.h"

namespace sonmira::testing {

namespace {

// Shared by two descriptions that differ in name and magic number. The model_id row takes its
// count from field 254 and has 1-byte elements aligned to 16.
constexpr FieldDescription kTestDataFileFields[] = {
    SM_STRUCT_FIELD(TestDataFile, config, 1, kOuterConfigDescription, SM_REQUIRED),
    SM_SCALAR(TestDataFile, model_id_length, 254, kWireUint16, SM_OPTIONAL),
    SM_BLOB_FIELD(TestDataFile, model_id, 255, 254, 1, 16, SM_OPTIONAL),
};

constexpr FieldDescription kVersionOnlyFields[] = {
    SM_SCALAR(InnerConfig, window, 1, kWireInt16, SM_REQUIRED),
    SM_SCALAR_DEFAULT(InnerConfig, threshold, 2, kWireFloat, SM_OPTIONAL, 0.25),
};

// Set as the entry's loader, so datafile_verify returns this answer instead of reading the struct
// itself.
bool refuse_everything(const uint8_t*, size_t, const tool::LoadOptions&) {
  log_error("RefusingConfig loader says no.\n");
  return false;
}

// Deletes depth first, because rmdir only removes an empty folder. Failures are ignored, so a
// missing path does nothing.
void remove_tree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir != nullptr) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat st;
      // lstat does not follow links: a link to a folder is unlinked as an entry, and the folder it
      // points to keeps its contents.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

// struct_write of the record struct_read makes of `bytes`.
std::vector<uint8_t> read_and_write(const StructDescription* d, const std::vector<uint8_t>& bytes) {
  // The record's in-place arrays can point into this buffer, so it has to stay alive until
  // struct_write is done.
  const tool::AlignedBytes aligned(bytes.data(), bytes.size());
  StructArena arena = arena_init_heap();
  StructReader reader = struct_reader_over(aligned.data(), aligned.size());
  int ok = 0;
  const void* record = struct_read(d, &reader, nullptr, &ok, &arena);
  // EXPECT rather than ASSERT: the function returns a value, and the arena still has to be freed
  // after a failed read.
  EXPECT_NE(record, nullptr) << d->name;
  std::vector<uint8_t> written;
  if (record != nullptr) {
    // Every field is written, defaults too: room for far more than the input.
    written.resize(16 * bytes.size() + 65536);
    StructWriter w = struct_writer_over(written.data(), written.size());
    EXPECT_TRUE(struct_write(d, record, &w)) << d->name;
    // Cuts the oversized buffer to what was written; an input of 100 bytes gets room for 67136.
    written.resize(w.used);
  }
  arena_free_all(&arena);
  return written;
}

}  // namespace

// The input may leave out fields that the writer spells out, so it is first normalised by one read
// and write, and the later comparisons are made against that result. The entry must be in
// `registry` under its own name, because the compile step looks it up from the dump.
void expect_writers_agree(const tool::StructRegistry& registry, const tool::RegisteredStruct& entry,
                          const std::vector<uint8_t>& bytes) {
  const std::vector<uint8_t> written = read_and_write(entry.description, bytes);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(read_and_write(entry.description, written), written) << "read and written again";
  // The dump without the model-name folding: every field as the reader saw it.
  tool::RegisteredStruct plain = entry;
  // With folding on, the dump would carry a model name and the compile step would compute a new
  // trailer instead of encoding the id bytes as read.
  plain.model_id = tool::ModelIdRule::kNone;
  const tool::AlignedBytes aligned(written.data(), written.size());
  tool::Json document;
  size_t end = 0;
  ASSERT_TRUE(tool::datafile_to_json(plain, aligned.data(), aligned.size(), &document, &end));
  EXPECT_EQ(end, written.size());
  std::vector<uint8_t> encoded;
  std::string error;
  ASSERT_TRUE(tool::datafile_compile(document, registry, ".", &encoded, nullptr, &error)) << error;
  EXPECT_EQ(encoded, written) << tool::json_print(document);
}

const StructDescription kTestDataFileDescription =
    SM_STRUCT_NAMED("TestDataFile", TestDataFile, kTestDataFileFields, 7001, 1);
const StructDescription kTestHotwordFileDescription =
    SM_STRUCT_NAMED("TestHotwordFile", TestDataFile, kTestDataFileFields, 7002, 1);
// A magic of -1 means no magic number, so files of this struct have only the version as a header
// entry.
const StructDescription kVersionOnlyDescription =
    SM_STRUCT_NAMED("VersionOnly", InnerConfig, kVersionOnlyFields, -1, 5);

// The function-local static is built on the first call, so a test can use it without depending on
// the initialisation order of other globals.
const tool::StructRegistry& test_struct_registry() {
  static const tool::StructRegistry registry(std::vector<tool::RegisteredStruct>{
      {"OuterConfig", &kOuterConfigDescription, tool::ModelIdRule::kNone, nullptr},
      {"TestDataFile", &kTestDataFileDescription, tool::ModelIdRule::kEndpointer, nullptr},
      {"TestHotwordFile", &kTestHotwordFileDescription, tool::ModelIdRule::kHotword, nullptr},
      {"VersionOnly", &kVersionOnlyDescription, tool::ModelIdRule::kNone, nullptr},
      {"RefusingConfig", &kInnerConfigDescription, tool::ModelIdRule::kNone,
       &refuse_everything},
  });
  return registry;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") +
                        "/sonmira-tool-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so `pattern` holds the real name afterwards.
  // An empty TMPDIR counts as unset.
  const char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  path_ = pattern;
}

TempDir::~TempDir() { remove_tree(path_); }

// Sorted because readdir gives no fixed order. A folder that cannot be opened looks the same as an
// empty one.
std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  DIR* dir = opendir(path_.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

ToolRun run_tool(const std::vector<std::string>& args, const tool::StructRegistry& registry) {
  std::vector<const char*> argv = {"sonmira"};
  // The pointers refer to the strings in `args`. No terminating null is added, so the count passed
  // to tool_main marks the end.
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream err;
  tool::ToolContext context{out, err, nullptr, registry};
  const int status = tool::tool_main(static_cast<int>(argv.size()), argv.data(), context);
  return ToolRun{status, out.str(), err.str()};
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  ASSERT_TRUE(f.good()) << path;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

// A file that cannot be opened gives an empty vector, just like an empty file. istreambuf_iterator
// keeps whitespace bytes.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Folders count too, and a link whose target is gone does not, since stat follows links.
bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool read_png(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgb) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Set between the two read calls: libpng then converts whatever the file holds to 3 bytes per
  // pixel, and PNG_IMAGE_SIZE depends on it.
  image.format = PNG_FORMAT_RGB;
  rgb->resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr) != 0;
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  png_image_free(&image);
  return ok;
}

// In an image 4 wide, (1, 2) starts at byte (2 * 4 + 1) * 3 = 27. Nothing is range-checked, so the
// caller must stay inside the image.
tool::Color pixel(const std::vector<uint8_t>& rgb, int width, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * width + x) * 3;
  return tool::Color{rgb[at], rgb[at + 1], rgb[at + 2]};
}

std::string in_dir(std::string text, const TempDir& dir) {
  // Each search starts at the front again, so this relies on a folder path without '@'.
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir.path());
  return text;
}

std::vector<std::string> tool_args(const std::string& first, const std::vector<std::string>& args,
                                   const TempDir& dir) {
  std::vector<std::string> out;
  // An empty `first` is dropped rather than passed as an empty argument; '@' in it is not
  // replaced.
  if (!first.empty()) out.push_back(first);
  for (const std::string& a : args) out.push_back(in_dir(a, dir));
  return out;
}

void write_sound(const std::string& path, int format, int channels, int rate, int frames) {
  SF_INFO info;
  memset(&info, 0, sizeof(info));
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // sf_writef_short counts frames, not samples: 100 frames of 2 channels need 200 values here.
  std::vector<short> samples(static_cast<size_t>(frames * channels), 1000);
  sf_writef_short(f, samples.data(), frames);
  sf_close(f);
}

}  // namespace sonmira::testing
