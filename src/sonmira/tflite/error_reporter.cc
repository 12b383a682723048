/*
 * Sends printf-style diagnostics through a replaceable callback: the variadic function packs its
 * arguments into a va_list and forwards it to the va_list function, which picks the standard-error
 * reporter for null.
 */
#include "sonmira/tflite/error_reporter.h"

#include <cstdio>

namespace sonmira::tflite {
namespace {

void report_to_stderr(void* /*user*/, const char* format, va_list args) {
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

constexpr ErrorReporter kStderrReporter = {report_to_stderr, nullptr};

}  // namespace

const ErrorReporter* error_reporter_default() { return &kStderrReporter; }

void error_reporter_report_va(const ErrorReporter* reporter, const char* format, va_list args) {
  if (reporter == nullptr) reporter = &kStderrReporter;
  // The callback may consume `args`, so callers must not read it afterwards.
  reporter->report(reporter->user, format, args);
}

void error_reporter_report(const ErrorReporter* reporter, const char* format, ...) {
  va_list args;
  va_start(args, format);
  error_reporter_report_va(reporter, format, args);
  va_end(args);
}

}  // namespace sonmira::tflite
