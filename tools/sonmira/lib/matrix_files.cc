/*
 * Builds .npy and CSV files of int16 matrices in memory and picks the format from a path's
 * extension; values are read row by row from one contiguous array, and writing the result to disk
 * is left to the caller.
 */
#include "tools/sonmira/lib/matrix_files.h"

#include <cctype>
#include <cstring>

namespace sonmira::tool {

namespace {

// Only the path is lowered, so the suffix must be given in lower case.
bool ends_with_lower(const std::string& path, const char* suffix) {
  const size_t n = strlen(suffix);
  if (path.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (tolower(static_cast<unsigned char>(path[path.size() - n + i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool matrix_format_for_path(const std::string& path, MatrixFormat* format) {
  if (ends_with_lower(path, ".npy")) {
    *format = MatrixFormat::kNpy;
    return true;
  }
  if (ends_with_lower(path, ".csv")) {
    *format = MatrixFormat::kCsv;
    return true;
  }
  return false;
}

std::vector<uint8_t> npy_int16_bytes(const int16_t* values, size_t rows, size_t columns) {
  std::string header = "{'descr': '<i2', 'fortran_order': False, 'shape': (" +
                       std::to_string(rows) + ", " + std::to_string(columns) + "), }";
  // Magic (6), version (2) and length (2), then the header padded with
  // spaces and ended by a newline so that the data starts at a multiple of
  // 64 bytes.
  const size_t preamble = 10;
  // Rounds up to a multiple of 64 with the newline counted. For 2 x 3 the header has 59
  // characters: 10 + 59 + 1 = 70 gives a total of 128, with 58 spaces of padding.
  const size_t total = (preamble + header.size() + 1 + 63) / 64 * 64;
  header.append(total - preamble - header.size() - 1, ' ');
  header += '\n';
  const size_t count = rows * columns;
  std::vector<uint8_t> bytes;
  bytes.reserve(total + 2 * count);
  // The header length goes low byte first and covers the padding and the newline, so it must be
  // taken after both are added.
  for (const uint8_t b : {uint8_t{0x93}, uint8_t{'N'}, uint8_t{'U'}, uint8_t{'M'}, uint8_t{'P'},
                          uint8_t{'Y'}, uint8_t{1}, uint8_t{0},
                          static_cast<uint8_t>(header.size() & 0xff),
                          static_cast<uint8_t>(header.size() >> 8)}) {
    bytes.push_back(b);
  }
  for (const char c : header) bytes.push_back(static_cast<uint8_t>(c));
  for (size_t i = 0; i < count; ++i) {
    // The unsigned copy lets the two bytes be cut from the two's complement bits: -2 is written as
    // fe ff.
    const uint16_t v = static_cast<uint16_t>(values[i]);
    bytes.push_back(static_cast<uint8_t>(v & 0xff));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  return bytes;
}

std::string csv_int16_text(const int16_t* values, size_t rows, size_t columns,
                           const std::string& column_prefix) {
  std::string text;
  // Only an estimate; the string grows when the values need more. With no rows the result is the
  // header line alone.
  text.reserve((rows + 1) * columns * 6);
  for (size_t c = 0; c < columns; ++c) {
    if (c > 0) text += ',';
    text += column_prefix + std::to_string(c);
  }
  text += '\n';
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < columns; ++c) {
      if (c > 0) text += ',';
      text += std::to_string(values[r * columns + c]);
    }
    text += '\n';
  }
  return text;
}

}  // namespace sonmira::tool
