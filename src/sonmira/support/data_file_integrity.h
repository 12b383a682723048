// The checksum trailer of hotword and endpointer data files.
//
// A data file's last field is its model id: a zero-terminated text whose last
// 22 characters are the URL-safe base64 (no padding) of the MD5 of every byte
// of the file before its last 23 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonmira {

// Bytes of the trailer: 22 checksum characters and a zero.
inline constexpr size_t kModelIdTrailerSize = 23;

// URL-safe base64 without padding. Writes the characters and a zero byte and
// returns the number of characters, or -1 when they and the zero do not fit.
int base64url_encode(const uint8_t* bytes, size_t length, char* out, size_t out_capacity);

// The checksum text of data[0 .. size - 23) into `out` (22 characters and a
// zero). False when size <= 22.
bool data_file_hash(const uint8_t* data, size_t size, char out[kModelIdTrailerSize]);

// Hotword files: no model id (length 0 or null) passes without verification
// and clears *verified; otherwise the id must be at least 23 bytes, lie inside
// the buffer and end with the checksum of the file. Logs and returns false on
// failure.
bool data_file_verify_hotword(const uint8_t* data, size_t size, const uint8_t* model_id,
                              uint16_t model_id_length, bool* verified);

// Endpointer files: a model id shorter than 23 bytes (or absent) is not
// verified; a longer one must end with the checksum of the file. Logs and
// returns false on failure.
bool data_file_verify_endpointer(const uint8_t* data, size_t size, const uint8_t* model_id,
                                 uint16_t model_id_length);

// Writes the checksum of data[0 .. size - 23) and the zero into the last 23
// bytes (for tools that author data files). False when size <= 22.
bool data_file_seal(uint8_t* data, size_t size);

}  // namespace sonmira
