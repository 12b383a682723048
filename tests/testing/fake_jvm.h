// A stand-in Java VM for driving the library's JNI natives in-process, from
// C++ tests and fuzz targets: classes, objects with fields, byte arrays,
// strings, global references and one pending exception.
//
// It holds the natives to Java's rules and treats every breach as a fault of
// the native (message on stderr, then abort): a region access outside an
// array (Java would throw, the natives must check first), a field set with
// the wrong type, a JNI call other than the few allowed ones while an
// exception is pending, a release of an array that is not pinned, a global
// reference deleted twice. Pinned arrays are exact-size heap copies, so that
// AddressSanitizer sees any access past a Java array. Global references and
// pinned arrays are counted, so that a test can require none to be left.
//
// One FakeJvm per test or fuzz input; everything it made is freed with it.
// Single-threaded.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sonmira::testing {

class FakeJvm {
 public:
  FakeJvm();
  ~FakeJvm();
  FakeJvm(const FakeJvm&) = delete;
  FakeJvm& operator=(const FakeJvm&) = delete;

  JNIEnv* env() { return &holder_.env; }

  // A class object (what a native receives as its jclass).
  jclass find_class(const std::string& class_path);
  // An instance of `class_path` (fields are created on first access, 0).
  jobject new_object(const std::string& class_path);
  jbyteArray new_byte_array(const std::vector<uint8_t>& contents);
  jbyteArray new_byte_array(size_t length) { return new_byte_array(std::vector<uint8_t>(length)); }

  std::vector<uint8_t> contents(jbyteArray array) const;
  int64_t field(jobject object, const std::string& name) const;
  void set_field(jobject object, const std::string& name, int64_t value);
  // The text of a string the natives made (NewStringUTF).
  std::string string_value(jstring string) const;

  // "class/path: message" of the pending exception, or "" when none is.
  const std::string& exception() const { return exception_; }
  void clear_exception() { exception_.clear(); }

  // Makes FindClass fail for `class_path`, or GetFieldID for one field of a
  // class, as a JVM does for classes and fields that do not exist.
  void remove_class(const std::string& class_path) { missing_classes_.insert(class_path); }
  void remove_field(const std::string& class_path, const std::string& field) {
    missing_fields_.insert(class_path + "." + field);
  }

  size_t global_references() const { return global_references_.size(); }
  size_t pinned_arrays() const { return pinned_.size(); }

  // Internal state, public for the JNI function table in fake_jvm.cc.
  struct Object;
  struct Holder {
    JNIEnv env;       // first, so that a JNIEnv* is the Holder's address
    FakeJvm* jvm;
  };
  struct Pin {
    Object* array;
    jbyte* copy;
  };
  struct FieldId {
    std::string class_path;
    std::string name;
    std::string signature;
  };
  Object* make(int kind, const std::string& class_path);
  [[noreturn]] void fault(const std::string& what) const;
  void require_no_exception(const char* function) const;

  Holder holder_;
  JNINativeInterface_ functions_;
  std::vector<std::unique_ptr<Object>> objects_;
  std::vector<std::unique_ptr<FieldId>> field_ids_;
  std::multiset<const Object*> global_references_;
  std::vector<Pin> pinned_;
  std::set<std::string> missing_classes_;
  std::set<std::string> missing_fields_;
  std::string exception_;
};

}  // namespace sonmira::testing
