// WAV input and output through libsndfile. The engines take mono 16-bit PCM,
// so that is what the tool reads: other sample formats and several channels
// are refused with a message saying how to convert, rather than converted
// silently (a mix-down or a requantisation is a signal decision the user
// should make and see). Samples move between the file and the caller in
// blocks of kWavBlockSamples, whatever the caller's own block size, so that
// a long file costs a few hundred system calls, not one per engine buffer.
// The path "-" is standard input or output (see files.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/sonmira/lib/files.h"

typedef struct sf_private_tag SNDFILE;

namespace sonmira::tool {

// Samples read from or written to a file at a time (256 KiB).
inline constexpr int64_t kWavBlockSamples = int64_t{1} << 17;

// Reads mono 16-bit PCM from any file libsndfile opens (WAV in practice).
class WavReader {
 public:
  WavReader() = default;
  ~WavReader();
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;

  // Opens `path` and checks its format. False with *error ("cannot open
  // 'x.wav': ...", "'x.wav' has 2 channels; ...", "'x.wav' holds 24-bit PCM").
  bool open(const std::string& path, std::string* error);

  int32_t sample_rate() const { return sample_rate_; }
  // Samples the file holds.
  int64_t frames() const { return frames_; }
  // What open() found wrong but not fatal, or "": a WAV header that claims
  // more samples than the file holds ("'x.wav' claims 16000 samples in its
  // header but holds 9978; reading the 9978").
  const std::string& warning() const { return warning_; }

  // Reads up to `count` samples; returns how many were read (0 at the end),
  // or -1 with *error after a read error.
  int64_t read(int16_t* out, int64_t count, std::string* error);

  // The bytes of a file read from standard input, served to libsndfile.
  struct Memory {
    AlignedBytes bytes;
    int64_t position = 0;
  };

 private:
  SNDFILE* file_ = nullptr;
  std::string path_;
  int32_t sample_rate_ = 0;
  int64_t frames_ = 0;
  std::string warning_;
  Memory memory_;
  std::vector<int16_t> block_;
  size_t block_at_ = 0;
  size_t block_fill_ = 0;
};

// Writes mono 16-bit PCM WAV through an OutputFile: the target appears only
// when close() succeeds.
class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool open(const std::string& path, int32_t sample_rate, std::string* error);
  bool write(const int16_t* samples, int64_t count, std::string* error);
  // Finishes the file and moves it into place.
  bool close(std::string* error);

 private:
  bool flush(std::string* error);

  OutputFile output_;
  SNDFILE* file_ = nullptr;
  std::vector<int16_t> block_;
};

// Whole-file forms. wav_read_all drops the reader's warning; commands that
// report it open a WavReader themselves.
bool wav_read_all(const std::string& path, std::vector<int16_t>* samples, int32_t* sample_rate,
                  std::string* error);
bool wav_write_all(const std::string& path, const std::vector<int16_t>& samples,
                   int32_t sample_rate, std::string* error);

}  // namespace sonmira::tool
