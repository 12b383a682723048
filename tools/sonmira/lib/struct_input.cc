/*
 * Gets the serialized bytes of one named struct from a path, choosing the route by the file's
 * extension. Other files are read as they are and checked against what the registry detects; JSON
 * is parsed, brought to one document form, compiled and copied into aligned storage.
 */
#include "tools/sonmira/lib/struct_input.h"

#include <cctype>
#include <vector>

#include "tools/sonmira/lib/datafile_codec.h"
#include "tools/sonmira/lib/json_io.h"

namespace sonmira::tool {

// "a" or "an" before a struct name.
std::string article(const std::string& name) {
  // Only capital vowels count, as struct names start with a capital: "an EchoCancellerConfig", "a
  // FrontendConfig".
  return !name.empty() && std::string("AEIOU").find(name[0]) != std::string::npos ? "an" : "a";
}

bool has_json_extension(const std::string& path) {
  const std::string suffix = ".json";
  if (path.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    const char c = path[path.size() - suffix.size() + i];
    // The cast matters because tolower is undefined for negative char values, which non-ASCII path
    // bytes can be.
    if (tolower(static_cast<unsigned char>(c)) != suffix[i]) return false;
  }
  return true;
}

bool struct_bytes_from_file(const StructRegistry& registry, const std::string& path,
                            const std::string& struct_name, bool accept_bytes,
                            AlignedBytes* out, std::string* error) {
  if (!has_json_extension(path)) {
    if (!accept_bytes) {
      *error = "'" + path + "' is not a .json file: " + struct_name +
               " is given in the tool's JSON format";
      return false;
    }
    if (!read_file(path, out, error)) return false;
    // A data file of another kind is named as what it is, rather than left
    // to the reader's first complaint.
    std::string ignored;
    // Null, for no match or several, is not an error here: the bytes are returned and the message
    // dropped. On a mismatch *out already holds the file.
    const RegisteredStruct* kind = registry.detect(out->data(), out->size(), &ignored);
    if (kind != nullptr && struct_name != kind->name) {
      *error = "'" + path + "' is " + article(kind->name) + " " + kind->name + ", not " +
               article(struct_name) + " " + struct_name;
      return false;
    }
    return true;
  }
  std::string text;
  if (!read_text_file(path, &text, error)) return false;
  Json document;
  if (!json_parse(text, &document, error)) {
    *error = path + ": " + *error;
    return false;
  }
  // After this step an object always has a "struct" member. A document that is no object, or whose
  // "struct" is no string, passes both branches and is left to datafile_compile to judge.
  if (document.is_object() && !document.contains("struct")) {
    // The struct's fields alone (no struct has a field named "struct").
    Json wrapped = Json::object();
    wrapped["struct"] = struct_name;
    wrapped["value"] = std::move(document);
    document = std::move(wrapped);
  } else if (document.is_object() && document["struct"].is_string() &&
             document["struct"].get<std::string>() != struct_name) {
    *error = path + ": describes " + document["struct"].get<std::string>() + ", not " +
             struct_name;
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!datafile_compile(document, registry, path_folder(path), &bytes, nullptr, error)) {
    *error = path + ": " + *error;
    return false;
  }
  *out = AlignedBytes(bytes.data(), bytes.size());
  return true;
}

}  // namespace sonmira::tool
