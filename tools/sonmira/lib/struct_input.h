// Serialized structs that commands take as options (`aec --config`,
// `features --config`): a JSON file in the tool's format, compiled by the
// data-file codec, or a file of the serialized bytes themselves.
#pragma once

#include <string>

#include "tools/sonmira/lib/files.h"
#include "tools/sonmira/lib/struct_registry.h"

namespace sonmira::tool {

// Whether `path` ends in ".json" (in any letter case).
bool has_json_extension(const std::string& path);

// The bytes of a `struct_name` struct from the file at `path`. A ".json" file
// holds either a document {"struct": "<struct_name>", "value": {...}} or the
// object of the struct's fields alone; it is compiled with the registry's
// schema descriptions (blob {"file": ...} paths are relative to it). Any
// other file is taken as the serialized bytes when `accept_bytes` is set, and
// refused otherwise. False with *error ("x.json: value.y: ...").
bool struct_bytes_from_file(const StructRegistry& registry, const std::string& path,
                            const std::string& struct_name, bool accept_bytes,
                            AlignedBytes* out, std::string* error);

}  // namespace sonmira::tool
