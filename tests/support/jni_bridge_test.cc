// The conversion of data-file bytes (model ids) into the modified UTF-8 that
// NewStringUTF reads. The expected bytes are those of RFC 3629's sequence
// table and of Java's own modified UTF-8 (DataOutput.writeUTF): a
// supplementary character as two three-byte surrogates.
#include "sonmira/support/jni_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonmira {
namespace {

std::string convert(const std::string& bytes) {
  std::vector<char> out(modified_utf8_capacity(bytes.size()), 'x');
  const size_t n =
      modified_utf8_from_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out.data());
  EXPECT_EQ(out[n], '\0');
  return std::string(out.data(), n);
}

TEST(ModifiedUtf8, KeepsWellFormedTextAndReplacesEachBadByte) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "model-1_A", "model-1_A"},
      {"stops at the first zero", std::string("ab\0cd", 5), "ab"},
      {"two bytes: U+00E8", "mod\xC3\xA8le", "mod\xC3\xA8le"},
      {"three bytes: U+20AC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"three bytes: U+0800 and U+FFFD", "\xE0\xA0\x80\xEF\xBF\xBD", "\xE0\xA0\x80\xEF\xBF\xBD"},
      {"U+D7FF, just below the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"four bytes: U+1F600 as two surrogates", "a\xF0\x9F\x98\x80z",
       "a\xED\xA0\xBD\xED\xB8\x80z"},
      {"four bytes: U+10000 and U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xED\xA0\x80\xED\xB0\x80\xED\xAF\xBF\xED\xBF\xBF"},
      {"a stray continuation byte", "a\x80z", "a?z"},
      {"a lead byte cut short by the end", "ab\xC3", "ab?"},
      {"a lead byte cut short by ASCII", "\xE2\x82z", "??z"},
      {"a lead byte cut short by the zero", std::string("\xF0\x9F\0z", 4), "??"},
      {"overlong two bytes (C0, C1)", "\xC0\x80\xC1\xBF", "????"},
      {"overlong three bytes", "\xE0\x9F\xBF", "???"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", "????"},
      {"an encoded surrogate", "\xED\xA0\x80", "???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"bytes that never begin a sequence", "\xF5\xF8\xFE\xFF", "????"},
      {"good text resumes after a bad byte", "\xFF\xC3\xA9", "?\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(convert(c.in), c.out);
  }
}

TEST(ModifiedUtf8, TheCapacityCoversTheWorstCase) {
  // All four-byte sequences: six bytes out for four in, and the zero.
  std::string in;
  for (int i = 0; i < 5; ++i) in += "\xF0\x9F\x98\x80";
  EXPECT_EQ(modified_utf8_capacity(in.size()), 31u);
  EXPECT_EQ(convert(in).size(), 30u);
  // Every byte bad: one '?' each.
  EXPECT_EQ(convert(std::string(7, '\xFF')), std::string(7, '?'));
}

}  // namespace
}  // namespace sonmira
