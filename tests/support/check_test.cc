#include "sonmira/support/check.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "testing/log_capture.h"

namespace sonmira {
namespace {

// An operand that is itself a macro prints as written, not as its expansion.
TEST(Check, VerifyNamesMacroOperandsAsWritten) {
  testing::LogCapture log;
  const int32_t a1 = -40000;
  EXPECT_FALSE(VERIFY_INT_GE(a1, INT16_MIN));
  const std::string text = log.text();
  EXPECT_NE(text.find(" CHECK_INT_GE(a1, INT16_MIN)\na1=-40000\nINT16_MIN=-32768\n"),
            std::string::npos)
      << text;
}

TEST(CheckDeathTest, CheckNamesMacroOperandsAsWritten) {
  const int32_t a2 = 40000;
  EXPECT_DEATH(CHECK_INT_LE(a2, INT16_MAX), "CHECK_INT_LE\\(a2, INT16_MAX\\)");
}

}  // namespace
}  // namespace sonmira
