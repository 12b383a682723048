/*
 * Moves mono 16-bit samples between audio files and callers through libsndfile, with a block
 * buffer on each side. A reader's open() checks format, channels and rate before publishing them,
 * and its read() then drains the block and refills it when empty. A writer gathers samples into
 * its block, writes it out when full, and commits the temporary file to its target in close().
 * Standard input is loaded whole into memory and served through seek and read callbacks. The
 * whole-file functions at the end are loops or chains over these two classes.
 */
#include "tools/sonmira/lib/wav_io.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sonmira::tool {

namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// A readable name of a libsndfile sample format.
std::string subtype_name(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return "8-bit PCM";
    case SF_FORMAT_PCM_24:
      return "24-bit PCM";
    case SF_FORMAT_PCM_32:
      return "32-bit PCM";
    case SF_FORMAT_FLOAT:
      return "32-bit float";
    case SF_FORMAT_DOUBLE:
      return "64-bit float";
    case SF_FORMAT_ULAW:
      return "u-law";
    case SF_FORMAT_ALAW:
      return "A-law";
    default: {
      SF_FORMAT_INFO info;
      memset(&info, 0, sizeof(info));
      info.format = format & SF_FORMAT_SUBMASK;
      if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) == 0 &&
          info.name != nullptr) {
        return info.name;
      }
      return "an unsupported sample format";
    }
  }
}

// Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 would
// not fit a signed int. The bytes 80 3E 00 00 give 16000.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The sample frames the data chunk of a RIFF WAVE header claims, or -1 when
// the bytes are no such header (other formats, a streamed WAV whose length
// is unknown). `read_at` reads n bytes at an offset, false past the end.
template <typename ReadAt>
int64_t wav_claimed_frames(ReadAt read_at) {
  uint8_t head[12];
  if (!read_at(0, head, 12) || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) {
    return -1;
  }
  int64_t block_align = 0;
  int64_t offset = 12;
  // The limit on chunks bounds the walk over a file made of countless tiny chunks.
  for (int chunk = 0; chunk < 64; ++chunk) {
    uint8_t header[8];
    if (!read_at(offset, header, 8)) return -1;
    const uint32_t size = le32(header + 4);
    if (memcmp(header, "fmt ", 4) == 0) {
      uint8_t format[14];
      if (!read_at(offset + 8, format, 14)) return -1;
      block_align = format[12] | (format[13] << 8);
    } else if (memcmp(header, "data", 4) == 0) {
      // Sizes 0 and 0xffffffff count as an unknown length, so they lead to no claim.
      if (block_align <= 0 || size == 0 || size == 0xffffffffu) return -1;
      return static_cast<int64_t>(size) / block_align;
    }
    // RIFF pads odd-sized chunks to an even length: a size of 5 advances by 8 + 5 + 1 = 14.
    offset += 8 + static_cast<int64_t>(size) + (size & 1);
  }
  return -1;
}

sf_count_t memory_length(void* user) {
  return static_cast<sf_count_t>(static_cast<WavReader::Memory*>(user)->bytes.size());
}

// The position is clamped to 0..size, which memory_read relies on when it subtracts it from the
// size.
sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
  WavReader::Memory* m = static_cast<WavReader::Memory*>(user);
  const int64_t size = static_cast<int64_t>(m->bytes.size());
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->position : size;
  m->position = std::clamp<int64_t>(base + offset, 0, size);
  return m->position;
}

sf_count_t memory_read(void* out, sf_count_t count, void* user) {
  WavReader::Memory* m = static_cast<WavReader::Memory*>(user);
  const int64_t n =
      std::min<int64_t>(count, static_cast<int64_t>(m->bytes.size()) - m->position);
  if (n <= 0) return 0;
  memcpy(out, m->bytes.data() + m->position, static_cast<size_t>(n));
  m->position += n;
  return n;
}

// Fills the write slot of the callback table; the stream is opened with SFM_READ only.
sf_count_t memory_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t memory_tell(void* user) { return static_cast<WavReader::Memory*>(user)->position; }

}  // namespace

WavReader::~WavReader() {
  if (file_ != nullptr) sf_close(file_);
}

bool WavReader::open(const std::string& path, std::string* error) {
  path_ = path;
  SF_INFO info;
  // libsndfile expects a zeroed format field when opening for reading.
  memset(&info, 0, sizeof(info));
  int64_t claimed = -1;
  if (is_standard_stream(path)) {
    // All of standard input in memory: libsndfile then sees a seekable file.
    if (!read_file(path, &memory_.bytes, error)) return false;
    // The table holds plain functions and no state, so all readers can share it; each passes its
    // own memory_ as the user pointer.
    static SF_VIRTUAL_IO io = {memory_length, memory_seek, memory_read, memory_write,
                               memory_tell};
    file_ = sf_open_virtual(&io, SFM_READ, &info, &memory_);
    claimed = wav_claimed_frames([&](int64_t at, uint8_t* out, size_t n) {
      if (at < 0 || static_cast<size_t>(at) + n > memory_.bytes.size()) return false;
      memcpy(out, memory_.bytes.data() + at, n);
      return true;
    });
    path_ = "standard input";
  } else {
    // libsndfile words a missing file as a format error; say what it is.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      *error = "cannot open " + quoted(path) + ": " + strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      *error = "cannot open " + quoted(path) + ": it is a folder";
      return false;
    }
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    // A second handle scans the header, leaving libsndfile's file position alone. If it cannot be
    // opened, claimed stays -1 and no warning arises.
    if (FILE* f = fopen(path.c_str(), "rb")) {
      claimed = wav_claimed_frames([&](int64_t at, uint8_t* out, size_t n) {
        // Seeking past the end succeeds, so it is the short fread that reports the end.
        return fseeko(f, at, SEEK_SET) == 0 && fread(out, 1, n, f) == n;
      });
      fclose(f);
    }
  }
  // Tests the argument, since path_ has already been replaced for standard input.
  const std::string name = is_standard_stream(path) ? "standard input" : quoted(path);
  if (file_ == nullptr) {
    *error = "cannot read " + name + " as audio: " + sf_strerror(nullptr);
    return false;
  }
  if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
    *error = name + " holds " + subtype_name(info.format) +
             " samples; the engines take 16-bit PCM (convert with: sox " + path +
             " -b 16 OUT.wav)";
    return false;
  }
  if (info.channels != 1) {
    *error = name + " has " + std::to_string(info.channels) +
             " channels; the engines take one (mix down or pick a channel first, for "
             "example: sox " + path + " OUT.wav remix 1)";
    return false;
  }
  if (info.samplerate <= 0) {
    *error = name + " has no valid sample rate";
    return false;
  }
  sample_rate_ = info.samplerate;
  frames_ = info.frames;
  if (claimed > frames_) {
    warning_ = name + " claims " + std::to_string(claimed) + " samples in its header but holds " +
               std::to_string(frames_) + "; reading the " + std::to_string(frames_);
  }
  // Sized, not just reserved, because sf_read_short writes straight into the storage.
  block_.resize(static_cast<size_t>(kWavBlockSamples));
  return true;
}

// Serves requests from the block, which may span several calls. With count 160, 819 calls use
// 131040 of 131072 samples; the next takes the last 32, refills, and takes 128 more.
int64_t WavReader::read(int16_t* out, int64_t count, std::string* error) {
  int64_t done = 0;
  while (done < count) {
    if (block_at_ == block_fill_) {
      const sf_count_t n = sf_read_short(file_, block_.data(), kWavBlockSamples);
      // A short read means either the end or an error, and only sf_error tells them apart.
      if (n < kWavBlockSamples && sf_error(file_) != SF_ERR_NO_ERROR) {
        *error = "cannot read " + (is_standard_stream(path_) ? path_ : quoted(path_)) + ": " +
                 sf_strerror(file_);
        return -1;
      }
      block_at_ = 0;
      block_fill_ = static_cast<size_t>(n);
      if (n == 0) break;
    }
    const size_t n = std::min(static_cast<size_t>(count - done), block_fill_ - block_at_);
    memcpy(out + done, block_.data() + block_at_, n * sizeof(int16_t));
    block_at_ += n;
    done += static_cast<int64_t>(n);
  }
  return done;
}

// Closes the handle without flushing or committing, so samples still in the block are dropped
// unless close() ran first.
WavWriter::~WavWriter() {
  if (file_ != nullptr) sf_close(file_);
}

bool WavWriter::open(const std::string& path, int32_t sample_rate, std::string* error) {
  if (!output_.open(path, error)) return false;
  SF_INFO info;
  memset(&info, 0, sizeof(info));
  info.samplerate = sample_rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  file_ = sf_open(output_.temp_path().c_str(), SFM_WRITE, &info);
  if (file_ == nullptr) {
    *error = "cannot write " + quoted(path) + ": " + sf_strerror(nullptr);
    output_.discard();
    return false;
  }
  // Only reserved: the block's size is the count of samples waiting to be written.
  block_.reserve(static_cast<size_t>(kWavBlockSamples));
  return true;
}

bool WavWriter::flush(std::string* error) {
  const sf_count_t n = static_cast<sf_count_t>(block_.size());
  if (n > 0 && sf_write_short(file_, block_.data(), n) != n) {
    *error = "cannot write " + quoted(output_.target()) + ": " + sf_strerror(file_);
    return false;
  }
  block_.clear();
  return true;
}

// Writing 300000 samples to an empty block flushes twice and leaves 37856 for close().
bool WavWriter::write(const int16_t* samples, int64_t count, std::string* error) {
  while (count > 0) {
    const size_t room = static_cast<size_t>(kWavBlockSamples) - block_.size();
    const size_t n = std::min(static_cast<size_t>(count), room);
    block_.insert(block_.end(), samples, samples + n);
    samples += n;
    count -= static_cast<int64_t>(n);
    if (block_.size() == static_cast<size_t>(kWavBlockSamples) && !flush(error)) return false;
  }
  return true;
}

// The order matters: the last partial block goes out, sf_close finishes the file, and only then is
// it committed.
bool WavWriter::close(std::string* error) {
  if (!flush(error)) {
    sf_close(file_);
    file_ = nullptr;
    output_.discard();
    return false;
  }
  const int status = sf_close(file_);
  file_ = nullptr;
  // The handle is gone by now, so the message comes from the status code.
  if (status != 0) {
    *error = "cannot write " + quoted(output_.target()) + ": " + sf_error_number(status);
    output_.discard();
    return false;
  }
  return output_.commit(error);
}

bool wav_read_all(const std::string& path, std::vector<int16_t>* samples, int32_t* sample_rate,
                  std::string* error) {
  WavReader reader;
  if (!reader.open(path, error)) return false;
  samples->assign(static_cast<size_t>(reader.frames()), 0);
  int64_t got = 0;
  while (got < reader.frames()) {
    const int64_t n = reader.read(samples->data() + got, reader.frames() - got, error);
    if (n < 0) return false;
    // Stops when the file yields fewer samples than frames() promised; the resize below then trims
    // the zeroed tail.
    if (n == 0) break;
    got += n;
  }
  samples->resize(static_cast<size_t>(got));
  *sample_rate = reader.sample_rate();
  return true;
}

bool wav_write_all(const std::string& path, const std::vector<int16_t>& samples,
                   int32_t sample_rate, std::string* error) {
  WavWriter writer;
  // The chain stops at the first failure, so a failed write never reaches the commit in close().
  return writer.open(path, sample_rate, error) &&
         writer.write(samples.data(), static_cast<int64_t>(samples.size()), error) &&
         writer.close(error);
}

}  // namespace sonmira::tool
