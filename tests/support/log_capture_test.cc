// Diagnostics reach liblog at ERROR priority with the tag "Sonmira"; the
// capture hooked into liblog keeps exact bytes by default, one message per
// line when a tool asks for it (messages logged without a line end would
// otherwise run together).
#include <android/log.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sonmira/support/log.h"
#include "testing/log_capture.h"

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

struct LoggedMessage {
  int priority;
  std::string tag;
  std::string text;
};

std::vector<LoggedMessage> g_logged;

void record_logger(const __android_logger_data* data, const char* message) {
  g_logged.push_back({data->priority, data->tag != nullptr ? data->tag : "", message});
}

TEST(LogCapture, LibraryLogsThroughLiblogAtErrorPriority) {
  g_logged.clear();
  __android_log_set_logger(record_logger);
  log_error("value %d of %s\n", 7, "x");
  // liblog formats into 1024 bytes, so a longer message ends after 1023.
  log_error("%s", std::string(1500, 'a').c_str());
  __android_log_set_logger(__android_log_stderr_logger);
  ASSERT_EQ(g_logged.size(), 2u);
  EXPECT_EQ(g_logged[0].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(g_logged[0].tag, "Sonmira");
  EXPECT_EQ(g_logged[0].text, "value 7 of x\n");
  EXPECT_EQ(g_logged[1].text, std::string(1023, 'a'));

  // A capture puts its own logger back in place of another one.
  log_capture_begin(false);
  log_error("captured");
  EXPECT_EQ(end_capture(), "captured");
}

}  // namespace
}  // namespace sonmira
