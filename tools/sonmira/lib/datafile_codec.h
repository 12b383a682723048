// The generic data-file codec: JSON to serialized struct and back, driven
// only by the library's schema descriptions.
//
// Document format:
//
//   {"struct": "DnnEndpointerDataFile",   // a registered top-level struct
//    "model_name": "my-model-v1",         // data files only, optional
//    "value": { fields in order }}        // optional, {} by default
//
// Fields are written in the order of the JSON object. Scalars are numbers
// (floats also "nan", "inf", "-inf"; integers also true/false); nested
// structs and union alternatives are objects (the alternative is the one the
// already-written selector field picks); an absent struct pointer is null;
// arrays of structs are arrays of objects; in-place arrays are arrays of
// integers (signed or unsigned, of the element width), or {"text": "..."},
// {"base64": "..."} or {"file": "path relative to the JSON file"}. Count and
// width fields may be left out: the count is written just before its array;
// a left-out width takes the width field's default when it has a nonzero one.
// With "model_name" the tool appends `model_id_length` and `model_id` as the
// last two fields (the name, 22 checksum characters, a zero) and seals the
// checksum. Blob alignment and filler follow the schema.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/sonmira/lib/json_io.h"
#include "tools/sonmira/lib/struct_registry.h"

namespace sonmira::tool {

// Blobs up to this many bytes print as integer lists; larger ones as base64.
inline constexpr size_t kInlineBlobBytes = 512;

// Builds the bytes a document describes. `base_folder` resolves {"file": ...}
// paths. False with *error ("value.config.threshold: expected a number ...").
// *entry (when not null) receives the document's struct.
bool datafile_compile(const Json& document, const StructRegistry& registry,
                      const std::string& base_folder, std::vector<uint8_t>* out,
                      const RegisteredStruct** entry, std::string* error);

// Reads `data` as `entry`'s struct with the library's reader, watching the
// fields as they are read, and builds the document that compiles back into
// the same bytes. False (the reader has logged why) when the read fails.
// *end receives the position after the struct.
bool datafile_to_json(const RegisteredStruct& entry, const uint8_t* data, size_t size,
                      Json* document, size_t* end);

// Verifies the bytes as the library does when it loads them: the struct's
// own loader when it has one, else the generic reader and the model id
// checksum rule. The library logs every failure; returns false on any.
bool datafile_verify(const RegisteredStruct& entry, const uint8_t* data, size_t size,
                     const LoadOptions& options);

// Text describing a struct's fields (ids, wire types, presence, defaults,
// dependencies), nested structs indented below their field.
std::string datafile_schema_text(const RegisteredStruct& entry);

// The name of a wire type in messages ("uint16", "in-place array").
const char* wire_type_name(WireType wire);

}  // namespace sonmira::tool
