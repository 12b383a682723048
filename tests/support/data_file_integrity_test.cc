/*
 * Checks the checksum trailer of data files from the bottom up: MD5, then its unpadded base64url
 * text, then the calls that hash, seal and verify a whole file. The trailer is 22 characters and a
 * zero, and the hash covers the bytes in front of it. A file must be sealed before it can verify.
 * The hotword and endpointer verifiers share the checksum but differ in how they treat an id too
 * short to hold a trailer.
 */
#include "sonmira/support/data_file_integrity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sonmira/support/md5.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

// Each snprintf writes two digits and a zero, and the next one overwrites that zero; the last zero
// lands in hex[32], which is why the buffer has 33 bytes.
std::string md5_hex(const std::string& text) {
  uint8_t digest[16];
  md5_digest(text.data(), text.size(), digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

TEST(Md5, Rfc1321TestSuite) {
  // The 62-byte input leaves no room for MD5's padding and length in its 64-byte block, and the
  // 80-byte input spans two blocks, so both reach the multi-block path.
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, hex] : cases) EXPECT_EQ(md5_hex(text), hex) << text;
}

TEST(Md5, IncrementalUpdatesMatchOneCall) {
  std::string text(1000, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  uint8_t whole[16];
  md5_digest(text.data(), text.size(), whole);
  // The chunk sizes sit around MD5's 64-byte block: 63 and 65 make updates straddle block
  // boundaries, while 64 fills blocks exactly.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{63}, size_t{64}, size_t{65}}) {
    Md5State state;
    md5_init(&state);
    for (size_t at = 0; at < text.size(); at += chunk) {
      md5_update(&state, text.data() + at, std::min(chunk, text.size() - at));
    }
    uint8_t digest[16];
    md5_finish(&state, digest);
    EXPECT_EQ(memcmp(digest, whole, 16), 0) << chunk;
  }
}

TEST(Base64Url, AlphabetPaddingAndCapacity) {
  char out[32];
  const uint8_t bytes[] = {0xfb, 0xff, 0x00};
  // The bits of fb ff 00 split into the six-bit values 62, 63, 60 and 0, which are '-', '_', '8'
  // and 'A'. The result counts characters without the closing zero, so 4 characters need a
  // capacity of 5.
  EXPECT_EQ(base64url_encode(bytes, 3, out, sizeof(out)), 4);
  EXPECT_STREQ(out, "-_8A");
  EXPECT_EQ(base64url_encode(bytes, 1, out, sizeof(out)), 2);
  EXPECT_STREQ(out, "-w") << "the last character carries the remaining bits in its top";
  EXPECT_EQ(base64url_encode(bytes, 3, out, 4), -1) << "no room for the zero";
}

// A file whose last 23 bytes are a placeholder trailer.
std::vector<uint8_t> file_with_trailer(const std::string& body) {
  std::vector<uint8_t> file(body.begin(), body.end());
  file.resize(body.size() + kModelIdTrailerSize, '.');
  file.back() = 0;
  return file;
}

TEST(DataFileHash, ChecksumTextOfAbc) {
  std::vector<uint8_t> file = file_with_trailer("abc");
  char text[kModelIdTrailerSize];
  // Only "abc" is hashed, so the placeholder has no influence: the 16 digest bytes are 128 bits,
  // which take 22 characters. A size of 22 is refused below because it is shorter than the
  // trailer.
  ASSERT_TRUE(data_file_hash(file.data(), file.size(), text));
  EXPECT_STREQ(text, "kAFQmDzST7DWlj99KOF_cg");
  EXPECT_FALSE(data_file_hash(file.data(), 22, text));
}

TEST(DataFileVerify, HotwordAndEndpointerRules) {
  // The model id is the last 30 bytes: a 7-byte name and the trailer.
  std::vector<uint8_t> file = file_with_trailer("header-model:");
  const size_t id_at = file.size() - 30;
  // Writes the checksum over the placeholder; the verifications below depend on it.
  ASSERT_TRUE(data_file_seal(file.data(), file.size()));
  const uint8_t* id = file.data() + id_at;
  bool verified = false;
  testing::LogCapture log;
  EXPECT_TRUE(data_file_verify_hotword(file.data(), file.size(), id, 30, &verified));
  EXPECT_TRUE(verified);
  EXPECT_TRUE(data_file_verify_endpointer(file.data(), file.size(), id, 30));
  // Exactly 23 bytes (empty name) verifies as well.
  EXPECT_TRUE(data_file_verify_hotword(file.data(), file.size(), file.data() + file.size() - 23,
                                       23, &verified));
  EXPECT_EQ(log.text(), "");

  // No model id: nothing verified.
  EXPECT_TRUE(data_file_verify_hotword(file.data(), file.size(), nullptr, 0, &verified));
  EXPECT_FALSE(verified);
  // A 10-byte id: endpointer files skip verification, hotword files refuse it.
  EXPECT_TRUE(data_file_verify_endpointer(file.data(), file.size(), file.data() + 40, 10));
  EXPECT_FALSE(data_file_verify_hotword(file.data(), file.size(), file.data() + 40, 10, &verified));
  EXPECT_EQ(log.text(), "Invalid model ID length found in data buffer.\n");
  log.clear();
  // An id that would end past the buffer.
  EXPECT_FALSE(data_file_verify_hotword(file.data(), file.size(), id, 31, &verified));
  EXPECT_EQ(log.text(), "Invalid model ID length found in data buffer.\n");

  // Any flipped byte before the trailer fails the checksum.
  for (size_t i = 0; i < file.size() - 23; ++i) {
    std::vector<uint8_t> corrupt = file;
    corrupt[i] ^= 0x01;
    log.clear();
    EXPECT_FALSE(data_file_verify_hotword(corrupt.data(), corrupt.size(), corrupt.data() + id_at,
                                          30, &verified));
    EXPECT_EQ(log.text(), "Checksum of hotword data file differs.\n");
    log.clear();
    EXPECT_FALSE(
        data_file_verify_endpointer(corrupt.data(), corrupt.size(), corrupt.data() + id_at, 30));
    EXPECT_EQ(log.text(), "Checksum of endpointer data file differs.\n");
  }
  // A length without its bytes fails instead of being read.
  log.clear();
  EXPECT_FALSE(data_file_verify_endpointer(file.data(), file.size(), nullptr, 30));
  EXPECT_EQ(log.text(), "Checksum of endpointer data file differs.\n");
}

}  // namespace
}  // namespace sonmira
