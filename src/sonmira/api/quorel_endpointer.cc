// JNI natives of com.quorel.sonmira.QuorelEndpointer: build one endpointer
// stream over a QuorelEndpointerData's loaded data, feed it 16-bit
// little-endian PCM, reset it and free it. Every nativeProcess fills and
// returns the same QuorelEndpointerResult object, created once in nativeNew.
#include <jni.h>

#include <bit>
#include <cstdint>
#include <cstdlib>

#include "sonmira/api/quorel_endpointer_data_instance.h"
#include "sonmira/endpointer/endpointer.h"
#include "sonmira/support/jni_bridge.h"

// Java byte arrays carry little-endian sample pairs, read here in place.
static_assert(std::endian::native == std::endian::little, "PCM is read in place as int16");

namespace sonmira {
namespace {

constexpr char kClosedMessage[] = "QuorelEndpointer has been closed";
constexpr char kDataClass[] = "com/quorel/sonmira/QuorelEndpointerData";
constexpr char kResultClass[] = "com/quorel/sonmira/QuorelEndpointer$QuorelEndpointerResult";

// One zero-filled system allocation per Java object; released by nativeClose.
struct EndpointerInstance {
  EndpointerDataInstance* data_instance;  // the data object's instance (not owned)
  EndpointerStream* stream;               // owned
  int64_t event_timestamp_ms;             // last reported event time
  int32_t event;                          // last reported event: 1 speech, 0 non-speech
  int64_t bytes_consumed;                 // audio bytes accepted since creation or reset
  jobject result;                         // global reference to the one result object
  jfieldID bytes_consumed_field;          // QuorelEndpointerResult.bytesConsumed ("I")
  jfieldID timestamp_field;               // QuorelEndpointerResult.eventTimestampMs ("J")
  jfieldID event_field;                   // QuorelEndpointerResult.endpointerEvent ("I")
};

// Ties a Java field's name and JNI type signature to the EndpointerInstance member that receives
// its ID. The member pointer lets nativeNew resolve the whole table in one loop with one shared
// error path.
struct ResultField {
  const char* name;
  const char* signature;
  const char* missing_message;
  jfieldID EndpointerInstance::*id;
};

constexpr ResultField kResultFields[] = {
    {"bytesConsumed", "I", "QuorelEndpointerResult.bytesConsumed with type I",
     &EndpointerInstance::bytes_consumed_field},
    {"eventTimestampMs", "J", "QuorelEndpointerResult.eventTimestampMs with type J",
     &EndpointerInstance::timestamp_field},
    {"endpointerEvent", "I", "QuorelEndpointerResult.endpointerEvent with type I",
     &EndpointerInstance::event_field},
};

// Callers arrive with a built stream, because nativeNew frees the struct directly when the stream
// could not be made. The result may still be null if preparing the Java side stopped early.
// data_instance is left alone, since the data object's own nativeClose releases it.
void instance_free(JNIEnv* env, EndpointerInstance* instance) {
  if (instance->result != nullptr) env->DeleteGlobalRef(instance->result);
  endpointer_stream_free(instance->stream);
  free(instance);
}

void write_result(JNIEnv* env, const EndpointerInstance* instance) {
  // The Java field is an int, so only the low 32 bits of the running total are stored. A total of
  // 3,000,000,000 bytes, for example, reads as -1,294,967,296 in Java, while the native count
  // stays exact.
  env->SetIntField(instance->result, instance->bytes_consumed_field,
                   static_cast<jint>(static_cast<uint32_t>(instance->bytes_consumed)));
  env->SetLongField(instance->result, instance->timestamp_field, instance->event_timestamp_ms);
  env->SetIntField(instance->result, instance->event_field, instance->event);
}

}  // namespace
}  // namespace sonmira

using sonmira::ArgumentCheck;
using sonmira::EndpointerInstance;

extern "C" {

// Validates the data object first, then allocates, builds the stream and prepares the Java result
// last. Failures return 0 after undoing the earlier steps: plain free before a stream exists,
// instance_free once it does.
JNIEXPORT jlong JNICALL Java_com_quorel_sonmira_QuorelEndpointer_nativeNew(
    JNIEnv* env, jclass, jobject endpointerData) {
  if (sonmira::is_null_reference(env, endpointerData)) {
    sonmira::throw_null_pointer_exception(env, "endpointerData is null.");
    return 0;
  }
  jclass data_class = sonmira::find_class_or_throw(env, sonmira::kDataClass);
  if (data_class == nullptr) {
    // One exception only: the documented one replaces the lookup's.
    env->ExceptionClear();
    sonmira::throw_no_such_field_error(env, "Unable to get class for QuorelEndpointerData");
    return 0;
  }
  // The class reference can go before the ID is checked or used: a field ID is not a reference and
  // stays valid while its class is loaded, which endpointerData itself ensures.
  jfieldID handle_field = env->GetFieldID(data_class, "nativeEndpointerData", "J");
  env->DeleteLocalRef(data_class);
  if (handle_field == nullptr) {
    env->ExceptionClear();
    sonmira::throw_no_such_field_error(env, "Unable to get field id for nativeEndpointerData");
    return 0;
  }
  const jlong data_handle = env->GetLongField(endpointerData, handle_field);
  // A zero handle field marks a data object with no native instance behind it, so it is refused
  // before the address is dereferenced below.
  if (data_handle == 0) {
    sonmira::throw_null_pointer_exception(env,
                                          "Provided endpointerData appears to have been deleted");
    return 0;
  }

  // The zero fill matters beyond the counters: result must start as null, because both
  // instance_free and the check after construction test it.
  auto* instance = static_cast<EndpointerInstance*>(calloc(1, sizeof(EndpointerInstance)));
  if (instance == nullptr) {
    sonmira::throw_out_of_memory_error(env, "Failed to allocate native endpointer recognizer");
    return 0;
  }
  instance->data_instance = sonmira::handle_to<sonmira::EndpointerDataInstance>(data_handle);
  instance->stream = sonmira::endpointer_stream_build(instance->data_instance->loaded->data);
  if (instance->stream == nullptr) {
    free(instance);
    sonmira::throw_illegal_argument_exception(env, "Error creating endpointer state");
    return 0;
  }
  instance->event_timestamp_ms = 0;
  instance->event = 0;
  instance->bytes_consumed = 0;

  jclass result_class = sonmira::find_class_or_throw(env, sonmira::kResultClass);
  // Here the lookup's own exception is left pending, unlike the data class above, whose lookup
  // error is replaced.
  if (result_class == nullptr) {
    sonmira::instance_free(env, instance);
    return 0;
  }
  for (const sonmira::ResultField& field : sonmira::kResultFields) {
    jfieldID id = env->GetFieldID(result_class, field.name, field.signature);
    if (id == nullptr) {
      // JNI allows few calls while an exception is pending, so the lookup's error is cleared
      // before the one naming the missing field is raised.
      env->ExceptionClear();
      env->DeleteLocalRef(result_class);
      sonmira::instance_free(env, instance);
      sonmira::throw_no_such_field_error(env, field.missing_message);
      return 0;
    }
    // The dot binds tighter than ->*, so this assigns the member that field.id points to.
    instance->*field.id = id;
  }
  jmethodID constructor = env->GetMethodID(result_class, "<init>", "()V");
  jobject result = constructor != nullptr ? env->NewObject(result_class, constructor) : nullptr;
  env->DeleteLocalRef(result_class);
  if (result != nullptr) {
    instance->result = env->NewGlobalRef(result);
    env->DeleteLocalRef(result);
  }
  // One test covers three failures: no constructor, a failed construction and a failed global
  // reference. In each of them result is still the null left by calloc, and whatever exception is
  // pending gives way to an OutOfMemoryError.
  if (instance->result == nullptr) {
    env->ExceptionClear();
    sonmira::instance_free(env, instance);
    sonmira::throw_out_of_memory_error(env, "Failed to allocate native QuorelEndpointerResult");
    return 0;
  }
  return sonmira::handle_from(instance);
}

// A null instance is ignored, but a real handle must be closed only once and not used afterwards,
// because the memory behind it is gone.
JNIEXPORT void JNICALL Java_com_quorel_sonmira_QuorelEndpointer_nativeClose(JNIEnv* env, jclass,
                                                                            jlong handle) {
  auto* instance = sonmira::handle_to<EndpointerInstance>(handle);
  if (instance == nullptr) return;
  sonmira::instance_free(env, instance);
}

JNIEXPORT jobject JNICALL Java_com_quorel_sonmira_QuorelEndpointer_nativeProcess(
    JNIEnv* env, jclass, jlong handle, jbyteArray audioBuffer, jint startByte, jint lengthBytes) {
  auto* instance = sonmira::handle_to<EndpointerInstance>(handle);
  if (instance == nullptr) {
    sonmira::throw_illegal_state_exception(env, sonmira::kClosedMessage);
    return nullptr;
  }
  ArgumentCheck check(env);
  // Even offsets and lengths make the int16 view start on a sample and the division by 2 exact:
  // 3200 bytes are passed on as 1600 samples.
  check.not_null(audioBuffer, "audio buffer must not be null")
      .even(startByte, "startByte", "startByte is not 2 byte aligned to sample size")
      .even(lengthBytes, "lengthBytes", "lengthBytes is not a multiple of 2")
      .within(audioBuffer, startByte, lengthBytes,
              "startByte + lengthBytes is over the end of the audioBuffer");
  if (!check.ok()) return nullptr;

  uint64_t consumed = 0;
  int32_t evaluated = 0;
  {
    // The inner block ends the pin before write_result makes its JNI calls.
    sonmira::PinnedBytes audio(env, audioBuffer, false);
    if (!audio.ok()) return nullptr;
    const auto* samples = reinterpret_cast<const int16_t*>(audio.get() + startByte);
    // The event and its time are passed as pointers into the instance, so their values carry over
    // from one call to the next.
    evaluated = sonmira::endpointer_process(instance->stream->state, samples,
                                            static_cast<uint64_t>(lengthBytes / 2), &consumed,
                                            &instance->event, &instance->event_timestamp_ms);
  }
  instance->bytes_consumed += static_cast<int64_t>(2 * consumed);
  // Without an evaluation the Java object keeps its earlier values. bytes_consumed has still
  // advanced, so the field catches up at the next evaluated call or is zeroed by a reset.
  if (evaluated) sonmira::write_result(env, instance);
  return instance->result;
}

JNIEXPORT void JNICALL Java_com_quorel_sonmira_QuorelEndpointer_nativeReset(JNIEnv* env, jclass,
                                                                            jlong handle) {
  auto* instance = sonmira::handle_to<EndpointerInstance>(handle);
  if (instance == nullptr) return;
  sonmira::endpointer_state_reset(instance->stream->state);
  instance->event_timestamp_ms = 0;
  instance->event = 0;
  instance->bytes_consumed = 0;
  // Written without waiting for audio, so a result object the caller already holds stops showing
  // the event from before the reset.
  sonmira::write_result(env, instance);
}

}  // extern "C"
