/*
 * Implements a small part of the JNI function table on plain C++ objects and aborts the process
 * when native code breaks a rule. A native calls through the JNIEnv, each table function gets back
 * to its FakeJvm from that pointer, checks the pending exception and the kind of object where the
 * rule applies, and then works on the shared state. References are bare pointers to objects that
 * the FakeJvm owns until it is destroyed. The methods at the end are the test's side: they set up
 * arguments and read results without those checks.
 */
#include "testing/fake_jvm.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace sonmira::testing {

enum ObjectKind { kClass, kInstance, kByteArray, kString };

// One struct serves all kinds, and kind decides which of the other members mean anything. That is
// why the table functions go through checked() before they touch one.
struct FakeJvm::Object {
  int kind;
  std::string class_path;               // of a class, or the class of an instance
  std::vector<uint8_t> bytes;           // of a byte array
  std::map<std::string, int64_t> fields;  // of an instance
  std::string text;                     // of a string
};

namespace {

FakeJvm* jvm_of(JNIEnv* env) { return reinterpret_cast<FakeJvm::Holder*>(env)->jvm; }
FakeJvm::Object* object_of(jobject o) { return reinterpret_cast<FakeJvm::Object*>(o); }
jobject ref(FakeJvm::Object* o) { return reinterpret_cast<jobject>(o); }
FakeJvm::FieldId* field_of(jfieldID id) { return reinterpret_cast<FakeJvm::FieldId*>(id); }

// Sits in table slots whose real signatures differ, so it reads no arguments and must not return.
[[noreturn]] void unimplemented() {
  fprintf(stderr, "fake JVM: a native called a JNI function the fake does not provide\n");
  abort();
}

// The null test has to come first because the kind is read through the pointer. fault() does not
// return, so callers can use the result without testing it.
FakeJvm::Object* checked(FakeJvm* jvm, jobject o, int kind, const char* function) {
  if (o == nullptr) jvm->fault(std::string(function) + " on a null reference");
  FakeJvm::Object* object = object_of(o);
  if (object->kind != kind) jvm->fault(std::string(function) + " on an object of another kind");
  return object;
}

// Each successful call makes a new class object, so looking up one name twice gives two references
// that IsSameObject reports as different.
jclass JNICALL jni_find_class(JNIEnv* env, const char* name) {
  FakeJvm* jvm = jvm_of(env);
  jvm->require_no_exception("FindClass");
  if (jvm->missing_classes_.count(name) != 0) {
    jvm->exception_ = std::string("java/lang/NoClassDefFoundError: ") + name;
    return nullptr;
  }
  return static_cast<jclass>(ref(jvm->make(kClass, name)));
}

jint JNICALL throw_new(JNIEnv* env, jclass cls, const char* message) {
  FakeJvm* jvm = jvm_of(env);
  // A second throw would hide the first exception, so it is a fault rather than a replacement.
  if (!jvm->exception_.empty()) {
    jvm->fault("ThrowNew(" + std::string(message) + ") while " + jvm->exception_ + " is pending");
  }
  jvm->exception_ = checked(jvm, cls, kClass, "ThrowNew")->class_path + ": " + message;
  return 0;
}

// Neither this nor ExceptionCheck requires a clear state, since handling a pending exception is
// their purpose.
void JNICALL exception_clear(JNIEnv* env) { jvm_of(env)->exception_.clear(); }
jboolean JNICALL exception_check(JNIEnv* env) {
  return jvm_of(env)->exception_.empty() ? JNI_FALSE : JNI_TRUE;
}

// Nothing to release: objects_ keeps the object alive whether or not the native drops its
// reference.
void JNICALL delete_local_ref(JNIEnv*, jobject) {}

// The same pointer comes back, and the multiset gains one entry per call, so an object made global
// twice needs two deletions.
jobject JNICALL new_global_ref(JNIEnv* env, jobject o) {
  FakeJvm* jvm = jvm_of(env);
  jvm->require_no_exception("NewGlobalRef");
  if (o == nullptr) return nullptr;
  jvm->global_references_.insert(object_of(o));
  return o;
}

// Allowed while an exception is pending, so that cleanup paths can run.
void JNICALL delete_global_ref(JNIEnv* env, jobject o) {
  FakeJvm* jvm = jvm_of(env);
  if (o == nullptr) return;
  auto it = jvm->global_references_.find(object_of(o));
  if (it == jvm->global_references_.end()) jvm->fault("DeleteGlobalRef of a reference that is not global");
  // Erasing by iterator removes one entry; erasing by value would drop all entries for the object
  // at once.
  jvm->global_references_.erase(it);
}

jboolean JNICALL is_same_object(JNIEnv* env, jobject a, jobject b) {
  jvm_of(env)->require_no_exception("IsSameObject");
  return a == b ? JNI_TRUE : JNI_FALSE;
}

jfieldID JNICALL get_field_id(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  FakeJvm* jvm = jvm_of(env);
  jvm->require_no_exception("GetFieldID");
  const std::string& class_path = checked(jvm, cls, kClass, "GetFieldID")->class_path;
  // The key has the form remove_field() stores, class path, dot, name: field "handle" of class
  // "a/B" is looked up as "a/B.handle".
  if (jvm->missing_fields_.count(class_path + "." + name) != 0) {
    jvm->exception_ = std::string("java/lang/NoSuchFieldError: ") + name;
    return nullptr;
  }
  // The signature is accepted as given here and compared with the accessor's type on use. Each id
  // is allocated separately, so its address stays valid when the vector grows.
  jvm->field_ids_.push_back(std::make_unique<FakeJvm::FieldId>(
      FakeJvm::FieldId{class_path, name, signature}));
  return reinterpret_cast<jfieldID>(jvm->field_ids_.back().get());
}

jmethodID JNICALL get_method_id(JNIEnv* env, jclass cls, const char*, const char*) {
  FakeJvm* jvm = jvm_of(env);
  jvm->require_no_exception("GetMethodID");
  checked(jvm, cls, kClass, "GetMethodID");
  // Any non-null value will do: it passes a native's null test, and new_object_v ignores the
  // method id.
  return reinterpret_cast<jmethodID>(uintptr_t{1});
}

// No constructor runs and the arguments are ignored, so the new instance has no fields set and
// they read as 0.
jobject JNICALL new_object_v(JNIEnv* env, jclass cls, jmethodID, va_list) {
  FakeJvm* jvm = jvm_of(env);
  jvm->require_no_exception("NewObject");
  return ref(jvm->make(kInstance, checked(jvm, cls, kClass, "NewObject")->class_path));
}

jobject JNICALL jni_new_object(JNIEnv* env, jclass cls, jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  jobject o = new_object_v(env, cls, method, args);
  va_end(args);
  return o;
}

// The instance's field slot, after checking the field's type and class.
int64_t* field_slot(JNIEnv* env, jobject o, jfieldID id, char type, const char* function) {
  FakeJvm* jvm = jvm_of(env);
  jvm->require_no_exception(function);
  FakeJvm::Object* object = checked(jvm, o, kInstance, function);
  if (id == nullptr) jvm->fault(std::string(function) + " with a null field id");
  const FakeJvm::FieldId* field = field_of(id);
  // The signature must be exactly the accessor's one letter, such as "J" for a long, so a field of
  // an object type fails here.
  if (field->signature != std::string(1, type)) {
    jvm->fault(std::string(function) + " on " + field->name + " of type " + field->signature);
  }
  // The class paths must be equal: the fake knows no inheritance, so an id taken from a superclass
  // is a fault.
  if (field->class_path != object->class_path) {
    jvm->fault(std::string(function) + " on a field of " + field->class_path + " of an " +
               object->class_path);
  }
  // Indexing the map creates a missing field with the value 0, so a first read is valid.
  return &object->fields[field->name];
}

jlong JNICALL get_long_field(JNIEnv* env, jobject o, jfieldID id) {
  return *field_slot(env, o, id, 'J', "GetLongField");
}
void JNICALL set_int_field(JNIEnv* env, jobject o, jfieldID id, jint v) {
  *field_slot(env, o, id, 'I', "SetIntField") = v;
}
void JNICALL set_long_field(JNIEnv* env, jobject o, jfieldID id, jlong v) {
  *field_slot(env, o, id, 'J', "SetLongField") = v;
}
void JNICALL set_boolean_field(JNIEnv* env, jobject o, jfieldID id, jboolean v) {
  if (v != JNI_TRUE && v != JNI_FALSE) jvm_of(env)->fault("SetBooleanField with a value not 0 or 1");
  *field_slot(env, o, id, 'Z', "SetBooleanField") = v;
}

jsize JNICALL get_array_length(JNIEnv* env, jarray a) {
  FakeJvm* jvm = jvm_of(env);
  jvm->require_no_exception("GetArrayLength");
  return static_cast<jsize>(checked(jvm, a, kByteArray, "GetArrayLength")->bytes.size());
}

void JNICALL get_byte_array_region(JNIEnv* env, jbyteArray a, jsize start, jsize length,
                                   jbyte* out) {
  FakeJvm* jvm = jvm_of(env);
  jvm->require_no_exception("GetByteArrayRegion");
  const std::vector<uint8_t>& bytes = checked(jvm, a, kByteArray, "GetByteArrayRegion")->bytes;
  // The sum is taken in 64 bits because start 2147483647 plus length 1 would overflow a jint. For
  // a 10-byte array, start 8 with length 3 gives 11 and faults.
  if (start < 0 || length < 0 || int64_t{start} + length > static_cast<int64_t>(bytes.size())) {
    jvm->fault("GetByteArrayRegion outside the array");
  }
  if (length > 0) memcpy(out, bytes.data() + start, static_cast<size_t>(length));
}

jbyte* JNICALL get_byte_array_elements(JNIEnv* env, jbyteArray a, jboolean* is_copy) {
  FakeJvm* jvm = jvm_of(env);
  jvm->require_no_exception("GetByteArrayElements");
  FakeJvm::Object* array = checked(jvm, a, kByteArray, "GetByteArrayElements");
  // Exactly the array's bytes (one for an empty array), so that any access
  // past them is a heap overflow.
  auto* copy = static_cast<jbyte*>(malloc(array->bytes.empty() ? 1 : array->bytes.size()));
  if (!array->bytes.empty()) memcpy(copy, array->bytes.data(), array->bytes.size());
  // Each call adds its own pin, so pinning an array twice gives two independent copies and needs
  // two releases.
  jvm->pinned_.push_back({array, copy});
  if (is_copy != nullptr) *is_copy = JNI_TRUE;
  return copy;
}

// Like DeleteGlobalRef, this may run while an exception is pending. Both the array and the copy's
// address must match a pin.
void JNICALL release_byte_array_elements(JNIEnv* env, jbyteArray a, jbyte* elements, jint mode) {
  FakeJvm* jvm = jvm_of(env);
  FakeJvm::Object* array = checked(jvm, a, kByteArray, "ReleaseByteArrayElements");
  for (size_t i = 0; i < jvm->pinned_.size(); ++i) {
    FakeJvm::Pin& pin = jvm->pinned_[i];
    if (pin.array != array || pin.copy != elements) continue;
    // Mode 0 copies back and frees, JNI_COMMIT copies back and keeps the pin, and JNI_ABORT frees
    // without copying, so the native's changes are lost.
    if (mode != JNI_ABORT && !array->bytes.empty()) {
      memcpy(array->bytes.data(), elements, array->bytes.size());
    }
    if (mode != JNI_COMMIT) {
      free(pin.copy);
      jvm->pinned_.erase(jvm->pinned_.begin() + static_cast<ptrdiff_t>(i));
    }
    return;
  }
  jvm->fault("ReleaseByteArrayElements of elements that are not pinned from that array");
}

jstring JNICALL new_string_utf(JNIEnv* env, const char* text) {
  FakeJvm* jvm = jvm_of(env);
  jvm->require_no_exception("NewStringUTF");
  FakeJvm::Object* s = jvm->make(kString, "java/lang/String");
  s->text = text;
  return static_cast<jstring>(ref(s));
}

}  // namespace

FakeJvm::FakeJvm() {
  // Every slot traps unless it is one of the functions below.
  void** slots = reinterpret_cast<void**>(&functions_);
  // Must run before the assignments below, which it would otherwise overwrite. It treats the whole
  // table as an array of pointer-sized slots.
  for (size_t i = 0; i < sizeof(functions_) / sizeof(void*); ++i) {
    slots[i] = reinterpret_cast<void*>(&unimplemented);
  }
  functions_.FindClass = jni_find_class;
  functions_.ThrowNew = throw_new;
  functions_.ExceptionClear = exception_clear;
  functions_.ExceptionCheck = exception_check;
  functions_.DeleteLocalRef = delete_local_ref;
  functions_.NewGlobalRef = new_global_ref;
  functions_.DeleteGlobalRef = delete_global_ref;
  functions_.IsSameObject = is_same_object;
  functions_.GetFieldID = get_field_id;
  functions_.GetMethodID = get_method_id;
  functions_.NewObject = jni_new_object;
  functions_.NewObjectV = new_object_v;
  functions_.GetLongField = get_long_field;
  functions_.SetIntField = set_int_field;
  functions_.SetLongField = set_long_field;
  functions_.SetBooleanField = set_boolean_field;
  functions_.GetArrayLength = get_array_length;
  functions_.GetByteArrayRegion = get_byte_array_region;
  functions_.GetByteArrayElements = get_byte_array_elements;
  functions_.ReleaseByteArrayElements = release_byte_array_elements;
  functions_.NewStringUTF = new_string_utf;
  holder_.env.functions = &functions_;
  holder_.jvm = this;
}

// Frees the copies a native left pinned; the objects and field ids go with their unique_ptrs.
FakeJvm::~FakeJvm() {
  for (const Pin& pin : pinned_) free(pin.copy);
}

// Objects are allocated one by one because references are their addresses, which must not move
// when objects_ grows.
FakeJvm::Object* FakeJvm::make(int kind, const std::string& class_path) {
  objects_.push_back(std::make_unique<Object>());
  Object* o = objects_.back().get();
  o->kind = kind;
  o->class_path = class_path;
  return o;
}

void FakeJvm::fault(const std::string& what) const {
  fprintf(stderr, "fake JVM: %s\n", what.c_str());
  abort();
}

void FakeJvm::require_no_exception(const char* function) const {
  if (!exception_.empty()) fault(std::string(function) + " while " + exception_ + " is pending");
}

// Ignores missing_classes_ and any pending exception, so a test can still get a class that
// FindClass refuses.
jclass FakeJvm::find_class(const std::string& class_path) {
  return static_cast<jclass>(ref(make(kClass, class_path)));
}

jobject FakeJvm::new_object(const std::string& class_path) {
  return ref(make(kInstance, class_path));
}

jbyteArray FakeJvm::new_byte_array(const std::vector<uint8_t>& contents) {
  Object* o = make(kByteArray, "[B");
  o->bytes = contents;
  return static_cast<jbyteArray>(ref(o));
}

// Shows the array itself, so changes to a pinned copy appear after a release that copies back. The
// caller must pass a byte array, as the kind is not checked here.
std::vector<uint8_t> FakeJvm::contents(jbyteArray array) const {
  return object_of(array)->bytes;
}

// Looks the field up without creating it; a field that was not set gives 0, the value a native
// would read.
int64_t FakeJvm::field(jobject object, const std::string& name) const {
  const auto& fields = object_of(object)->fields;
  auto it = fields.find(name);
  return it != fields.end() ? it->second : 0;
}

void FakeJvm::set_field(jobject object, const std::string& name, int64_t value) {
  object_of(object)->fields[name] = value;
}

std::string FakeJvm::string_value(jstring string) const { return object_of(string)->text; }

}  // namespace sonmira::testing
