// The cairo plots: valid PNG files of the requested size written atomically,
// with the waveform, lanes, levels, traces and markers where the layout puts
// them, and feature frames as an image with channel 0 at the bottom and the
// colour scale's ends at the smallest and largest value.
#include "tools/sonmira/lib/plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tools/tool_testing.h"

namespace sonmira {
namespace {

using testing::pixel;
using testing::read_png;
using tool::Color;

bool near_white(Color c) { return c.r > 235 && c.g > 235 && c.b > 235; }

TEST(Plot, WaveformPlotPutsEveryPartOnTheTimeAxis) {
  testing::TempDir dir;
  std::vector<int16_t> audio(32000);  // 2 s at 16 kHz: silence, then a tone
  for (size_t i = 16000; i < audio.size(); ++i) {
    audio[i] = static_cast<int16_t>(12000 * std::sin(0.5 * static_cast<double>(i)));
  }
  tool::WaveformPlot plot;
  plot.title = "title";
  plot.samples = audio.data();
  plot.count = audio.size();
  plot.sample_rate = 16000;
  const Color score{220, 120, 20};
  const Color onset{20, 160, 60};
  const Color threshold{200, 30, 30};
  const Color detected{30, 170, 30};
  const Color truth{30, 30, 200};
  tool::PlotCurve curve{"score", score, 0.0, 0.01, std::vector<float>(200, 0.0f)};
  for (size_t i = 100; i < 200; ++i) curve.values[i] = 0.9f;
  plot.curves.push_back(curve);
  plot.levels.push_back({"threshold", 0.5f, threshold});
  plot.markers.push_back({"onset", 1.0, onset});
  plot.lanes.push_back({"detected", detected, {{1.0, 2.0}}});
  plot.lanes.push_back({"truth", truth, {{0.25, 0.5}}});
  const int width = 800;
  const int height = 400;
  std::string error;
  ASSERT_TRUE(tool::plot_write_png(plot, width, height, dir.file("plot.png"), &error)) << error;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"plot.png"});

  int w = 0;
  int h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(read_png(dir.file("plot.png"), &w, &h, &rgb));
  ASSERT_EQ(w, width);
  ASSERT_EQ(h, height);
  const tool::PlotLayout layout = tool::plot_layout(width, height, 2);
  EXPECT_DOUBLE_EQ(tool::plot_duration(plot), 2.0);
  auto x_at = [&](double t) { return static_cast<int>(tool::plot_x(layout, t, 2.0)); };
  auto lane_y = [&](int k) { return layout.lanes_top + k * layout.lane_height + 6; };

  // The title is drawn above the panels.
  bool title = false;
  for (int y = 0; y < layout.wave_top && !title; ++y) {
    for (int x = layout.left; x < layout.left + 60 && !title; ++x) title = !near_white(pixel(rgb, w, x, y));
  }
  EXPECT_TRUE(title);
  // Waveform: nothing at the top of the panel in the silence, the tone's
  // colour there in the second half.
  const int wave_high = layout.wave_top + 6;
  EXPECT_TRUE(near_white(pixel(rgb, w, x_at(0.7), wave_high)));
  const Color tone = pixel(rgb, w, x_at(1.7), wave_high);
  EXPECT_GT(tone.b, tone.r + 60) << "the waveform is blue";
  // Lanes: bars only inside their segments.
  const Color in_detected = pixel(rgb, w, x_at(1.5), lane_y(0));
  EXPECT_GT(in_detected.g, in_detected.r + 60);
  EXPECT_TRUE(near_white(pixel(rgb, w, x_at(0.7), lane_y(0))));
  const Color in_truth = pixel(rgb, w, x_at(0.4), lane_y(1));
  EXPECT_GT(in_truth.b, in_truth.r + 60);
  EXPECT_TRUE(near_white(pixel(rgb, w, x_at(1.5), lane_y(1))));
  // The marker crosses the waveform panel at 1 s.
  bool marker = false;
  for (int x = x_at(1.0) - 1; x <= x_at(1.0) + 1; ++x) {
    const Color c = pixel(rgb, w, x, layout.wave_top + 2);
    marker = marker || c.g > c.r + 40;
  }
  EXPECT_TRUE(marker);
  // The trace: near zero before 1 s, near 0.9 after; the level at 0.5.
  auto row_of = [&](int x, auto is_colour) {
    for (int y = layout.score_top; y < layout.score_bottom; ++y) {
      if (is_colour(pixel(rgb, w, x, y))) return y;
    }
    return -1;
  };
  auto orange = [](Color c) { return c.r > c.g + 30 && c.g > c.b + 30; };
  const double span = layout.score_bottom - layout.score_top;
  EXPECT_NEAR(row_of(x_at(0.5), orange), layout.score_bottom - 2, 3);
  EXPECT_NEAR(row_of(x_at(1.5), orange), layout.score_bottom - 0.9 * span, 3);
  auto red = [](Color c) { return c.r > 150 && c.g < 140 && c.b < 140 && c.r > c.g + 40; };
  bool level = false;
  for (int x = layout.left; x < layout.left + 20; ++x) {
    level = level || std::abs(row_of(x, red) - (layout.score_bottom - 0.5 * span)) <= 2;
  }
  EXPECT_TRUE(level) << "the dashed threshold";
}

TEST(Plot, SizesOutsideTheRangeAreRefused) {
  testing::TempDir dir;
  tool::WaveformPlot plot;
  std::string error;
  EXPECT_FALSE(tool::plot_write_png(plot, 100, 400, dir.file("p.png"), &error));
  EXPECT_EQ(error, "a plot is 320x200 to 16384x16384 pixels, not 100x400");
  EXPECT_TRUE(dir.entries().empty());
  // An empty plot (no audio) still draws.
  EXPECT_TRUE(tool::plot_write_png(plot, 320, 200, dir.file("p.png"), &error)) << error;
}

TEST(Plot, FeatureFramesAsAnImage) {
  testing::TempDir dir;
  // 4 frames of 2 channels: channel 0 low, channel 1 high, rising in time.
  const std::vector<int16_t> values = {0, 100, 10, 110, 20, 120, 30, 130};
  tool::FeaturePlot plot;
  plot.title = "features";
  plot.values = values.data();
  plot.frames = 4;
  plot.channels = 2;
  plot.frame_seconds = 0.01;
  const int width = 600;
  const int height = 300;
  std::string error;
  ASSERT_TRUE(tool::plot_features_png(plot, width, height, dir.file("f.png"), &error)) << error;
  int w = 0;
  int h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(read_png(dir.file("f.png"), &w, &h, &rgb));
  ASSERT_EQ(w, width);
  const tool::FeatureLayout layout = tool::feature_layout(width, height);
  const int cell_w = (layout.right - layout.left) / 4;
  const int cell_h = (layout.bottom - layout.top) / 2;
  auto cell = [&](int frame, int channel) {
    return pixel(rgb, w, layout.left + frame * cell_w + cell_w / 2,
                 layout.bottom - channel * cell_h - cell_h / 2);
  };
  // The scale runs from dark violet (68, 1, 84) at the least value to
  // yellow (253, 231, 37) at the largest.
  EXPECT_EQ(cell(0, 0), (Color{68, 1, 84})) << "frame 0, channel 0 at the bottom left";
  EXPECT_EQ(cell(3, 1), (Color{253, 231, 37})) << "frame 3, channel 1 at the top right";
  EXPECT_EQ(tool::feature_color(-5, 0, 130), (Color{68, 1, 84}));
  const Color low_late = cell(3, 0);
  const Color high_early = cell(0, 1);
  EXPECT_GT(high_early.g, low_late.g) << "a larger value is brighter";
}

}  // namespace
}  // namespace sonmira
