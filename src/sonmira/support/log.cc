#include "sonmira/support/log.h"

#include <android/log.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace sonmira {

namespace {

// liblog formats into a buffer of this size, so nothing longer reaches the log.
constexpr size_t kLogMessageBytes = 1024;

}  // namespace

void log_error(const char* format, ...) {
  char buffer[kLogMessageBytes];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  __android_log_print(kLogPriorityError, kLogTag, "%s", buffer);
}

}  // namespace sonmira
