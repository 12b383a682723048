/*
 * Turns JSON text into a value tree and back, and holds the small text codecs used beside it:
 * base64, float text and a UTF-8 check. Parsing runs nlohmann's parser with a callback that
 * watches for duplicate keys; a failure becomes one line of text, after a second pass over the
 * input when the exception carries no position. Printing is recursive: print_value chooses between
 * one line and an indented block for each container and hands arrays of scalars to
 * print_scalar_array. Both append to a caller's string, and no state outlives a call.
 */
#include "tools/sonmira/lib/json_io.h"

#include <charconv>
#include <cmath>
#include <set>

namespace sonmira::tool {

namespace {

constexpr size_t kLineWidth = 100;

bool is_scalar(const Json& value) { return !value.is_object() && !value.is_array(); }

void print_value(const Json& value, int indent, std::string* out);

void print_scalar_array(const Json& array, int indent, std::string* out) {
  // Inline when it fits, else wrapped rows indented one level deeper.
  std::vector<std::string> items;
  // Two columns for the brackets, then each item with a separator. The last item is counted with a
  // separator it does not get, so [1, 2] counts as 8 columns though it takes 6.
  size_t total = 2;
  for (const Json& item : array) {
    items.push_back(item.dump());
    total += items.back().size() + 2;
  }
  if (static_cast<size_t>(indent) + total <= kLineWidth) {
    *out += "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) *out += ", ";
      *out += items[i];
    }
    *out += "]";
    return;
  }
  const std::string pad(static_cast<size_t>(indent) + 2, ' ');
  out->append("[\n").append(pad);
  // Width of the current row including its padding; a value above the padding means that the row
  // already holds an item.
  size_t column = pad.size();
  for (size_t i = 0; i < items.size(); ++i) {
    const bool last = i + 1 == items.size();
    const size_t width = items[i].size() + (last ? 0 : 1);
    // The 1 is the space before the item. The first test lets an item wider than a whole row stand
    // on a row of its own instead of leaving an empty row before it.
    if (column > pad.size() && column + 1 + width > kLineWidth) {
      out->append("\n").append(pad);
      column = pad.size();
    } else if (column > pad.size()) {
      *out += " ";
      column += 1;
    }
    *out += items[i];
    if (!last) *out += ",";
    column += width;
  }
  out->append("\n").append(static_cast<size_t>(indent), ' ').append("]");
}

// Writes no padding before its first line and no line end after its last. The caller supplies
// both, which lets an object's value follow its key on the same line.
void print_value(const Json& value, int indent, std::string* out) {
  const std::string pad(static_cast<size_t>(indent) + 2, ' ');
  if (value.is_object()) {
    if (value.empty()) {
      *out += "{}";
      return;
    }
    // Small objects of scalars stay on one line: {"window": 3, "threshold": 0.5}.
    bool scalars = true;
    std::string inline_text = "{";
    // Stops after the first nested value. The text is incomplete then, but scalars is false and
    // the text is dropped below.
    for (auto it = value.begin(); it != value.end() && scalars; ++it) {
      scalars = is_scalar(it.value());
      if (inline_text.size() > 1) inline_text += ", ";
      // Passing the key through Json gives it quotes and escapes.
      inline_text.append(Json(it.key()).dump()).append(": ").append(it.value().dump());
    }
    inline_text += "}";
    if (scalars && static_cast<size_t>(indent) + inline_text.size() <= kLineWidth) {
      *out += inline_text;
      return;
    }
    *out += "{\n";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) *out += ",\n";
      first = false;
      out->append(pad).append(Json(it.key()).dump()).append(": ");
      print_value(it.value(), indent + 2, out);
    }
    out->append("\n").append(static_cast<size_t>(indent), ' ').append("}");
    return;
  }
  if (value.is_array()) {
    bool scalars = true;
    for (const Json& item : value) scalars = scalars && is_scalar(item);
    if (value.empty() || scalars) {
      print_scalar_array(value, indent, out);
      return;
    }
    *out += "[\n";
    bool first = true;
    for (const Json& item : value) {
      if (!first) *out += ",\n";
      first = false;
      *out += pad;
      print_value(item, indent + 2, out);
    }
    out->append("\n").append(static_cast<size_t>(indent), ' ').append("]");
    return;
  }
  *out += value.dump();
}

// Strips nlohmann's "[json.exception.parse_error.101] parse error at " prefix.
std::string parse_error_text(const std::string& what) {
  std::string text = what;
  const size_t bracket = text.find("] ");
  if (!text.empty() && text[0] == '[' && bracket != std::string::npos) {
    text = text.substr(bracket + 2);
  }
  const std::string prefix = "parse error at ";
  if (text.compare(0, prefix.size(), prefix) == 0) text = text.substr(prefix.size());
  return text;
}

// A SAX pass that only finds where parsing stops, for the errors whose
// message carries no position (a number beyond a double's range).
struct ErrorPosition {
  bool found = false;
  size_t line = 0;
  size_t column = 0;

  // The value handlers answer true so that the pass goes on until the parser itself reports an
  // error.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t) { return true; }
  bool end_array() { return true; }
  // Takes a plain byte offset, which names no line, so found stays false. A position object
  // matches the template below exactly and is therefore not converted to size_t and sent here.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
  template <typename Position>
  bool parse_error(const Position& at, const std::string&, const nlohmann::detail::exception&) {
    found = true;
    // lines_read counts from 0, hence the 1.
    line = at.lines_read + 1;
    column = at.chars_read_current_line;
    return false;
  }
};

// Maps both alphabets at once: 'A' is 0, 'a' is 26, '0' is 52. The caller has to deal with '=' and
// white space first, as they give -1 here.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

bool json_parse(const std::string& text, Json* out, std::string* error) {
  // Keys seen in each open object, innermost last.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  // Returns true throughout, so the parser keeps every value. One set per open object allows the
  // same key in nested or sibling objects, as in {"a": {"a": 1}}.
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const std::string key = parsed.get<std::string>();
        // insert reports false in `second` when the key was already there. Only the first
        // duplicate is remembered for the message.
        if (!open_objects.empty() && !open_objects.back().insert(key).second &&
            duplicate.empty()) {
          duplicate = key;
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    *out = Json::parse(text, callback, true, false);
  } catch (const Json::parse_error& e) {
    *error = parse_error_text(e.what());
    return false;
  } catch (const Json::out_of_range& e) {
    // "number overflow parsing '1e500'": say where, as for syntax errors.
    std::string what = parse_error_text(e.what());
    ErrorPosition position;
    // The same text stops at the same number again, this time handing over the position; the
    // returned bool adds nothing.
    Json::sax_parse(text, &position);
    *error = (position.found ? "line " + std::to_string(position.line) + ", column " +
                                   std::to_string(position.column) + ": "
                             : std::string()) +
             what + " (beyond the range of a JSON number this tool reads)";
    return false;
  }
  // Tested only once the whole text has parsed, so a syntax error is reported ahead of a
  // duplicate. *out already holds the parsed value here although the call fails.
  if (!duplicate.empty()) {
    *error = "duplicate key '" + duplicate + "'";
    return false;
  }
  return true;
}

void json_line(std::ostream& out, const Json& value) { out << value.dump() << "\n"; }

std::string json_print(const Json& value) {
  std::string out;
  print_value(value, 0, &out);
  out += "\n";
  return out;
}

std::string base64_encode(const uint8_t* data, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve 8.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A lone byte fills 8 of the 12 bits of two digits and the rest are zero: 0x4d gives 19 and 16,
  // so "TQ==".
  if (size - i == 1) {
    const uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

// On false, *out may hold the bytes decoded before the bad character or length was noticed.
bool base64_decode(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  uint32_t accumulator = 0;
  int bits = 0;
  size_t digits = 0;
  size_t padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = base64_value(c);
    if (v < 0 || padding > 0) return false;
    accumulator = (accumulator << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++digits;
    // `bits` counts the bits not yet written out. "TQ" brings in 12: 8 leave as 0x4d and 4 stay
    // behind unused. The cast drops the older bits still above the byte.
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<uint8_t>(accumulator >> bits));
    }
  }
  // One leftover digit cannot encode a byte; padding must complete a quad.
  if (digits % 4 == 1) return false;
  if (padding > 0 && (digits + padding) % 4 != 0) return false;
  return padding <= 2;
}

std::string float_text(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[64];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  // to_chars writes no terminating zero, so the end has to come from result.ptr.
  return std::string(text, result.ptr);
}

bool is_valid_utf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The number of continuation bytes the lead byte announces; `code` gathers the payload bits.
    // The bytes e2 82 ac have extra 2 and end as 0x20ac.
    size_t extra;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut short by the end of the text
    // is refused before it is read.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      code = (code << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // kMinimum is indexed by extra: c0 80 decodes to 0, below the 0x80 a two-byte form must reach,
    // and is refused.
    if (code < kMinimum[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace sonmira::tool
