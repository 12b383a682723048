#include "sonmira/platform/android_log.h"

#ifndef __ANDROID__

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A growing buffer of captured text; used only by tests, never while audio is
// processed in production.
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
  if (!capture.active) return;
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

}  // namespace

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...) {
  char stack_buffer[2048];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(stack_buffer, sizeof(stack_buffer), format, args);
  va_end(args);
  if (n < 0) return n;
  const char* text = stack_buffer;
  char* heap_buffer = nullptr;
  if (static_cast<size_t>(n) >= sizeof(stack_buffer)) {
    heap_buffer = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (heap_buffer != nullptr) {
      va_start(args, format);
      vsnprintf(heap_buffer, static_cast<size_t>(n) + 1, format, args);
      va_end(args);
      text = heap_buffer;
    } else {
      n = sizeof(stack_buffer) - 1;
    }
  }
  if (!capture.active || capture.echo) {
    fprintf(stderr, "%c/%s: %s", priority == ANDROID_LOG_ERROR ? 'E' : 'I', tag, text);
    if (n == 0 || text[n - 1] != '\n') fputc('\n', stderr);
  }
  capture_append(text, static_cast<size_t>(n));
  if (capture.line_per_message && (n == 0 || text[n - 1] != '\n')) capture_append("\n", 1);
  free(heap_buffer);
  return n;
}

namespace sonmira {

void log_capture_begin(bool echo_to_stderr, bool line_per_message) {
  capture.active = true;
  capture.echo = echo_to_stderr;
  capture.line_per_message = line_per_message;
  capture.length = 0;
  if (capture.text != nullptr) capture.text[0] = '\0';
}

size_t log_capture_end(char* out, size_t capacity) {
  size_t n = capture.length;
  if (out != nullptr && capacity > 0) {
    size_t copied = n < capacity - 1 ? n : capacity - 1;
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

#endif
