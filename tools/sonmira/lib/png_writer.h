// RGB images in memory and their PNG files (libpng).
#pragma once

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

// An 8-bit RGB raster, rows top to bottom, with clipped drawing primitives
// (coordinates outside the image are ignored).
class Canvas {
 public:
  Canvas(int width, int height, Color background);

  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<uint8_t>& rgb() const { return rgb_; }

  Color get(int x, int y) const;
  void set(int x, int y, Color color);
  // Fills x0 <= x < x1, y0 <= y < y1.
  void fill_rect(int x0, int y0, int x1, int y1, Color color);
  // A straight line including both ends.
  void line(int x0, int y0, int x1, int y1, Color color);
  // A horizontal line from x0 to x1 (inclusive), `dash` pixels on and off.
  void dashed_hline(int x0, int x1, int y, int dash, Color color);
  // Text in a 5x7 pixel font with one pixel between characters, top left at
  // (x, y). Draws digits, '.', '-', ':' and 's'; other characters leave a gap.
  void text(int x, int y, const std::string& text, Color color);
  // Width in pixels of text().
  static int text_width(const std::string& text);

 private:
  int width_;
  int height_;
  std::vector<uint8_t> rgb_;
};

// Writes the canvas as an 8-bit RGB PNG file; the file appears only when it
// is complete. False with *error.
bool png_write(const std::string& path, const Canvas& canvas, std::string* error);

}  // namespace sonmira::tool
