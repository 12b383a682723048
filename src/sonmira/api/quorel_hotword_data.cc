// JNI natives of com.quorel.sonmira.QuorelHotwordData: copy a hotword data
// file into a 16-byte aligned buffer of the instance's own, load it for one
// sample rate and channel layout (optionally without its coarse stage),
// answer the queries about the loaded data, and free it. Recognizers read the
// instance through the Java object's `nativeHotwordData` field (see
// quorel_hotword_data_instance.h).
#include <jni.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>

#include "sonmira/api/quorel_hotword_data_instance.h"
#include "sonmira/hotword/hotword_data.h"
#include "sonmira/hotword/speaker_model.h"
#include "sonmira/support/jni_bridge.h"
#include "sonmira/support/log.h"

namespace sonmira {
namespace {

// The engine version reported when a data file is refused.
constexpr int kHotwordEngineVersion = 404917207;

constexpr char kNotValidMessage[] = "QuorelHotwordData is not valid";
constexpr char kNoSpeakerVerificationMessage[] =
    "QuorelHotwordData does not contain speaker verification";

void instance_free(HotwordDataNative* instance) {
  hotword_data_release(instance->loaded);
  free(instance->bytes);
  free(instance);
}

}  // namespace
}  // namespace sonmira

using sonmira::ArgumentCheck;
using sonmira::HotwordDataNative;

extern "C" {

JNIEXPORT jlong JNICALL Java_com_quorel_sonmira_QuorelHotwordData_nativeNew(
    JNIEnv* env, jclass, jbyteArray hotwordDataBytes, jint sampleRate, jint numChannels,
    jint channelToUse, jboolean removeCoarseStage) {
  ArgumentCheck check(env);
  check.not_null(hotwordDataBytes, "hotwordDataBytes must not be null")
      .require(numChannels > 0, "numChannels must be positive")
      .require(channelToUse < numChannels, "channelToUse must be less than numChannels")
      .non_negative(channelToUse, "channelToUse");
  if (!check.ok()) return 0;

  auto* instance = static_cast<HotwordDataNative*>(calloc(1, sizeof(HotwordDataNative)));
  if (instance == nullptr) {
    sonmira::throw_out_of_memory_error(env, "Failed to allocate native hotword data");
    return 0;
  }
  instance->num_channels = numChannels;
  instance->channel_to_use = channelToUse;
  const jsize length = env->GetArrayLength(hotwordDataBytes);
  instance->size = length;
  // At least one byte, so that an empty array still gets a buffer of its own.
  instance->bytes =
      static_cast<uint8_t*>(memalign(16, length > 0 ? static_cast<size_t>(length) : 1));
  if (instance->bytes == nullptr) {
    free(instance);
    sonmira::throw_out_of_memory_error(env, "Failed to allocate internal data buffer");
    return 0;
  }
  env->GetByteArrayRegion(hotwordDataBytes, 0, length, reinterpret_cast<jbyte*>(instance->bytes));
  instance->loaded = sonmira::hotword_data_load(instance->bytes, static_cast<size_t>(length),
                                                static_cast<uint32_t>(sampleRate), nullptr,
                                                nullptr, numChannels);
  if (instance->loaded == nullptr) {
    free(instance->bytes);
    free(instance);
    sonmira::log_error("Failed to parse hotword.data. Current micro version: %d",
                       sonmira::kHotwordEngineVersion);
    sonmira::throw_illegal_argument_exception(env, "Error parsing hotword data buffer");
    return 0;
  }
  if (removeCoarseStage) sonmira::hotword_data_disable_coarse(instance->loaded->data);
  return sonmira::handle_from(instance);
}

JNIEXPORT void JNICALL Java_com_quorel_sonmira_QuorelHotwordData_nativeClose(JNIEnv*, jclass,
                                                                             jlong handle) {
  auto* instance = sonmira::handle_to<HotwordDataNative>(handle);
  if (instance == nullptr) return;
  sonmira::instance_free(instance);
}

JNIEXPORT jstring JNICALL Java_com_quorel_sonmira_QuorelHotwordData_nativeGetHotwordModelId(
    JNIEnv* env, jclass, jlong handle) {
  auto* instance = sonmira::handle_to<HotwordDataNative>(handle);
  if (instance == nullptr) {
    sonmira::throw_null_pointer_exception(env, sonmira::kNotValidMessage);
    return nullptr;
  }
  const sonmira::LoadedHotwordData* loaded = instance->loaded;
  if (loaded->model_id == nullptr || loaded->model_id_length == 0) return nullptr;
  // Up to the zero the checksum trailer ends with, never past the model id's
  // own bytes; bytes that are not UTF-8 become '?' (NewStringUTF takes only
  // modified UTF-8).
  return sonmira::new_string_from_utf8_bytes(env, loaded->model_id, loaded->model_id_length);
}

JNIEXPORT jboolean JNICALL
Java_com_quorel_sonmira_QuorelHotwordData_nativeIsSpeakerVerificationEnabled(JNIEnv* env, jclass,
                                                                             jlong handle) {
  auto* instance = sonmira::handle_to<HotwordDataNative>(handle);
  if (instance == nullptr) {
    sonmira::throw_null_pointer_exception(env, sonmira::kNotValidMessage);
    return JNI_FALSE;
  }
  return sonmira::hotword_data_has_speaker_verification(instance->loaded->data) ? JNI_TRUE
                                                                                 : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_quorel_sonmira_QuorelHotwordData_nativeIsSpeakerModelCompatible(
    JNIEnv* env, jclass, jlong handle, jbyteArray speakerModel) {
  auto* instance = sonmira::handle_to<HotwordDataNative>(handle);
  if (instance == nullptr) {
    sonmira::throw_null_pointer_exception(env, sonmira::kNotValidMessage);
    return JNI_FALSE;
  }
  const sonmira::HotwordData* data = instance->loaded->data;
  if (!sonmira::hotword_data_has_speaker_verification(data)) {
    sonmira::throw_unsupported_operation_exception(env, sonmira::kNoSpeakerVerificationMessage);
    return JNI_FALSE;
  }
  ArgumentCheck check(env);
  check.not_null(speakerModel, "speakerModel must not be null");
  if (!check.ok()) return JNI_FALSE;
  const jsize length = env->GetArrayLength(speakerModel);
  sonmira::PinnedBytes model(env, speakerModel, /*written=*/false);
  if (!model.ok()) return JNI_FALSE;  // OutOfMemoryError pending
  const bool compatible = sonmira::speaker_model_compatible(
      data->config.speaker_id_config, data->verifier, /*has_speaker_network=*/true,
      reinterpret_cast<const uint8_t*>(model.get()), static_cast<size_t>(length));
  return compatible ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL
Java_com_quorel_sonmira_QuorelHotwordData_nativeMaxNumImpostorAttemptsForVoiceUnlock(JNIEnv* env,
                                                                                     jclass,
                                                                                     jlong handle) {
  auto* instance = sonmira::handle_to<HotwordDataNative>(handle);
  if (instance == nullptr) {
    sonmira::throw_null_pointer_exception(env, sonmira::kNotValidMessage);
    return 0;
  }
  const sonmira::HotwordData* data = instance->loaded->data;
  if (!sonmira::hotword_data_has_speaker_verification(data)) {
    sonmira::throw_unsupported_operation_exception(env, sonmira::kNoSpeakerVerificationMessage);
    return 0;
  }
  // Held as a uint8_t: 0 ... 255.
  return sonmira::hotword_data_max_impostor_attempts(data);
}

JNIEXPORT jint JNICALL Java_com_quorel_sonmira_QuorelHotwordData_nativeIdealBufferBytes(
    JNIEnv* env, jclass, jlong handle) {
  auto* instance = sonmira::handle_to<HotwordDataNative>(handle);
  if (instance == nullptr) {
    sonmira::throw_null_pointer_exception(env, sonmira::kNotValidMessage);
    return 0;
  }
  // Interleaved 16-bit samples of every channel for one stacker step. Real
  // data gives a few thousand bytes; the 64-bit product and the clamp only
  // keep an absurd sample rate or channel count from wrapping.
  const int64_t bytes = int64_t{instance->num_channels} *
                        int64_t{sonmira::hotword_data_ideal_buffer_samples(instance->loaded->data)} *
                        2;
  return static_cast<jint>(bytes > INT32_MAX ? INT32_MAX : bytes);
}

}  // extern "C"
