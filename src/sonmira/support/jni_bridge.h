// What every native shares: handles, exception helpers and the one argument
// validation helper.
//
// A Java object that owns native state holds the native instance's address in
// a long; 0 means never created or closed. Every failure Java can cause becomes
// exactly one pending exception and a neutral return value.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>

namespace sonmira {

template <typename T>
inline T* handle_to(jlong handle) {
  return reinterpret_cast<T*>(static_cast<intptr_t>(handle));
}

template <typename T>
inline jlong handle_from(T* instance) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(instance));
}

// Each raises one Java exception with `message` (nothing more when the class
// cannot be found: the failed lookup has left its own exception pending).
void throw_out_of_memory_error(JNIEnv* env, const char* message);
void throw_no_such_field_error(JNIEnv* env, const char* message);
void throw_no_such_method_error(JNIEnv* env, const char* message);
void throw_runtime_exception(JNIEnv* env, const char* message);
void throw_null_pointer_exception(JNIEnv* env, const char* message);
void throw_illegal_argument_exception(JNIEnv* env, const char* message);
void throw_array_index_out_of_bounds_exception(JNIEnv* env, const char* message);
void throw_illegal_state_exception(JNIEnv* env, const char* message);
void throw_unsupported_operation_exception(JNIEnv* env, const char* message);

// FindClass, raising NoClassDefFoundError with the class path when it fails.
jclass find_class_or_throw(JNIEnv* env, const char* class_path);

// True for a null reference or one that refers to a cleared object.
bool is_null_reference(JNIEnv* env, jobject object);

// Room modified_utf8_from_bytes needs for `length` input bytes, the zero
// included: a four-byte sequence becomes six bytes, every other byte at most
// one.
constexpr size_t modified_utf8_capacity(size_t length) { return length + length / 2 + 1; }

// Writes into `out` the bytes [0, length) up to the first zero byte as the
// modified UTF-8 that NewStringUTF reads (a JVM may abort on anything else):
// well-formed UTF-8 sequences of one to three bytes are kept, a four-byte
// sequence (U+10000 … U+10FFFF) becomes its two surrogates of three bytes
// each, and every byte that begins no well-formed sequence (a stray
// continuation byte, an overlong form, an encoded surrogate, a sequence cut
// short, C0, C1, F5 … FF) becomes '?'. `out` holds at least
// modified_utf8_capacity(length) bytes; the result is zero-terminated.
// Returns the bytes written before the zero.
size_t modified_utf8_from_bytes(const uint8_t* bytes, size_t length, char* out);

// A Java string of the bytes [0, length) up to the first zero byte, read as
// UTF-8 as modified_utf8_from_bytes reads them. Null with OutOfMemoryError
// pending when no buffer or string can be made.
jstring new_string_from_utf8_bytes(JNIEnv* env, const uint8_t* bytes, size_t length);

// Argument validation in the fixed order of every native: for each array its
// null test, then the evenness of the byte offsets and lengths that address
// samples in it, then the range against the array's length; numeric tests
// where the native places them. The first failure raises its exception and
// turns every later test into a no-op, so a native chains its tests and asks
// ok() once:
//
//   ArgumentCheck check(env);
//   check.not_null(input, "input buffer can not be null", ArgumentCheck::kPlainNull)
//       .even(inputLength, "inputLength", "inputLength is not a multiple of 2")
//       .within(input, 0, inputLength, "inputLength is greater than the length of the input");
//   if (!check.ok()) return 0;
//
// Negative offsets and lengths never reach an array: even() and non_negative()
// refuse them with IllegalArgumentException "<name> must not be negative".
class ArgumentCheck {
 public:
  enum NullTest { kClearedOrNull, kPlainNull };
  enum NullException { kIllegalArgument, kNullPointer };

  explicit ArgumentCheck(JNIEnv* env) : env_(env) {}

  // A null (or cleared, unless kPlainNull) array or object argument.
  ArgumentCheck& not_null(jobject object, const char* message, NullTest test = kClearedOrNull,
                          NullException exception = kIllegalArgument);
  // A byte offset or length that addresses 16-bit samples: not negative, even.
  ArgumentCheck& even(jint value, const char* name, const char* odd_message);
  // A byte offset or length that need not be even: not negative.
  ArgumentCheck& non_negative(jint value, const char* name);
  // offset + length within the array (ArrayIndexOutOfBoundsException).
  ArgumentCheck& within(jarray array, jint offset, jint length, const char* message);
  // A numeric condition of the native's own (IllegalArgumentException).
  ArgumentCheck& require(bool condition, const char* message);

  bool ok() const { return ok_; }

 private:
  JNIEnv* env_;
  bool ok_ = true;
};

// Pins a byte array for the lifetime of the value; releases it with copy-back
// (mode 0) when `written`, else with JNI_ABORT.
class PinnedBytes {
 public:
  PinnedBytes(JNIEnv* env, jbyteArray array, bool written)
      : env_(env), array_(array), written_(written),
        bytes_(array != nullptr ? env->GetByteArrayElements(array, nullptr) : nullptr) {}
  ~PinnedBytes() {
    if (bytes_ != nullptr) env_->ReleaseByteArrayElements(array_, bytes_, written_ ? 0 : JNI_ABORT);
  }
  PinnedBytes(const PinnedBytes&) = delete;
  PinnedBytes& operator=(const PinnedBytes&) = delete;

  jbyte* get() const { return bytes_; }
  bool ok() const { return bytes_ != nullptr; }

 private:
  JNIEnv* env_;
  jbyteArray array_;
  bool written_;
  jbyte* bytes_;
};

}  // namespace sonmira
