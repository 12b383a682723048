/*
 * Computes an MD5 digest over data that may arrive in pieces of different sizes. A state is
 * initialised once, fed by any number of updates and then finished. Updates compress each full
 * 64-byte block into four running words and keep the remainder in the state for the next call.
 * Finishing feeds the padding through the same update path, so it alters the state, which must be
 * initialised again before another message.
 */
#include "sonmira/support/md5.h"

#include <cstring>

namespace sonmira {

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

constexpr uint8_t kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22,
                                5,  9,  14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 5,  9,  14, 20,
                                4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                                6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

// n must lie between 1 and 31, since a shift by 32 is undefined; the amounts in kShift run from 4
// to 23.
inline uint32_t rotate_left(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

void md5_block(uint32_t h[4], const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Building each word from bytes gives the little-endian order MD5 needs on any host and puts
    // no alignment demand on the block.
    m[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<uint32_t>(block[4 * i + 2]) << 16 |
           static_cast<uint32_t>(block[4 * i + 3]) << 24;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    // Each group of 16 steps visits all 16 words once in its own order: step 16 takes word (5 * 16
    // + 1) % 16 = 1 and step 17 takes word 6.
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t rotated = rotate_left(a + f + kSine[i] + m[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  // Adding the result to the incoming words, instead of replacing them, chains this block to the
  // ones before it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

}  // namespace

void md5_init(Md5State* state) {
  state->h[0] = 0x67452301;
  state->h[1] = 0xefcdab89;
  state->h[2] = 0x98badcfe;
  state->h[3] = 0x10325476;
  state->length = 0;
  state->block_used = 0;
}

void md5_update(Md5State* state, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  state->length += length;
  if (state->block_used > 0) {
    // With 60 bytes pending and 10 arriving, 4 complete the block and the other 6 become the new
    // remainder.
    const size_t take = length < 64 - state->block_used ? length : 64 - state->block_used;
    memcpy(state->block + state->block_used, p, take);
    state->block_used += static_cast<uint32_t>(take);
    p += take;
    length -= take;
    if (state->block_used < 64) return;
    md5_block(state->h, state->block);
    state->block_used = 0;
  }
  while (length >= 64) {
    md5_block(state->h, p);
    p += 64;
    length -= 64;
  }
  // The pending block is empty by now, so the remainder can start at its first byte.
  if (length > 0) {
    memcpy(state->block, p, length);
    state->block_used = static_cast<uint32_t>(length);
  }
}

void md5_finish(Md5State* state, uint8_t digest[16]) {
  // The bit count is taken before padding because the updates below also add to length.
  const uint64_t bits = state->length * 8;
  const uint8_t first_pad = 0x80;
  md5_update(state, &first_pad, 1);
  // Zeros go in until 8 bytes of a block remain. A 3-byte message gets 0x80 and 52 zeros; a
  // 56-byte one has no room for the length, so its zeros run on into a second block.
  const uint8_t zero = 0;
  while (state->block_used != 56) md5_update(state, &zero, 1);
  uint8_t length_bytes[8];
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  // These 8 bytes complete the block, so this update compresses it and the words are final.
  md5_update(state, length_bytes, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state->h[i] >> (8 * j));
  }
}

void md5_digest(const void* data, size_t length, uint8_t digest[16]) {
  Md5State state;
  md5_init(&state);
  md5_update(&state, data, length);
  md5_finish(&state, digest);
}

}  // namespace sonmira
