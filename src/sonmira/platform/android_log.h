// Host stand-in for the Android logging interface (<android/log.h>).
//
// On a phone the library logs through liblog; on the host the same entry point
// writes each message to standard error and, while a capture is active, also
// appends it to a buffer so that tests can assert exact diagnostics.
#pragma once

#include <cstddef>

#ifdef __ANDROID__
#include <android/log.h>
#else

enum {
  ANDROID_LOG_ERROR = 6,
};

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#endif

namespace sonmira {

// Starts collecting every logged message (already formatted, concatenated in
// order). Capture is per thread; standard error still receives the messages
// unless `echo_to_stderr` is false (tools that report them in their own words).
// With `line_per_message`, a message that does not end in a line end gets one
// in the capture, as on standard error, so that a tool can tell the messages
// apart; otherwise the capture holds exactly the bytes logged.
void log_capture_begin(bool echo_to_stderr = true, bool line_per_message = false);

// Ends the capture and returns the number of bytes collected; copies at most
// `capacity` - 1 of them and a terminating zero into `out` when it is not null.
size_t log_capture_end(char* out, size_t capacity);

// Bytes collected so far by the active capture, or null when none is active.
const char* log_capture_text();

}  // namespace sonmira
