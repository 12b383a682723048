#include "sonmira/support/log.h"

#include <cstdarg>
#include <cstdio>

#include "sonmira/platform/android_log.h"

namespace sonmira {

void log_error(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  __android_log_print(kLogPriorityError, kLogTag, "%s", buffer);
}

}  // namespace sonmira
