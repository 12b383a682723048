// A waveform plot with score curves, levels, shaded spans and event markers
// (for `sonmira endpoint --plot OUT.png`): the audio on top, the scores
// below on a 0 to 1 scale, both over one time axis labelled in seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/sonmira/lib/png_writer.h"

namespace sonmira::tool {

// A curve of values in 0..1 (clipped), value i at start + i * step seconds.
struct PlotCurve {
  Color color;
  double start_seconds;
  double step_seconds;
  std::vector<float> values;
};

// A horizontal dashed line across the score panel (a threshold).
struct PlotLevel {
  float value;  // 0..1
  Color color;
};

// A vertical line across both panels (an event).
struct PlotMarker {
  double seconds;
  Color color;
};

// A shaded time range behind both panels (for example true speech).
struct PlotSpan {
  double start_seconds;
  double end_seconds;
  Color color;
};

struct WaveformPlot {
  const int16_t* samples = nullptr;  // mono audio
  size_t count = 0;                  // samples
  int32_t sample_rate = 16000;       // Hz
  std::vector<PlotCurve> curves;
  std::vector<PlotLevel> levels;
  std::vector<PlotMarker> markers;
  std::vector<PlotSpan> spans;
};

inline constexpr int kPlotMinWidth = 64;
inline constexpr int kPlotMinHeight = 48;
inline constexpr int kPlotMaxSide = 16384;

// Colours the plot uses for its own parts.
inline constexpr Color kPlotBackground{255, 255, 255};
inline constexpr Color kPlotPanel{244, 244, 246};
inline constexpr Color kPlotWaveform{40, 70, 140};
inline constexpr Color kPlotAxis{90, 90, 90};

// Where the panels lie in an image of a given size (pixels, ends exclusive).
struct PlotLayout {
  int left;
  int right;
  int wave_top;
  int wave_bottom;
  int score_top;
  int score_bottom;
};
PlotLayout plot_layout(int width, int height);

// Horizontal pixel of a time in a layout, for a plot of `seconds` length.
int plot_x(const PlotLayout& layout, double seconds, double duration);

// Draws the plot. The waveform is scaled to its peak. Sizes outside
// kPlotMinWidth x kPlotMinHeight .. kPlotMaxSide give an empty canvas.
Canvas plot_render(const WaveformPlot& plot, int width, int height);

// Renders and writes a PNG; false with *error (also for a bad size).
bool plot_write_png(const WaveformPlot& plot, int width, int height, const std::string& path,
                    std::string* error);

}  // namespace sonmira::tool
