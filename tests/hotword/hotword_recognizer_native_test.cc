// The QuorelHotwordRecognizer natives, compiled into this program and driven
// with a stand-in JNIEnv that keeps every object, counts global references,
// flags any call made while an exception is pending, and can make any one of
// its calls fail as a JVM's would (a class, field or constructor missing, no
// memory for an object). It shows what a real JVM cannot: nativeProcess
// allocates nothing, and every failure inside nativeNew raises its one
// exception and leaves no global reference and no native memory behind.
// (The natives' argument checks, messages and results are tested through a
// real JVM by the JUnit tests.)
#include <jni.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hotword/hotword_testing.h"
#include "hotword/speaker_testing.h"
#include "sonmira/api/quorel_hotword_data_instance.h"
#include "testing/alloc_counter.h"
#include "testing/log_capture.h"

extern "C" {
jlong JNICALL Java_com_quorel_sonmira_QuorelHotwordData_nativeNew(JNIEnv*, jclass, jbyteArray,
                                                                  jint, jint, jint, jboolean);
void JNICALL Java_com_quorel_sonmira_QuorelHotwordData_nativeClose(JNIEnv*, jclass, jlong);
jlong JNICALL
Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeNew__Lcom_quorel_sonmira_QuorelHotwordData_2_3_3B(
    JNIEnv*, jclass, jobject, jobjectArray);
void JNICALL Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeClose(JNIEnv*, jclass, jlong);
jobject JNICALL Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeProcess(JNIEnv*, jclass,
                                                                              jlong, jbyteArray,
                                                                              jint, jint);
void JNICALL Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeSetEnrollmentMode(JNIEnv*,
                                                                                     jclass, jlong,
                                                                                     jboolean);
void JNICALL Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeReset(JNIEnv*, jclass, jlong);
}

namespace sonmira {
namespace {

constexpr char kPrefix[] = "com/quorel/sonmira/QuorelHotwordRecognizer$";
// Exact as the double the test encoder writes it from.
constexpr int64_t kVerifierId = (int64_t{1} << 40) + 5;

// Every field of the Java classes the natives look up, so that instances
// have them all from the start (setting one then allocates nothing).
const char* const kAllFields[] = {
    "bytesConsumed", "speechDetected", "hotwordDetected", "hotwordResults", "speakerResult",
    "hotwordFired", "hotwordLowConfidence", "hotwordScore", "hotwordStartTime", "hotwordEndTime",
    "hotwordEndHint", "hotwordPower", "backgroundPower", "phrase", "bestSpeaker",
    "speakerDetected", "shouldAdapt", "authenticated", "speakerScores", "confidenceIntervals",
    "threshold", "adaptationThreshold", "authenticationThreshold", "label", "fired", "left",
    "right", "speakerModel", "modelScore", "nativeHotwordData"};

struct FakeObject;

// A field's value: a number or a reference.
struct Value {
  double number = 0;
  FakeObject* object = nullptr;
};

enum class Kind { kClass, kInstance, kByteArray, kFloatArray, kObjectArray, kString };

struct FakeObject {
  Kind kind;
  std::string class_path;  // a class's path, or an instance's or array element's class
  std::map<std::string, Value> fields;
  std::vector<jbyte> bytes;
  std::vector<float> floats;
  std::vector<FakeObject*> elements;
  std::string text;
};

struct FieldKey {
  std::string class_path;
  std::string name;
  std::string signature;
};

// What made the failing call fail.
struct Failure {
  std::string call;     // "FindClass", "GetFieldID", ...
  std::string subject;  // the class path (of the object, for references and instances)
  std::string name;     // a field's name
  std::string signature;
};

struct FakeVm {
  std::deque<FakeObject> objects;
  std::map<std::string, FakeObject*> classes;
  std::deque<FieldKey> field_keys;  // a jfieldID is the address of one
  std::map<const FakeObject*, int> globals;
  std::string exception;  // "class: message" of the pending exception
  std::vector<std::string> violations;
  int calls = 0;        // fallible calls made
  int fail_at = 0;      // the fallible call that fails (1, 2, ...), 0: none
  Failure failure;      // what the failed call was

  FakeObject* make(Kind kind, std::string class_path) {
    objects.push_back(FakeObject{kind, std::move(class_path), {}, {}, {}, {}, {}});
    return &objects.back();
  }
  int live_globals() const {
    int n = 0;
    for (const auto& [object, count] : globals) n += count;
    return n;
  }
};

FakeVm* vm = nullptr;

FakeObject* obj(const void* o) { return static_cast<FakeObject*>(const_cast<void*>(o)); }
jobject ref(FakeObject* o) { return reinterpret_cast<jobject>(o); }

// A call the JNI allows only without a pending exception.
void guard(const char* call) {
  if (!vm->exception.empty()) {
    vm->violations.push_back(std::string(call) + " with " + vm->exception);
  }
}

// Counts one fallible call; true when it is the one to fail, which then
// leaves the JVM's own exception pending.
bool fails(const char* call, const std::string& subject, const char* pending,
           const char* name = "", const char* signature = "") {
  if (++vm->calls != vm->fail_at) return false;
  vm->failure = Failure{call, subject, name, signature};
  vm->exception = pending;
  return true;
}

jclass JNICALL find_class(JNIEnv*, const char* name) {
  guard("FindClass");
  if (fails("FindClass", name, "java/lang/NoClassDefFoundError: (lookup)")) return nullptr;
  FakeObject*& c = vm->classes[name];
  if (c == nullptr) c = vm->make(Kind::kClass, name);
  return static_cast<jclass>(ref(c));
}
jint JNICALL throw_new(JNIEnv*, jclass cls, const char* message) {
  guard("ThrowNew");
  vm->exception = obj(cls)->class_path + ": " + message;
  return 0;
}
void JNICALL exception_clear(JNIEnv*) { vm->exception.clear(); }
jboolean JNICALL exception_check(JNIEnv*) { return vm->exception.empty() ? JNI_FALSE : JNI_TRUE; }
void JNICALL delete_local_ref(JNIEnv*, jobject) {}
jobject JNICALL new_global_ref(JNIEnv*, jobject o) {
  guard("NewGlobalRef");
  FakeObject* object = obj(o);
  const std::string subject =
      object->kind == Kind::kClass ? "class " + object->class_path : object->class_path;
  if (fails("NewGlobalRef", subject, "java/lang/OutOfMemoryError: (global)")) return nullptr;
  ++vm->globals[object];
  return o;
}
void JNICALL delete_global_ref(JNIEnv*, jobject o) {
  int& count = vm->globals[obj(o)];
  if (count == 0) vm->violations.push_back("DeleteGlobalRef of no global reference");
  --count;
}
jboolean JNICALL is_same_object(JNIEnv*, jobject a, jobject b) { return a == b; }
jfieldID JNICALL get_field_id(JNIEnv*, jclass cls, const char* name, const char* signature) {
  guard("GetFieldID");
  if (fails("GetFieldID", obj(cls)->class_path, "java/lang/NoSuchFieldError: (lookup)", name,
            signature)) {
    return nullptr;
  }
  vm->field_keys.push_back(FieldKey{obj(cls)->class_path, name, signature});
  return reinterpret_cast<jfieldID>(&vm->field_keys.back());
}
jmethodID JNICALL get_method_id(JNIEnv*, jclass cls, const char* name, const char* signature) {
  guard("GetMethodID");
  EXPECT_STREQ(name, "<init>");
  EXPECT_STREQ(signature, "()V");
  if (fails("GetMethodID", obj(cls)->class_path, "java/lang/NoSuchMethodError: (lookup)")) {
    return nullptr;
  }
  return reinterpret_cast<jmethodID>(cls);
}
FakeObject* new_instance(const std::string& class_path) {
  FakeObject* o = vm->make(Kind::kInstance, class_path);
  for (const char* name : kAllFields) o->fields[name] = Value{};
  return o;
}
jobject JNICALL new_object_v(JNIEnv*, jclass cls, jmethodID constructor, va_list) {
  guard("NewObjectV");
  EXPECT_EQ(reinterpret_cast<jclass>(constructor), cls);
  if (fails("NewObject", obj(cls)->class_path, "java/lang/OutOfMemoryError: (object)")) {
    return nullptr;
  }
  return ref(new_instance(obj(cls)->class_path));
}
jobjectArray JNICALL new_object_array(JNIEnv*, jsize n, jclass cls, jobject) {
  guard("NewObjectArray");
  if (fails("NewObjectArray", obj(cls)->class_path, "java/lang/OutOfMemoryError: (array)")) {
    return nullptr;
  }
  FakeObject* a = vm->make(Kind::kObjectArray, obj(cls)->class_path);
  a->elements.assign(static_cast<size_t>(n), nullptr);
  return static_cast<jobjectArray>(ref(a));
}
void JNICALL set_object_array_element(JNIEnv*, jobjectArray a, jsize i, jobject v) {
  guard("SetObjectArrayElement");
  obj(a)->elements.at(static_cast<size_t>(i)) = obj(v);
}
jobject JNICALL get_object_array_element(JNIEnv*, jobjectArray a, jsize i) {
  guard("GetObjectArrayElement");
  return ref(obj(a)->elements.at(static_cast<size_t>(i)));
}
jfloatArray JNICALL new_float_array(JNIEnv*, jsize n) {
  guard("NewFloatArray");
  if (fails("NewFloatArray", "[F", "java/lang/OutOfMemoryError: (array)")) return nullptr;
  FakeObject* a = vm->make(Kind::kFloatArray, "[F");
  a->floats.assign(static_cast<size_t>(n), 0.0f);
  return static_cast<jfloatArray>(ref(a));
}
void JNICALL set_float_array_region(JNIEnv*, jfloatArray a, jsize start, jsize n,
                                    const jfloat* values) {
  guard("SetFloatArrayRegion");
  for (jsize i = 0; i < n; ++i) obj(a)->floats.at(static_cast<size_t>(start + i)) = values[i];
}
jstring JNICALL new_string_utf(JNIEnv*, const char* text) {
  guard("NewStringUTF");
  if (fails("NewStringUTF", "java/lang/String", "java/lang/OutOfMemoryError: (string)")) {
    return nullptr;
  }
  FakeObject* s = vm->make(Kind::kString, "java/lang/String");
  s->text = text;
  return static_cast<jstring>(ref(s));
}
jsize JNICALL get_array_length(JNIEnv*, jarray a) {
  guard("GetArrayLength");
  const FakeObject* o = obj(a);
  return static_cast<jsize>(o->kind == Kind::kByteArray   ? o->bytes.size()
                            : o->kind == Kind::kFloatArray ? o->floats.size()
                                                           : o->elements.size());
}
void JNICALL get_byte_array_region(JNIEnv*, jbyteArray a, jsize start, jsize n, jbyte* out) {
  guard("GetByteArrayRegion");
  if (n > 0) memcpy(out, obj(a)->bytes.data() + start, static_cast<size_t>(n));
}
jbyte* JNICALL get_byte_array_elements(JNIEnv*, jbyteArray a, jboolean* is_copy) {
  guard("GetByteArrayElements");
  if (fails("GetByteArrayElements", "[B", "java/lang/OutOfMemoryError: (pin)")) return nullptr;
  if (is_copy != nullptr) *is_copy = JNI_FALSE;
  return obj(a)->bytes.data();
}
void JNICALL release_byte_array_elements(JNIEnv*, jbyteArray, jbyte*, jint mode) {
  EXPECT_EQ(mode, JNI_ABORT);
}
Value& field(jobject o, jfieldID id) {
  return obj(o)->fields.at(reinterpret_cast<const FieldKey*>(id)->name);
}
jlong JNICALL get_long_field(JNIEnv*, jobject o, jfieldID id) {
  guard("GetLongField");
  return static_cast<jlong>(field(o, id).number);
}
void JNICALL set_int_field(JNIEnv*, jobject o, jfieldID id, jint v) {
  guard("SetIntField");
  field(o, id).number = v;
}
void JNICALL set_long_field(JNIEnv*, jobject o, jfieldID id, jlong v) {
  guard("SetLongField");
  field(o, id).number = static_cast<double>(v);
}
void JNICALL set_boolean_field(JNIEnv*, jobject o, jfieldID id, jboolean v) {
  guard("SetBooleanField");
  field(o, id).number = v;
}
void JNICALL set_float_field(JNIEnv*, jobject o, jfieldID id, jfloat v) {
  guard("SetFloatField");
  field(o, id).number = v;
}
void JNICALL set_object_field(JNIEnv*, jobject o, jfieldID id, jobject v) {
  guard("SetObjectField");
  field(o, id).object = obj(v);
}

JNINativeInterface_ fake_functions() {
  JNINativeInterface_ f;
  memset(&f, 0, sizeof(f));
  f.FindClass = find_class;
  f.ThrowNew = throw_new;
  f.ExceptionClear = exception_clear;
  f.ExceptionCheck = exception_check;
  f.DeleteLocalRef = delete_local_ref;
  f.NewGlobalRef = new_global_ref;
  f.DeleteGlobalRef = delete_global_ref;
  f.IsSameObject = is_same_object;
  f.GetFieldID = get_field_id;
  f.GetMethodID = get_method_id;
  f.NewObjectV = new_object_v;
  f.NewObjectArray = new_object_array;
  f.SetObjectArrayElement = set_object_array_element;
  f.GetObjectArrayElement = get_object_array_element;
  f.NewFloatArray = new_float_array;
  f.SetFloatArrayRegion = set_float_array_region;
  f.NewStringUTF = new_string_utf;
  f.GetArrayLength = get_array_length;
  f.GetByteArrayRegion = get_byte_array_region;
  f.GetByteArrayElements = get_byte_array_elements;
  f.ReleaseByteArrayElements = release_byte_array_elements;
  f.GetLongField = get_long_field;
  f.SetIntField = set_int_field;
  f.SetLongField = set_long_field;
  f.SetBooleanField = set_boolean_field;
  f.SetFloatField = set_float_field;
  f.SetObjectField = set_object_field;
  return f;
}

// The short class name the natives' messages use: after the last '$' or '/'.
std::string short_name(const std::string& class_path) {
  return class_path.substr(class_path.find_last_of("$/") + 1);
}

// The exception a failure of `f` must end in.
std::string expected_exception(const Failure& f) {
  const std::string name = short_name(f.subject);
  if (f.call == "FindClass") return "java/lang/NoClassDefFoundError: " + f.subject;
  if (f.call == "GetFieldID") {
    if (name == "QuorelHotwordData") {
      return "java/lang/NoSuchFieldError: QuorelHotwordData.nativeHotwordData";
    }
    return "java/lang/NoSuchFieldError: " + name + "." + f.name + " with type " + f.signature;
  }
  if (f.call == "GetMethodID") {
    const std::map<std::string, std::string> constructors = {
        {"QuorelHotwordResult", "void constructor for QuorelHotwordResult"},
        {"HotwordResult", "void constructor for QuorelHotwordResult.HotwordResult"},
        {"SpeakerResult", "void constructor for SpeakerResult"},
        {"ConfidenceInterval", "void constructor for QuorelHotwordResult.ConfidenceInterval"},
        {"AdaptSpeakerModelResult", "void constructor for AdaptSpeakerModelResult"}};
    return "java/lang/NoSuchMethodError: " + constructors.at(name);
  }
  // No memory for an object, an array or a reference to it.
  const std::map<std::string, std::string> objects = {
      {"QuorelHotwordResult", "Failed to allocate native QuorelHotwordResult"},
      {"HotwordResult", "Failed to allocate HotwordResult"},
      {"SpeakerResult", "Failed to allocate native SpeakerResult"},
      {"ConfidenceInterval", "Failed to allocate ConfidenceInterval"},
      {"[F", "Failed to allocate speaker scores buffer"},
      {"class HotwordResult", "Failed to allocate native QuorelHotwordResult"},
      {"class AdaptSpeakerModelResult", "Failed to allocate adapt speaker result"},
      {"String", "Failed to create string for phrase"}};
  const std::map<std::string, std::string> arrays = {
      {"HotwordResult", "Failed to allocate array for hotword results"},
      {"ConfidenceInterval", "Failed to allocate array for confidence interval results"}};
  if (f.call == "NewObjectArray") return "java/lang/OutOfMemoryError: " + arrays.at(name);
  // The JVM's own exception stays when it made no string or pinned no array.
  if (f.call == "NewStringUTF") return "java/lang/OutOfMemoryError: (string)";
  if (f.call == "GetByteArrayElements") return "java/lang/OutOfMemoryError: (pin)";
  const bool is_class = f.subject.rfind("class ", 0) == 0;
  return "java/lang/OutOfMemoryError: " + objects.at(is_class ? "class " + name : name);
}

// A data file with what every result object needs: two hotwords with
// phrases (one stored without its terminating zero), a speaker stage with
// two confidence intervals.
std::vector<uint8_t> recognizer_file() {
  testing::HotwordFileOptions options = testing::scripted_options();
  options.main.hotwords[0].phrase = "abc";
  testing::HotwordTestHotword second;
  second.target_ids = {1, 3};
  second.phrase = std::string("xyz\0", 4);
  options.main.hotwords.push_back(second);
  testing::HotwordTestSpeaker speaker;
  speaker.fields = {{"id", static_cast<double>(kVerifierId)},
                    {"threshold", 0.5},
                    {"offset_from_last_hotword_target_for_rewind", 1}};
  speaker.intervals = {
      {{"label", 1}, {"left_boundary_inclusive", 0.0}, {"right_boundary_exclusive", 0.5}},
      {{"label", 2}, {"left_boundary_inclusive", 0.5}, {"right_boundary_exclusive", 1.5}}};
  testing::HotwordTestInput input;
  input.rewind_steps = 2;
  input.process_steps = 3;
  speaker.input = input;
  options.speaker = speaker;
  options.config_fields = {{"rewind_frames", 30}};
  return testing::hotword_file_bytes(options);
}

// Models of tone 0 (the scene's first target) and of tone 2.
std::vector<uint8_t> model_bytes(int32_t band) {
  testing::SpeakerModelOptions m;
  m.verifier_id = kVerifierId;
  m.activations.assign(4, 0);
  m.activations[static_cast<size_t>(band)] = 100;
  m.magnitude = 100;
  m.dvector_type = 0;
  return testing::speaker_model_bytes(m);
}

// Bytes the allocator has handed out (small blocks and mapped ones).
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// One fake VM with a loaded QuorelHotwordData and the natives' arguments.
class Rig {
 public:
  Rig() : functions_(fake_functions()) {
    vm = &vm_;
    env_.functions = &functions_;
    FakeObject* bytes = vm_.make(Kind::kByteArray, "[B");
    const std::vector<uint8_t> file = recognizer_file();
    bytes->bytes.assign(file.begin(), file.end());
    data_handle_ = Java_com_quorel_sonmira_QuorelHotwordData_nativeNew(
        &env_, nullptr, static_cast<jbyteArray>(ref(bytes)), 16000, 1, 0, JNI_FALSE);
    data_object_ = new_instance("com/quorel/sonmira/QuorelHotwordData");
    data_object_->fields["nativeHotwordData"].number = static_cast<double>(data_handle_);
    models_ = vm_.make(Kind::kObjectArray, "[B");
    for (int32_t band : {0, 2}) {
      FakeObject* model = vm_.make(Kind::kByteArray, "[B");
      const std::vector<uint8_t> m = model_bytes(band);
      model->bytes.assign(m.begin(), m.end());
      models_->elements.push_back(model);
    }
    models_->elements.push_back(nullptr);  // a third slot stays untrained
  }
  ~Rig() {
    Java_com_quorel_sonmira_QuorelHotwordData_nativeClose(&env_, nullptr, data_handle_);
    vm = nullptr;
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  jlong recognizer_new() {
    return Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeNew__Lcom_quorel_sonmira_QuorelHotwordData_2_3_3B(
        &env_, nullptr, ref(data_object_), static_cast<jobjectArray>(ref(models_)));
  }
  void recognizer_close(jlong handle) {
    Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeClose(&env_, nullptr, handle);
  }

  FakeVm vm_;
  JNINativeInterface_ functions_;
  JNIEnv env_;
  jlong data_handle_ = 0;
  FakeObject* data_object_ = nullptr;
  FakeObject* models_ = nullptr;
};

TEST(HotwordRecognizerNative, NativeProcessAllocatesNothing) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "no allocation counting here";
  Rig rig;
  ASSERT_NE(rig.data_handle_, 0) << rig.vm_.exception;
  const jlong handle = rig.recognizer_new();
  ASSERT_NE(handle, 0) << rig.vm_.exception;

  const std::vector<int16_t> scene = testing::scripted_audio({{0, 50, 20}, {2, 80, 5}}, 150);
  FakeObject* pcm = rig.vm_.make(Kind::kByteArray, "[B");
  pcm->bytes.resize(scene.size() * 2);
  memcpy(pcm->bytes.data(), scene.data(), pcm->bytes.size());
  const jint total = static_cast<jint>(pcm->bytes.size());
  auto process = [&](jint start, jint length) {
    return obj(Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeProcess(
        &rig.env_, nullptr, handle, static_cast<jbyteArray>(ref(pcm)), start, length));
  };

  int detections = 0;
  FakeObject* result = nullptr;
  FakeObject* first_speaker = nullptr;
  float first_scores[3] = {-1, -1, -1};
  double first_best = -2;
  {
    testing::AllocationCounter counter;
    Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeSetEnrollmentMode(&rig.env_, nullptr,
                                                                           handle, JNI_TRUE);
    // Calls of one ideal buffer (320 bytes), each offered again from where a
    // detection stopped it, as the Java class offers them.
    for (jint at = 0; at < total;) {
      const jint block = std::min<jint>(320, total - at);
      jint taken = 0;
      while (taken < block) {
        result = process(at + taken, block - taken);
        ASSERT_NE(result, nullptr) << rig.vm_.exception;
        taken += static_cast<jint>(result->fields.at("bytesConsumed").number);
        if (result->fields.at("hotwordDetected").number != 0 && ++detections == 1) {
          first_speaker = result->fields.at("speakerResult").object;
          const FakeObject* scores = first_speaker->fields.at("speakerScores").object;
          for (size_t i = 0; i < 3; ++i) first_scores[i] = scores->floats[i];
          first_best = first_speaker->fields.at("bestSpeaker").number;
        }
      }
      at += block;
    }
    Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeReset(&rig.env_, nullptr, handle);
    EXPECT_EQ(counter.count(), 0u);
  }
  EXPECT_EQ(detections, 5);
  EXPECT_TRUE(rig.vm_.exception.empty()) << rig.vm_.exception;
  EXPECT_TRUE(rig.vm_.violations.empty()) << rig.vm_.violations[0];
  // The first detection heard tone 0 (target 0's frames): the first model.
  ASSERT_NE(first_speaker, nullptr);
  EXPECT_EQ(first_scores[0], 1.0f);
  EXPECT_EQ(first_scores[1], 0.0f);
  EXPECT_EQ(first_scores[2], 0.0f);
  EXPECT_EQ(first_best, 0);
  // The last call detected nothing: no speaker result (its object reads -1);
  // the hotword results
  // are the same objects with the phrases as strings.
  EXPECT_EQ(result->fields.at("speakerResult").object, nullptr);
  EXPECT_EQ(first_speaker->fields.at("bestSpeaker").number, -1);
  const FakeObject* hotwords = result->fields.at("hotwordResults").object;
  ASSERT_EQ(hotwords->elements.size(), 2u);
  EXPECT_EQ(hotwords->elements[0]->fields.at("phrase").object->text, "abc");
  EXPECT_EQ(hotwords->elements[1]->fields.at("phrase").object->text, "xyz");
  rig.recognizer_close(handle);
  EXPECT_EQ(rig.vm_.live_globals(), 0);
}

// Every fallible JNI call of nativeNew failing in turn: the call raises the
// one exception of that step (a missing class, field or constructor named
// as the natives name them; no memory for an object), makes no JNI call with
// an exception pending, and keeps no global reference. The sweep ends with
// the first fail point past the last call, where nativeNew succeeds.
TEST(HotwordRecognizerNative, EveryFailureOfNativeNewReleasesEverything) {
  const auto sweep = [](std::vector<std::string>* failed_calls) {
    Rig rig;
    EXPECT_NE(rig.data_handle_, 0) << rig.vm_.exception;
    for (int fail_at = 1;; ++fail_at) {
      rig.vm_.calls = 0;
      rig.vm_.fail_at = fail_at;
      rig.vm_.exception.clear();
      const jlong handle = rig.recognizer_new();
      if (rig.vm_.calls < fail_at) {
        EXPECT_NE(handle, 0) << rig.vm_.exception;
        EXPECT_EQ(rig.vm_.exception, "");
        rig.recognizer_close(handle);
        break;
      }
      const Failure& f = rig.vm_.failure;
      const std::string what = f.call + " " + f.subject + " " + f.name;
      if (failed_calls != nullptr) failed_calls->push_back(what);
      EXPECT_EQ(handle, 0) << what;
      EXPECT_EQ(rig.vm_.exception, expected_exception(f)) << what;
      EXPECT_EQ(rig.vm_.live_globals(), 0) << what;
      if (handle != 0) rig.recognizer_close(handle);
    }
    EXPECT_EQ(rig.vm_.live_globals(), 0);
    EXPECT_TRUE(rig.vm_.violations.empty()) << rig.vm_.violations[0];
  };
  std::vector<std::string> failed_calls;
  sweep(&failed_calls);
  // The lookups in their order: QuorelHotwordData and its handle field, then
  // the result classes, then the objects and the models.
  ASSERT_GT(failed_calls.size(), 60u);
  EXPECT_EQ(failed_calls[0], "FindClass com/quorel/sonmira/QuorelHotwordData ");
  EXPECT_EQ(failed_calls[1], "GetFieldID com/quorel/sonmira/QuorelHotwordData nativeHotwordData");
  EXPECT_EQ(failed_calls[2], "FindClass " + std::string(kPrefix) + "QuorelHotwordResult ");
  EXPECT_EQ(failed_calls[3],
            "GetFieldID " + std::string(kPrefix) + "QuorelHotwordResult bytesConsumed");
  EXPECT_EQ(failed_calls.back(), "GetByteArrayElements [B ");

  // Sweeps over and over keep no native memory: the recognizer's arena,
  // buffers and tables are tens of KiB each time.
  sweep(nullptr);
  const size_t before = heap_in_use();
  for (int i = 0; i < 20; ++i) sweep(nullptr);
  const size_t after = heap_in_use();
  EXPECT_LT(after, before + 65536) << "in use before " << before << ", after " << after;
}

}  // namespace
}  // namespace sonmira
