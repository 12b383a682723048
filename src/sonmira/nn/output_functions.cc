// Network output functions. The integer softmax and sigmoid evaluate the
// exponential through fixed piecewise approximations chosen by the bit length
// of the scaled argument (h or d = |difference| × 65536 / scale, a Q16
// value); the tables' constants decide every probability the engines see.
//
// Numeric choices: the table formulas are 32-bit two's-complement arithmetic
// whose products may wrap (for example 8339713 · h for h near 511); they are
// computed in unsigned 32 bits and read back as int32 so that every >> is an
// arithmetic shift of the wrapped value. Probabilities are Q15 and capped at
// 32767. Divisions by the scale use 64 bits so that INT32_MIN / −1 is defined.
#include "sonmira/nn/output_functions.h"

#include <cmath>
#include <cstring>

#include "sonmira/support/log.h"

namespace sonmira {
namespace {

// 32-bit two's-complement helpers (wrapping, no undefined overflow).
inline int32_t mul(int32_t a, int32_t b) {
  // Only the low 32 bits of the product survive, and they are the same for signed and unsigned
  // operands, so a wrapped product can still be corrected by a later wrapping add or sub.
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// The zero test is needed because __builtin_clz(0) is undefined. 511 gives 9 and 512 gives 10, so
// table case n covers arguments from 2^(n − 1) to 2^n − 1.
inline int bit_length(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

// value × 65536 / divisor in unsigned arithmetic (64-bit product when value
// exceeds 16 bits), kept to 32 bits; 0 when the divisor is 0.
inline uint32_t scaled_quotient(uint32_t value, int32_t divisor) {
  if (divisor == 0) return 0;
  const uint32_t d = static_cast<uint32_t>(divisor);
  // 65535 << 16 is the largest shift that fits 32 bits. Value 3 with divisor 2 gives 98304, which
  // is 1.5 in Q16.
  if (value > 65535u) return static_cast<uint32_t>((static_cast<uint64_t>(value) << 16) / d);
  return (value << 16) / d;
}

// Truncates without saturating: 40000 becomes −25536.
inline int16_t low_16_bits(uint32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// Uses p as working storage: first the scaled outputs, then their exponentials, then the
// probabilities. Subtracting the maximum makes the largest exponent 0, so expf cannot overflow for
// finite inputs. The early return protects the read of p[0].
void float_softmax(const int32_t* outputs, int32_t n, int32_t a, int16_t* q, float* p) {
  if (n < 1) return;
  for (int32_t i = 0; i < n; ++i) p[i] = static_cast<float>(outputs[i]) / static_cast<float>(a);
  float m = p[0];
  for (int32_t i = 1; i < n; ++i) m = p[i] > m ? p[i] : m;
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    p[i] = expf(p[i] - m);
    sum += p[i];
  }
  for (int32_t i = 0; i < n; ++i) {
    p[i] = p[i] / sum;
    const float scaled = std::floor(p[i] * 32768.0f);
    // A NaN probability (scale 0) becomes 0 rather than an undefined conversion.
    q[i] = scaled >= 32767.0f ? int16_t{32767} : (scaled > 0.0f ? static_cast<int16_t>(scaled) : 0);
  }
}

// Softmax from the Q25 exponential of each output's distance below the maximum. With scale 0 every
// distance becomes 0, so four outputs each get 33554432, the shifted sum is 4096 and each result
// is 8192, or 0.25.
void integer_softmax(const int32_t* outputs, int32_t n, int32_t a, int16_t* q, float* p) {
  if (n < 1) return;
  int32_t m = outputs[0];
  for (int32_t i = 1; i < n; ++i) m = outputs[i] > m ? outputs[i] : m;
  // The exponentials wait in float_outputs as uint32 until their sum is known.
  uint32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    // The distance can exceed INT32_MAX, for instance from INT32_MIN up to a positive maximum, but
    // it always fits in uint32.
    const uint32_t g = static_cast<uint32_t>(m) - static_cast<uint32_t>(outputs[i]);
    const uint32_t e = output_exp_q25(scaled_quotient(g, a));
    memcpy(&p[i], &e, sizeof(e));
    sum += e;
  }
  // Shifting the sum instead of the exponentials makes e / sum come out directly in Q15 without a
  // 64-bit product. A single output gives 33554432 / 1024 = 32768, which is why the cap follows.
  sum >>= 15;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t e;
    memcpy(&e, &p[i], sizeof(e));
    uint32_t v = sum != 0 ? e / sum : 0;
    if (v > 32767u) v = 32767u;
    q[i] = static_cast<int16_t>(v);
    // Taken from the capped value, so it tops out at 32767 / 32768, whereas float_softmax can
    // store exactly 1.0.
    p[i] = static_cast<float>(v) / 32768.0f;
  }
}

void integer_sigmoid(const int32_t* outputs, int32_t n, int32_t a, int16_t* q, float* p) {
  for (int32_t i = 0; i < n; ++i) {
    const int32_t v = outputs[i];
    // Negating in unsigned arithmetic gives INT32_MIN its magnitude of 2147483648 without
    // overflow.
    const uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    const uint32_t d = scaled_quotient(magnitude, a);
    const uint32_t c = v >= 0 ? output_sigmoid_positive_q25(d) : output_sigmoid_negative_q25(d);
    // Q25 to Q15. An output of 0 gives 16777216 >> 10 = 16384, or 0.5; a saturated 33554432 gives
    // 32768 and needs the cap.
    uint32_t r = c >> 10;
    if (r > 32767u) r = 32767u;
    q[i] = static_cast<int16_t>(r);
    p[i] = static_cast<float>(r) / 32768.0f;
  }
}

}  // namespace

// Returns exp(−h / 65536) in Q25, where 33554432 is 1.0. Small arguments use straight lines,
// larger ones quadratics in a coarse step m counted from the segment start. From h = 1048576
// (16.0) on, the result is 0.
uint32_t output_exp_q25(uint32_t h_unsigned) {
  const int n = bit_length(h_unsigned);
  const int32_t h = static_cast<int32_t>(h_unsigned);
  int32_t m;
  switch (n) {
    case 0:
      return 33554432;
    case 1:
      return 33553920;
    case 2:
    case 3:
      return static_cast<uint32_t>(sub(33554432, mul(512, h)));
    case 4:
      return static_cast<uint32_t>(add(mul(-2047, h) >> 2, 33554430));
    case 5:
      return static_cast<uint32_t>(add(mul(-16377, h) >> 4, 67108859) >> 1);
    case 6:
      return static_cast<uint32_t>(add(mul(-32745, h) >> 4, 134217698) >> 2);
    case 7:
      return static_cast<uint32_t>(add(sub(8376385, mul(130881, h)) >> 8, 33521680));
    case 8:
      return static_cast<uint32_t>(add(sub(16728193, mul(130689, h)) >> 8, 33488960));
    case 9:
      // The product passes INT32_MAX from h = 258, but the true difference fits int32, so the
      // wrapping sub recovers it. For h = 511 it is −2126626814, shifted to −129799, giving
      // 33293817.
      return static_cast<uint32_t>(add(sub(2134966529, mul(8339713, h)) >> 14, 33423616));
    case 10:
      return static_cast<uint32_t>(add(mul(-64773, h) >> 7, 33552401));
    case 11:
      return static_cast<uint32_t>(add(mul(-64019, h) >> 7, 33546371));
    case 12:
      return static_cast<uint32_t>(add(mul(-500303, h) >> 10, 33522677));
    case 13:
      return static_cast<uint32_t>(add(sub(1955639296, mul(477451, h)) >> 10, 31521472));
    case 14:
      return static_cast<uint32_t>(add(sub(445374464, mul(54367, h)) >> 7, 29611682));
    case 15:
      // m runs from 0 to 31, so the result is constant over 512 consecutive h. At m = 0 it is
      // 26132218, which is exp(−0.25) in Q25.
      m = sub(h, 16384) >> 9;
      return static_cast<uint32_t>(add(mul(m, sub(mul(22581, m) >> 4, 225799)), 26132218));
    case 16:
      m = sub(h, 32768) >> 11;
      return static_cast<uint32_t>(add(mul(m, sub(mul(15640, m), 750737)), 20351792));
    case 17:
      m = sub(h, 65536) >> 11;
      return static_cast<uint32_t>(add(mul(m, sub(mul(7620, m), 487683)), 12343986));
    case 18:
      m = sub(h, 131072) >> 11;
      return static_cast<uint32_t>(add(mul(m, sub(mul(7669, m) >> 3, 122704)), 4541099));
    case 19:
      m = sub(h, 262144) >> 13;
      return static_cast<uint32_t>(add(mul(m, sub(mul(589, m), 37708)), 614571));
    case 20:
      // The shifted offset is 0 or 1: the result is 11256 below h = 786432 and 4 from there on.
      return static_cast<uint32_t>(sub(11256, mul(11252, sub(h, 524288) >> 18)));
    default:
      return 0;
  }
}

// Returns 1 / (1 + exp(−d / 65536)) in Q25, starting from 16777216, or 0.5. Near zero the slope is
// 1/4, hence 128 per unit of d.
uint32_t output_sigmoid_positive_q25(uint32_t d_unsigned) {
  const int n = bit_length(d_unsigned);
  const int32_t d = static_cast<int32_t>(d_unsigned);
  int32_t m;
  switch (n) {
    case 0:
      return 16777216;
    case 1:
      return 16777344;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      return static_cast<uint32_t>(add(16777216, mul(128, d)));
    case 10:
      return static_cast<uint32_t>(add(mul(1048527, d) >> 13, 16777220));
    case 11:
      return static_cast<uint32_t>(add(mul(1048431, d) >> 13, 16777232));
    case 12:
      // The multiplier is about half that of case 11, with one shift less, to keep the product in
      // int32: 523989 × 4095 = 2145734955.
      return static_cast<uint32_t>(add(mul(523989, d) >> 12, 16777345));
    case 13:
      // 2142597120 is 523095 × 4096, the product at the segment start, so d = 4096 yields exactly
      // 17301333.
      return static_cast<uint32_t>(add(sub(mul(523095, d), 2142597120) >> 12, 17301333));
    case 14:
      return static_cast<uint32_t>(add(sub(mul(259771, d), 2128044032) >> 11, 17824429));
    case 15:
      return static_cast<uint32_t>(add(sub(mul(63211, d), 1035649024) >> 9, 18863513));
    case 16:
      return static_cast<uint32_t>(add(sub(mul(56937, d), 1865711616) >> 9, 20886269));
    case 17:
      m = sub(d, 65536) >> 10;
      return static_cast<uint32_t>(add(mul(sub(107946, mul(460, m)), m), 24530255));
    case 18:
      m = sub(d, 131072) >> 8;
      return static_cast<uint32_t>(add(mul(m, add(mul(-3109, m) >> 8, 12852)), 29554646));
    case 19:
      m = sub(d, 262144) >> 8;
      return static_cast<uint32_t>(add(mul(sub(18508, mul(9, m)), m) >> 4, 32950915));
    case 20:
      return 33553021;
    case 21:
      // d >> 20 is 1 for every 21-bit d, so this segment returns 33554432.
      return static_cast<uint32_t>(add(mul(d >> 20, 15), 33554417));
    default:
      return 33554432;
  }
}

// Takes the magnitude of a negative argument and returns the complement of the positive curve.
// Constants pair up to 33554432, as 24530255 + 9024177 do in case 17, so a change to one table
// usually needs its counterpart in the other.
uint32_t output_sigmoid_negative_q25(uint32_t d_unsigned) {
  const int n = bit_length(d_unsigned);
  const int32_t d = static_cast<int32_t>(d_unsigned);
  int32_t m;
  switch (n) {
    case 0:
      return 16777216;
    case 1:
      return 16777088;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      return static_cast<uint32_t>(sub(16777216, mul(128, d)));
    case 10:
      return static_cast<uint32_t>(
          add(add(mul(-1048527, d) >> 3, 67105785) >> 10, 16711680));
    case 11:
      return static_cast<uint32_t>(add(mul(-1048431, d) >> 13, 16777200));
    case 12:
      return static_cast<uint32_t>(add(mul(-523989, d) >> 12, 16777087));
    case 13:
      return static_cast<uint32_t>(add(sub(2142597120, mul(523095, d)) >> 12, 16253099));
    case 14:
      return static_cast<uint32_t>(add(sub(2128044032, mul(259771, d)) >> 11, 15730003));
    case 15:
      return static_cast<uint32_t>(add(sub(1035649024, mul(63211, d)) >> 9, 14690919));
    case 16:
      return static_cast<uint32_t>(add(sub(1865711616, mul(56937, d)) >> 9, 12668163));
    case 17:
      m = sub(d, 65536) >> 10;
      return static_cast<uint32_t>(add(mul(sub(mul(460, m), 107946), m), 9024177));
    case 18:
      m = sub(d, 131072) >> 12;
      return static_cast<uint32_t>(add(mul(m, sub(mul(3109, m), 205634)), 3999786));
    case 19:
      m = sub(d, 262144) >> 4;
      // The inner >> 7 comes before multiplying by m, which reaches 16383, because the unshifted
      // product would not fit in 32 bits.
      return static_cast<uint32_t>(
          add(add(mul(m, sub(mul(578, m), 18952533) >> 7), 121) >> 11, 603517));
    case 20:
      return static_cast<uint32_t>(sub(11252, mul(11248, sub(d, 524288) >> 18)));
    default:
      return 0;
  }
}

// The softmax and sigmoid functions fill both arrays; the int8, identity and scaling ones leave
// float_outputs untouched, so it keeps its earlier contents.
bool output_function_apply(uint32_t function, const int32_t* outputs, int32_t n, int32_t a,
                           int16_t* int16_outputs, float* float_outputs) {
  switch (function) {
    case kOutputFloatSoftmax:
      float_softmax(outputs, n, a, int16_outputs, float_outputs);
      return true;
    case kOutputIntegerSoftmax:
      integer_softmax(outputs, n, a, int16_outputs, float_outputs);
      return true;
    case kOutputInt8:
      for (int32_t i = 0; i < n; ++i) {
        // Division truncates toward zero before the clamp: 1000 / 5 = 200 is stored as 127, and −7
        // / 2 as −3.
        const int64_t v = a != 0 ? int64_t{outputs[i]} / a : 0;
        int16_outputs[i] = static_cast<int16_t>(v < -128 ? -128 : (v > 127 ? 127 : v));
      }
      return true;
    case kOutputIntegerSigmoid:
      integer_sigmoid(outputs, n, a, int16_outputs, float_outputs);
      return true;
    case kOutputIdentity:
      for (int32_t i = 0; i < n; ++i) int16_outputs[i] = low_16_bits(static_cast<uint32_t>(outputs[i]));
      return true;
    case kOutputScaling:
      for (int32_t i = 0; i < n; ++i) {
        // Here the scale multiplies, and the result wraps: 3 × 20000 = 60000 is stored as −5536.
        int16_outputs[i] =
            low_16_bits(static_cast<uint32_t>(a) * static_cast<uint32_t>(outputs[i]));
      }
      return true;
    default:
      log_error("Unknown network output function %d\n", static_cast<int>(function));
      return false;
  }
}

}  // namespace sonmira
