// MD5 message digest (RFC 1321), used only for the data-file checksum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonmira {

struct Md5State {
  uint32_t h[4];       // running digest A, B, C, D
  uint64_t length;     // bytes absorbed so far
  uint8_t block[64];   // pending partial block
  uint32_t block_used; // bytes in block
};

void md5_init(Md5State* state);
void md5_update(Md5State* state, const void* data, size_t length);
// Appends the padding and the bit length and writes the 16-byte digest.
void md5_finish(Md5State* state, uint8_t digest[16]);
// Digest of a whole buffer in one call.
void md5_digest(const void* data, size_t length, uint8_t digest[16]);

}  // namespace sonmira
