/*
 * On builds that are not for Android, formats log messages and passes them to one process-wide
 * logger, held in an atomic pointer so that it can be swapped while other threads print; null
 * selects the standard error logger.
 */
#include "sonmira/platform/android_log.h"

#ifndef __ANDROID__

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<__android_logger_function> g_logger{nullptr};

}  // namespace

extern "C" void __android_log_set_logger(__android_logger_function logger) {
  g_logger.store(logger);
}

extern "C" void __android_log_stderr_logger(const struct __android_log_message* log_message) {
  const char* text = log_message->message;
  const size_t n = strlen(text);
  fprintf(stderr, "%c/%s: %s", log_message->priority == ANDROID_LOG_ERROR ? 'E' : 'I',
          log_message->tag, text);
  // The length test comes first so that an empty text never reads text[-1].
  if (n == 0 || text[n - 1] != '\n') fputc('\n', stderr);
}

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...) {
  char stack_buffer[2048];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(stack_buffer, sizeof(stack_buffer), format, args);
  va_end(args);
  if (n < 0) return n;
  const char* text = stack_buffer;
  char* heap_buffer = nullptr;
  // vsnprintf reports the length without the terminator, so 2047 characters still fit and 2048
  // need a heap block of 2049 bytes. The argument list is restarted because the first pass used it
  // up.
  if (static_cast<size_t>(n) >= sizeof(stack_buffer)) {
    heap_buffer = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (heap_buffer != nullptr) {
      va_start(args, format);
      vsnprintf(heap_buffer, static_cast<size_t>(n) + 1, format, args);
      va_end(args);
      text = heap_buffer;
    } else {
      // Without heap memory the first 2047 characters are still logged, and that length is
      // returned.
      n = sizeof(stack_buffer) - 1;
    }
  }
  const __android_log_message message{sizeof(__android_log_message), 0, priority, tag, nullptr,
                                      0, text};
  const __android_logger_function logger = g_logger.load();
  (logger != nullptr ? logger : __android_log_stderr_logger)(&message);
  free(heap_buffer);
  return n;
}

#endif
