// JSON text in and out for the tool: strict parsing (duplicate keys are
// errors, since a struct cannot hold a field twice), a printer that keeps
// arrays of numbers on few lines, and the base64 text of large blobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonmira::tool {

using Json = nlohmann::ordered_json;

// Parses `text` keeping the order of object keys. False with *error
// ("line 3, column 5: ..." or "duplicate key 'x' in ...").
bool json_parse(const std::string& text, Json* out, std::string* error);

// Two-space indented text with a final newline; arrays of scalars are
// written inline and wrapped near 100 columns.
std::string json_print(const Json& value);

// `value` on one line, then a line end (JSON lines, as the engine commands'
// --json prints their events).
void json_line(std::ostream& out, const Json& value);

// RFC 4648 base64 with padding.
std::string base64_encode(const uint8_t* data, size_t size);

// Accepts the standard and the URL-safe alphabet, with or without padding,
// ignoring white space. False on any other character or a bad length.
bool base64_decode(const std::string& text, std::vector<uint8_t>* out);

// The shortest decimal text that reads back as the same float ("0.14",
// "1e-07"), or "nan", "inf", "-inf".
std::string float_text(float value);

// Whether `text` is valid UTF-8.
bool is_valid_utf8(const std::string& text);

}  // namespace sonmira::tool
