// Mutable operator resolver: builtin operators by code and version range,
// custom operators by name and version. A plain fixed-capacity record: adding
// entries never allocates, and the registrations it points to are static.
#pragma once

#include <cstdint>

#include "sonmira/tflite/kernel_api.h"

namespace sonmira::tflite {

inline constexpr int32_t kOpResolverCapacity = 48;
inline constexpr int32_t kCustomNameCapacity = 32;

struct OpResolverEntry {
  int32_t builtin_code;           // BuiltinOperator, or kBuiltinCustom for a custom entry
  char custom_name[kCustomNameCapacity];  // custom entries only, NUL-terminated
  int32_t min_version;
  int32_t max_version;
  const Registration* registration;
};

struct OpResolver {
  int32_t count;
  OpResolverEntry entries[kOpResolverCapacity];
};

// An empty resolver.
void op_resolver_init(OpResolver* resolver);

// Registers `registration` for builtin `code` at versions min_version ...
// max_version. Returns false when the resolver is full.
bool op_resolver_add_builtin(OpResolver* resolver, int32_t code, const Registration* registration,
                             int32_t min_version, int32_t max_version);

// Registers a custom operator by name (at most 31 bytes) and version range.
// Returns false when the resolver is full or the name too long.
bool op_resolver_add_custom(OpResolver* resolver, const char* name,
                            const Registration* registration, int32_t min_version,
                            int32_t max_version);

// The registration for a builtin code and version, or null. The latest entry
// covering the version wins, so a later add overrides an earlier one.
const Registration* op_resolver_find_builtin(const OpResolver* resolver, int32_t code,
                                             int32_t version);

// The registration for a custom name and version, or null.
const Registration* op_resolver_find_custom(const OpResolver* resolver, const char* name,
                                            int32_t version);

// The hotword and speaker-id resolver: every builtin operator of the embedded
// models at its accepted versions, plus the custom operator "Svdf3D".
void op_resolver_init_hotword_speaker_id(OpResolver* resolver);

}  // namespace sonmira::tflite
