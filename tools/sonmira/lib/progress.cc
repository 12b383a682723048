/*
 * Shows progress as a single terminal line that is rewritten in place. The constructor decides
 * once whether there is a bar at all, and a null stream_ stands for "off" from then on. update()
 * redraws only when the whole percentage changes, and finish() erases the line.
 */
#include "tools/sonmira/lib/progress.h"

namespace sonmira::tool {

namespace {

constexpr int kBarWidth = 30;

}  // namespace

ProgressBar::ProgressBar(FILE* stream, const char* label, int64_t total, double units_per_second)
    : stream_(stream), label_(label), total_(total), units_per_second_(units_per_second) {
  // The tests run in this order so that the division never sees a zero rate. A positive total_
  // also protects the divisions in update() and draw().
  if (units_per_second_ <= 0 || total_ <= 0 ||
      static_cast<double>(total_) / units_per_second_ < kProgressMinSeconds) {
    stream_ = nullptr;
  }
  if (stream_ != nullptr) draw(0);
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(int64_t done) {
  if (stream_ == nullptr) return;
  if (done > total_) done = total_;
  const int percent = static_cast<int>(done * 100 / total_);
  if (percent != last_percent_) draw(done);
}

void ProgressBar::draw(int64_t done) {
  const int percent = static_cast<int>(done * 100 / total_);
  last_percent_ = percent;
  // For 201600 of 480000 units this gives 12 of 30 cells, at 42%.
  const int filled = static_cast<int>(done * kBarWidth / total_);
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  fprintf(stream_, "\r%s [%s] %3d%%  %.1f s / %.1f s", label_, bar, percent,
          static_cast<double>(done) / units_per_second_,
          static_cast<double>(total_) / units_per_second_);
  fflush(stream_);
}

void ProgressBar::finish() {
  if (stream_ == nullptr) return;
  // Carriage return, erase to the end of the line.
  fprintf(stream_, "\r\033[K");
  fflush(stream_);
  // Makes a second call, such as the destructor's, do nothing.
  stream_ = nullptr;
}

}  // namespace sonmira::tool
