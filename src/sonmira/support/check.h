// Fatal checks of internal invariants. A failed check logs the source file
// (its path under the source tree), the line, the condition's text and the
// operands, then aborts. Values that a data file, a configuration or a Java
// argument can carry are validated where they enter and never reach a check.
//
// The VERIFY_ forms log exactly the same line but return false instead of
// aborting; builders use them where a configuration value is refused with the
// check's own message.
#pragma once

#include <cstdint>

namespace sonmira {

[[noreturn]] void check_fail_true(const char* file, int line, const char* text);
[[noreturn]] void check_fail_int(const char* file, int line, const char* check, const char* text_a,
                                 const char* text_b, int64_t a, int64_t b);
[[noreturn]] void check_fail_float(const char* file, unsigned line, const char* text_a,
                                   const char* text_b, const char* text_tol, double a, double b,
                                   double tol);
// Log the same messages as check_fail_true, check_fail_int and
// check_fail_float without aborting.
void check_log_true(const char* file, int line, const char* text);
void check_log_int(const char* file, int line, const char* check, const char* text_a,
                   const char* text_b, int64_t a, int64_t b);
void check_log_float(const char* file, unsigned line, const char* text_a, const char* text_b,
                     const char* text_tol, double a, double b, double tol);

// Ends a switch over an enumeration that earlier steps validated.
[[noreturn]] void fatal_unknown_value(const char* format, int value);

}  // namespace sonmira

// The operand texts are stringized by the public macros themselves, so that an
// operand that is a macro (INT16_MIN) prints as written, not as its expansion.
#define SONMIRA_CHECK_CMP_(name, op, a, b, text_a, text_b)                                    \
  do {                                                                                        \
    const int64_t sonmira_check_a_ = static_cast<int64_t>(a);                                 \
    const int64_t sonmira_check_b_ = static_cast<int64_t>(b);                                 \
    if (!(sonmira_check_a_ op sonmira_check_b_)) {                                            \
      ::sonmira::check_fail_int(__FILE__, __LINE__, name, text_a, text_b, sonmira_check_a_,   \
                                sonmira_check_b_);                                            \
    }                                                                                         \
  } while (0)

#define CHECK_TRUE(c)                                                   \
  do {                                                                  \
    if (!(c)) ::sonmira::check_fail_true(__FILE__, __LINE__, #c);       \
  } while (0)
#define CHECK_INT_EQ(a, b) SONMIRA_CHECK_CMP_("CHECK_INT_EQ", ==, a, b, #a, #b)
#define CHECK_UINT_EQ(a, b) SONMIRA_CHECK_CMP_("CHECK_UINT_EQ", ==, a, b, #a, #b)
#define CHECK_INT_LE(a, b) SONMIRA_CHECK_CMP_("CHECK_INT_LE", <=, a, b, #a, #b)
#define CHECK_INT_GE(a, b) SONMIRA_CHECK_CMP_("CHECK_INT_GE", >=, a, b, #a, #b)
#define CHECK_INT_GT(a, b) SONMIRA_CHECK_CMP_("CHECK_INT_GT", >, a, b, #a, #b)
#define CHECK_FLOAT_NEAR(a, b, tol)                                                           \
  do {                                                                                        \
    const double sonmira_check_a_ = static_cast<double>(a);                                   \
    const double sonmira_check_b_ = static_cast<double>(b);                                   \
    const double sonmira_check_t_ = static_cast<double>(tol);                                 \
    const double sonmira_check_d_ = sonmira_check_a_ > sonmira_check_b_                       \
                                        ? sonmira_check_a_ - sonmira_check_b_                 \
                                        : sonmira_check_b_ - sonmira_check_a_;                \
    if (sonmira_check_d_ > sonmira_check_t_) {                                                \
      ::sonmira::check_fail_float(__FILE__, __LINE__, #a, #b, #tol, sonmira_check_a_,         \
                                  sonmira_check_b_, sonmira_check_t_);                        \
    }                                                                                         \
  } while (0)

// Non-aborting forms: evaluate to true when the condition holds, else log the
// check's message and evaluate to false.
#define SONMIRA_VERIFY_CMP_(name, op, a, b, text_a, text_b)                                   \
  ([&]() -> bool {                                                                            \
    const int64_t sonmira_check_a_ = static_cast<int64_t>(a);                                 \
    const int64_t sonmira_check_b_ = static_cast<int64_t>(b);                                 \
    if (sonmira_check_a_ op sonmira_check_b_) return true;                                    \
    ::sonmira::check_log_int(__FILE__, __LINE__, name, text_a, text_b, sonmira_check_a_,      \
                             sonmira_check_b_);                                               \
    return false;                                                                             \
  }())
#define VERIFY_TRUE(c)                                                \
  ([&]() -> bool {                                                    \
    if (c) return true;                                               \
    ::sonmira::check_log_true(__FILE__, __LINE__, #c);                \
    return false;                                                     \
  }())
#define VERIFY_INT_EQ(a, b) SONMIRA_VERIFY_CMP_("CHECK_INT_EQ", ==, a, b, #a, #b)
#define VERIFY_UINT_EQ(a, b) SONMIRA_VERIFY_CMP_("CHECK_UINT_EQ", ==, a, b, #a, #b)
#define VERIFY_INT_LE(a, b) SONMIRA_VERIFY_CMP_("CHECK_INT_LE", <=, a, b, #a, #b)
#define VERIFY_INT_GE(a, b) SONMIRA_VERIFY_CMP_("CHECK_INT_GE", >=, a, b, #a, #b)
#define VERIFY_INT_GT(a, b) SONMIRA_VERIFY_CMP_("CHECK_INT_GT", >, a, b, #a, #b)
// True when |a - b| <= tol, as CHECK_FLOAT_NEAR decides it (so a NaN on
// either side passes); otherwise logs the CHECK_FLOAT_NEAR line and is false.
#define VERIFY_FLOAT_NEAR(a, b, tol)                                                          \
  ([&]() -> bool {                                                                            \
    const double sonmira_check_a_ = static_cast<double>(a);                                   \
    const double sonmira_check_b_ = static_cast<double>(b);                                   \
    const double sonmira_check_t_ = static_cast<double>(tol);                                 \
    const double sonmira_check_d_ = sonmira_check_a_ > sonmira_check_b_                       \
                                        ? sonmira_check_a_ - sonmira_check_b_                 \
                                        : sonmira_check_b_ - sonmira_check_a_;                \
    if (!(sonmira_check_d_ > sonmira_check_t_)) return true;                                  \
    ::sonmira::check_log_float(__FILE__, __LINE__, #a, #b, #tol, sonmira_check_a_,            \
                               sonmira_check_b_, sonmira_check_t_);                           \
    return false;                                                                             \
  }())
