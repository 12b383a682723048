#include "testing/log_capture.h"

#include <cstdlib>
#include <cstring>

#include "sonmira/platform/android_log.h"

namespace sonmira {

namespace {

// A growing buffer of captured text, one per thread.
struct CaptureBuffer {
  bool active = false;
  bool echo = true;
  bool line_per_message = false;
  char* text = nullptr;
  size_t length = 0;
  size_t capacity = 0;
};

thread_local CaptureBuffer capture;

void capture_append(const char* s, size_t n) {
  if (capture.length + n + 1 > capture.capacity) {
    size_t grown = capture.capacity ? capture.capacity : 1024;
    while (grown < capture.length + n + 1) grown *= 2;
    char* bigger = static_cast<char*>(realloc(capture.text, grown));
    if (bigger == nullptr) return;
    capture.text = bigger;
    capture.capacity = grown;
  }
  memcpy(capture.text + capture.length, s, n);
  capture.length += n;
  capture.text[capture.length] = '\0';
}

// liblog calls this for every message that passes its priority filter, on
// the thread that logged it (the hook of Debian's android-liblog passes the
// text beside the record); threads without an active capture get liblog's
// own standard-error logger, as without the hook.
void capture_logger(const struct __android_logger_data* data, const char* message) {
  if (!capture.active || capture.echo) __android_log_stderr_logger(data, message);
  if (!capture.active) return;
  const size_t n = strlen(message);
  capture_append(message, n);
  if (capture.line_per_message && (n == 0 || message[n - 1] != '\n')) capture_append("\n", 1);
}

}  // namespace

void log_capture_begin(bool echo_to_stderr, bool line_per_message) {
  // The logger stays installed: it passes every message of a thread without
  // a capture to standard error, as the default logger does.
  __android_log_set_logger(capture_logger);
  capture.active = true;
  capture.echo = echo_to_stderr;
  capture.line_per_message = line_per_message;
  capture.length = 0;
  if (capture.text != nullptr) capture.text[0] = '\0';
}

size_t log_capture_end(char* out, size_t capacity) {
  const size_t n = capture.length;
  if (out != nullptr && capacity > 0) {
    const size_t copied = n < capacity - 1 ? n : capacity - 1;
    if (copied > 0) memcpy(out, capture.text, copied);
    out[copied] = '\0';
  }
  capture.active = false;
  capture.echo = true;
  capture.line_per_message = false;
  free(capture.text);
  capture.text = nullptr;
  capture.length = 0;
  capture.capacity = 0;
  return n;
}

const char* log_capture_text() {
  if (!capture.active) return nullptr;
  return capture.text != nullptr ? capture.text : "";
}

}  // namespace sonmira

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
