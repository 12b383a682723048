// Captures the library's diagnostics, so that a test can assert exact
// messages and a tool can report them in its own words.
//
// The capture is a logger installed with __android_log_set_logger: while a
// capture is active on a thread, that thread's messages are appended to its
// buffer (and, unless asked otherwise, still written to standard error);
// messages of other threads go to standard error as before.
#pragma once

#include <cstddef>
#include <string>

namespace sonmira {

// Starts collecting every message this thread logs (already formatted,
// concatenated in order). Standard error still receives the messages unless
// `echo_to_stderr` is false. With `line_per_message`, a message that does not
// end in a line end gets one in the capture, as on standard error, so that a
// tool can tell the messages apart; otherwise the capture holds exactly the
// bytes logged.
void log_capture_begin(bool echo_to_stderr = true, bool line_per_message = false);

// Ends the capture and returns the number of bytes collected; copies at most
// `capacity` - 1 of them and a terminating zero into `out` when it is not null.
size_t log_capture_end(char* out, size_t capacity);

// Bytes collected so far by this thread's active capture, or null when none
// is active.
const char* log_capture_text();

}  // namespace sonmira

namespace sonmira::testing {

// A capture for the lifetime of a scope, exact bytes, echoed to stderr.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since the capture began (or since the last clear()).
  std::string text() const;
  void clear();

 private:
  bool active_;
};

}  // namespace sonmira::testing
