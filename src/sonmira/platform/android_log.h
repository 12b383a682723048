// Host stand-in for the Android logging interface (<android/log.h>).
//
// On a phone the library logs through liblog; on the host the same entry
// points format each message and hand it to the installed logger, by default
// one that writes it to standard error. The logger hook has liblog's own
// signature (__android_log_set_logger), so code that installs a logger (the
// tests' log capture, the tool) works the same over the real liblog.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef __ANDROID__
#include <android/log.h>
#else

enum {
  ANDROID_LOG_ERROR = 6,
};

extern "C" {

// One formatted message, as liblog hands it to a logger.
struct __android_log_message {
  size_t struct_size;  // sizeof(__android_log_message)
  int32_t buffer_id;   // log buffer (0: main)
  int32_t priority;    // ANDROID_LOG_ERROR for every message of the library
  const char* tag;     // "Sonmira"
  const char* file;    // null (the library's messages carry their own places)
  uint32_t line;       // 0
  const char* message; // the formatted text, zero-terminated
};

typedef void (*__android_logger_function)(const struct __android_log_message* log_message);

int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Installs the function that receives every message (null: the default).
void __android_log_set_logger(__android_logger_function logger);

// The default logger: "E/<tag>: <message>" on standard error, with a line
// end added when the message has none.
void __android_log_stderr_logger(const struct __android_log_message* log_message);

}  // extern "C"

#endif
