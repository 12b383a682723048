// Fuzz target: the JNI natives of one engine (decimator, echo canceller, or
// endpointer data with endpointer streams), called through the stand-in JVM
// with arbitrary rates, configurations, data files, array sizes, offsets,
// lengths and call orders (the program format is natives_program.h). Every
// path a caller reaches must validate before touching an array, never read
// or write past one (pinned arrays are exact heap copies), raise at most one
// exception per call, and leave no global reference, pinned array or heap
// block behind once everything is closed.
#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/natives_program.h"
#include "testing/fake_jvm.h"
#include "testing/log_capture.h"

extern "C" {
// These prototypes are written out by hand and must match the definitions exactly: C linkage
// carries no parameter types, so one that differs would still link and then pass its arguments
// wrongly.
jlong Java_com_quorel_sonmira_DecimatingInputStream_nativeNew(JNIEnv*, jclass, jint, jint, jint);
jint Java_com_quorel_sonmira_DecimatingInputStream_nativeGetExtraSamplesNeededInInput(JNIEnv*,
                                                                                      jclass,
                                                                                      jlong);
// The second parameter follows the Java declaration: an instance native receives the object
// (jobject), a static one its class (jclass). The callers below pass self or cls accordingly.
jint Java_com_quorel_sonmira_DecimatingInputStream_nativeProcess(JNIEnv*, jobject, jlong,
                                                                 jbyteArray, jint, jbyteArray,
                                                                 jint, jint);
void Java_com_quorel_sonmira_DecimatingInputStream_nativeClose(JNIEnv*, jclass, jlong);
jlong Java_com_quorel_sonmira_EchoCancellingInputStream_nativeNew(JNIEnv*, jclass, jbyteArray,
                                                                  jint);
jint Java_com_quorel_sonmira_EchoCancellingInputStream_nativeProcess(JNIEnv*, jobject, jlong,
                                                                     jbyteArray, jint,
                                                                     jbyteArray, jint,
                                                                     jbyteArray, jint, jint);
jint Java_com_quorel_sonmira_EchoCancellingInputStream_nativeFlush(JNIEnv*, jobject, jlong,
                                                                   jbyteArray, jint, jint);
jint Java_com_quorel_sonmira_EchoCancellingInputStream_nativeGetIdealOutputSize(JNIEnv*, jobject,
                                                                                jlong);
void Java_com_quorel_sonmira_EchoCancellingInputStream_nativeClose(JNIEnv*, jobject, jlong);
jlong Java_com_quorel_sonmira_QuorelEndpointerData_nativeNew(JNIEnv*, jclass, jbyteArray, jint);
void Java_com_quorel_sonmira_QuorelEndpointerData_nativeClose(JNIEnv*, jclass, jlong);
jint Java_com_quorel_sonmira_QuorelEndpointerData_nativeIdealBufferBytes(JNIEnv*, jclass, jlong);
jstring Java_com_quorel_sonmira_QuorelEndpointerData_nativeGetEndpointerModelId(JNIEnv*, jclass,
                                                                                jlong);
// Unlike the other endpointer natives, this one takes the data object itself and not a jlong
// handle, which is why run_endpointer stores the handle in a field of that object first.
jlong Java_com_quorel_sonmira_QuorelEndpointer_nativeNew(JNIEnv*, jclass, jobject);
void Java_com_quorel_sonmira_QuorelEndpointer_nativeClose(JNIEnv*, jclass, jlong);
jobject Java_com_quorel_sonmira_QuorelEndpointer_nativeProcess(JNIEnv*, jclass, jlong, jbyteArray,
                                                               jint, jint);
void Java_com_quorel_sonmira_QuorelEndpointer_nativeReset(JNIEnv*, jclass, jlong);
}

namespace {

using sonmira::fuzz::NativesReader;
using sonmira::testing::FakeJvm;

// Class names use the slash form of JNI and spell the same packages and classes as the native
// function names above.
constexpr char kDecimatorClass[] = "com/quorel/sonmira/DecimatingInputStream";
constexpr char kEchoClass[] = "com/quorel/sonmira/EchoCancellingInputStream";
constexpr char kDataClass[] = "com/quorel/sonmira/QuorelEndpointerData";
constexpr char kEndpointerClass[] = "com/quorel/sonmira/QuorelEndpointer";

// Rates far above any real one only make the buffers large; they are folded
// into a range that still covers every conversion and odd rate.
jint sample_rate(int32_t raw) {
  // Values up to and including 384000 pass through unchanged, zero and negatives among them, so
  // invalid rates still reach the natives. Larger ones wrap: 400000 becomes 16000 and 768000
  // becomes 0.
  if (raw > 384000) return raw % 384000;
  return raw;
}

// Speech-band tones with a pattern-dependent amplitude and, for pattern
// 0xff, full-scale square waves: content that drives every engine.
jbyteArray audio_array(FakeJvm* jvm, NativesReader* in) {
  // Length and pattern are both read before the null test, so a null array uses up the same two
  // fields as an empty one and the reads that follow stay in step with the program.
  const uint16_t length = in->u16();
  const uint8_t pattern = in->u8();
  if (length == sonmira::fuzz::kNullArray) return nullptr;
  std::vector<uint8_t> bytes(length);
  // Unsigned arithmetic makes the phase wrap modulo 2^32, so it is well defined for all patterns
  // and the same input bytes give the same audio on each run.
  uint32_t phase = pattern * 2654435761u;
  // Testing i + 1 against the size, not i against size - 1, keeps an empty vector from
  // underflowing the unsigned size, and stops before a lone last byte.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    phase += 40503u * (1u + pattern % 7);
    // The top 16 bits of the phase, 0 to 65535, are shifted down to the signed 16-bit range,
    // -32768 to 32767.
    int32_t v = static_cast<int32_t>(phase >> 16) - 32768;
    if (pattern == 0xff) v = (phase & 0x8000u) ? 32767 : -32768;
    else v = v * (pattern % 16) / 16;
    // Samples are stored low byte first: -2 becomes 0xfe, 0xff.
    bytes[i] = static_cast<uint8_t>(v & 0xff);
    bytes[i + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
  }
  // An odd length leaves one byte that the loop did not fill. With 5 bytes, the loop writes 0 to 3
  // and the pattern goes into byte 4, so the natives also meet arrays that end in half a sample.
  if (bytes.size() % 2 == 1) bytes.back() = pattern;
  return jvm->new_byte_array(bytes);
}

// A native call leaves at most the one exception it raised; the caller (as
// Java would) sees it and goes on with the next call.
void after_call(FakeJvm* jvm) { jvm->clear_exception(); }

// Creates one decimator, plays the program's calls on it and closes it. The calls stop at
// kMaxCalls or when the program runs out, whichever comes first, which bounds the time spent on
// one input.
void run_decimator(FakeJvm* jvm, NativesReader* in) {
  JNIEnv* env = jvm->env();
  const jint input_rate = sample_rate(in->i32());
  const jint output_rate = sample_rate(in->i32());
  // The remainder keeps the sign, so the size lies between -199999 and 199999: bounded, but still
  // negative or zero at times.
  const jint ideal = in->i32() % 200000;
  jclass cls = jvm->find_class(kDecimatorClass);
  jobject self = jvm->new_object(kDecimatorClass);
  const jlong handle =
      Java_com_quorel_sonmira_DecimatingInputStream_nativeNew(env, cls, input_rate, output_rate, ideal);
  after_call(jvm);
  // A zero handle means that nothing was created, so there is nothing to call or close.
  if (handle == 0) return;
  for (int call = 0; call < sonmira::fuzz::kMaxCalls && !in->done(); ++call) {
    if (in->u8() % 2 == sonmira::fuzz::kDecimatorProcess) {
      // The arguments are read into locals one by one because C++ leaves the evaluation order of
      // function arguments unspecified. Reading them inside the call could decode the same program
      // differently under another compiler.
      jbyteArray input = audio_array(jvm, in);
      // The length is read separately from the array and is not clamped to its size, so it may be
      // negative or too large. The offset and length for the output are equally free.
      const jint input_length = in->i32();
      jbyteArray output = audio_array(jvm, in);
      const jint offset = in->i32();
      const jint length = in->i32();
      Java_com_quorel_sonmira_DecimatingInputStream_nativeProcess(env, self, handle, input,
                                                                  input_length, output, offset,
                                                                  length);
    } else {
      Java_com_quorel_sonmira_DecimatingInputStream_nativeGetExtraSamplesNeededInInput(env, cls,
                                                                                      handle);
    }
    after_call(jvm);
  }
  Java_com_quorel_sonmira_DecimatingInputStream_nativeClose(env, cls, handle);
}

// Same shape as run_decimator, but the canceller is created from a configuration blob and has
// three calls to choose from.
void run_echo_canceller(FakeJvm* jvm, NativesReader* in) {
  JNIEnv* env = jvm->env();
  const jint rate = sample_rate(in->i32());
  const std::vector<uint8_t> config = in->blob();
  jclass cls = jvm->find_class(kEchoClass);
  jobject self = jvm->new_object(kEchoClass);
  const jlong handle = Java_com_quorel_sonmira_EchoCancellingInputStream_nativeNew(
      env, cls, jvm->new_byte_array(config), rate);
  after_call(jvm);
  if (handle == 0) return;
  for (int call = 0; call < sonmira::fuzz::kMaxCalls && !in->done(); ++call) {
    switch (in->u8() % 3) {
      case sonmira::fuzz::kEchoProcess: {
        // Mixed and reference audio are independent arrays with independent byte counts, so they
        // can differ in length, and one can be null while the other is not.
        jbyteArray mixed = audio_array(jvm, in);
        const jint mixed_bytes = in->i32();
        jbyteArray reference = audio_array(jvm, in);
        const jint reference_bytes = in->i32();
        jbyteArray output = audio_array(jvm, in);
        const jint offset = in->i32();
        const jint size = in->i32();
        Java_com_quorel_sonmira_EchoCancellingInputStream_nativeProcess(
            env, self, handle, mixed, mixed_bytes, reference, reference_bytes, output, offset, size);
        break;
      }
      case sonmira::fuzz::kEchoFlush: {
        jbyteArray output = audio_array(jvm, in);
        const jint offset = in->i32();
        const jint size = in->i32();
        Java_com_quorel_sonmira_EchoCancellingInputStream_nativeFlush(env, self, handle, output,
                                                                      offset, size);
        break;
      }
      default:
        Java_com_quorel_sonmira_EchoCancellingInputStream_nativeGetIdealOutputSize(env, self,
                                                                                   handle);
    }
    after_call(jvm);
  }
  Java_com_quorel_sonmira_EchoCancellingInputStream_nativeClose(env, self, handle);
}

// Loads one data file and opens one to four endpointers on it, then mixes calls on the data with
// calls on the endpointers, so that streams sharing the same data are interleaved.
void run_endpointer(FakeJvm* jvm, NativesReader* in) {
  JNIEnv* env = jvm->env();
  const jint rate = sample_rate(in->i32());
  const std::vector<uint8_t> file = in->blob();
  // The range is 1 to 4: a byte of 7 gives 1 + 3 = 4 streams.
  const int streams = 1 + in->u8() % 4;
  jclass data_class = jvm->find_class(kDataClass);
  jclass cls = jvm->find_class(kEndpointerClass);
  const jlong data = Java_com_quorel_sonmira_QuorelEndpointerData_nativeNew(
      env, data_class, jvm->new_byte_array(file), rate);
  after_call(jvm);
  if (data == 0) return;
  jobject data_object = jvm->new_object(kDataClass);
  // The natives take the data handle from here when an endpointer is created, so the field must be
  // set before the loop below.
  jvm->set_field(data_object, "nativeEndpointerData", data);
  std::vector<jlong> endpointers;
  for (int i = 0; i < streams; ++i) {
    const jlong e = Java_com_quorel_sonmira_QuorelEndpointer_nativeNew(env, cls, data_object);
    after_call(jvm);
    // A stream that could not be created is left out, and the rest of the program runs on those
    // that were.
    if (e != 0) endpointers.push_back(e);
  }
  for (int call = 0; call < sonmira::fuzz::kMaxCalls && !in->done(); ++call) {
    const uint8_t code = in->u8() % 4;
    if (code == sonmira::fuzz::kEndpointerIdealBytes) {
      Java_com_quorel_sonmira_QuorelEndpointerData_nativeIdealBufferBytes(env, data_class, data);
    } else if (code == sonmira::fuzz::kEndpointerModelId) {
      Java_com_quorel_sonmira_QuorelEndpointerData_nativeGetEndpointerModelId(env, data_class,
                                                                              data);
    } else {
      const uint8_t stream = in->u8();
      // With no stream to call, and a modulo by zero ahead, the whole call loop ends here. The
      // data is still closed below.
      if (endpointers.empty()) break;
      // The byte is folded onto the streams that exist: with three of them, 7 selects index 1.
      const jlong e = endpointers[stream % endpointers.size()];
      if (code == sonmira::fuzz::kEndpointerProcess) {
        jbyteArray audio = audio_array(jvm, in);
        const jint start = in->i32();
        const jint length = in->i32();
        Java_com_quorel_sonmira_QuorelEndpointer_nativeProcess(env, cls, e, audio, start, length);
      } else {
        Java_com_quorel_sonmira_QuorelEndpointer_nativeReset(env, cls, e);
      }
    }
    after_call(jvm);
  }
  // The endpointers are closed before the data they were created from.
  for (jlong e : endpointers) Java_com_quorel_sonmira_QuorelEndpointer_nativeClose(env, cls, e);
  Java_com_quorel_sonmira_QuorelEndpointerData_nativeClose(env, data_class, data);
}

}  // namespace

// Runs one program: its first byte picks the engine, and the rest drives that engine's calls. A
// new JVM for each input starts the counts at zero and keeps state from passing between inputs, so
// a failure can be reproduced from its input alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sonmira::log_capture_begin(false);
  {
    FakeJvm jvm;
    NativesReader in(data, size);
    switch (in.u8() % 3) {
      case sonmira::fuzz::kDecimator: run_decimator(&jvm, &in); break;
      case sonmira::fuzz::kEchoCanceller: run_echo_canceller(&jvm, &in); break;
      default: run_endpointer(&jvm, &in); break;
    }
    // The counts are read after the engine has closed its handles and while the JVM still exists.
    // The abort turns a leftover into a crash that the fuzzer records. Heap blocks are not counted
    // here.
    if (jvm.global_references() != 0 || jvm.pinned_arrays() != 0) {
      fprintf(stderr, "natives left %zu global references and %zu pinned arrays\n",
              jvm.global_references(), jvm.pinned_arrays());
      abort();
    }
  }
  // The inner scope has ended, so the JVM is already destroyed when log capture stops.
  sonmira::log_capture_end(nullptr, 0);
  return 0;
}
