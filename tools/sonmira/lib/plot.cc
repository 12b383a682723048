/*
 * Draws two kinds of PNG with cairo: a recording with its segment lanes, score curves, levels and
 * markers over a shared time axis, and a heat map of feature values per frame and channel. Each
 * entry point checks the size, creates an image surface, paints from the background up and passes
 * the surface to write_surface, which encodes it in memory before a file is written. Positions
 * come from plot_layout or feature_layout, and times go through one mapping per picture so that
 * the panels line up. Later drawing covers earlier drawing, so the order of the steps matters.
 */
#include "tools/sonmira/lib/plot.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tools/sonmira/lib/files.h"

namespace sonmira::tool {

namespace {

constexpr Color kBackground{255, 255, 255};
constexpr Color kPanel{246, 246, 248};
constexpr Color kWaveform{40, 70, 140};
constexpr Color kAxis{70, 70, 70};
constexpr Color kGrid{222, 222, 228};
constexpr Color kText{20, 20, 20};

// Room for the title's baseline at 20 and the subtitle's at 38.
constexpr int kTitleHeight = 46;
constexpr int kAxisHeight = 40;  // ticks, labels and the axis title below the panels
constexpr int kLeftMargin = 78;  // axis labels left of the panels
constexpr int kRightMargin = 16;
constexpr int kLegendHeight = 22;
constexpr int kGap = 8;

void set_color(cairo_t* cr, Color c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha);
}

void fill_rect(cairo_t* cr, double x0, double y0, double x1, double y1, Color c) {
  set_color(cr, c);
  cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
  cairo_fill(cr);
}

// Uses whatever dash pattern the context has at the time, so callers that set one must clear it
// again before the next solid line.
void line(cairo_t* cr, double x0, double y0, double x1, double y1, Color c, double width) {
  set_color(cr, c);
  cairo_set_line_width(cr, width);
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_stroke(cr);
}

enum class Align { kLeft, kCenter, kRight };

// Text with its baseline at y; returns its width.
double text(cairo_t* cr, double x, double y, const std::string& s, double size, Color c,
            Align align = Align::kLeft, bool bold = false) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, s.c_str(), &extents);
  double at = x;
  // The advance, unlike the ink width, includes the space around the glyphs, so labels line up and
  // the returned width can place the next item.
  if (align == Align::kCenter) at = x - extents.x_advance / 2;
  if (align == Align::kRight) at = x - extents.x_advance;
  set_color(cr, c);
  cairo_move_to(cr, at, y);
  cairo_show_text(cr, s.c_str());
  return extents.x_advance;
}

// Text turned a quarter left, centred on (x, y).
void vertical_text(cairo_t* cr, double x, double y, const std::string& s, double size, Color c) {
  // Save and restore keep the shift and the rotation from reaching later drawing. Inside them the
  // text is centred on the origin.
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_rotate(cr, -M_PI / 2);
  text(cr, 0, 0, s, size, c, Align::kCenter);
  cairo_restore(cr);
}

// Tick spacing: 1, 2 or 5 times a power of ten, at most one tick per 70 px.
double tick_step(double span, int pixels) {
  const double max_ticks = std::max(1, pixels / 70);
  double step = 0.001;
  static constexpr double kMultiples[] = {1, 2, 5};
  for (;;) {
    for (double m : kMultiples) {
      if (span / (step * m) <= max_ticks) return step * m;
    }
    step *= 10;
  }
}

// Takes just the decimals the step needs: a step of 0.5 prints one, a step of 0.02 two, a step of
// 5 none.
std::string number_text(double value, double step) {
  char out[32];
  const int decimals = step >= 1 ? 0 : step >= 0.1 ? 1 : step >= 0.01 ? 2 : 3;
  snprintf(out, sizeof(out), "%.*f", decimals, value);
  return out;
}

// `duration` must be above 0, since positions are divided by it; both callers ensure that.
void draw_time_axis(cairo_t* cr, int left, int right, int bottom, double duration) {
  const double step = tick_step(duration, right - left);
  for (int k = 0;; ++k) {
    // Multiplying instead of adding the step up keeps rounding errors from growing along the axis.
    // The small allowance in the test below keeps a tick that falls on the very end.
    const double t = k * step;
    if (t > duration + 1e-9) break;
    const double x = left + t / duration * (right - left);
    line(cr, x, bottom, x, bottom + 4, kAxis, 1);
    text(cr, x, bottom + 16, number_text(t, step), 11, kText, Align::kCenter);
  }
  text(cr, (left + right) / 2.0, bottom + 33, "time (s)", 12, kText, Align::kCenter);
}

// The legend: coloured swatches and labels in one row right of `x`.
struct LegendEntry {
  std::string label;
  Color color;
  int style;  // 0 line, 1 dashed line, 2 box, 3 vertical line
};

void draw_legend(cairo_t* cr, double x, double y, const std::vector<LegendEntry>& entries) {
  for (const LegendEntry& e : entries) {
    // Labels stand on the baseline y; swatches are centred 4 px above it, near the middle of the
    // letters.
    const double mid = y - 4;
    switch (e.style) {
      case 0:
        line(cr, x, mid, x + 22, mid, e.color, 2);
        break;
      case 1: {
        const double dash[] = {4, 3};
        cairo_set_dash(cr, dash, 2, 0);
        line(cr, x, mid, x + 22, mid, e.color, 1.5);
        // Back to solid, or the next entries and everything drawn later would be dashed too.
        cairo_set_dash(cr, nullptr, 0, 0);
        break;
      }
      case 2:
        fill_rect(cr, x, mid - 5, x + 22, mid + 5, e.color);
        break;
      default:
        line(cr, x + 11, mid - 7, x + 11, mid + 7, e.color, 2);
        break;
    }
    // The swatch is 22 px wide, the label starts at 28, and 18 px separate the entries: a label 40
    // px wide moves x on by 86.
    x += 28 + text(cr, x + 28, y, e.label, 11, kText) + 18;
  }
}

bool valid_size(int width, int height, std::string* error) {
  if (width < kPlotMinWidth || height < kPlotMinHeight || width > kPlotMaxSide ||
      height > kPlotMaxSide) {
    *error = "a plot is " + std::to_string(kPlotMinWidth) + "x" + std::to_string(kPlotMinHeight) +
             " to " + std::to_string(kPlotMaxSide) + "x" + std::to_string(kPlotMaxSide) +
             " pixels, not " + std::to_string(width) + "x" + std::to_string(height);
    return false;
  }
  return true;
}

// cairo calls this repeatedly with pieces of the PNG; `closure` is the string that collects them
// in order.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Encodes the surface as PNG and writes it through an OutputFile.
bool write_surface(cairo_surface_t* surface, const std::string& path, std::string* error) {
  std::string png;
  // A surface that cairo could not create is also reported here, because the drawing calls before
  // it return no status. The target file is not touched in that case.
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_bytes, &png);
  if (status != CAIRO_STATUS_SUCCESS) {
    *error = "cannot draw '" + path + "': " + cairo_status_to_string(status);
    return false;
  }
  return write_file_atomically(path, png.data(), png.size(), error);
}

void draw_title(cairo_t* cr, int width, const std::string& title, const std::string& subtitle) {
  text(cr, kLeftMargin, 20, title, 15, kText, Align::kLeft, true);
  if (!subtitle.empty()) text(cr, kLeftMargin, 38, subtitle, 11, kAxis);
  (void)width;
}

}  // namespace

// Stacks the waveform, the lanes and the score panel, giving the waveform 45 % of the height left
// for the two panels. At 800 x 400 with 2 lanes: top 68, bottom 360, 44 px for lanes and their
// gap, so 240 for the panels. The waveform ends at 176, the lanes start at 184, and the score
// panel spans 228 to 360.
PlotLayout plot_layout(int width, int height, int lanes) {
  PlotLayout layout;
  layout.left = kLeftMargin;
  layout.right = width - kRightMargin;
  const int top = kTitleHeight + kLegendHeight;
  const int bottom = height - kAxisHeight;
  layout.lane_height = 18;
  const int lanes_height = lanes * layout.lane_height + (lanes > 0 ? kGap : 0);
  const int panels = std::max(2, bottom - top - lanes_height - kGap);
  layout.wave_top = top;
  layout.wave_bottom = top + panels * 45 / 100;
  layout.lanes_top = layout.wave_bottom + kGap / 2 + (lanes > 0 ? kGap / 2 : 0);
  layout.score_top = layout.wave_bottom + kGap + lanes_height;
  layout.score_bottom = bottom;
  return layout;
}

double plot_x(const PlotLayout& layout, double seconds, double duration) {
  // Times outside the plot land on its edges, so nothing is drawn beyond the panel's sides.
  const double fraction = duration > 0 ? std::clamp(seconds / duration, 0.0, 1.0) : 0;
  return layout.left + fraction * (layout.right - layout.left);
}

double plot_duration(const WaveformPlot& plot) {
  // The axis must reach the latest thing drawn, which can lie past the end of the audio. With
  // nothing to show it falls back to 1 second, so the result is above 0 and can be divided by.
  double duration = plot.sample_rate > 0 ? static_cast<double>(plot.count) / plot.sample_rate : 0;
  for (const PlotCurve& curve : plot.curves) {
    // Counts one step beyond the last value's position: 100 values 0.01 s apart, starting at 0,
    // reach to 1 s.
    duration = std::max(duration, curve.start_seconds + curve.step_seconds *
                                                            static_cast<double>(curve.values.size()));
  }
  for (const PlotMarker& marker : plot.markers) duration = std::max(duration, marker.seconds);
  for (const PlotLane& lane : plot.lanes) {
    for (const PlotSegment& s : lane.segments) duration = std::max(duration, s.end_seconds);
  }
  return duration > 0 ? duration : 1.0;
}

bool plot_write_png(const WaveformPlot& plot, int width, int height, const std::string& path,
                    std::string* error) {
  if (!valid_size(width, height, error)) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  fill_rect(cr, 0, 0, width, height, kBackground);
  const PlotLayout layout = plot_layout(width, height, static_cast<int>(plot.lanes.size()));
  const double duration = plot_duration(plot);
  auto x_of = [&](double seconds) { return plot_x(layout, seconds, duration); };
  draw_title(cr, width, plot.title, plot.subtitle);

  // Panels and the time grid.
  fill_rect(cr, layout.left, layout.wave_top, layout.right, layout.wave_bottom, kPanel);
  fill_rect(cr, layout.left, layout.score_top, layout.right, layout.score_bottom, kPanel);
  const double step = tick_step(duration, layout.right - layout.left);
  // Starts at the first step and stops short of the end, as the panel's own edges already mark
  // both.
  for (double t = step; t < duration; t += step) {
    line(cr, x_of(t), layout.wave_top, x_of(t), layout.wave_bottom, kGrid, 1);
    line(cr, x_of(t), layout.score_top, x_of(t), layout.score_bottom, kGrid, 1);
  }

  // The waveform: the range of the samples under each pixel column, scaled
  // to the peak so that quiet recordings stay visible.
  const double mid = (layout.wave_top + layout.wave_bottom) / 2.0;
  // Leaves 2 px free above and below the largest swing.
  const double half = (layout.wave_bottom - layout.wave_top) / 2.0 - 2;
  line(cr, layout.left, mid, layout.right, mid, kGrid, 1);
  // Starting at 1 keeps the division by the peak defined for a silent recording. Samples are
  // widened to int first, so -32768 has a valid absolute value.
  int peak = 1;
  for (size_t i = 0; i < plot.count; ++i) peak = std::max(peak, abs(int{plot.samples[i]}));
  if (plot.samples != nullptr && plot.count > 0 && plot.sample_rate > 0) {
    // The audio can end before the axis does, so columns are counted only up to its last sample.
    const double audio_end = x_of(static_cast<double>(plot.count) / plot.sample_rate);
    const int columns = std::max(1, static_cast<int>(std::ceil(audio_end - layout.left)));
    set_color(cr, kWaveform);
    cairo_set_line_width(cr, 1);
    for (int c = 0; c < columns; ++c) {
      // Column c covers the samples i0 up to but not including i1. With 10 samples in 4 columns
      // the ranges are 0-2, 2-5, 5-7 and 7-10.
      size_t i0 = static_cast<size_t>(static_cast<double>(c) / columns * plot.count);
      size_t i1 = static_cast<size_t>(static_cast<double>(c + 1) / columns * plot.count);
      // With fewer samples than columns a range can come out empty. These two lines give each
      // column at least one sample and keep it within the data, which also keeps the clamp's lower
      // bound from passing its upper one.
      i0 = std::min(i0, plot.count - 1);
      i1 = std::clamp(i1, i0 + 1, plot.count);
      int low = plot.samples[i0];
      int high = low;
      for (size_t i = i0; i < i1; ++i) {
        low = std::min(low, int{plot.samples[i]});
        high = std::max(high, int{plot.samples[i]});
      }
      // The half pixel puts a line of width 1 on exactly one pixel column; on a whole coordinate
      // it would smear over two. The half pixels in y below keep silence visible as a 1 px line.
      const double x = layout.left + c + 0.5;
      cairo_move_to(cr, x, mid - high * half / peak - 0.5);
      cairo_line_to(cr, x, mid - low * half / peak + 0.5);
    }
    // One stroke draws all the columns, since each move_to began a separate piece of the path.
    cairo_stroke(cr);
  }
  vertical_text(cr, 18, mid, "audio", 12, kText);
  text(cr, layout.left - 6, layout.wave_top + 10, std::to_string(peak), 10, kAxis, Align::kRight);
  // The negative number itself, not "-" + text (GCC 12's -Wrestrict false positive).
  text(cr, layout.left - 6, layout.wave_bottom, std::to_string(-peak), 10,
       kAxis, Align::kRight);

  // Segment lanes.
  for (size_t k = 0; k < plot.lanes.size(); ++k) {
    const PlotLane& lane = plot.lanes[k];
    const double top = layout.lanes_top + static_cast<double>(k) * layout.lane_height;
    const double bottom = top + layout.lane_height - 3;
    fill_rect(cr, layout.left, top, layout.right, bottom, kPanel);
    for (const PlotSegment& s : lane.segments) {
      // At least 1 px wide, so that a very short segment does not vanish.
      fill_rect(cr, x_of(s.start_seconds), top, std::max(x_of(s.end_seconds), x_of(s.start_seconds) + 1),
                bottom, lane.color);
    }
    text(cr, layout.left - 6, bottom - 3, lane.label, 11, kText, Align::kRight);
  }

  // The score panel: its scale, the levels, the traces.
  // 0 and 1 lie 2 px inside the panel, so that a trace along either stays
  // visible beside the axis.
  auto y_of = [&](double v) {
    // With a panel from 228 to 360, 0 lies at 358, 0.5 at 294 and 1 at 230. Values outside 0 to 1
    // are held at these limits.
    return layout.score_bottom - 2 -
           std::clamp(v, 0.0, 1.0) * (layout.score_bottom - layout.score_top - 4);
  };
  for (double v = 0; v <= 1.0001; v += 0.25) {
    line(cr, layout.left - 4, y_of(v), layout.left, y_of(v), kAxis, 1);
    if (v > 0 && v < 1) line(cr, layout.left, y_of(v), layout.right, y_of(v), kGrid, 1);
    text(cr, layout.left - 7, y_of(v) + 4, number_text(v, 0.01), 10, kAxis, Align::kRight);
  }
  vertical_text(cr, 18, (layout.score_top + layout.score_bottom) / 2.0, plot.score_axis, 12, kText);
  // Limits levels and curves to the panel, as thick strokes and round joins can reach past its
  // edge. The restore after the curves has to come before the markers, which also cross the other
  // panels.
  cairo_save(cr);
  cairo_rectangle(cr, layout.left, layout.score_top, layout.right - layout.left,
                  layout.score_bottom - layout.score_top);
  cairo_clip(cr);
  for (const PlotLevel& level : plot.levels) {
    const double dash[] = {6, 4};
    cairo_set_dash(cr, dash, 2, 0);
    line(cr, layout.left, y_of(level.value), layout.right, y_of(level.value), level.color, 1.5);
    cairo_set_dash(cr, nullptr, 0, 0);
  }
  for (const PlotCurve& curve : plot.curves) {
    set_color(cr, curve.color);
    cairo_set_line_width(cr, 1.5);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (size_t i = 0; i < curve.values.size(); ++i) {
      const double t = curve.start_seconds + curve.step_seconds * static_cast<double>(i);
      // NaN would pass through the clamp in y_of and into the path. Infinite values are drawn at 0
      // as well, not at the nearer limit.
      const double v = std::isfinite(curve.values[i]) ? curve.values[i] : 0.0;
      if (i == 0) {
        cairo_move_to(cr, x_of(t), y_of(v));
      } else {
        cairo_line_to(cr, x_of(t), y_of(v));
      }
    }
    cairo_stroke(cr);
  }
  cairo_restore(cr);

  // Markers across every panel.
  for (const PlotMarker& marker : plot.markers) {
    const double x = x_of(marker.seconds);
    line(cr, x, layout.wave_top, x, layout.score_bottom, marker.color, 1.5);
  }
  line(cr, layout.left, layout.score_bottom, layout.right, layout.score_bottom, kAxis, 1);
  // Uses the same duration as x_of, so the ticks fall on the grid lines drawn earlier.
  draw_time_axis(cr, layout.left, layout.right, layout.score_bottom, duration);

  // The legend, one entry per trace, level, lane and kind of marker.
  std::vector<LegendEntry> legend;
  for (const PlotCurve& c : plot.curves) legend.push_back({c.label, c.color, 0});
  for (const PlotLevel& l : plot.levels) legend.push_back({l.label, l.color, 1});
  for (const PlotLane& l : plot.lanes) legend.push_back({l.label, l.color, 2});
  for (const PlotMarker& m : plot.markers) {
    // Markers of one kind share a single entry, which takes its colour from the first of them.
    // Comparing the style as well keeps a curve or lane with the same label from hiding it.
    const bool seen = std::any_of(legend.begin(), legend.end(), [&](const LegendEntry& e) {
      return e.style == 3 && e.label == m.kind;
    });
    if (!seen) legend.push_back({m.kind, m.color, 3});
  }
  draw_legend(cr, layout.left, kTitleHeight + 12, legend);

  // Ends the drawing before the pixels are encoded. The surface has its own reference and must
  // live until write_surface is done.
  cairo_destroy(cr);
  const bool written = write_surface(surface, path, error);
  cairo_surface_destroy(surface);
  return written;
}

// The 90 px taken off the right hold the colour scale, its numbers and its title. At 800 px width
// the image ends at 694, the scale runs from 710 to 726 and the title stands at 790.
FeatureLayout feature_layout(int width, int height) {
  return FeatureLayout{kLeftMargin, width - kRightMargin - 90, kTitleHeight + 8,
                       height - kAxisHeight};
}

Color feature_color(double value, double low, double high) {
  // Anchors of a perceptually even dark-blue-to-yellow scale.
  static constexpr Color kScale[] = {{68, 1, 84},    {59, 82, 139},  {33, 145, 140},
                                     {94, 201, 98},  {253, 231, 37}};
  // A range without extent gives the first colour instead of a division by zero.
  const double f = high > low ? std::clamp((value - low) / (high - low), 0.0, 1.0) : 0.0;
  const double at = f * 4;
  // Five anchors make four stretches. The limit of 3 matters at the top: f = 1 gives at = 4, so i
  // = 3 and w = 1, which is the last anchor, and i + 1 stays inside the table.
  const int i = std::min(3, static_cast<int>(at));
  const double w = at - i;
  auto mix = [&](uint8_t a, uint8_t b) {
    // b - a is computed as int, so a falling channel gives a negative difference as intended: from
    // 59 to 33 at w = 0.2 gives 53.8, rounded to 54.
    return static_cast<uint8_t>(std::lround(a + (b - a) * w));
  };
  return Color{mix(kScale[i].r, kScale[i + 1].r), mix(kScale[i].g, kScale[i + 1].g),
               mix(kScale[i].b, kScale[i + 1].b)};
}

bool plot_features_png(const FeaturePlot& plot, int width, int height, const std::string& path,
                       std::string* error) {
  if (!valid_size(width, height, error)) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  fill_rect(cr, 0, 0, width, height, kBackground);
  draw_title(cr, width, plot.title, plot.subtitle);
  const FeatureLayout layout = feature_layout(width, height);
  // This range also serves the colour scale when there are no values to take it from.
  int low = 0;
  int high = 1;
  if (plot.frames > 0 && plot.channels > 0) {
    const int16_t* end = plot.values + plot.frames * plot.channels;
    low = *std::min_element(plot.values, end);
    // Keeps high above low even when all values are equal, since the colour scale below divides by
    // the difference.
    high = std::max(low + 1, int{*std::max_element(plot.values, end)});
  }
  fill_rect(cr, layout.left, layout.top, layout.right, layout.bottom, kPanel);
  if (plot.frames > 0 && plot.channels > 0) {
    // One pixel per frame and channel, scaled to the panel without smoothing.
    cairo_surface_t* image = cairo_image_surface_create(
        CAIRO_FORMAT_RGB24, static_cast<int>(plot.frames), static_cast<int>(plot.channels));
    // cairo requires a flush before its pixels are written directly and a mark_dirty afterwards;
    // without them it may work from stale contents.
    cairo_surface_flush(image);
    uint8_t* pixels = cairo_image_surface_get_data(image);
    // Rows may be padded, so the distance between them has to come from cairo and not from the
    // frame count.
    const int stride = cairo_image_surface_get_stride(image);
    for (size_t f = 0; f < plot.frames; ++f) {
      for (size_t c = 0; c < plot.channels; ++c) {
        // Values are stored frame by frame. An RGB24 pixel is a 32-bit word in native byte order,
        // with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7.
        const Color color = feature_color(plot.values[f * plot.channels + c], low, high);
        // Channel 0 at the bottom.
        uint32_t* p = reinterpret_cast<uint32_t*>(pixels + (plot.channels - 1 - c) * stride) + f;
        *p = static_cast<uint32_t>(color.r) << 16 | static_cast<uint32_t>(color.g) << 8 | color.b;
      }
    }
    cairo_surface_mark_dirty(image);
    cairo_save(cr);
    cairo_translate(cr, layout.left, layout.top);
    // Stretches one image pixel to the size of one cell: 100 frames across 616 px make each 6.16
    // px wide.
    cairo_scale(cr, static_cast<double>(layout.right - layout.left) / plot.frames,
                static_cast<double>(layout.bottom - layout.top) / plot.channels);
    cairo_set_source_surface(cr, image, 0, 0);
    // Must follow the call that sets the source, because that call installs a new pattern with the
    // default filter.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(image);
  }
  // Channel axis.
  const double channels = static_cast<double>(std::max<size_t>(1, plot.channels));
  // Channels are whole numbers, so the ticks are never closer than one channel.
  const double cstep = std::max(1.0, tick_step(channels, layout.bottom - layout.top));
  for (double c = 0; c < channels; c += cstep) {
    // The 0.5 puts the tick at the middle of the channel's row, counted up from the bottom as in
    // the image.
    const double y = layout.bottom - (c + 0.5) / channels * (layout.bottom - layout.top);
    line(cr, layout.left - 4, y, layout.left, y, kAxis, 1);
    text(cr, layout.left - 7, y + 4, number_text(c, 1), 10, kAxis, Align::kRight);
  }
  vertical_text(cr, 18, (layout.top + layout.bottom) / 2.0, "channel", 12, kText);
  // The lower limit gives draw_time_axis a duration it can divide by when there are no frames.
  const double duration = std::max(plot.frame_seconds * static_cast<double>(plot.frames), 1e-3);
  draw_time_axis(cr, layout.left, layout.right, layout.bottom, duration);

  // Colour scale right of the image.
  const int bar_left = layout.right + 16;
  const int bar_right = bar_left + 16;
  for (int y = layout.top; y < layout.bottom; ++y) {
    // Each pixel row takes the value at its own middle, from high at the top down to low, through
    // the same colour function as the image.
    const double v = high - (y - layout.top + 0.5) / (layout.bottom - layout.top) * (high - low);
    fill_rect(cr, bar_left, y, bar_right, y + 1, feature_color(v, low, high));
  }
  const double vstep = tick_step(high - low, layout.bottom - layout.top);
  // Begins at the first multiple of the step that is not below low: for low = -37 and a step of 20
  // that is -20.
  for (double v = std::ceil(low / vstep) * vstep; v <= high; v += vstep) {
    const double y = layout.bottom - (v - low) / (high - low) * (layout.bottom - layout.top);
    line(cr, bar_right, y, bar_right + 4, y, kAxis, 1);
    text(cr, bar_right + 7, y + 4, number_text(v, std::max(1.0, vstep)), 10, kAxis);
  }
  cairo_save(cr);
  cairo_translate(cr, width - 10, (layout.top + layout.bottom) / 2.0);
  cairo_rotate(cr, -M_PI / 2);
  text(cr, 0, 0, plot.value_label, 11, kText, Align::kCenter);
  cairo_restore(cr);

  cairo_destroy(cr);
  const bool written = write_surface(surface, path, error);
  cairo_surface_destroy(surface);
  return written;
}

}  // namespace sonmira::tool
