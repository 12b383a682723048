// The QuorelHotwordData natives, compiled into this program and driven with a
// stand-in JNIEnv that implements just the calls they make: what they log
// when a file is refused, what the instance the recognizers read holds, the
// removal of the coarse stage, and that no cycle of creation and closing,
// failed or not, keeps memory. (Their argument checks, messages and query
// answers are tested through a real JVM by the JUnit tests.)
#include <jni.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hotword/hotword_testing.h"
#include "sonmira/api/quorel_hotword_data_instance.h"
#include "testing/log_capture.h"

extern "C" {
jlong JNICALL Java_com_quorel_sonmira_QuorelHotwordData_nativeNew(JNIEnv*, jclass, jbyteArray,
                                                                  jint, jint, jint, jboolean);
void JNICALL Java_com_quorel_sonmira_QuorelHotwordData_nativeClose(JNIEnv*, jclass, jlong);
}

namespace sonmira {
namespace {

using testing::hotword_file_bytes;
using testing::HotwordFileOptions;

// A stand-in Java object: a class (its path) or a byte array (its bytes).
struct FakeObject {
  std::string class_path;
  std::vector<jbyte> bytes;
};

// The fake VM: its objects and the pending exception, "class: message".
struct FakeVm {
  std::map<std::string, std::unique_ptr<FakeObject>> classes;
  std::vector<std::unique_ptr<FakeObject>> arrays;
  std::string exception;
};

FakeVm* vm = nullptr;

FakeObject* obj(jobject o) { return reinterpret_cast<FakeObject*>(o); }

jclass JNICALL find_class(JNIEnv*, const char* name) {
  std::unique_ptr<FakeObject>& c = vm->classes[name];
  if (c == nullptr) {
    c = std::make_unique<FakeObject>();
    c->class_path = name;
  }
  return reinterpret_cast<jclass>(c.get());
}
jint JNICALL throw_new(JNIEnv*, jclass cls, const char* message) {
  vm->exception = obj(cls)->class_path + ": " + message;
  return 0;
}
void JNICALL delete_ref(JNIEnv*, jobject) {}
jboolean JNICALL is_same_object(JNIEnv*, jobject a, jobject b) { return a == b; }
jsize JNICALL get_array_length(JNIEnv*, jarray a) {
  return static_cast<jsize>(obj(a)->bytes.size());
}
void JNICALL get_byte_array_region(JNIEnv*, jbyteArray a, jsize start, jsize n, jbyte* out) {
  if (n > 0) memcpy(out, obj(a)->bytes.data() + start, static_cast<size_t>(n));
}

class HotwordDataNativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vm = &vm_;
    // Room for every message, so that a pending exception takes no memory.
    vm_.exception.reserve(256);
    memset(&functions_, 0, sizeof(functions_));
    functions_.FindClass = find_class;
    functions_.ThrowNew = throw_new;
    functions_.DeleteLocalRef = delete_ref;
    functions_.IsSameObject = is_same_object;
    functions_.GetArrayLength = get_array_length;
    functions_.GetByteArrayRegion = get_byte_array_region;
    env_.functions = &functions_;
  }
  void TearDown() override { vm = nullptr; }

  jbyteArray array(const std::vector<uint8_t>& bytes) {
    vm_.arrays.push_back(std::make_unique<FakeObject>());
    vm_.arrays.back()->bytes.assign(bytes.begin(), bytes.end());
    return reinterpret_cast<jbyteArray>(vm_.arrays.back().get());
  }
  jlong data_new(jbyteArray bytes, jint channels = 1, jint channel = 0, bool remove_coarse = false,
                 jint sample_rate = 16000) {
    vm_.exception.clear();
    return Java_com_quorel_sonmira_QuorelHotwordData_nativeNew(
        &env_, nullptr, bytes, sample_rate, channels, channel, remove_coarse ? JNI_TRUE : JNI_FALSE);
  }
  void data_close(jlong handle) {
    Java_com_quorel_sonmira_QuorelHotwordData_nativeClose(&env_, nullptr, handle);
  }

  FakeVm vm_;
  JNINativeInterface_ functions_;
  JNIEnv env_;
};

// A file with a coarse stage and a sealed model id.
std::vector<uint8_t> coarse_file() {
  HotwordFileOptions options;
  options.coarse = testing::HotwordTestStage{};
  options.config_fields = {{"coarse_pad_frames", 5}};
  options.model_id = "native-test";
  return hotword_file_bytes(options);
}

std::vector<uint8_t> with_flipped_byte(std::vector<uint8_t> bytes) {
  bytes[bytes.size() / 2] ^= 0x01;
  return bytes;
}

TEST_F(HotwordDataNativeTest, ARefusedFileLogsItsCauseThenTheEngineVersion) {
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    jint channels;
    std::string cause;
  } cases[] = {
      {"bad checksum", with_flipped_byte(coarse_file()), 1,
       "Checksum of hotword data file differs.\n"},
      // Accepted by the argument checks, refused by the load.
      {"too many channels", coarse_file(), 32768,
       "Hotword data for 32768 audio channels: the channel count must be 1 ... 32767.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log;
    EXPECT_EQ(data_new(array(c.bytes), c.channels), 0);
    EXPECT_EQ(log.text(), c.cause + "Failed to parse hotword.data. Current micro version: 404917207");
    EXPECT_EQ(vm_.exception,
              "java/lang/IllegalArgumentException: Error parsing hotword data buffer");
  }
}

TEST_F(HotwordDataNativeTest, TheInstanceHoldsAnAlignedCopyAndTheChannelLayout) {
  const std::vector<uint8_t> bytes = coarse_file();
  jbyteArray java_bytes = array(bytes);
  const jlong handle = data_new(java_bytes, 3, 2);
  ASSERT_NE(handle, 0) << vm_.exception;
  EXPECT_EQ(vm_.exception, "");
  const auto* instance = reinterpret_cast<const HotwordDataNative*>(handle);
  EXPECT_EQ(instance->num_channels, 3);
  EXPECT_EQ(instance->channel_to_use, 2);
  ASSERT_EQ(instance->size, static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(instance->bytes) % 16, 0u);
  EXPECT_NE(static_cast<const void*>(instance->bytes), obj(java_bytes)->bytes.data());
  EXPECT_EQ(memcmp(instance->bytes, bytes.data(), bytes.size()), 0);
  ASSERT_NE(instance->loaded, nullptr);
  EXPECT_EQ(instance->loaded->data->num_channels, 3);
  // The model id points into the copy and ends with the file.
  EXPECT_EQ(instance->loaded->model_id + instance->loaded->model_id_length,
            instance->bytes + bytes.size());
  data_close(handle);
}

TEST_F(HotwordDataNativeTest, TheBooleanRemovesTheCoarseStageOnly) {
  jbyteArray bytes = array(coarse_file());
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "kept");
    const jlong handle = data_new(bytes, 1, 0, remove);
    ASSERT_NE(handle, 0) << vm_.exception;
    const HotwordData* data = reinterpret_cast<const HotwordDataNative*>(handle)->loaded->data;
    EXPECT_EQ(data->coarse.decision != nullptr, !remove);
    EXPECT_EQ(data->coarse.network != nullptr, !remove);
    EXPECT_EQ(data->config.coarse_hotword_config != nullptr, !remove);
    EXPECT_EQ(data->config.coarse_pad_frames, remove ? 0 : 5);
    EXPECT_NE(data->main.decision, nullptr);
    EXPECT_NE(data->main.network, nullptr);
    data_close(handle);
  }
  // Removing a coarse stage a file does not have changes nothing.
  const jlong plain = data_new(array(hotword_file_bytes()), 1, 0, true);
  ASSERT_NE(plain, 0) << vm_.exception;
  EXPECT_EQ(reinterpret_cast<const HotwordDataNative*>(plain)->loaded->data->coarse.decision,
            nullptr);
  data_close(plain);
  data_close(0);  // a 0 handle is ignored
}

// Bytes the allocator has handed out (small blocks and mapped ones).
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST_F(HotwordDataNativeTest, CyclesOfCreationAndRefusalKeepNoMemory) {
  jbyteArray good = array(coarse_file());
  jbyteArray damaged = array(with_flipped_byte(coarse_file()));
  jbyteArray garbage = array({3, 0x73, 0x73, 6, 0});
  jbyteArray empty = array({});
  int failures = 0;
  int cycles = 0;
  const auto cycle = [&] {
    const jlong handle = data_new(good, 2, 1, ++cycles % 2 == 0);
    if (handle == 0) ++failures;
    data_close(handle);
    // Refused before anything is allocated, by the load, and by the reader.
    failures += data_new(nullptr) == 0;
    failures += data_new(good, 0) == 0;
    failures += data_new(good, 2, 2) == 0;
    failures += data_new(good, 2, -1) == 0;
    failures += data_new(damaged) == 0;
    failures += data_new(garbage) == 0;
    failures += data_new(empty) == 0;
    failures += data_new(good, 1, 0, false, 0) == 0;  // no frame step at 0 Hz
  };
  // The capture keeps the refusals' log lines off standard error; it is
  // ended before the heap is measured.
  log_capture_begin(/*echo_to_stderr=*/false);
  cycle();
  ASSERT_EQ(failures, 8) << vm_.exception;
  log_capture_end(nullptr, 0);
  constexpr int kCycles = 2000;
  const size_t before = heap_in_use();
  log_capture_begin(/*echo_to_stderr=*/false);
  for (int i = 0; i < kCycles; ++i) cycle();
  log_capture_end(nullptr, 0);
  const size_t after = heap_in_use();
  EXPECT_EQ(failures, 8 * (kCycles + 1));
  // One block kept per cycle would add at least 32 bytes × kCycles; blocks
  // parked in the allocator's per-thread caches count as in use and move the
  // figure by a few KiB either way.
  EXPECT_LT(after, before + 16384) << "in use before " << before << ", after " << after;
}

}  // namespace
}  // namespace sonmira
