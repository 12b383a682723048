// Leak checks of the JNI natives, loaded from the JNI library itself and
// driven through a stand-in JVM: thousands of create/use/close cycles of
// every class, and every failure path of every nativeNew, must leave no
// native memory, no global reference and no pinned array behind.
//
// Native memory is measured as the heap in use (mallinfo2) before and after
// the cycles. Under the sanitizers that figure is not available; there
// LeakSanitizer reports every block still allocated at exit instead, so the
// same cycles check the same thing.
#include <dlfcn.h>
#include <jni.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "endpointer/endpointer_testing.h"
#include "testing/fake_jvm.h"
#include "testing/log_capture.h"


namespace sonmira {
namespace {

using testing::FakeJvm;

// The names are in JNI form, with slashes for dots and a dollar sign before a nested class. They
// select the class for find_class and new_object, and also the class or field that a failure case
// removes, so they must match what the natives themselves look up.
constexpr char kDecimator[] = "com/quorel/sonmira/DecimatingInputStream";
constexpr char kEchoCanceller[] = "com/quorel/sonmira/EchoCancellingInputStream";
constexpr char kEndpointerData[] = "com/quorel/sonmira/QuorelEndpointerData";
constexpr char kEndpointer[] = "com/quorel/sonmira/QuorelEndpointer";
constexpr char kEndpointerResult[] = "com/quorel/sonmira/QuorelEndpointer$QuorelEndpointerResult";

// The natives, looked up by their exported names.
struct Natives {
  // dlsym yields untyped addresses, so nothing checks these signatures against the library. They
  // have to be kept equal to the exported functions by hand, down to jclass for a static native
  // and jobject for an instance one; a wrong parameter list would be undefined behaviour at the
  // call. The jlong values are native handles, with 0 meaning that creation failed.
  jlong (*decimator_new)(JNIEnv*, jclass, jint, jint, jint);
  jint (*decimator_process)(JNIEnv*, jobject, jlong, jbyteArray, jint, jbyteArray, jint, jint);
  void (*decimator_close)(JNIEnv*, jclass, jlong);
  jlong (*echo_new)(JNIEnv*, jclass, jbyteArray, jint);
  jint (*echo_process)(JNIEnv*, jobject, jlong, jbyteArray, jint, jbyteArray, jint, jbyteArray,
                       jint, jint);
  jint (*echo_flush)(JNIEnv*, jobject, jlong, jbyteArray, jint, jint);
  void (*echo_close)(JNIEnv*, jobject, jlong);
  jlong (*data_new)(JNIEnv*, jclass, jbyteArray, jint);
  jstring (*data_model_id)(JNIEnv*, jclass, jlong);
  void (*data_close)(JNIEnv*, jclass, jlong);
  jlong (*endpointer_new)(JNIEnv*, jclass, jobject);
  jobject (*endpointer_process)(JNIEnv*, jclass, jlong, jbyteArray, jint, jint);
  void (*endpointer_reset)(JNIEnv*, jclass, jlong);
  void (*endpointer_close)(JNIEnv*, jclass, jlong);
};

// glibc counts ordinary heap blocks in uordblks, but blocks large enough to get their own mapping
// only in hblkhd. The sum is needed, or a leaked large buffer would go unseen.
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::vector<uint8_t> endpointer_file() {
  testing::EndpointerFileOptions options;
  options.model_id = "lifecycle-endpointer";
  return testing::endpointer_file_bytes(options);
}

// A file that loads but whose network state cannot be built: the last
// layer's 3 inputs are no whole number of the first layer's 2 outputs.
std::vector<uint8_t> endpointer_file_without_streams() {
  // The first layer stays consistent in itself: two outputs, two rows of weights_stride weights
  // and two biases. Only the step between the layers is wrong, which lets the file pass loading
  // and fail later, when an endpointer is created over it.
  std::vector<testing::EndpointerTestLayer> layers =
      testing::energy_network_layers(testing::kEnergyChannels, 1, 0, 400);
  layers[0].output_dimension = 2;
  layers[0].weights.resize(2 * static_cast<size_t>(layers[0].weights_stride), 1);
  layers[0].biases = {0, 0};
  layers[1].input_dimension = 3;
  testing::EndpointerFileOptions options;
  options.network = layers;
  return testing::endpointer_file_bytes(options);
}

std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> samples(n);
  // A repeatable spread of values from -8000 to 8000: i = 0 gives -8000, i = 1 gives 7919 - 8000 =
  // -81, and i = 2 gives 15838 - 8000 = 7838. The arithmetic is unsigned, so a negative result
  // wraps, and the cast to 16 bits brings it back.
  for (size_t i = 0; i < n; ++i) samples[i] = static_cast<int16_t>((i * 7919) % 16001 - 8000);
  return samples;
}

// Copies the samples as raw bytes in host byte order, two for each sample, so 3200 samples become
// 6400 bytes.
std::vector<uint8_t> pcm(const std::vector<int16_t>& samples) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  return std::vector<uint8_t>(bytes, bytes + 2 * samples.size());
}

class NativesLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a cycle, and
    // RTLD_LOCAL keeps the library's symbols from being used to resolve others. The natives are
    // therefore reached through dlsym on this handle.
    library_ = dlopen(SONMIRA_JNI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    // JNI export names are Java_, the package with underscores for dots, the class and the method.
    // A failed assertion in SetUp makes GoogleTest skip the test body, so the tests can call
    // through n_ without checking for null.
    const std::string p = "Java_com_quorel_sonmira_";
    ASSERT_TRUE(resolve(&n_.decimator_new, p + "DecimatingInputStream_nativeNew"));
    ASSERT_TRUE(resolve(&n_.decimator_process, p + "DecimatingInputStream_nativeProcess"));
    ASSERT_TRUE(resolve(&n_.decimator_close, p + "DecimatingInputStream_nativeClose"));
    ASSERT_TRUE(resolve(&n_.echo_new, p + "EchoCancellingInputStream_nativeNew"));
    ASSERT_TRUE(resolve(&n_.echo_process, p + "EchoCancellingInputStream_nativeProcess"));
    ASSERT_TRUE(resolve(&n_.echo_flush, p + "EchoCancellingInputStream_nativeFlush"));
    ASSERT_TRUE(resolve(&n_.echo_close, p + "EchoCancellingInputStream_nativeClose"));
    ASSERT_TRUE(resolve(&n_.data_new, p + "QuorelEndpointerData_nativeNew"));
    ASSERT_TRUE(resolve(&n_.data_model_id, p + "QuorelEndpointerData_nativeGetEndpointerModelId"));
    ASSERT_TRUE(resolve(&n_.data_close, p + "QuorelEndpointerData_nativeClose"));
    ASSERT_TRUE(resolve(&n_.endpointer_new, p + "QuorelEndpointer_nativeNew"));
    ASSERT_TRUE(resolve(&n_.endpointer_process, p + "QuorelEndpointer_nativeProcess"));
    ASSERT_TRUE(resolve(&n_.endpointer_reset, p + "QuorelEndpointer_nativeReset"));
    ASSERT_TRUE(resolve(&n_.endpointer_close, p + "QuorelEndpointer_nativeClose"));
  }
  // TearDown runs even after SetUp has failed, when library_ may still be null.
  void TearDown() override {
    if (library_ != nullptr) dlclose(library_);
  }

  // The pointer type is deduced from the field of Natives, so the cast follows the declaration
  // there. A name that is not exported gives null and false, and the assertion in SetUp then shows
  // which lookup failed.
  template <typename F>
  bool resolve(F* function, const std::string& name) {
    *function = reinterpret_cast<F>(dlsym(library_, name.c_str()));
    return *function != nullptr;
  }

  // Runs `cycle` (with a fresh stand-in JVM and a quiet log each time) a few
  // times to warm up, then `count` times, and requires that the JVM is left
  // without global references or pinned arrays after each cycle and that the
  // heap in use has not grown. (The warm-up fills the allocator's per-thread
  // caches, which hold up to seven freed blocks of each small size and count
  // them as in use; after it every cycle leaves those caches as it found
  // them.)
  void expect_no_leak(int count, const std::function<void(FakeJvm*)>& cycle) {
    // The counts are read while the JVM of this round still exists, and the JVM is destroyed when
    // the round ends, so its own memory is gone before the heap is measured. An ASSERT inside the
    // cycle returns from the cycle alone; the log capture is still ended and the counts are still
    // checked.
    auto run = [&] {
      FakeJvm jvm;
      log_capture_begin(false);
      cycle(&jvm);
      log_capture_end(nullptr, 0);
      EXPECT_EQ(jvm.global_references(), 0u);
      EXPECT_EQ(jvm.pinned_arrays(), 0u);
    };
    // Ten rounds are more than the seven blocks that a cache of one size can hold.
    for (int i = 0; i < 10; ++i) run();
    const size_t before = heap_in_use();
    // Stops at the first failed round, so that a broken cycle is not reported thousands of times.
    for (int i = 0; i < count && !HasFailure(); ++i) run();
    // A block leaked in each of 3000 cycles would take at least 3000 times the smallest heap
    // block, far above the limit of 3000 bytes. Growth that does not repeat is tolerated while it
    // stays below one byte per cycle. The comparison with before avoids unsigned wraparound when
    // the heap has shrunk.
    const size_t after = heap_in_use();
#if !defined(SONMIRA_ADDRESS_SANITIZER)
    // Less than one byte per cycle: any block left behind would be more.
    EXPECT_LT(after > before ? after - before : 0, static_cast<size_t>(count))
        << count << " cycles left " << after - before << " bytes in use";
#else
    (void)before;
    (void)after;
#endif
  }

  // The braces set the pointers to null until SetUp fills them in.
  Natives n_{};
  void* library_ = nullptr;
};

TEST_F(NativesLifecycle, CreateUseCloseCyclesOfEveryClass) {
  // One 6400-byte buffer serves the three classes and is copied into fresh Java arrays in each
  // cycle.
  const std::vector<uint8_t> audio = pcm(tone(3200));
  expect_no_leak(3000, [&](FakeJvm* jvm) {
    JNIEnv* env = jvm->env();
    jobject self = jvm->new_object(kDecimator);
    // The rates ask for one output sample per three input samples, so an output array as long as
    // the input has ample room.
    const jlong handle = n_.decimator_new(env, jvm->find_class(kDecimator), 48000, 16000, 960);
    // If creation fails, this leaves the cycle before the zero handle can reach another native.
    // The text of the pending exception tells why.
    ASSERT_NE(handle, 0) << jvm->exception();
    jbyteArray input = jvm->new_byte_array(audio);
    jbyteArray output = jvm->new_byte_array(audio.size());
    EXPECT_GT(n_.decimator_process(env, self, handle, input, static_cast<jint>(audio.size()),
                                   output, 0, static_cast<jint>(audio.size())),
              0);
    n_.decimator_close(env, jvm->find_class(kDecimator), handle);
    EXPECT_EQ(jvm->exception(), "");
  });

  const std::vector<uint8_t> config = {0x00};  // every default
  expect_no_leak(1000, [&](FakeJvm* jvm) {
    JNIEnv* env = jvm->env();
    jobject self = jvm->new_object(kEchoCanceller);
    const jlong handle =
        n_.echo_new(env, jvm->find_class(kEchoCanceller), jvm->new_byte_array(config), 16000);
    ASSERT_NE(handle, 0) << jvm->exception();
    jbyteArray mixed = jvm->new_byte_array(audio);
    jbyteArray reference = jvm->new_byte_array(audio);
    // Both calls below write from offset 0, so the flush may overwrite what processing wrote. That
    // does no harm, because the samples are not examined here, only the exception and what is left
    // behind.
    jbyteArray output = jvm->new_byte_array(2 * audio.size());
    const jint size = static_cast<jint>(audio.size());
    n_.echo_process(env, self, handle, mixed, size, reference, size, output, 0, 2 * size);
    n_.echo_flush(env, self, handle, output, 0, 2 * size);
    n_.echo_close(env, self, handle);
    EXPECT_EQ(jvm->exception(), "");
  });

  const std::vector<uint8_t> file = endpointer_file();
  expect_no_leak(1000, [&](FakeJvm* jvm) {
    JNIEnv* env = jvm->env();
    const jlong data =
        n_.data_new(env, jvm->find_class(kEndpointerData), jvm->new_byte_array(file), 16000);
    ASSERT_NE(data, 0) << jvm->exception();
    EXPECT_NE(n_.data_model_id(env, jvm->find_class(kEndpointerData), data), nullptr);
    jobject data_object = jvm->new_object(kEndpointerData);
    jvm->set_field(data_object, "nativeEndpointerData", data);
    // Several endpointers over one data object, each used and reset.
    jlong endpointers[3];
    // All three are created before the first is used, so they are alive at the same time over the
    // same data.
    for (jlong& e : endpointers) {
      e = n_.endpointer_new(env, jvm->find_class(kEndpointer), data_object);
      ASSERT_NE(e, 0) << jvm->exception();
    }
    for (jlong e : endpointers) {
      jbyteArray buffer = jvm->new_byte_array(audio);
      EXPECT_NE(n_.endpointer_process(env, jvm->find_class(kEndpointer), e, buffer, 0,
                                      static_cast<jint>(audio.size())),
                nullptr);
      n_.endpointer_reset(env, jvm->find_class(kEndpointer), e);
      n_.endpointer_close(env, jvm->find_class(kEndpointer), e);
    }
    // The data is closed last, after the three endpointers made from it.
    n_.data_close(env, jvm->find_class(kEndpointerData), data);
    EXPECT_EQ(jvm->exception(), "");
  });
}

TEST_F(NativesLifecycle, EveryFailureOfNativeNewReleasesWhatItTook) {
  // An attempt must return handle 0 and leave exactly this exception pending, written as the class
  // name in slash form, a colon and the message.
  struct Failure {
    const char* label;
    std::function<jlong(FakeJvm*)> attempt;
    std::string exception;
  };
  const std::vector<uint8_t> file = endpointer_file();
  const std::vector<uint8_t> no_streams = endpointer_file_without_streams();
  const std::vector<uint8_t> lpc_eraser = {0x01, 0x02, 0x01, 0x03, 0x01};  // eraser_type 1
  auto decimator = [this](jint in, jint out, jint ideal) {
    // The inner lambda runs long after this helper has returned, so it captures the arguments by
    // value; a reference to them would dangle.
    return [=, this](FakeJvm* jvm) {
      return n_.decimator_new(jvm->env(), jvm->find_class(kDecimator), in, out, ideal);
    };
  };
  auto echo = [this](std::vector<uint8_t> config, jint rate, const char* missing_field) {
    return [=, this](FakeJvm* jvm) {
      // The field has to go before the native looks it up. A null name leaves the class whole, for
      // cases that fail over the config instead.
      if (missing_field != nullptr) jvm->remove_field(kEchoCanceller, missing_field);
      return n_.echo_new(jvm->env(), jvm->find_class(kEchoCanceller),
                         jvm->new_byte_array(config), rate);
    };
  };
  auto data = [this](std::vector<uint8_t> bytes) {
    return [=, this](FakeJvm* jvm) {
      return n_.data_new(jvm->env(), jvm->find_class(kEndpointerData), jvm->new_byte_array(bytes),
                         16000);
    };
  };
  // An endpointer over a loaded data object, with one lookup made to fail.
  auto endpointer = [this](std::vector<uint8_t> bytes, std::function<void(FakeJvm*)> spoil) {
    // The data is loaded before spoil runs, so a removed class or field can affect only the
    // creation of the endpointer.
    return [=, this](FakeJvm* jvm) {
      JNIEnv* env = jvm->env();
      const jlong data =
          n_.data_new(env, jvm->find_class(kEndpointerData), jvm->new_byte_array(bytes), 16000);
      EXPECT_NE(data, 0) << jvm->exception();
      jobject data_object = jvm->new_object(kEndpointerData);
      jvm->set_field(data_object, "nativeEndpointerData", data);
      spoil(jvm);
      const jlong e = n_.endpointer_new(env, jvm->find_class(kEndpointer), data_object);
      // The data is closed here because this attempt owns it; otherwise its memory would be taken
      // for a leak of the endpointer native. The exception is still pending during this call and
      // has to survive it, since the test compares it afterwards.
      n_.data_close(env, jvm->find_class(kEndpointerData), data);
      return e;
    };
  };
  const std::vector<Failure> failures = {
      {"decimator: input rate", decimator(0, 8000, 320),
       "java/lang/IllegalArgumentException: inputSampleRate must be positive"},
      {"decimator: output rate", decimator(16000, 16000, 320),
       "java/lang/IllegalArgumentException: outputSampleRate must be less than inputSampleRate"},
      {"decimator: ideal buffer", decimator(16000, 8000, 0),
       "java/lang/IllegalArgumentException: idealBufferSize must be greater than 0"},
      {"decimator: 44.1 kHz buffer", decimator(44100, 16000, 5),
       "java/lang/IllegalArgumentException: idealBufferSize must be between 6 and 65535 for "
       "44100 to 16000 decimation"},
      {"decimator: missing field",
       [&](FakeJvm* jvm) {
         // Removed inside the attempt, because each round gets a new JVM with its fields intact.
         jvm->remove_field(kDecimator, "inputBufferWritePos");
         return decimator(16000, 8000, 320)(jvm);
       },
       "java/lang/NoSuchFieldError: DecimatingInputStream.inputBufferWritePos with type I"},
      {"echo canceller: null config",
       [this](FakeJvm* jvm) {
         return n_.echo_new(jvm->env(), jvm->find_class(kEchoCanceller), nullptr, 16000);
       },
       "java/lang/IllegalArgumentException: echoCancellerConfig cannot be null"},
      {"echo canceller: missing field", echo({0x00}, 16000, "alignmentIndex"),
       "java/lang/NoSuchFieldError: EchoCancellingInputStream.alignmentIndex with type I"},
      {"echo canceller: unreadable config", echo({0x05, 0x01}, 16000, nullptr),
       "java/lang/IllegalArgumentException: Failed to parse echo canceller config"},
      {"echo canceller: unsupported eraser", echo(lpc_eraser, 16000, nullptr),
       "java/lang/OutOfMemoryError: Failed to allocate EchoCancellerData"},
      {"endpointer data: null bytes",
       [this](FakeJvm* jvm) {
         return n_.data_new(jvm->env(), jvm->find_class(kEndpointerData), nullptr, 16000);
       },
       "java/lang/IllegalArgumentException: endpointerDataBytes must not be null"},
      {"endpointer data: unreadable file", data({0x03, 0x25, 0x25, 0x00}),
       "java/lang/IllegalArgumentException: Error parsing endpointer data buffer"},
      {"endpointer data: damaged checksum",
       [&](FakeJvm* jvm) {
         // Damages a fresh copy in each round. Flipping the bit in a shared buffer would repair it
         // again on every second round, and other cases need the file undamaged.
         std::vector<uint8_t> damaged = file;
         damaged[damaged.size() / 2] ^= 0x40;
         return data(damaged)(jvm);
       },
       "java/lang/IllegalArgumentException: Error parsing endpointer data buffer"},
      {"endpointer: null data",
       [this](FakeJvm* jvm) {
         return n_.endpointer_new(jvm->env(), jvm->find_class(kEndpointer), nullptr);
       },
       "java/lang/NullPointerException: endpointerData is null."},
      {"endpointer: closed data",
       [this](FakeJvm* jvm) {
         // The handle field of this new object was never set, which stands for a data object that
         // has been closed.
         return n_.endpointer_new(jvm->env(), jvm->find_class(kEndpointer),
                                  jvm->new_object(kEndpointerData));
       },
       "java/lang/NullPointerException: Provided endpointerData appears to have been deleted"},
      {"endpointer: no data class",
       endpointer(file, [](FakeJvm* jvm) { jvm->remove_class(kEndpointerData); }),
       "java/lang/NoSuchFieldError: Unable to get class for QuorelEndpointerData"},
      {"endpointer: no handle field",
       endpointer(file,
                  [](FakeJvm* jvm) { jvm->remove_field(kEndpointerData, "nativeEndpointerData"); }),
       "java/lang/NoSuchFieldError: Unable to get field id for nativeEndpointerData"},
      {"endpointer: stream that cannot be built", endpointer(no_streams, [](FakeJvm*) {}),
       "java/lang/IllegalArgumentException: Error creating endpointer state"},
      {"endpointer: no result class",
       endpointer(file, [](FakeJvm* jvm) { jvm->remove_class(kEndpointerResult); }),
       std::string("java/lang/NoClassDefFoundError: ") + kEndpointerResult},
      {"endpointer: missing result field",
       endpointer(file,
                  [](FakeJvm* jvm) { jvm->remove_field(kEndpointerResult, "eventTimestampMs"); }),
       "java/lang/NoSuchFieldError: QuorelEndpointerResult.eventTimestampMs with type J"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.label);
    // With the warm-up, each case fails 210 times, and the 200 measured rounds together may add
    // fewer than 200 bytes. The label in the trace names the case if a check fails.
    expect_no_leak(200, [&](FakeJvm* jvm) {
      EXPECT_EQ(f.attempt(jvm), 0);
      EXPECT_EQ(jvm->exception(), f.exception);
      jvm->clear_exception();
    });
  }
}

}  // namespace
}  // namespace sonmira
