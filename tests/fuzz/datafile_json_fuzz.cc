// Fuzz target: arbitrary text as the JSON source of `sonmira datafile
// compile`. Parsing and compiling must fail cleanly or give bytes; the bytes
// are verified as the library loads them (which builds the engine data), and
// their dump must compile back into the same bytes. Documents that name
// files ({"file": ...}) are skipped: reading them is the tool's feature, but
// a fuzzer must not wander the file system.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <malloc.h>

#include "testing/log_capture.h"
#include "tools/sonmira/lib/datafile_codec.h"
#include "tools/sonmira/lib/json_io.h"
#include "tools/sonmira/lib/struct_registry.h"

namespace {

using sonmira::tool::Json;

bool names_a_file(const Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "file" || names_a_file(it.value())) return true;
    }
  } else if (value.is_array()) {
    for (const Json& element : value) {
      if (names_a_file(element)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonmira::tool;
  sonmira::log_capture_begin(false);
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json document;
  std::string error;
  const StructRegistry& registry = tool_struct_registry();
  std::vector<uint8_t> bytes;
  const RegisteredStruct* entry = nullptr;
  if (json_parse(text, &document, &error) && !names_a_file(document) &&
      datafile_compile(document, registry, "/nonexistent", &bytes, &entry, &error)) {
    // The library reads its files from 16-byte aligned copies of exact size.
    uint8_t* aligned = static_cast<uint8_t*>(memalign(16, bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) memcpy(aligned, bytes.data(), bytes.size());
    datafile_verify(*entry, aligned, bytes.size(), LoadOptions{});
    Json dumped;
    size_t end = 0;
    if (datafile_to_json(*entry, aligned, bytes.size(), &dumped, &end) && end == bytes.size()) {
      std::vector<uint8_t> again;
      if (!datafile_compile(dumped, registry, "/nonexistent", &again, nullptr, &error) ||
          again != bytes) {
        fprintf(stderr, "the dump of compiled bytes does not compile back to them: %s\n",
                error.c_str());
        abort();
      }
    }
    free(aligned);
  }
  sonmira::log_capture_end(nullptr, 0);
  return 0;
}
