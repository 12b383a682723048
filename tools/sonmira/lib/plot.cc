#include "tools/sonmira/lib/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sonmira::tool {

namespace {

constexpr int kMargin = 8;
constexpr int kAxisHeight = 14;  // tick and label below the score panel
constexpr int kPanelGap = 6;
constexpr Color kMidLine{205, 205, 212};

double plot_duration(const WaveformPlot& plot) {
  double duration = plot.sample_rate > 0 ? static_cast<double>(plot.count) / plot.sample_rate : 0;
  for (const PlotCurve& curve : plot.curves) {
    duration = std::max(duration,
                        curve.start_seconds + curve.step_seconds * static_cast<double>(
                                                                       curve.values.size()));
  }
  for (const PlotMarker& marker : plot.markers) duration = std::max(duration, marker.seconds);
  for (const PlotSpan& span : plot.spans) duration = std::max(duration, span.end_seconds);
  return duration > 0 ? duration : 1.0;
}

int score_y(const PlotLayout& layout, float value) {
  const float v = std::clamp(value, 0.0f, 1.0f);
  const int span = layout.score_bottom - 1 - layout.score_top;
  return layout.score_bottom - 1 - static_cast<int>(std::lround(v * static_cast<float>(span)));
}

// Tick spacing: 1, 2 or 5 times a power of ten, at most one tick per 60 px.
double tick_step(double duration, int pixels) {
  const double max_ticks = std::max(1, pixels / 60);
  double step = 0.001;
  static constexpr double kMultiples[] = {1, 2, 5};
  for (;;) {
    for (double m : kMultiples) {
      if (duration / (step * m) <= max_ticks) return step * m;
    }
    step *= 10;
  }
}

std::string tick_label(double seconds, double step) {
  char text[32];
  if (step >= 1) {
    snprintf(text, sizeof(text), "%.0fs", seconds);
  } else if (step >= 0.1) {
    snprintf(text, sizeof(text), "%.1fs", seconds);
  } else if (step >= 0.01) {
    snprintf(text, sizeof(text), "%.2fs", seconds);
  } else {
    snprintf(text, sizeof(text), "%.3fs", seconds);
  }
  return text;
}

}  // namespace

PlotLayout plot_layout(int width, int height) {
  PlotLayout layout;
  layout.left = kMargin;
  layout.right = width - kMargin;
  const int top = kMargin;
  const int bottom = height - kMargin - kAxisHeight;
  const int panels = bottom - top - kPanelGap;
  layout.wave_top = top;
  layout.wave_bottom = top + panels * 55 / 100;
  layout.score_top = layout.wave_bottom + kPanelGap;
  layout.score_bottom = bottom;
  return layout;
}

int plot_x(const PlotLayout& layout, double seconds, double duration) {
  const double fraction = duration > 0 ? seconds / duration : 0;
  const int x = layout.left + static_cast<int>(std::floor(fraction * (layout.right - layout.left)));
  return std::clamp(x, layout.left, layout.right - 1);
}

Canvas plot_render(const WaveformPlot& plot, int width, int height) {
  if (width < kPlotMinWidth || height < kPlotMinHeight || width > kPlotMaxSide ||
      height > kPlotMaxSide) {
    return Canvas(0, 0, kPlotBackground);
  }
  Canvas canvas(width, height, kPlotBackground);
  const PlotLayout layout = plot_layout(width, height);
  const double duration = plot_duration(plot);
  const int columns = layout.right - layout.left;

  canvas.fill_rect(layout.left, layout.wave_top, layout.right, layout.wave_bottom, kPlotPanel);
  canvas.fill_rect(layout.left, layout.score_top, layout.right, layout.score_bottom, kPlotPanel);
  for (const PlotSpan& span : plot.spans) {
    const int x0 = plot_x(layout, span.start_seconds, duration);
    const int x1 = plot_x(layout, span.end_seconds, duration) + 1;
    canvas.fill_rect(x0, layout.wave_top, x1, layout.wave_bottom, span.color);
    canvas.fill_rect(x0, layout.score_top, x1, layout.score_bottom, span.color);
  }

  // The waveform: the range of the samples under each column, scaled to
  // the peak so that quiet recordings stay visible.
  const int mid = (layout.wave_top + layout.wave_bottom - 1) / 2;
  const int half = (layout.wave_bottom - 1 - layout.wave_top) / 2;
  canvas.line(layout.left, mid, layout.right - 1, mid, kMidLine);
  if (plot.samples != nullptr && plot.count > 0 && plot.sample_rate > 0) {
    int peak = 1;
    for (size_t i = 0; i < plot.count; ++i) peak = std::max(peak, abs(int{plot.samples[i]}));
    const double audio_seconds = static_cast<double>(plot.count) / plot.sample_rate;
    const int audio_columns = std::max(
        1, static_cast<int>(std::ceil(audio_seconds / duration * columns)));
    for (int c = 0; c < std::min(audio_columns, columns); ++c) {
      size_t i0 = static_cast<size_t>(static_cast<double>(c) / audio_columns * plot.count);
      size_t i1 = static_cast<size_t>(static_cast<double>(c + 1) / audio_columns * plot.count);
      i0 = std::min(i0, plot.count - 1);
      i1 = std::clamp(i1, i0 + 1, plot.count);
      int low = plot.samples[i0];
      int high = low;
      for (size_t i = i0; i < i1; ++i) {
        low = std::min(low, int{plot.samples[i]});
        high = std::max(high, int{plot.samples[i]});
      }
      const int y_high = mid - static_cast<int>(std::lround(static_cast<double>(high) * half / peak));
      const int y_low = mid - static_cast<int>(std::lround(static_cast<double>(low) * half / peak));
      canvas.line(layout.left + c, y_high, layout.left + c, y_low, kPlotWaveform);
    }
  }

  for (const PlotLevel& level : plot.levels) {
    canvas.dashed_hline(layout.left, layout.right - 1, score_y(layout, level.value), 4,
                        level.color);
  }
  for (const PlotCurve& curve : plot.curves) {
    int last_x = 0;
    int last_y = 0;
    for (size_t i = 0; i < curve.values.size(); ++i) {
      const double t = curve.start_seconds + curve.step_seconds * static_cast<double>(i);
      const int x = plot_x(layout, t, duration);
      const int y = score_y(layout, curve.values[i]);
      if (i == 0) {
        canvas.set(x, y, curve.color);
      } else {
        canvas.line(last_x, last_y, x, y, curve.color);
      }
      last_x = x;
      last_y = y;
    }
  }
  for (const PlotMarker& marker : plot.markers) {
    const int x = plot_x(layout, marker.seconds, duration);
    for (int dx = 0; dx < 2; ++dx) {
      canvas.line(x + dx, layout.wave_top, x + dx, layout.wave_bottom - 1, marker.color);
      canvas.line(x + dx, layout.score_top, x + dx, layout.score_bottom - 1, marker.color);
    }
  }

  // Time axis.
  const double step = tick_step(duration, columns);
  int last_label_end = -1000;
  for (int k = 0;; ++k) {
    const double t = k * step;
    if (t > duration + 1e-9) break;
    const int x = plot_x(layout, t, duration);
    canvas.line(x, layout.score_bottom, x, layout.score_bottom + 2, kPlotAxis);
    const std::string label = tick_label(t, step);
    const int w = Canvas::text_width(label);
    const int lx = std::clamp(x - w / 2, 0, width - w);
    if (lx > last_label_end + 4) {
      canvas.text(lx, layout.score_bottom + 5, label, kPlotAxis);
      last_label_end = lx + w;
    }
  }
  return canvas;
}

bool plot_write_png(const WaveformPlot& plot, int width, int height, const std::string& path,
                    std::string* error) {
  if (width < kPlotMinWidth || height < kPlotMinHeight || width > kPlotMaxSide ||
      height > kPlotMaxSide) {
    *error = "a plot is " + std::to_string(kPlotMinWidth) + "x" + std::to_string(kPlotMinHeight) +
             " to " + std::to_string(kPlotMaxSide) + "x" + std::to_string(kPlotMaxSide) +
             " pixels, not " + std::to_string(width) + "x" + std::to_string(height);
    return false;
  }
  return png_write(path, plot_render(plot, width, height), error);
}

}  // namespace sonmira::tool
