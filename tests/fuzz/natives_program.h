// The input of the natives fuzz target: a little program of JNI calls on one
// engine, as a Java class would make them but with arbitrary arguments,
// array sizes and contents. fuzz_seeds writes seeds in this form with
// NativesProgram; natives_fuzz.cc reads it with NativesReader.
//
//   u8 engine: 0 DecimatingInputStream, 1 EchoCancellingInputStream,
//              2 QuorelEndpointerData with QuorelEndpointer streams
//   engine 0: i32 inputSampleRate, i32 outputSampleRate, i32 idealBufferSize
//   engine 1: i32 sampleRate, blob echoCancellerConfig
//   engine 2: i32 sampleRate, blob endpointerDataBytes, u8 streams (1 to 4)
//   then up to kMaxCalls calls until the input ends: u8 call, its arguments.
//
// A blob is a u16 length and that many bytes (fewer when the input ends; the
// rest is zero). An array argument is a u16 length and a one-byte fill
// pattern (kNullArray for a null reference); PCM content comes from a
// deterministic signal, so that the engines see audio, not noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sonmira::fuzz {

inline constexpr int kMaxCalls = 64;
inline constexpr uint16_t kNullArray = 0xffff;

enum Engine : uint8_t { kDecimator = 0, kEchoCanceller = 1, kEndpointer = 2 };

// Calls (the u8 after the header, taken modulo the engine's count).
enum DecimatorCall : uint8_t {
  // array input, i32 inputLength, array output, i32 outputOffset, i32 outputLength
  kDecimatorProcess = 0,
  kDecimatorExtraSamples = 1,  // no arguments
};
enum EchoCall : uint8_t {
  // array mixed, i32 mixedBytesRead, array reference, i32 referenceBytesRead,
  // array output, i32 outputByteOffset, i32 outputSizeBytes
  kEchoProcess = 0,
  kEchoFlush = 1,          // array output, i32 outputByteOffset, i32 outputSizeBytes
  kEchoIdealOutput = 2,    // no arguments
};
enum EndpointerCall : uint8_t {
  kEndpointerProcess = 0,  // u8 stream, array audio, i32 startByte, i32 lengthBytes
  kEndpointerReset = 1,    // u8 stream
  kEndpointerIdealBytes = 2,  // no arguments (QuorelEndpointerData)
  kEndpointerModelId = 3,     // no arguments (QuorelEndpointerData)
};

// Writes a program.
class NativesProgram {
 public:
  explicit NativesProgram(Engine engine) { u8(engine); }
  NativesProgram& u8(uint8_t v) { bytes_.push_back(v); return *this; }
  NativesProgram& u16(uint16_t v) { return raw(&v, 2); }
  NativesProgram& i32(int32_t v) { return raw(&v, 4); }
  NativesProgram& blob(const std::vector<uint8_t>& b) {
    u16(static_cast<uint16_t>(b.size()));
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  NativesProgram& array(uint16_t length, uint8_t fill = 0) { return u16(length).u8(fill); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  NativesProgram& raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// Reads a program; past the end every value reads as zero.
class NativesReader {
 public:
  NativesReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t u8() {
    uint8_t v = 0;
    take(&v, 1);
    return v;
  }
  uint16_t u16() {
    uint16_t v = 0;
    take(&v, 2);
    return v;
  }
  int32_t i32() {
    int32_t v = 0;
    take(&v, 4);
    return v;
  }
  std::vector<uint8_t> blob() {
    std::vector<uint8_t> b(u16());
    take(b.data(), b.size());
    return b;
  }

 private:
  void take(void* out, size_t n) {
    const size_t available = at_ < size_ ? size_ - at_ : 0;
    const size_t k = n < available ? n : available;
    if (k > 0) memcpy(out, data_ + at_, k);
    at_ += n;
  }
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace sonmira::fuzz
