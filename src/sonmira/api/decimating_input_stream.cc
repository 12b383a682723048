// JNI natives of com.quorel.sonmira.DecimatingInputStream: build a decimator
// for a pair of rates, push 16-bit little-endian PCM through it, report the
// extra input room its method needs, and free it. The Java object keeps the
// pending input in its own array; after each call the unconsumed bytes sit at
// the front of that array and `inputBufferWritePos` says how many there are.
#include <jni.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sonmira/decimation/decimator.h"
#include "sonmira/support/arena.h"
#include "sonmira/support/jni_bridge.h"

// Java byte arrays carry little-endian sample pairs, read here in place.
static_assert(std::endian::native == std::endian::little, "PCM is read in place as int16");

namespace sonmira {
namespace {

// One zero-filled heap block per open Java stream, and its address is what Java holds as the
// handle. nativeNew fills it, nativeProcess changes `state`, and nativeClose releases it. Memory
// that `data` and `state` take comes from `arena`, so a single arena release covers both however
// far construction got.
struct DecimatorInstance {
  DecimatorData data;                // the decimator's immutable data
  DecimatorState state;              // its per-stream state
  jfieldID input_buffer_write_pos;   // DecimatingInputStream.inputBufferWritePos ("I")
  StructArena arena;                 // heap arena holding everything the decimator took
};

constexpr char kClosedMessage[] = "DecimatingInputStream has been closed";

// The arena record lives inside the block, so the arena has to be emptied before the block is
// freed. Call this only once `arena` has been initialised; before that point a plain free is
// enough.
void instance_free(DecimatorInstance* instance) {
  arena_free_all(&instance->arena);
  free(instance);
}

}  // namespace
}  // namespace sonmira

using sonmira::ArgumentCheck;
using sonmira::DecimatorInstance;

// Returns a handle, or 0 after a failed check or a thrown exception. Each failing step first gives
// back what the earlier ones took, so Java never has to close a half-built instance.
extern "C" JNIEXPORT jlong JNICALL Java_com_quorel_sonmira_DecimatingInputStream_nativeNew(
    JNIEnv* env, jclass clazz, jint input_sample_rate, jint output_sample_rate,
    jint ideal_buffer_size) {
  ArgumentCheck check(env);
  // Equal rates are rejected too: 16000 to 16000 fails the second condition, because this path
  // only ever lowers the rate.
  check.require(input_sample_rate > 0, "inputSampleRate must be positive")
      .require(output_sample_rate < input_sample_rate,
               "outputSampleRate must be less than inputSampleRate")
      .require(output_sample_rate > 0, "outputSampleRate must be positive")
      .require(ideal_buffer_size > 0, "idealBufferSize must be greater than 0");
  if (!check.ok()) return 0;
  // Runs only on rates that passed the checks above, since both are known to be positive here.
  const sonmira::DecimatorParams params =
      sonmira::decimator_compute_params(input_sample_rate, output_sample_rate, 4);
  // This waits for a second round because the mode is known only once the parameters are computed.
  // The size range binds the 44100 to 16000 mode alone; in other modes an ideal size of 4 passes.
  check.require(params.mode != sonmira::DECIMATE_44K1_TO_16K ||
                    (ideal_buffer_size >= sonmira::kResampler44kMinBufferSize &&
                     ideal_buffer_size <= sonmira::kResampler44kMaxBufferSize),
                "idealBufferSize must be between 6 and 65535 for 44100 to 16000 decimation");
  if (!check.ok()) return 0;

  auto* instance = static_cast<DecimatorInstance*>(calloc(1, sizeof(DecimatorInstance)));
  if (instance == nullptr) {
    sonmira::throw_out_of_memory_error(env, "Failed to allocate native decimator");
    return 0;
  }
  // Looked up once and cached, so that nativeProcess can store the position without a lookup by
  // name on each call.
  instance->input_buffer_write_pos = env->GetFieldID(clazz, "inputBufferWritePos", "I");
  if (instance->input_buffer_write_pos == nullptr) {
    // A failed GetFieldID leaves its own exception pending. It is cleared so that the next call
    // can raise one that names the class, field and type.
    env->ExceptionClear();
    sonmira::throw_no_such_field_error(env, "DecimatingInputStream.inputBufferWritePos with type I");
    // The arena is not initialised yet, so only the block itself is released.
    free(instance);
    return 0;
  }
  instance->arena = sonmira::arena_init_heap();
  if (sonmira::decimator_data_alloc(&params, &instance->data, &instance->arena) == nullptr) {
    instance_free(instance);
    sonmira::throw_out_of_memory_error(env, "Failed to allocate native decimator data.");
    return 0;
  }
  // The state is sized from `data`, so it must come second. If it fails, instance_free also
  // returns what `data` already took from the arena.
  if (sonmira::decimator_state_alloc(&instance->data, ideal_buffer_size, &instance->state,
                                     &instance->arena) == nullptr) {
    instance_free(instance);
    sonmira::throw_out_of_memory_error(env, "Failed to allocate native decimator state.");
    return 0;
  }
  // Ownership passes to the Java object here; only nativeClose gives the memory back.
  return sonmira::handle_from(instance);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_quorel_sonmira_DecimatingInputStream_nativeGetExtraSamplesNeededInInput(JNIEnv* env,
                                                                                jclass,
                                                                                jlong handle) {
  DecimatorInstance* instance = sonmira::handle_to<DecimatorInstance>(handle);
  if (instance == nullptr) {
    sonmira::throw_illegal_state_exception(env, sonmira::kClosedMessage);
    return 0;
  }
  // Reads only the immutable data, so the answer doesn't depend on how much audio has been pushed.
  return sonmira::decimator_extra_samples_needed(&instance->data);
}

extern "C" JNIEXPORT jint JNICALL Java_com_quorel_sonmira_DecimatingInputStream_nativeProcess(
    JNIEnv* env, jobject self, jlong handle, jbyteArray input, jint input_length,
    jbyteArray output, jint output_offset, jint output_length) {
  DecimatorInstance* instance = sonmira::handle_to<DecimatorInstance>(handle);
  if (instance == nullptr) {
    sonmira::throw_illegal_state_exception(env, sonmira::kClosedMessage);
    return 0;
  }
  ArgumentCheck check(env);
  // Lengths and the offset are in bytes and must be even, because they are halved into 16-bit
  // samples below. An inputLength of 7 would split a sample, and an odd outputOffset would
  // misplace every sample written.
  check.not_null(input, "input buffer can not be null", ArgumentCheck::kPlainNull)
      .even(input_length, "inputLength", "inputLength is not a multiple of 2")
      .within(input, 0, input_length, "inputLength is greater than the length of the input")
      .not_null(output, "output buffer can not be null", ArgumentCheck::kPlainNull)
      .even(output_offset, "outputOffset", "outputOffset is not a multiple of 2")
      .even(output_length, "outputLength", "outputLength is not a multiple of 2")
      .within(output, output_offset, output_length,
              "outputLength + outputOffset is greater than the length of the output");
  if (!check.ok()) return 0;

  // Both arrays are written: the input is compacted, the output filled.
  sonmira::PinnedBytes input_bytes(env, input, true);
  if (!input_bytes.ok()) return 0;
  sonmira::PinnedBytes output_bytes(env, output, true);
  if (!output_bytes.ok()) return 0;
  auto* samples = reinterpret_cast<int16_t*>(input_bytes.get());
  // The offset is added while the pointer still counts bytes, so an offset of 4 starts at the
  // third sample.
  auto* room = reinterpret_cast<int16_t*>(output_bytes.get() + output_offset);
  const int32_t n = input_length / 2;
  const int32_t m = output_length / 2;

  int32_t consumed = 0;
  int32_t produced = 0;
  sonmira::decimator_process_all(samples, n, &instance->data, &instance->state, &consumed, room,
                                 m, &produced);
  // Source and target may overlap, hence memmove. With inputLength 20 and 3 samples consumed, n is
  // 10 and samples 3 to 9 move to the front.
  memmove(samples, samples + consumed, static_cast<size_t>(n - consumed) * sizeof(int16_t));
  // Stored in bytes, as Java counts them: the 7 samples left in that example give 14. When
  // everything was consumed it becomes 0 and the next read starts at the front.
  env->SetIntField(self, instance->input_buffer_write_pos, 2 * (n - consumed));
  return 2 * produced;
}

extern "C" JNIEXPORT void JNICALL Java_com_quorel_sonmira_DecimatingInputStream_nativeClose(
    JNIEnv*, jclass, jlong handle) {
  DecimatorInstance* instance = sonmira::handle_to<DecimatorInstance>(handle);
  // A null handle is ignored rather than reported, unlike in the other natives. After a real close
  // the handle points to freed memory, so it must not be passed in again.
  if (instance == nullptr) return;
  sonmira::instance_free(instance);
}
