/*
 * Turns a text file of time spans into PlotSegments, one line at a time. They gather in a local
 * vector that replaces the caller's only after the last line has parsed, so a refused file leaves
 * *segments as it was.
 */
#include "tools/sonmira/lib/segments_file.h"

#include <cmath>
#include <sstream>

#include "tools/sonmira/lib/files.h"

namespace sonmira::tool {

bool read_segments_file(const std::string& path, std::vector<PlotSegment>* segments,
                        std::string* error) {
  std::string text;
  if (!read_text_file(path, &text, error)) return false;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  std::vector<PlotSegment> read;
  while (std::getline(lines, line)) {
    ++number;
    // getline removes only the '\n'; with CRLF endings a blank line would still hold '\r' and fail
    // as a segment instead of being skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream fields(line);
    double start = 0;
    double end = 0;
    const std::string where = path + ": line " + std::to_string(number) + ": ";
    if (!(fields >> start >> end) || !std::isfinite(start) || !std::isfinite(end) || start < 0) {
      *error = where + "expected START END in seconds (from 0), got '" + line.substr(first) + "'";
      return false;
    }
    // Equal times pass: 1.5 1.5 is an empty segment.
    if (end < start) {
      *error = where + "END " + std::to_string(end) + " is before START " + std::to_string(start);
      return false;
    }
    read.push_back({start, end});
  }
  *segments = std::move(read);
  return true;
}

}  // namespace sonmira::tool
