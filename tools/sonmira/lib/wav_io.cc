#include "tools/sonmira/lib/wav_io.h"

#include <sndfile.h>
#include <sys/stat.h>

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

}  // namespace

WavReader::~WavReader() {
  if (file_ != nullptr) sf_close(file_);
}

bool WavReader::open(const std::string& path, std::string* error) {
  path_ = path;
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
  SF_INFO info;
  memset(&info, 0, sizeof(info));
  file_ = sf_open(path.c_str(), SFM_READ, &info);
  if (file_ == nullptr) {
    *error = "cannot read " + quoted(path) + " as audio: " + sf_strerror(nullptr);
    return false;
  }
  if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
    *error = quoted(path) + " holds " + subtype_name(info.format) +
             " samples; the engines take 16-bit PCM (convert with: sox " + path +
             " -b 16 OUT.wav)";
    return false;
  }
  if (info.channels != 1) {
    *error = quoted(path) + " has " + std::to_string(info.channels) +
             " channels; the engines take one (mix down or pick a channel first, for "
             "example: sox " + path + " OUT.wav remix 1)";
    return false;
  }
  if (info.samplerate <= 0) {
    *error = quoted(path) + " has no valid sample rate";
    return false;
  }
  sample_rate_ = info.samplerate;
  frames_ = info.frames;
  return true;
}

int64_t WavReader::read(int16_t* out, int64_t count, std::string* error) {
  const sf_count_t n = sf_read_short(file_, out, count);
  if (n < count && sf_error(file_) != SF_ERR_NO_ERROR) {
    *error = "cannot read " + quoted(path_) + ": " + sf_strerror(file_);
    return -1;
  }
  return n;
}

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
  return true;
}

bool WavWriter::write(const int16_t* samples, int64_t count, std::string* error) {
  if (count == 0) return true;
  if (sf_write_short(file_, samples, count) != count) {
    *error = "cannot write " + quoted(output_.target()) + ": " + sf_strerror(file_);
    return false;
  }
  return true;
}

bool WavWriter::close(std::string* error) {
  const int status = sf_close(file_);
  file_ = nullptr;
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
  return writer.open(path, sample_rate, error) &&
         writer.write(samples.data(), static_cast<int64_t>(samples.size()), error) &&
         writer.close(error);
}

}  // namespace sonmira::tool
