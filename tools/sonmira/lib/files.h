// File helpers of the command-line tool: whole-file reads into 16-byte
// aligned buffers (as the Java side hands data files to the library), and
// output files that appear only when they are complete. The path "-" names
// the run's standard input (for reading) or standard output (for writing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace sonmira::tool {

// The path that names standard input or output.
inline bool is_standard_stream(const std::string& path) { return path == "-"; }

// The streams "-" reads from and writes to (tool_main sets them from its
// context for the length of a run; by default std::cin and std::cout).
void set_standard_streams(std::istream* in, std::ostream* out);

// Refuses an output that is the input itself (the same path, or another name
// of the same file): false with *error ("'x' is both the input and the
// output; write to another file"). Standard streams never clash.
bool check_output_is_not_input(const std::string& input, const std::string& output,
                               std::string* error);

// Bytes in one 16-byte aligned heap block (the library's loaders expect the
// alignment a data object's copy has).
class AlignedBytes {
 public:
  AlignedBytes() = default;
  explicit AlignedBytes(size_t size);
  AlignedBytes(const void* data, size_t size);
  ~AlignedBytes();
  AlignedBytes(AlignedBytes&& other) noexcept;
  AlignedBytes& operator=(AlignedBytes&& other) noexcept;
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Reads the whole file ("-": all of standard input). False with *error
// ("cannot read 'x': reason").
bool read_file(const std::string& path, AlignedBytes* out, std::string* error);
bool read_text_file(const std::string& path, std::string* out, std::string* error);

// The folder part of a path ("." for a bare file name).
std::string path_folder(const std::string& path);

// Joins a relative path to a folder; absolute paths are returned unchanged.
std::string path_join(const std::string& folder, const std::string& path);

// An output file written under a temporary name in the target's folder and
// renamed over the target by commit(). Until then the target is untouched;
// a file that is never committed is removed when the object goes away, so a
// failed command leaves nothing behind. The target "-" is written to a
// temporary file in the system's temporary folder and copied to standard
// output by commit(), so a failed command writes nothing there either.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file. False with *error when the folder does not
  // exist or cannot be written.
  bool open(const std::string& target, std::string* error);

  // The temporary file's path, for libraries that open files by name.
  const std::string& temp_path() const { return temp_path_; }
  const std::string& target() const { return target_; }

  // Writes all of `data` to the temporary file (opened by open()).
  bool write(const void* data, size_t size, std::string* error);

  // Closes the temporary file and renames it to the target.
  bool commit(std::string* error);

  // Removes the temporary file (also done by the destructor).
  void discard();

 private:
  bool copy_to_standard_output(std::string* error);

  std::string target_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
};

// Writes `size` bytes to `target` through an OutputFile.
bool write_file_atomically(const std::string& target, const void* data, size_t size,
                           std::string* error);

}  // namespace sonmira::tool
