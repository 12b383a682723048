// The library's one diagnostic channel: the Android log at ERROR priority
// with the tag "Sonmira". Messages are printf formats, most ending in '\n'.
#pragma once

namespace sonmira {

inline constexpr int kLogPriorityError = 6;
inline constexpr const char kLogTag[] = "Sonmira";

// Formats and writes one diagnostic. Never allocates for messages below 2 KiB.
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sonmira
