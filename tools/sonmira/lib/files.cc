/*
 * Moves whole files between disk and memory, with "-" standing for streams that can be swapped
 * through two file-level pointers. Input lands in a 16-byte aligned block that moves from owner to
 * owner, and the text reader goes through the same path. Output takes the steps open, write,
 * commit: bytes collect in a temporary file, and commit renames it over the target or copies it to
 * the output stream. Leaving before commit unlinks the temporary file, so an early return needs no
 * cleanup of its own.
 */
#include "tools/sonmira/lib/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <utility>

namespace sonmira::tool {

namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string errno_text(int error) { return strerror(error); }

// Borrowed pointers, never deleted here: a stream set through set_standard_streams must stay alive
// until it is replaced. Passing null there goes back to std::cin or std::cout.
std::istream* g_standard_input = &std::cin;
std::ostream* g_standard_output = &std::cout;

bool read_standard_input(AlignedBytes* out, std::string* error) {
  // istreambuf_iterator takes raw characters, so whitespace and line ends in binary input are
  // kept.
  std::string all((std::istreambuf_iterator<char>(*g_standard_input)),
                  std::istreambuf_iterator<char>());
  if (g_standard_input->bad()) {
    *error = "cannot read standard input: read error";
    return false;
  }
  *out = AlignedBytes(all.data(), all.size());
  return true;
}

}  // namespace

void set_standard_streams(std::istream* in, std::ostream* out) {
  g_standard_input = in != nullptr ? in : &std::cin;
  g_standard_output = out != nullptr ? out : &std::cout;
}

bool check_output_is_not_input(const std::string& input, const std::string& output,
                               std::string* error) {
  if (is_standard_stream(input) || is_standard_stream(output)) return true;
  struct stat in_info;
  struct stat out_info;
  // Equal strings match even when neither file exists. Otherwise device and inode decide, so
  // "a.wav" and "./a.wav" clash; an output that does not exist yet fails stat and passes.
  const bool same = input == output ||
                    (stat(input.c_str(), &in_info) == 0 && stat(output.c_str(), &out_info) == 0 &&
                     in_info.st_dev == out_info.st_dev && in_info.st_ino == out_info.st_ino);
  if (same) {
    *error = quoted(output) + " is both the input and the output; write to another file";
    return false;
  }
  return true;
}

AlignedBytes::AlignedBytes(size_t size) : size_(size) {
  // aligned_alloc wants a multiple of the alignment; one spare block keeps
  // size 0 valid too.
  data_ = static_cast<uint8_t*>(aligned_alloc(16, (size / 16 + 1) * 16));
  // Even size 0 asks for 16 bytes (17 asks for 32), so null data() after this constructor means
  // the allocation failed, not that the input was empty.
  if (data_ == nullptr) size_ = 0;
}

AlignedBytes::AlignedBytes(const void* data, size_t size) : AlignedBytes(size) {
  if (data_ != nullptr && size > 0) memcpy(data_, data, size);
}

AlignedBytes::~AlignedBytes() { free(data_); }

// The source is left null with size 0, so its destructor frees nothing.
AlignedBytes::AlignedBytes(AlignedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

AlignedBytes& AlignedBytes::operator=(AlignedBytes&& other) noexcept {
  // Without this test a self-move would free the block it is about to keep.
  if (this != &other) {
    free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool read_file(const std::string& path, AlignedBytes* out, std::string* error) {
  if (is_standard_stream(path)) return read_standard_input(out, error);
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot read " + quoted(path) + ": " + errno_text(errno);
    return false;
  }
  struct stat info;
  // The buffer is sized from st_size, which a pipe or folder does not give usefully, so those are
  // refused. fstat looks at the file already opened, not at the path again.
  if (fstat(fileno(f), &info) != 0 || !S_ISREG(info.st_mode)) {
    fclose(f);
    *error = "cannot read " + quoted(path) + ": not a regular file";
    return false;
  }
  AlignedBytes bytes(static_cast<size_t>(info.st_size));
  if (bytes.data() == nullptr) {
    fclose(f);
    *error = "cannot read " + quoted(path) + ": out of memory";
    return false;
  }
  const size_t got = bytes.size() > 0 ? fread(bytes.data(), 1, bytes.size(), f) : 0;
  // A file that shrinks after fstat gives a short count and is reported as a read error.
  const bool failed = got != bytes.size() || ferror(f);
  fclose(f);
  if (failed) {
    *error = "cannot read " + quoted(path) + ": read error";
    return false;
  }
  *out = std::move(bytes);
  return true;
}

bool read_text_file(const std::string& path, std::string* out, std::string* error) {
  AlignedBytes bytes;
  if (!read_file(path, &bytes, error)) return false;
  out->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

std::string path_folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/a.wav" the slash is at 0 and substr would give an empty string instead of the root.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string path_join(const std::string& folder, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  // A bare file name thus stays bare: "." joined with "x.npy" is "x.npy".
  if (folder.empty() || folder == ".") return path;
  return folder + "/" + path;
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& target, std::string* error) {
  // Drops an unfinished earlier output first, so one object can be opened again.
  discard();
  target_ = target;
  committed_ = false;
  if (is_standard_stream(target)) {
    const char* folder = getenv("TMPDIR");
    std::string pattern = std::string(folder != nullptr && *folder ? folder : "/tmp") +
                          "/sonmira-output-XXXXXX";
    // mkstemp replaces the X characters in place, so the pattern holds the real path afterwards.
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0) {
      *error = "cannot write standard output: no temporary file (" + errno_text(errno) + ")";
      return false;
    }
    temp_path_ = pattern;
    return true;
  }
  const size_t slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) {
    *error = "cannot write " + quoted(target) + ": not a file name";
    return false;
  }
  struct stat info;
  if (stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    *error = "cannot write " + quoted(target) + ": it is a folder";
    return false;
  }
  // The temporary file sits beside the target because rename cannot cross file systems:
  // "out/a.npy" is written as "out/.a.npy.tmp-" plus six characters.
  std::string pattern = path_join(path_folder(target), "." + base + ".tmp-XXXXXX");
  fd_ = mkstemp(pattern.data());
  if (fd_ < 0) {
    *error = "cannot write " + quoted(target) + ": " + errno_text(errno);
    return false;
  }
  temp_path_ = pattern;
  // mkstemp makes the file private; give it the permissions a plain create
  // would (0666 less the umask).
  const mode_t mask = umask(0);
  // umask can be read only by setting it, so this second call puts the old value back. A mask of
  // 022 then gives mode 0644.
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  return true;
}

bool OutputFile::write(const void* data, size_t size, std::string* error) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // write may take fewer bytes than asked, so the loop continues from where it stopped; an
  // interrupted call is repeated.
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = "cannot write " + quoted(target_) + ": " + errno_text(errno);
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool OutputFile::commit(std::string* error) {
  if (fd_ >= 0) {
    // Closing before the rename lets a late write error stop the commit while the target is still
    // untouched.
    if (close(fd_) != 0) {
      // Cleared first so that discard does not close the descriptor again.
      fd_ = -1;
      *error = "cannot write " + quoted(target_) + ": " + errno_text(errno);
      discard();
      return false;
    }
    fd_ = -1;
  }
  if (is_standard_stream(target_)) return copy_to_standard_output(error);
  if (rename(temp_path_.c_str(), target_.c_str()) != 0) {
    *error = "cannot write " + quoted(target_) + ": " + errno_text(errno);
    discard();
    return false;
  }
  committed_ = true;
  // With the path cleared, a later discard has nothing to unlink.
  temp_path_.clear();
  return true;
}

bool OutputFile::copy_to_standard_output(std::string* error) {
  AlignedBytes bytes;
  const bool read = read_file(temp_path_, &bytes, error);
  // The bytes are in memory by now, so the temporary file goes whether or not the read and the
  // copy succeed.
  discard();
  if (!read) return false;
  g_standard_output->write(reinterpret_cast<const char*>(bytes.data()),
                           static_cast<std::streamsize>(bytes.size()));
  // Flushing before the check brings out errors that buffering would still hide.
  g_standard_output->flush();
  if (!g_standard_output->good()) {
    *error = "cannot write standard output";
    return false;
  }
  return true;
}

// Can be called repeatedly: the descriptor and path are reset after use.
void OutputFile::discard() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!committed_ && !temp_path_.empty()) unlink(temp_path_.c_str());
  temp_path_.clear();
}

bool write_file_atomically(const std::string& target, const void* data, size_t size,
                           std::string* error) {
  OutputFile file;
  // Stops at the first step that fails; the destructor of the local object then removes the
  // temporary file.
  return file.open(target, error) && file.write(data, size, error) && file.commit(error);
}

}  // namespace sonmira::tool
