// The host log stand-in's capture: exact bytes by default, one message per
// line when a tool asks for it (messages logged without a line end would
// otherwise run together).
#include <gtest/gtest.h>

#include <string>

#include "testing/log_capture.h"
#include "sonmira/support/log.h"

namespace sonmira {
namespace {

std::string end_capture() {
  const std::string text = log_capture_text();
  log_capture_end(nullptr, 0);
  return text;
}

TEST(LogCapture, ExactBytesOrOneMessagePerLine) {
  log_capture_begin(false);
  log_error("first without a line end");
  log_error("second %d\n", 2);
  EXPECT_EQ(end_capture(), "first without a line endsecond 2\n");

  log_capture_begin(false, true);
  log_error("first without a line end");
  log_error("second %d\n", 2);
  log_error("%s", "");
  EXPECT_EQ(end_capture(), "first without a line end\nsecond 2\n\n");

  // A new capture starts in the exact mode again.
  log_capture_begin(false);
  log_error("a");
  log_error("b");
  EXPECT_EQ(end_capture(), "ab");
}

}  // namespace
}  // namespace sonmira
