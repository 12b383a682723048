/*
 * Formats the messages of failed checks for the error log; the check_fail functions call their
 * check_log twins and then abort, so aborting and non-aborting checks print the same text.
 */
#include "sonmira/support/check.h"

#include <cstdlib>

#include "sonmira/support/log.h"

namespace sonmira {

void check_log_true(const char* file, int line, const char* text) {
  log_error("%s:%d CHECK_TRUE(%s)\n", file, line, text);
}

void check_fail_true(const char* file, int line, const char* text) {
  check_log_true(file, line, text);
  abort();
}

void check_log_int(const char* file, int line, const char* check, const char* text_a,
                   const char* text_b, int64_t a, int64_t b) {
  // The casts give %ld the exact type it expects, because int64_t is not long on every platform.
  log_error("%s:%d %s(%s, %s)\n%s=%ld\n%s=%ld\n", file, line, check, text_a, text_b, text_a,
            static_cast<long>(a), text_b, static_cast<long>(b));
}

void check_fail_int(const char* file, int line, const char* check, const char* text_a,
                    const char* text_b, int64_t a, int64_t b) {
  check_log_int(file, line, check, text_a, text_b, a, b);
  abort();
}

void check_log_float(const char* file, unsigned line, const char* text_a, const char* text_b,
                     const char* text_tol, double a, double b, double tol) {
  // Same subtraction as in the macros, larger minus smaller, so the logged diff is the value they
  // compared with the tolerance: 1.0 and 1.5 give 0.5.
  const double diff = a > b ? a - b : b - a;
  log_error("%s:%u CHECK_FLOAT_NEAR(%s, %s, %s)\n%s = %.15f\n%s = %.15f\n%s = %.15f\ndiff = %.15f",
            file, line, text_a, text_b, text_tol, text_a, a, text_b, b, text_tol, tol, diff);
}

void check_fail_float(const char* file, unsigned line, const char* text_a, const char* text_b,
                      const char* text_tol, double a, double b, double tol) {
  check_log_float(file, line, text_a, text_b, text_tol, a, b, tol);
  abort();
}

void fatal_unknown_value(const char* format, int value) {
  // The format must consume exactly one int.
  log_error(format, value);
  abort();
}

}  // namespace sonmira
