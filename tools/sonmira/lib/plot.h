// Plots of the tool, drawn with cairo into PNG files: anti-aliased lines,
// real text, a title, labelled axes with units, a legend.
//
// A waveform plot (`sonmira endpoint --plot`, and the hotword command's):
// the title; the audio on top; below it lanes of segments (what the engine
// detected, and the true segments when they are known); below those the
// score panel with one or more score traces on a 0 to 1 scale and dashed
// levels (thresholds); event markers as vertical lines across all panels;
// one time axis in seconds.
//
// A feature plot (`sonmira features --plot`): the frontend's frames as an
// image, channels upward over frames in time, with a colour scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sonmira::tool {

struct Color {
  uint8_t r;
  uint8_t g;
  uint8_t b;
  bool operator==(const Color& other) const = default;
};

// A score trace: values in 0..1 (clipped), value i at start + i * step s.
struct PlotCurve {
  std::string label;  // legend text ("speech score")
  Color color;
  double start_seconds;
  double step_seconds;
  std::vector<float> values;
};

// A horizontal dashed line across the score panel (a threshold).
struct PlotLevel {
  std::string label;  // legend text ("threshold 0.5")
  float value;        // 0..1
  Color color;
};

// A vertical line across every panel (an event such as an onset).
struct PlotMarker {
  std::string kind;  // legend text, one entry per kind ("onset")
  double seconds;
  Color color;
};

// A time range drawn as a bar in a segment lane.
struct PlotSegment {
  double start_seconds;
  double end_seconds;
};

// One lane of segments (the detected ones, the true ones).
struct PlotLane {
  std::string label;  // lane name, left of it, and legend text
  Color color;
  std::vector<PlotSegment> segments;
};

struct WaveformPlot {
  std::string title;                 // the first line, e.g. file and model
  std::string subtitle;              // a second, smaller line, or ""
  const int16_t* samples = nullptr;  // mono audio
  size_t count = 0;                  // samples
  int32_t sample_rate = 16000;       // Hz
  std::string score_axis = "score";  // the score panel's axis label
  std::vector<PlotCurve> curves;
  std::vector<PlotLevel> levels;
  std::vector<PlotMarker> markers;
  std::vector<PlotLane> lanes;  // top to bottom
};

inline constexpr int kPlotMinWidth = 320;
inline constexpr int kPlotMinHeight = 200;
inline constexpr int kPlotMaxSide = 16384;

// Where the panels lie in an image of a given size (pixels, ends exclusive),
// for a plot with `lanes` segment lanes.
struct PlotLayout {
  int left;          // the time axis' first pixel
  int right;         // one past its last
  int wave_top;
  int wave_bottom;
  int lanes_top;     // lane k spans lanes_top + k * lane_height ...
  int lane_height;
  int score_top;
  int score_bottom;
};
PlotLayout plot_layout(int width, int height, int lanes);

// Horizontal pixel centre of a time in a layout, for a plot of `duration` s.
double plot_x(const PlotLayout& layout, double seconds, double duration);

// The plot's time span: the audio's, or longer when a trace, marker or
// segment reaches further.
double plot_duration(const WaveformPlot& plot);

// Draws the plot and writes it as a PNG file ("-": standard output); the
// file appears only when it is complete. False with *error (also for a size
// outside kPlotMinWidth x kPlotMinHeight .. kPlotMaxSide).
bool plot_write_png(const WaveformPlot& plot, int width, int height, const std::string& path,
                    std::string* error);

// Feature frames as an image: `frames` rows of `channels` values (row-major,
// one row per frame, frame k at k * frame_seconds).
struct FeaturePlot {
  std::string title;
  std::string subtitle;
  const int16_t* values = nullptr;
  size_t frames = 0;
  size_t channels = 0;
  double frame_seconds = 0.01;
  std::string value_label = "value";  // the colour scale's label
};

// Where the image lies in a feature plot (pixels, ends exclusive).
struct FeatureLayout {
  int left;
  int right;
  int top;
  int bottom;
};
FeatureLayout feature_layout(int width, int height);

// The colour of `value` on a scale from `low` to `high` (dark blue through
// green to yellow).
Color feature_color(double value, double low, double high);

bool plot_features_png(const FeaturePlot& plot, int width, int height, const std::string& path,
                       std::string* error);

}  // namespace sonmira::tool
