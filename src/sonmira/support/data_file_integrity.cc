/*
 * Ties a data file to the checksum at the end of its model id: 22 base64url characters of an MD5
 * digest and a terminating zero. data_file_seal writes this trailer over the last bytes of the
 * data, and the verify functions recompute it and compare it with the tail of the model id.
 * Sealing must come last, since the digest covers everything before the trailer.
 */
#include "sonmira/support/data_file_integrity.h"

#include <cstring>

#include "sonmira/support/log.h"
#include "sonmira/support/md5.h"

namespace sonmira {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Compares the model id's last 23 bytes with the file's checksum.
bool model_id_matches(const uint8_t* data, size_t size, const uint8_t* model_id,
                      uint16_t model_id_length, const char* mismatch_message) {
  char expected[kModelIdTrailerSize];
  if (!data_file_hash(data, size, expected)) {
    log_error("Failed to compute hash of data buffer.\n");
    return false;
  }
  // Callers ensure that the length is at least the trailer size; a shorter one would make the
  // comparison start before the id.
  if (model_id == nullptr ||
      memcmp(model_id + model_id_length - kModelIdTrailerSize, expected, kModelIdTrailerSize) != 0) {
    log_error("%s", mismatch_message);
    return false;
  }
  return true;
}

}  // namespace

int base64url_encode(const uint8_t* bytes, size_t length, char* out, size_t out_capacity) {
  // Rounds up to whole characters, with no '=' padding: 16 bytes are 128 bits, and (128 + 5) / 6
  // gives 22.
  const size_t characters = (length * 8 + 5) / 6;
  if (characters + 1 > out_capacity) return -1;
  size_t n = 0;
  uint32_t accumulator = 0;
  int bits = 0;
  for (size_t i = 0; i < length; ++i) {
    accumulator = (accumulator << 8) | bytes[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out[n++] = kAlphabet[(accumulator >> bits) & 63];
    }
  }
  // For 16 bytes, 2 bits remain after 21 characters; they are shifted up by 4 and the low bits are
  // zero.
  if (bits > 0) out[n++] = kAlphabet[(accumulator << (6 - bits)) & 63];
  out[n] = '\0';
  return static_cast<int>(n);
}

bool data_file_hash(const uint8_t* data, size_t size, char out[kModelIdTrailerSize]) {
  // Keeps the subtraction below from wrapping; at 23 bytes the digest is that of empty input.
  if (size <= 22) return false;
  uint8_t digest[16];
  md5_digest(data, size - kModelIdTrailerSize, digest);
  return base64url_encode(digest, sizeof(digest), out, kModelIdTrailerSize) == 22;
}

bool data_file_verify_hotword(const uint8_t* data, size_t size, const uint8_t* model_id,
                              uint16_t model_id_length, bool* verified) {
  *verified = false;
  // A file without an id is accepted but left unverified, so callers must look at both results.
  if (model_id_length == 0 || model_id == nullptr) return true;
  // The offset is checked against size first, so the later subtraction cannot wrap.
  const bool inside = model_id >= data && static_cast<size_t>(model_id - data) <= size &&
                      model_id_length <= size - static_cast<size_t>(model_id - data);
  if (model_id_length < kModelIdTrailerSize || !inside) {
    log_error("Invalid model ID length found in data buffer.\n");
    return false;
  }
  if (!model_id_matches(data, size, model_id, model_id_length,
                        "Checksum of hotword data file differs.\n")) {
    return false;
  }
  *verified = true;
  return true;
}

bool data_file_verify_endpointer(const uint8_t* data, size_t size, const uint8_t* model_id,
                                 uint16_t model_id_length) {
  // A short id is accepted unchecked here, whereas the hotword variant rejects a non-null id of 1
  // to 22 bytes.
  if (model_id_length < kModelIdTrailerSize) return true;
  // A length without its bytes cannot carry the checksum: it fails like a
  // mismatch instead of being read through a null pointer.
  return model_id_matches(data, size, model_id, model_id_length,
                          "Checksum of endpointer data file differs.\n");
}

bool data_file_seal(uint8_t* data, size_t size) {
  char text[kModelIdTrailerSize];
  if (!data_file_hash(data, size, text)) return false;
  memcpy(data + size - kModelIdTrailerSize, text, kModelIdTrailerSize);
  return true;
}

}  // namespace sonmira
