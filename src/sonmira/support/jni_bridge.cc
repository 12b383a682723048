#include "sonmira/support/jni_bridge.h"

#include <cstdio>

namespace sonmira {

namespace {

void throw_class(JNIEnv* env, const char* class_path, const char* message) {
  jclass cls = env->FindClass(class_path);
  if (cls == nullptr) return;
  env->ThrowNew(cls, message);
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
  return object == nullptr || env->IsSameObject(object, nullptr);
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
    snprintf(message, sizeof(message), "%s must not be negative", name);
    throw_illegal_argument_exception(env_, message);
    ok_ = false;
  }
  return *this;
}

ArgumentCheck& ArgumentCheck::even(jint value, const char* name, const char* odd_message) {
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
  const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(length);
  if (offset < 0 || length < 0 || end > static_cast<int64_t>(env_->GetArrayLength(array))) {
    throw_array_index_out_of_bounds_exception(env_, message);
    ok_ = false;
  }
  return *this;
}

ArgumentCheck& ArgumentCheck::require(bool condition, const char* message) {
  if (!ok_) return *this;
  if (!condition) {
    throw_illegal_argument_exception(env_, message);
    ok_ = false;
  }
  return *this;
}

}  // namespace sonmira
