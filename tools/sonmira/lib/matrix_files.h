// Matrices of int16 values as files for numerical tools: NumPy's .npy
// (format 1.0, dtype '<i2', C order, shape (rows, columns)) and CSV with a
// header line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sonmira::tool {

enum class MatrixFormat { kNpy, kCsv };

// The format a path's extension names (".npy" or ".csv", in any letter
// case). False for any other extension.
bool matrix_format_for_path(const std::string& path, MatrixFormat* format);

// The bytes of a .npy file holding `rows` x `columns` values (row-major).
std::vector<uint8_t> npy_int16_bytes(const int16_t* values, size_t rows, size_t columns);

// CSV text: the header line `<prefix>0,<prefix>1,...`, then one line per
// row of decimal values, separated by commas, each line ending in "\n".
std::string csv_int16_text(const int16_t* values, size_t rows, size_t columns,
                           const std::string& column_prefix);

}  // namespace sonmira::tool
