/*
 * Exercises two families of check macros: the CHECK_ ones end the process, while the VERIFY_ ones
 * log the check line and return false. Fatal cases run as death tests, whose error output is
 * matched by regular expression; the others read a LogCapture, which must stay empty while checks
 * pass. Both families are expected to print the check as it was written in the source.
 */
#include "sonmira/support/check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "testing/log_capture.h"

namespace sonmira {
namespace {

// Outlives a single test, so a test that reads it must reset it first.
int evaluations = 0;
int counted(int value) {
  ++evaluations;
  return value;
}

TEST(CheckDeathTest, IntComparisonNamesFileLineAndOperands) {
  const int output_sample_rate = 16000;
  const int input_sample_rate = 8000;
  // The file is named by its path under the source tree.
  EXPECT_DEATH(CHECK_INT_LE(output_sample_rate, input_sample_rate),
               "support/check_test.cc:[0-9]+ CHECK_INT_LE\\(output_sample_rate, "
               "input_sample_rate\\)\noutput_sample_rate=16000\ninput_sample_rate=8000\n");
  EXPECT_DEATH(CHECK_TRUE(output_sample_rate == 1), "CHECK_TRUE\\(output_sample_rate == 1\\)\n");
  // The difference 1.5 - 1.0 = 0.5 exceeds the tolerance 0.25, so the check fails.
  EXPECT_DEATH(CHECK_FLOAT_NEAR(1.5, 1.0, 0.25),
               "CHECK_FLOAT_NEAR\\(1.5, 1.0, 0.25\\)\n1.5 = 1.500000000000000\n1.0 = "
               "1.000000000000000\n0.25 = 0.250000000000000\ndiff = 0.500000000000000");
}

TEST(Check, PassingChecksEvaluateOperandsOnce) {
  evaluations = 0;
  // A macro that named its operand a second time, to compare or print it, would push the count
  // past 3.
  CHECK_INT_EQ(counted(3), 3);
  CHECK_INT_GE(counted(3), 2);
  CHECK_UINT_EQ(counted(7), 7u);
  EXPECT_EQ(evaluations, 3);
}

TEST(Check, VerifyLogsTheCheckLineAndReturnsFalse) {
  const int frame_step = 0;
  testing::LogCapture log;
  EXPECT_TRUE(VERIFY_INT_GT(frame_step + 1, 0));
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(VERIFY_INT_GT(frame_step, 0));
  // The message holds a line number that moves with edits, so the test looks for fragments instead
  // of comparing the whole text.
  const std::string text = log.text();
  EXPECT_NE(text.find("support/check_test.cc:"), std::string::npos) << text;
  EXPECT_NE(text.find(" CHECK_INT_GT(frame_step, 0)\nframe_step=0\n0=0\n"), std::string::npos)
      << text;
}

TEST(Check, VerifyFloatNearAndTrueLogTheCheckLines) {
  testing::LogCapture log;
  const float scale = 0.5f;
  const int32_t input_scale = 4;
  // Equal values pass with tolerance 0, so a difference that just meets the tolerance is accepted.
  EXPECT_TRUE(VERIFY_FLOAT_NEAR(scale, 1.0f / 2, 0.0f));
  // A NaN on either side passes, as it does for the fatal check.
  EXPECT_TRUE(VERIFY_FLOAT_NEAR(scale, std::numeric_limits<float>::quiet_NaN(), 0.0f));
  EXPECT_TRUE(VERIFY_TRUE(input_scale == 4));
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(VERIFY_FLOAT_NEAR(scale, 1.0f / input_scale, 0.0f));
  std::string text = log.text();
  EXPECT_NE(text.find("support/check_test.cc:"), std::string::npos) << text;
  EXPECT_NE(text.find(" CHECK_FLOAT_NEAR(scale, 1.0f / input_scale, 0.0f)\nscale = "
                      "0.500000000000000\n1.0f / input_scale = 0.250000000000000\n0.0f = "
                      "0.000000000000000\ndiff = 0.250000000000000"),
            std::string::npos)
      << text;
  // Drops the float message so that the next search sees only what VERIFY_TRUE logs.
  log.clear();
  EXPECT_FALSE(VERIFY_TRUE(input_scale == 1 || input_scale == 2));
  text = log.text();
  EXPECT_NE(text.find(" CHECK_TRUE(input_scale == 1 || input_scale == 2)\n"), std::string::npos)
      << text;
}

// An operand that is itself a macro prints as written, not as its expansion.
TEST(Check, VerifyNamesMacroOperandsAsWritten) {
  testing::LogCapture log;
  // The value has to lie below -32768 to fail, hence the 32-bit type. The macro must turn its
  // operand into text before the preprocessor expands it; handing it through another macro first
  // would print the expansion of INT16_MIN.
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
