/*
 * Draws into an in-memory RGB raster and saves it as a PNG through libpng's simplified write API.
 * Every drawing primitive stores its pixels through set(), which drops those outside the image, so
 * shapes may run over the edge. Text comes from a small built-in bitmap font. png_write() has
 * libpng write the finished raster to the temporary path of an OutputFile and commits only after
 * that succeeded.
 */
#include "tools/sonmira/lib/png_writer.h"

#include <png.h>

#include <cstdlib>
#include <cstring>

#include "tools/sonmira/lib/files.h"

namespace sonmira::tool {

namespace {

// 5x7 glyphs, one byte per row, bit 4 the leftmost pixel.
struct Glyph {
  char c;
  uint8_t rows[7];
};

constexpr Glyph kGlyphs[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}},
    {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}},
    {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}},
    {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}},
    {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}},
    {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}},
    {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}},
    {':', {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00}},
    {'s', {0x00, 0x00, 0x0e, 0x10, 0x0e, 0x01, 0x1e}},
};

const Glyph* glyph(char c) {
  for (const Glyph& g : kGlyphs) {
    if (g.c == c) return &g;
  }
  return nullptr;
}

}  // namespace

Canvas::Canvas(int width, int height, Color background)
    : width_(width > 0 ? width : 0), height_(height > 0 ? height : 0) {
  // Negative sizes are already clamped to 0 here, so the casts cannot wrap to huge values.
  // Multiplying as size_t avoids int overflow on large images.
  rgb_.resize(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3);
  fill_rect(0, 0, width_, height_, background);
}

Color Canvas::get(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return Color{0, 0, 0};
  // Rows are packed without padding, three bytes per pixel: in an image 10 wide, pixel (2, 1)
  // starts at byte (1 * 10 + 2) * 3 = 36.
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width_) + x) * 3;
  return Color{rgb_[at], rgb_[at + 1], rgb_[at + 2]};
}

void Canvas::set(int x, int y, Color color) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width_) + x) * 3;
  rgb_[at] = color.r;
  rgb_[at + 1] = color.g;
  rgb_[at + 2] = color.b;
}

void Canvas::fill_rect(int x0, int y0, int x1, int y1, Color color) {
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > width_) x1 = width_;
  if (y1 > height_) y1 = height_;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) set(x, y, color);
  }
}

void Canvas::line(int x0, int y0, int x1, int y1, Color color) {
  const int dx = abs(x1 - x0);
  const int dy = -abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1;
  const int sy = y0 < y1 ? 1 : -1;
  // Bresenham's algorithm: the error term decides whether x, y or both advance, with dy kept
  // negative. From (0, 0) to (3, 1) it starts at 3 - 1 = 2 and sets (0, 0), (1, 0), (2, 1), (3,
  // 1).
  int error = dx + dy;
  for (;;) {
    set(x0, y0, color);
    if (x0 == x1 && y0 == y1) return;
    // Both tests must use this value from before either step, or diagonal moves go wrong.
    const int twice = 2 * error;
    if (twice >= dy) {
      error += dy;
      x0 += sx;
    }
    if (twice <= dx) {
      error += dx;
      y0 += sy;
    }
  }
}

void Canvas::dashed_hline(int x0, int x1, int y, int dash, Color color) {
  if (dash < 1) dash = 1;
  for (int x = x0; x <= x1; ++x) {
    // With dash 3 and x0 10, pixels 10 to 12 are set, 13 to 15 skipped.
    if (((x - x0) / dash) % 2 == 0) set(x, y, color);
  }
}

void Canvas::text(int x, int y, const std::string& text, Color color) {
  for (char c : text) {
    if (const Glyph* g = glyph(c)) {
      for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 5; ++col) {
          if (g->rows[row] & (0x10 >> col)) set(x + col, y + row, color);
        }
      }
    }
    x += 6;
  }
}

int Canvas::text_width(const std::string& text) {
  // Each character advances 6 pixels, but the gap after the last is not counted: three characters
  // take 17.
  return text.empty() ? 0 : static_cast<int>(text.size()) * 6 - 1;
}

bool png_write(const std::string& path, const Canvas& canvas, std::string* error) {
  if (canvas.width() <= 0 || canvas.height() <= 0) {
    *error = "cannot write '" + path + "': the image is empty";
    return false;
  }
  OutputFile output;
  if (!output.open(path, error)) return false;
  png_image image;
  // libpng requires the unused fields, its opaque pointer among them, to be zero.
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(canvas.width());
  image.height = static_cast<png_uint_32>(canvas.height());
  image.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&image, output.temp_path().c_str(), 0, canvas.rgb().data(),
                               canvas.width() * 3, nullptr)) {
    *error = "cannot write '" + path + "': " + image.message;
    png_image_free(&image);
    return false;
  }
  png_image_free(&image);
  return output.commit(error);
}

}  // namespace sonmira::tool
