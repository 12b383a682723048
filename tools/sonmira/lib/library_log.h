// Collects the diagnostics the library logs while the tool calls it, so that
// the tool can report them as its own error text (once, after its own line)
// instead of interleaving liblog's raw copies on stderr.
#pragma once

#include <string>
#include <vector>

namespace sonmira::tool {

// While alive, every message the library logs is captured through the log
// capture of the testing library (testing/log_capture.h), one message per
// line (messages logged without a line end get one), and the default copy on
// stderr is held back. Should the library abort (a failed check),
// the captured text is written to the real stderr before the process ends.
// One at a time; single-threaded use.
class LibraryLog {
 public:
  LibraryLog();
  ~LibraryLog();
  LibraryLog(const LibraryLog&) = delete;
  LibraryLog& operator=(const LibraryLog&) = delete;

  // Ends the capture (idempotent) and returns everything logged.
  std::string finish();

 private:
  bool active_ = false;
  std::string text_;
};

// Splits captured text into its messages, one per line, without the line
// ends and without empty lines.
std::vector<std::string> log_lines(const std::string& text);

}  // namespace sonmira::tool
