/*
 * Raises Java exceptions from native code, turns raw bytes into Java strings and runs chained
 * argument tests. Every exception raised here goes through one routine that looks up the class by
 * path and throws it. A string is first rewritten sequence by sequence into a temporary heap
 * buffer and then handed to NewStringUTF. The argument tests share one flag: the first failing
 * test throws and clears it, and later tests return before making a JNI call, which matters
 * because few JNI calls are allowed while an exception is pending.
 */
#include "sonmira/support/jni_bridge.h"

#include <cstdio>
#include <cstdlib>

namespace sonmira {

namespace {

void throw_class(JNIEnv* env, const char* class_path, const char* message) {
  jclass cls = env->FindClass(class_path);
  if (cls == nullptr) return;
  env->ThrowNew(cls, message);
  // DeleteLocalRef is among the calls JNI allows with an exception pending, so the class reference
  // can be released right after the throw.
  env->DeleteLocalRef(cls);
}

}  // namespace

void throw_out_of_memory_error(JNIEnv* env, const char* message) {
  throw_class(env, "java/lang/OutOfMemoryError", message);
}
void throw_no_such_field_error(JNIEnv* env, const char* message) {
  throw_class(env, "java/lang/NoSuchFieldError", message);
}
void throw_no_such_method_error(JNIEnv* env, const char* message) {
  throw_class(env, "java/lang/NoSuchMethodError", message);
}
void throw_runtime_exception(JNIEnv* env, const char* message) {
  throw_class(env, "java/lang/RuntimeException", message);
}
void throw_null_pointer_exception(JNIEnv* env, const char* message) {
  throw_class(env, "java/lang/NullPointerException", message);
}
void throw_illegal_argument_exception(JNIEnv* env, const char* message) {
  throw_class(env, "java/lang/IllegalArgumentException", message);
}
void throw_array_index_out_of_bounds_exception(JNIEnv* env, const char* message) {
  throw_class(env, "java/lang/ArrayIndexOutOfBoundsException", message);
}
void throw_illegal_state_exception(JNIEnv* env, const char* message) {
  throw_class(env, "java/lang/IllegalStateException", message);
}
void throw_unsupported_operation_exception(JNIEnv* env, const char* message) {
  throw_class(env, "java/lang/UnsupportedOperationException", message);
}

jclass find_class_or_throw(JNIEnv* env, const char* class_path) {
  jclass cls = env->FindClass(class_path);
  if (cls == nullptr) {
    // Replace the lookup's own pending exception by the documented one.
    env->ExceptionClear();
    throw_class(env, "java/lang/NoClassDefFoundError", class_path);
  }
  return cls;
}

bool is_null_reference(JNIEnv* env, jobject object) {
  // The pointer comparison settles a plain null without a JNI call. IsSameObject against null also
  // catches a weak global reference whose object has been collected.
  return object == nullptr || env->IsSameObject(object, nullptr);
}

namespace {

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at bytes[i] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF) within [i, end), or
// 0 when there is none.
size_t utf8_sequence_length(const uint8_t* bytes, size_t i, size_t end) {
  const uint8_t b = bytes[i];
  if (b < 0x80) return 1;
  size_t width = 0;
  // Only the second byte has a range that depends on the lead byte; later bytes need just the
  // continuation pattern. For example E0 9F 80 fails because 9F is below A0, while E0 A0 80 passes
  // as U+0800.
  uint8_t second_low = 0x80;
  uint8_t second_high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    width = 3;
    if (b == 0xE0) second_low = 0xA0;   // overlong below U+0800
    if (b == 0xED) second_high = 0x9F;  // U+D800 … U+DFFF
  } else if (b >= 0xF0 && b <= 0xF4) {
    width = 4;
    if (b == 0xF0) second_low = 0x90;   // overlong below U+10000
    if (b == 0xF4) second_high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // This must precede the reads of the following bytes, which would otherwise run past end. The
  // caller keeps i below end, so the subtraction cannot wrap.
  if (end - i < width) return 0;
  if (bytes[i + 1] < second_low || bytes[i + 1] > second_high) return 0;
  for (size_t k = 2; k < width; ++k) {
    if (!is_continuation(bytes[i + k])) return 0;
  }
  return width;
}

// The three-byte form of a UTF-16 code unit.
char* put_three_bytes(uint32_t unit, char* out) {
  *out++ = static_cast<char>(0xE0 | (unit >> 12));
  *out++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
  *out++ = static_cast<char>(0x80 | (unit & 0x3F));
  return out;
}

}  // namespace

size_t modified_utf8_from_bytes(const uint8_t* bytes, size_t length, char* out) {
  size_t end = 0;
  while (end < length && bytes[end] != 0) ++end;
  char* const start = out;
  size_t i = 0;
  while (i < end) {
    const size_t width = utf8_sequence_length(bytes, i, end);
    if (width == 0) {
      *out++ = '?';
      ++i;
    } else if (width < 4) {
      for (size_t k = 0; k < width; ++k) *out++ = static_cast<char>(bytes[i + k]);
      i += width;
    } else {
      // For F0 9F 98 80 the code is 0x1F600 and the offset 0xF600, which splits into the
      // surrogates D83D and DE00 and is written as ED A0 BD ED B8 80.
      const uint32_t code = (uint32_t{bytes[i]} & 0x07) << 18 |
                            (uint32_t{bytes[i + 1]} & 0x3F) << 12 |
                            (uint32_t{bytes[i + 2]} & 0x3F) << 6 | (uint32_t{bytes[i + 3]} & 0x3F);
      const uint32_t offset = code - 0x10000;
      out = put_three_bytes(0xD800 + (offset >> 10), out);
      out = put_three_bytes(0xDC00 + (offset & 0x3FF), out);
      i += 4;
    }
  }
  *out = '\0';
  return static_cast<size_t>(out - start);
}

jstring new_string_from_utf8_bytes(JNIEnv* env, const uint8_t* bytes, size_t length) {
  // The capacity covers the worst growth: 8 input bytes holding two four-byte sequences need 12
  // bytes and the zero, and 8 + 4 + 1 is 13.
  char* text = static_cast<char*>(malloc(modified_utf8_capacity(length)));
  if (text == nullptr) {
    throw_out_of_memory_error(env, "Failed to allocate a string buffer");
    return nullptr;
  }
  modified_utf8_from_bytes(bytes, length, text);
  jstring result = env->NewStringUTF(text);
  // The buffer is released whether or not the string was made; on failure the null result travels
  // on with the exception NewStringUTF left.
  free(text);
  return result;
}

ArgumentCheck& ArgumentCheck::not_null(jobject object, const char* message, NullTest test,
                                       NullException exception) {
  if (!ok_) return *this;
  const bool null = test == kPlainNull ? object == nullptr : is_null_reference(env_, object);
  if (null) {
    if (exception == kNullPointer) {
      throw_null_pointer_exception(env_, message);
    } else {
      throw_illegal_argument_exception(env_, message);
    }
    ok_ = false;
  }
  return *this;
}

ArgumentCheck& ArgumentCheck::non_negative(jint value, const char* name) {
  if (!ok_) return *this;
  if (value < 0) {
    char message[160];
    // snprintf cuts an overlong name to fit. The stack buffer is enough because ThrowNew builds a
    // Java string from it before returning.
    snprintf(message, sizeof(message), "%s must not be negative", name);
    throw_illegal_argument_exception(env_, message);
    ok_ = false;
  }
  return *this;
}

ArgumentCheck& ArgumentCheck::even(jint value, const char* name, const char* odd_message) {
  // The sign test runs first, so -3 is reported as negative and not as odd. The flag must be
  // tested again afterwards, or a second exception could be thrown over the first.
  non_negative(value, name);
  if (!ok_) return *this;
  if (value % 2 != 0) {
    throw_illegal_argument_exception(env_, odd_message);
    ok_ = false;
  }
  return *this;
}

ArgumentCheck& ArgumentCheck::within(jarray array, jint offset, jint length, const char* message) {
  if (!ok_) return *this;
  // The sum is taken in 64 bits because two jint values can overflow: 2147483646 + 4 would turn
  // negative and pass as in range. An empty range at the very end is accepted, such as offset 10
  // and length 0 in an array of 10.
  const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(length);
  if (offset < 0 || length < 0 || end > static_cast<int64_t>(env_->GetArrayLength(array))) {
    throw_array_index_out_of_bounds_exception(env_, message);
    ok_ = false;
  }
  return *this;
}

// The condition is computed by the caller before this call, even when an earlier test in the chain
// has failed, so it must not rely on that test having passed.
ArgumentCheck& ArgumentCheck::require(bool condition, const char* message) {
  if (!ok_) return *this;
  if (!condition) {
    throw_illegal_argument_exception(env_, message);
    ok_ = false;
  }
  return *this;
}

}  // namespace sonmira
