// The Android logging interface and a capture of what the library logs.
//
// The library logs through liblog's __android_log_print (<android/log.h>): on
// a phone the system's liblog, on a Debian host the android-liblog package,
// whose default logger writes each message to standard error. The capture
// below hooks liblog's logger (__android_log_set_logger) so that tests can
// assert exact diagnostics and tools can report them in their own words; the
// library itself never calls it.
#pragma once

#include <android/log.h>

#include <cstddef>

namespace sonmira {

// Starts collecting every logged message (already formatted, concatenated in
// order). Capture is per thread; standard error still receives the messages
// unless `echo_to_stderr` is false (tools that report them in their own words).
// With `line_per_message`, a message that does not end in a line end gets one
// in the capture, as on standard error, so that a tool can tell the messages
// apart; otherwise the capture holds exactly the bytes logged. Installs the
// capture's logger into liblog (again, should another one have replaced it).
void log_capture_begin(bool echo_to_stderr = true, bool line_per_message = false);

// Ends the capture and returns the number of bytes collected; copies at most
// `capacity` - 1 of them and a terminating zero into `out` when it is not null.
size_t log_capture_end(char* out, size_t capacity);

// Bytes collected so far by the active capture, or null when none is active.
const char* log_capture_text();

}  // namespace sonmira
