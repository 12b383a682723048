// The library's one diagnostic channel: the Android log at ERROR priority
// with the tag "Sonmira". Messages are printf formats, most ending in '\n'.
#pragma once

namespace sonmira {

inline constexpr int kLogPriorityError = 6;
inline constexpr const char kLogTag[] = "Sonmira";

// Formats and writes one diagnostic through liblog's __android_log_print.
// Never allocates. liblog keeps at most 1023 bytes of a message; a longer one
// is cut there, here as on a phone.
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sonmira
