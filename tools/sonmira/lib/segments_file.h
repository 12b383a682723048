// Files of time segments (`--truth SEGMENTS.txt`): one segment per line,
// "START END" in seconds from the start of the audio, optionally followed by
// a label; blank lines and lines starting with '#' are skipped.
//
//   # the near-end talker's sentences
//   1.52 3.90 near
//   5.03 6.41 near
#pragma once

#include <string>
#include <vector>

#include "tools/sonmira/lib/plot.h"

namespace sonmira::tool {

// Reads the segments of `path` in file order. False with *error
// ("x.txt: line 2: expected START END in seconds, got 'abc'", "... END is
// before START").
bool read_segments_file(const std::string& path, std::vector<PlotSegment>* segments,
                        std::string* error);

}  // namespace sonmira::tool
