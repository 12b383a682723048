#include "testing/log_capture.h"

#include "sonmira/platform/android_log.h"

namespace sonmira::testing {

LogCapture::LogCapture() : active_(true) { log_capture_begin(); }

LogCapture::~LogCapture() {
  if (active_) log_capture_end(nullptr, 0);
}

std::string LogCapture::text() const {
  const char* t = log_capture_text();
  return t != nullptr ? std::string(t) : std::string();
}

void LogCapture::clear() { log_capture_begin(); }

}  // namespace sonmira::testing
