// A one-line progress bar on a terminal, for commands over long audio.
#pragma once

#include <cstdint>
#include <cstdio>

namespace sonmira::tool {

// Inputs shorter than this (in seconds of audio) show no progress bar.
inline constexpr double kProgressMinSeconds = 5.0;

// Draws "label [#####.....]  42%  12.6 s / 30.0 s" on `stream`, redrawn in
// place at most every whole percent, and erased by finish(). Does nothing
// when `stream` is null (stderr is not a terminal) or the input is short.
class ProgressBar {
 public:
  // `total` units of work, `units_per_second` of them per second of audio.
  ProgressBar(FILE* stream, const char* label, int64_t total, double units_per_second);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  bool enabled() const { return stream_ != nullptr; }
  void update(int64_t done);
  // Erases the bar (a failure message then starts on a clean line).
  void finish();

 private:
  void draw(int64_t done);

  FILE* stream_;
  const char* label_;
  int64_t total_;
  double units_per_second_;
  int last_percent_ = -1;
};

}  // namespace sonmira::tool
