// Where the embedded-model runtime sends its diagnostics (model checks, kernel
// checks). The default reporter writes each message and a newline to the
// standard error stream; tests and tools may pass their own.
#pragma once

#include <cstdarg>

namespace sonmira::tflite {

struct ErrorReporter {
  // Receives one printf format and its arguments.
  void (*report)(void* user, const char* format, va_list args);
  void* user;
};

// The standard-error reporter (a static record; never null).
const ErrorReporter* error_reporter_default();

// Formats one message through `reporter` (the default one when null).
void error_reporter_report(const ErrorReporter* reporter, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void error_reporter_report_va(const ErrorReporter* reporter, const char* format, va_list args);

}  // namespace sonmira::tflite
