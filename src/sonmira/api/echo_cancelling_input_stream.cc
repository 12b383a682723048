// JNI natives of com.quorel.sonmira.EchoCancellingInputStream: validate, pin,
// call the echo canceller, compact the inputs and report positions back.
#include <jni.h>

#include <cstdlib>
#include <cstring>

#include "sonmira/echo_canceller/echo_canceller.h"
#include "sonmira/echo_canceller/echo_canceller_config.h"
#include "sonmira/support/arena.h"
#include "sonmira/support/jni_bridge.h"

namespace sonmira {
namespace {

constexpr char kClosedMessage[] = "EchoCancellingInputStream has been closed";

// One per Java object; calloc'ed, released by nativeClose.
struct EchoCancellerInstance {
  // These four IDs are resolved once in nativeNew and used by nativeProcess to report back.
  // nativeFlush writes none of them.
  jfieldID reference_write_pos_field;  // int referenceInputBufferWritePos
  jfieldID mixed_write_pos_field;      // int mixedInputBufferWritePos
  jfieldID latched_field;              // boolean latched
  jfieldID alignment_index_field;      // int alignmentIndex
  // Allocated from `arena`, so it lives exactly as long as the instance and is never freed on its
  // own.
  uint8_t* config;                     // copy of the serialized EchoCancellerConfig
  size_t config_length;                // bytes of config
  EchoCancellerData data;
  EchoCancellerState state;
  StructArena arena;                   // heap mode; holds everything else
};

// What GetFieldID needs to find one Java field, plus the text to throw when the class lacks it.
struct JavaField {
  const char* name;
  const char* signature;
  const char* missing_message;
};

// The order must match the `ids` array in nativeNew, which pairs entries by index. Three of the
// fields share the type int, so swapping two of them would pass the lookup and silently write
// positions into the wrong field.
constexpr JavaField kFields[] = {
    {"referenceInputBufferWritePos", "I",
     "EchoCancellingInputStream.referenceInputBufferWritePos with type I"},
    {"mixedInputBufferWritePos", "I",
     "EchoCancellingInputStream.mixedInputBufferWritePos with type I"},
    {"latched", "Z", "EchoCancellingInputStream.latched with type Z"},
    {"alignmentIndex", "I", "EchoCancellingInputStream.alignmentIndex with type I"},
};

// Empties the arena before freeing the block that contains it. Valid only after arena_init_heap
// has run, which is why the field lookup failure in nativeNew uses plain free.
void release_instance(EchoCancellerInstance* instance) {
  arena_free_all(&instance->arena);
  free(instance);
}

// Moves the `remaining` bytes after the first `consumed` to the front.
void compact(jbyte* bytes, size_t consumed, size_t remaining) {
  // Nothing needs to move when no byte was consumed or none is left. Otherwise the ranges can
  // overlap: with 4 consumed and 10 remaining, bytes 4 to 13 move to 0 to 9.
  if (consumed > 0 && remaining > 0) memmove(bytes, bytes + consumed, remaining);
}

// Reinterprets the bytes in place without copying, so callers must add an even byte offset before
// the cast.
int16_t* as_samples(jbyte* bytes) { return reinterpret_cast<int16_t*>(bytes); }

}  // namespace
}  // namespace sonmira

using sonmira::ArgumentCheck;
using sonmira::EchoCancellerInstance;

extern "C" {

// Builds in a fixed order: field IDs, arena, config copy, parsed config, data, then state. Each
// step uses results of earlier ones, and any failure throws, releases what exists and returns 0.
JNIEXPORT jlong JNICALL Java_com_quorel_sonmira_EchoCancellingInputStream_nativeNew(
    JNIEnv* env, jclass cls, jbyteArray echoCancellerConfig, jint sampleRate) {
  // Tested before anything is allocated, and before GetArrayLength, which needs a real array.
  if (sonmira::is_null_reference(env, echoCancellerConfig)) {
    sonmira::throw_illegal_argument_exception(env, "echoCancellerConfig cannot be null");
    return 0;
  }
  auto* instance = static_cast<EchoCancellerInstance*>(calloc(1, sizeof(EchoCancellerInstance)));
  if (instance == nullptr) {
    sonmira::throw_out_of_memory_error(env, "Failed to allocate echo canceller");
    return 0;
  }
  // Pointers into the instance, so the loop below fills its fields directly. A new field needs an
  // entry here, one at the same index in kFields, and a higher loop bound.
  jfieldID* ids[] = {&instance->reference_write_pos_field, &instance->mixed_write_pos_field,
                     &instance->latched_field, &instance->alignment_index_field};
  for (size_t i = 0; i < 4; ++i) {
    *ids[i] = env->GetFieldID(cls, sonmira::kFields[i].name, sonmira::kFields[i].signature);
    if (*ids[i] == nullptr) {
      // The pending exception from GetFieldID is dropped in favour of one whose message gives the
      // full field name and type.
      env->ExceptionClear();
      sonmira::throw_no_such_field_error(env, sonmira::kFields[i].missing_message);
      free(instance);
      return 0;
    }
  }
  instance->arena = sonmira::arena_init_heap();
  const jsize length = env->GetArrayLength(echoCancellerConfig);
  instance->config_length = static_cast<size_t>(length);
  instance->config = static_cast<uint8_t*>(
      sonmira::arena_alloc(&instance->arena, 16, instance->config_length, 0));
  if (instance->config == nullptr) {
    sonmira::throw_out_of_memory_error(env, "Failed to allocate echo canceller data");
    sonmira::release_instance(instance);
    return 0;
  }
  // Takes a private copy, so later changes to the Java array don't reach the canceller and the
  // array need not stay pinned. The range is the array's own length, so it can't run out of
  // bounds.
  env->GetByteArrayRegion(echoCancellerConfig, 0, length,
                          reinterpret_cast<jbyte*>(instance->config));

  sonmira::EchoCancellerConfig config;
  // A failure here is blamed on the argument, since the bytes came from the caller; the two builds
  // below report their failures as lack of memory. Anything the parser took from the arena goes
  // with release_instance.
  if (!sonmira::echo_canceller_config_read(instance->config, instance->config_length, &config,
                                           &instance->arena)) {
    sonmira::throw_illegal_argument_exception(env, "Failed to parse echo canceller config");
    sonmira::release_instance(instance);
    return 0;
  }
  const sonmira::EchoCancellerCreationConfig params{static_cast<uint32_t>(sampleRate)};
  if (sonmira::echo_canceller_data_build(&config, &params, &instance->data, &instance->arena) ==
      nullptr) {
    sonmira::throw_out_of_memory_error(env, "Failed to allocate EchoCancellerData");
    sonmira::release_instance(instance);
    return 0;
  }
  // Built from the finished `data`, so the two builds can't be swapped.
  if (sonmira::echo_canceller_state_build(&instance->data, &instance->state, &instance->arena) ==
      nullptr) {
    sonmira::throw_out_of_memory_error(env, "Failed to allocate EchoCancellerState");
    sonmira::release_instance(instance);
    return 0;
  }
  return sonmira::handle_from(instance);
}

// Returns the bytes written to `output`, or -1 when the call changed nothing. Unconsumed input
// stays in the Java arrays, moved to the front, and the write position fields tell Java where to
// append more.
JNIEXPORT jint JNICALL Java_com_quorel_sonmira_EchoCancellingInputStream_nativeProcess(
    JNIEnv* env, jobject thiz, jlong handle, jbyteArray mixedInput, jint mixedBytesRead,
    jbyteArray referenceInput, jint referenceBytesRead, jbyteArray output, jint outputByteOffset,
    jint outputSizeBytes) {
  auto* instance = sonmira::handle_to<EchoCancellerInstance>(handle);
  if (instance == nullptr) {
    sonmira::throw_illegal_state_exception(env, sonmira::kClosedMessage);
    return 0;
  }
  ArgumentCheck check(env);
  // All sizes are checked before any array is pinned. Evenness matters because each byte count is
  // halved into samples, and the bounds checks keep the native reads and writes inside the arrays.
  check.not_null(mixedInput, "mixedInput can not be null")
      .not_null(referenceInput, "referenceInput cannot be null")
      .even(mixedBytesRead, "mixedBytesRead", "mixedBytesRead is not a multiple of 2")
      .even(referenceBytesRead, "referenceBytesRead", "referenceBytesRead is not a multiple of 2")
      .not_null(output, "output cannot be null")
      .even(outputByteOffset, "outputByteOffset", "outputByteOffset is not a multiple of 2")
      .even(outputSizeBytes, "outputSizeBytes", "outputSizeBytes is not a multiple of 2")
      .within(mixedInput, 0, mixedBytesRead,
              "mixedBytesRead is greater than the length of the mixedInput")
      .within(referenceInput, 0, referenceBytesRead,
              "referenceBytesRead is greater than the length of the referenceInput")
      .within(output, outputByteOffset, outputSizeBytes,
              "outputByteOffset + outputSizeBytes is greater than the length of the output");
  if (!check.ok()) return 0;

  sonmira::EchoCancellerState* state = &instance->state;
  // Saved before processing, which may change the latch, so the end of the method can tell whether
  // it did.
  const int32_t latched_before = state->result.latched;
  // These three counts are in samples, while all values exchanged with Java are in bytes, hence
  // the factors of 2 further down.
  size_t reference_taken = 0;
  size_t mixed_taken = 0;
  size_t written = 0;
  {
    // Both inputs are compacted in place and the output is written: all three
    // are released with copy-back when the scope ends.
    sonmira::PinnedBytes mixed(env, mixedInput, true);
    if (!mixed.ok()) return 0;
    sonmira::PinnedBytes reference(env, referenceInput, true);
    if (!reference.ok()) return 0;
    sonmira::PinnedBytes out(env, output, true);
    if (!out.ok()) return 0;
    const size_t mixed_count = static_cast<size_t>(mixedBytesRead) / 2;
    const size_t reference_count = static_cast<size_t>(referenceBytesRead) / 2;
    // The canceller takes the reference first, whereas the Java signature has the mixed input
    // first. Both are int16_t pointers, so the compiler would not notice a swap.
    written = sonmira::echo_canceller_process(
        sonmira::as_samples(reference.get()), reference_count, sonmira::as_samples(mixed.get()),
        mixed_count, &instance->data, state, sonmira::as_samples(out.get() + outputByteOffset),
        static_cast<size_t>(outputSizeBytes) / 2, &reference_taken, &mixed_taken);

    // For 640 mixed bytes there are 320 samples; if 256 are taken, 64 remain. The 128 bytes
    // starting at byte 512 then move to the front and the write position becomes 128.
    const size_t mixed_left = 2 * (mixed_count - mixed_taken);
    sonmira::compact(mixed.get(), 2 * mixed_taken, mixed_left);
    env->SetIntField(thiz, instance->mixed_write_pos_field, static_cast<jint>(mixed_left));
    // The reference is handled separately because the canceller may take a different amount from
    // each input.
    const size_t reference_left = 2 * (reference_count - reference_taken);
    sonmira::compact(reference.get(), 2 * reference_taken, reference_left);
    env->SetIntField(thiz, instance->reference_write_pos_field, static_cast<jint>(reference_left));
  }

  // The native flag is an int, and comparing it with 0 keeps any nonzero value true. A plain cast
  // to the 8-bit jboolean would turn 256 into false.
  env->SetBooleanField(thiz, instance->latched_field,
                       state->result.latched != 0 ? JNI_TRUE : JNI_FALSE);
  // Updated on each call that gets this far, including those that return -1.
  env->SetIntField(thiz, instance->alignment_index_field,
                   sonmira::echo_canceller_alignment_index(state));
  // Separates a call that did nothing from one that made progress without output. If 160 mixed
  // samples were taken and none written, the result is 0; a latch change alone also gives 0. Only
  // when all four conditions hold is it -1.
  if (reference_taken == 0 && mixed_taken == 0 && written == 0 &&
      state->result.latched == latched_before) {
    return -1;
  }
  return static_cast<jint>(2 * written);
}

// Takes no input, so there is nothing to compact and no position field to update. Unlike
// nativeProcess it has no -1 result: when nothing is written it returns 0.
JNIEXPORT jint JNICALL Java_com_quorel_sonmira_EchoCancellingInputStream_nativeFlush(
    JNIEnv* env, jobject, jlong handle, jbyteArray output, jint outputByteOffset,
    jint outputSizeBytes) {
  auto* instance = sonmira::handle_to<EchoCancellerInstance>(handle);
  if (instance == nullptr) {
    sonmira::throw_illegal_state_exception(env, sonmira::kClosedMessage);
    return 0;
  }
  ArgumentCheck check(env);
  check.not_null(output, "output cannot be null")
      .even(outputByteOffset, "outputByteOffset", "outputByteOffset is not a multiple of 2")
      .even(outputSizeBytes, "outputSizeBytes", "outputSizeBytes is not a multiple of 2")
      .within(output, outputByteOffset, outputSizeBytes,
              "outputByteOffset + outputSizeBytes is greater than the length of the output");
  if (!check.ok()) return 0;
  sonmira::PinnedBytes out(env, output, true);
  if (!out.ok()) return 0;
  // The room is passed in samples and starts at the byte offset, so the canceller sees only the
  // part of the array the caller offered.
  const size_t written =
      sonmira::echo_canceller_flush(&instance->data, &instance->state,
                                    sonmira::as_samples(out.get() + outputByteOffset),
                                    static_cast<size_t>(outputSizeBytes) / 2);
  return static_cast<jint>(2 * written);
}

JNIEXPORT jint JNICALL Java_com_quorel_sonmira_EchoCancellingInputStream_nativeGetIdealOutputSize(
    JNIEnv* env, jobject, jlong handle) {
  auto* instance = sonmira::handle_to<EchoCancellerInstance>(handle);
  if (instance == nullptr) {
    sonmira::throw_illegal_state_exception(env, sonmira::kClosedMessage);
    return 0;
  }
  // Converts samples to bytes for Java. It depends only on `data`, not on the progress of the
  // stream.
  return 2 * sonmira::echo_canceller_ideal_output_samples(&instance->data);
}

JNIEXPORT void JNICALL Java_com_quorel_sonmira_EchoCancellingInputStream_nativeClose(
    JNIEnv*, jobject, jlong handle) {
  auto* instance = sonmira::handle_to<EchoCancellerInstance>(handle);
  // A null handle is accepted quietly. Otherwise the config copy, data and state all go with the
  // arena, and the handle must not be used again.
  if (instance != nullptr) sonmira::release_instance(instance);
}

}  // extern "C"
