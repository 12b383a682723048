// The PNG writer and the waveform plot: a valid PNG of the requested size,
// with the waveform, curves, levels and markers where the layout puts them.
#include "tools/sonmira/lib/plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tools/sonmira/lib/png_writer.h"
#include "tools/tool_testing.h"

namespace sonmira {
namespace {

using tool::Color;
using testing::pixel;
using testing::read_png;

TEST(Plot, WritesAValidPngOfTheRequestedSize) {
  testing::TempDir dir;
  std::vector<int16_t> audio(32000);  // 2 s at 16 kHz: silence, then a tone
  for (size_t i = 16000; i < audio.size(); ++i) {
    audio[i] = static_cast<int16_t>(12000 * std::sin(0.05 * static_cast<double>(i)));
  }
  tool::WaveformPlot plot;
  plot.samples = audio.data();
  plot.count = audio.size();
  plot.sample_rate = 16000;
  const Color score{220, 120, 20};
  const Color onset{20, 160, 60};
  const Color threshold{200, 30, 30};
  tool::PlotCurve curve{score, 0.0, 0.01, std::vector<float>(200, 0.0f)};
  for (size_t i = 100; i < 200; ++i) curve.values[i] = 0.9f;
  plot.curves.push_back(curve);
  plot.levels.push_back({0.5f, threshold});
  plot.markers.push_back({1.0, onset});
  const int width = 640;
  const int height = 240;
  std::string error;
  ASSERT_TRUE(tool::plot_write_png(plot, width, height, dir.file("plot.png"), &error)) << error;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"plot.png"});

  int w = 0;
  int h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(read_png(dir.file("plot.png"), &w, &h, &rgb));
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
  const tool::PlotLayout layout = tool::plot_layout(width, height);
  const int marker_x = tool::plot_x(layout, 1.0, 2.0);
  const int wave_mid = (layout.wave_top + layout.wave_bottom - 1) / 2;
  EXPECT_EQ(pixel(rgb, w, 0, 0), tool::kPlotBackground);
  EXPECT_EQ(pixel(rgb, w, marker_x, layout.wave_top + 2), onset);
  EXPECT_EQ(pixel(rgb, w, marker_x + 1, layout.score_bottom - 3), onset);
  // The tone fills its half of the waveform panel up to the peak; the
  // silent half is only the mid line.
  const int loud_x = tool::plot_x(layout, 1.5, 2.0);
  const int quiet_x = tool::plot_x(layout, 0.5, 2.0);
  EXPECT_EQ(pixel(rgb, w, loud_x, layout.wave_top + 1), tool::kPlotWaveform);
  EXPECT_EQ(pixel(rgb, w, quiet_x, layout.wave_top + 1), tool::kPlotPanel);
  EXPECT_EQ(pixel(rgb, w, quiet_x, wave_mid), tool::kPlotWaveform);
  // The score curve: low before the marker, high after; the dashed level.
  const int span = layout.score_bottom - 1 - layout.score_top;
  const int high_y = layout.score_bottom - 1 - static_cast<int>(std::lround(0.9 * span));
  EXPECT_EQ(pixel(rgb, w, loud_x, high_y), score);
  EXPECT_EQ(pixel(rgb, w, quiet_x, layout.score_bottom - 1), score);
  const int level_y = layout.score_bottom - 1 - static_cast<int>(std::lround(0.5 * span));
  EXPECT_EQ(pixel(rgb, w, layout.left, level_y), threshold);
  EXPECT_EQ(pixel(rgb, w, layout.left + 4, level_y), tool::kPlotPanel) << "dashed";
}

TEST(Plot, RefusesSizesItCannotDrawAndWritesNothing) {
  testing::TempDir dir;
  tool::WaveformPlot plot;
  std::string error;
  EXPECT_FALSE(tool::plot_write_png(plot, 10, 240, dir.file("p.png"), &error));
  EXPECT_EQ(error, "a plot is 64x48 to 16384x16384 pixels, not 10x240");
  EXPECT_FALSE(tool::plot_write_png(plot, 640, 240, dir.file("no/p.png"), &error));
  EXPECT_EQ(error, "cannot write '" + dir.file("no/p.png") + "': No such file or directory");
  EXPECT_TRUE(dir.entries().empty());
  // An empty plot still draws its axis.
  ASSERT_TRUE(tool::plot_write_png(plot, 64, 48, dir.file("p.png"), &error)) << error;
}

TEST(Canvas, DrawsTextAndClipsEverything) {
  tool::Canvas canvas(20, 10, Color{0, 0, 0});
  const Color white{255, 255, 255};
  canvas.text(1, 1, "1", white);  // rows 00100, 01100, 00100 ... 01110
  EXPECT_EQ(canvas.get(3, 1), white);
  EXPECT_EQ(canvas.get(2, 1), (Color{0, 0, 0}));
  EXPECT_EQ(canvas.get(2, 2), white);
  EXPECT_EQ(canvas.get(2, 7), white);
  EXPECT_EQ(tool::Canvas::text_width("1.5s"), 23);
  canvas.line(-50, -50, 100, 100, white);  // clipped, no crash
  canvas.fill_rect(-5, -5, 100, 100, white);
  EXPECT_EQ(canvas.get(19, 9), white);
}

}  // namespace
}  // namespace sonmira
