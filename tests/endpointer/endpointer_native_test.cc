// The endpointer natives, loaded from the JNI library itself and driven with
// a stand-in JNIEnv that implements just the calls they make, to count what
// QuorelEndpointer.nativeProcess allocates. (Their validation and messages
// are tested through a real JVM by the JUnit tests.)
#include <dlfcn.h>
#include <jni.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "endpointer/endpointer_testing.h"
#include "testing/alloc_counter.h"

namespace sonmira {
namespace {

// One stand-in Java object of any kind; a jobject is its address.
struct FakeObject {
  std::string class_name;         // for classes: the class path
  std::vector<jbyte> bytes;       // for byte arrays
  std::map<std::string, int64_t> fields;  // for objects: field values by name
};

// The fake VM: objects, field ids and the pending exception.
struct FakeVm {
  // Held by unique_ptr so that the address a jobject carries stays valid when this vector grows.
  std::vector<std::unique_ptr<FakeObject>> objects;
  // The offset of 1 keeps the first id from being null, which JNI uses to report a failed lookup.
  std::vector<std::string> field_names;  // a jfieldID is its index + 1
  std::string exception;                 // "class: message" of the pending exception

  FakeObject* make(std::string class_name) {
    objects.push_back(std::make_unique<FakeObject>());
    objects.back()->class_name = std::move(class_name);
    return objects.back().get();
  }
};

// JNI functions are plain function pointers with no room for a context argument, so they reach the
// fake VM through this global. The fixture sets it before a native runs and clears it afterwards.
FakeVm* vm = nullptr;

FakeObject* obj(jobject o) { return reinterpret_cast<FakeObject*>(o); }
jobject ref(FakeObject* o) { return reinterpret_cast<jobject>(o); }

// Undoes the offset, so id 1 gives field_names[0]. It returns a reference, so looking up a name
// copies no string.
const std::string& field_name(jfieldID id) {
  return vm->field_names[reinterpret_cast<uintptr_t>(id) - 1];
}

jclass JNICALL find_class(JNIEnv*, const char* name) {
  return static_cast<jclass>(ref(vm->make(name)));
}
jint JNICALL throw_new(JNIEnv*, jclass cls, const char* message) {
  // As in JNI, this just records the exception and returns to the native, which must still return
  // by itself. A second throw replaces the first.
  vm->exception = obj(cls)->class_name + ": " + message;
  return 0;
}
void JNICALL exception_clear(JNIEnv*) { vm->exception.clear(); }
// Deleting a reference frees nothing: objects live as long as the FakeVm, so the test can still
// read a result after the native has dropped its references.
void JNICALL delete_ref(JNIEnv*, jobject) {}
jobject JNICALL new_ref(JNIEnv*, jobject o) { return o; }
jboolean JNICALL is_same_object(JNIEnv*, jobject a, jobject b) { return a == b; }
// Looking up one name twice gives two ids, but both resolve to the same name and therefore to the
// same value in an object's field map.
jfieldID JNICALL get_field_id(JNIEnv*, jclass, const char* name, const char*) {
  vm->field_names.push_back(name);
  return reinterpret_cast<jfieldID>(static_cast<uintptr_t>(vm->field_names.size()));
}
jmethodID JNICALL get_method_id(JNIEnv*, jclass, const char*, const char*) {
  // Any non-null value will do, since null would mean a failed lookup and new_object_v ignores the
  // id.
  return reinterpret_cast<jmethodID>(1);
}
// Only the result class is ever constructed; its fields start at 0 as in Java.
jobject JNICALL new_object_v(JNIEnv*, jclass cls, jmethodID, va_list) {
  FakeObject* o = vm->make(obj(cls)->class_name + " instance");
  // With the keys created here, later setters overwrite existing map entries and need no new
  // nodes.
  for (const char* name : {"bytesConsumed", "eventTimestampMs", "endpointerEvent"}) {
    o->fields[name] = 0;
  }
  return ref(o);
}
jlong JNICALL get_long_field(JNIEnv*, jobject o, jfieldID id) {
  return obj(o)->fields[field_name(id)];
}
void JNICALL set_int_field(JNIEnv*, jobject o, jfieldID id, jint v) {
  obj(o)->fields[field_name(id)] = v;
}
void JNICALL set_long_field(JNIEnv*, jobject o, jfieldID id, jlong v) {
  obj(o)->fields[field_name(id)] = v;
}
jsize JNICALL get_array_length(JNIEnv*, jarray a) {
  return static_cast<jsize>(obj(a)->bytes.size());
}
void JNICALL get_byte_array_region(JNIEnv*, jbyteArray a, jsize start, jsize n, jbyte* out) {
  memcpy(out, obj(a)->bytes.data() + start, static_cast<size_t>(n));
}
jbyte* JNICALL get_byte_array_elements(JNIEnv*, jbyteArray a, jboolean* is_copy) {
  // The native gets the array's own storage, not a copy, so nothing is allocated here and the
  // release function has nothing to write back.
  if (is_copy != nullptr) *is_copy = JNI_FALSE;
  return obj(a)->bytes.data();
}
void JNICALL release_byte_array_elements(JNIEnv*, jbyteArray, jbyte*, jint) {}

JNINativeInterface_ fake_functions() {
  JNINativeInterface_ f;
  // Entries not assigned below stay null, so a native that calls any other JNI function crashes at
  // that call and does not jump to an arbitrary address.
  memset(&f, 0, sizeof(f));
  f.FindClass = find_class;
  f.ThrowNew = throw_new;
  f.ExceptionClear = exception_clear;
  f.DeleteLocalRef = delete_ref;
  f.DeleteGlobalRef = delete_ref;
  f.NewGlobalRef = new_ref;
  f.NewLocalRef = new_ref;
  f.IsSameObject = is_same_object;
  f.GetFieldID = get_field_id;
  f.GetMethodID = get_method_id;
  // The C++ NewObject wrapper in jni.h packs its variable arguments and calls NewObjectV, so this
  // is the entry it needs.
  f.NewObjectV = new_object_v;
  f.GetLongField = get_long_field;
  f.SetIntField = set_int_field;
  f.SetLongField = set_long_field;
  f.GetArrayLength = get_array_length;
  f.GetByteArrayRegion = get_byte_array_region;
  f.GetByteArrayElements = get_byte_array_elements;
  f.ReleaseByteArrayElements = release_byte_array_elements;
  return f;
}

using DataNew = jlong (*)(JNIEnv*, jclass, jbyteArray, jint);
using EndpointerNew = jlong (*)(JNIEnv*, jclass, jobject);
using Process = jobject (*)(JNIEnv*, jclass, jlong, jbyteArray, jint, jint);
using Close = void (*)(JNIEnv*, jclass, jlong);

class EndpointerNativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vm = &vm_;
    // dlopen does not call JNI_OnLoad as a JVM would, so the natives run here without it.
    library_ = dlopen(SONMIRA_JNI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    functions_ = fake_functions();
    env_.functions = &functions_;
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp failed, and library_ is then null.
    if (library_ != nullptr) dlclose(library_);
    vm = nullptr;
  }
  template <typename F>
  F symbol(const char* name) {
    void* s = dlsym(library_, name);
    // ASSERT_NE returns void and cannot be used in a function with a result, so a missing symbol
    // is recorded here and the test stops at its HasFailure check.
    EXPECT_NE(s, nullptr) << name;
    return reinterpret_cast<F>(s);
  }

  FakeVm vm_;
  void* library_ = nullptr;
  JNINativeInterface_ functions_;
  JNIEnv env_;
};

TEST_F(EndpointerNativeTest, NativeProcessAllocatesNothing) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "no allocation counting here";
  auto data_new = symbol<DataNew>("Java_com_quorel_sonmira_QuorelEndpointerData_nativeNew");
  auto data_close = symbol<Close>("Java_com_quorel_sonmira_QuorelEndpointerData_nativeClose");
  auto endpointer_new = symbol<EndpointerNew>("Java_com_quorel_sonmira_QuorelEndpointer_nativeNew");
  auto process = symbol<Process>("Java_com_quorel_sonmira_QuorelEndpointer_nativeProcess");
  auto endpointer_close = symbol<Close>("Java_com_quorel_sonmira_QuorelEndpointer_nativeClose");
  // Close serves here because nativeReset has the same signature: a handle in, nothing out.
  auto reset = symbol<Close>("Java_com_quorel_sonmira_QuorelEndpointer_nativeReset");
  ASSERT_FALSE(HasFailure());

  FakeObject* file = vm_.make("[B");
  const std::vector<uint8_t> bytes =
      testing::endpointer_file_bytes(testing::scene_endpointer_options());
  file->bytes.assign(bytes.begin(), bytes.end());
  FakeObject* data_object = vm_.make("com/quorel/sonmira/QuorelEndpointerData instance");
  jlong data_handle = 0;
  jlong handle = 0;
  {
    testing::AllocationCounter creation;
    data_handle = data_new(&env_, nullptr, static_cast<jbyteArray>(ref(file)), 16000);
    ASSERT_NE(data_handle, 0) << vm_.exception;
    // The endpointer's constructor native takes the Java data object, not the raw handle, so the
    // handle has to be in this field before the call.
    data_object->fields["nativeEndpointerData"] = data_handle;
    handle = endpointer_new(&env_, nullptr, ref(data_object));
    ASSERT_NE(handle, 0) << vm_.exception;
    // The counter sees the library's own allocations.
    EXPECT_GT(creation.count(), 0u);
  }

  const std::vector<int16_t> audio =
      testing::speech_like_audio(testing::endpointer_test_scene(), 16000);
  FakeObject* pcm = vm_.make("[B");
  pcm->bytes.resize(audio.size() * 2);
  memcpy(pcm->bytes.data(), audio.data(), pcm->bytes.size());
  const jint total = static_cast<jint>(pcm->bytes.size());

  jobject result = nullptr;
  int speech_events = 0;
  {
    // The file, audio and Java objects already exist, so the count covers just the processing loop
    // and the reset.
    testing::AllocationCounter counter;
    jint offered = 0;
    int64_t last_event = 0;
    // Offer 960 bytes at a time, from where the stream stopped taking input.
    while (offered < total) {
      const jint length = std::min<jint>(960, total - offered);
      const int64_t before = result != nullptr ? obj(result)->fields["bytesConsumed"] : 0;
      result = process(&env_, nullptr, handle, static_cast<jbyteArray>(ref(pcm)), offered, length);
      ASSERT_NE(result, nullptr) << vm_.exception;
      const int64_t after = obj(result)->fields["bytesConsumed"];
      // bytesConsumed is a running total for the stream. If a call at offset 1920 moves it to
      // 2240, the next call starts at 2240; if it stays put, the block was taken whole and the
      // next starts at 2880.
      offered = after != before ? static_cast<jint>(after) : offered + length;
      // Keys of up to 15 characters fit libstdc++'s inline string buffer, so the two field names
      // read in this loop need no heap memory.
      const int64_t event = obj(result)->fields["endpointerEvent"];
      // Counts changes from 0 to 1, not reports of 1, so each of the scene's two bursts adds one.
      if (event == 1 && last_event == 0) ++speech_events;
      last_event = event;
    }
    reset(&env_, nullptr, handle);
    EXPECT_EQ(counter.count(), 0u);
  }
  EXPECT_EQ(speech_events, 2);
  // The result object from the last process call is read again here: the reset is expected to have
  // zeroed its fields.
  EXPECT_EQ(obj(result)->fields["bytesConsumed"], 0);
  EXPECT_EQ(obj(result)->fields["eventTimestampMs"], 0);
  EXPECT_EQ(obj(result)->fields["endpointerEvent"], 0);
  EXPECT_TRUE(vm_.exception.empty()) << vm_.exception;

  // The endpointer was built over the data, so it is closed first.
  endpointer_close(&env_, nullptr, handle);
  data_close(&env_, nullptr, data_handle);
}

}  // namespace
}  // namespace sonmira
