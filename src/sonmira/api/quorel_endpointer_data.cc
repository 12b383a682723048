// JNI natives of com.quorel.sonmira.QuorelEndpointerData: copy an endpointer
// data file into a 16-byte aligned buffer of the instance's own, load it for
// one sample rate, answer the model id and ideal buffer size queries, and
// free it. QuorelEndpointer reads the instance through the Java object's
// `nativeEndpointerData` field (see quorel_endpointer_data_instance.h).
#include <jni.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sonmira/api/quorel_endpointer_data_instance.h"
#include "sonmira/endpointer/endpointer_data.h"
#include "sonmira/support/jni_bridge.h"

namespace sonmira {
namespace {

constexpr char kNotValidMessage[] = "QuorelEndpointerData is not valid";

void instance_free(EndpointerDataInstance* instance) {
  loaded_endpointer_data_free(instance->loaded);
  free(instance->bytes);
  free(instance);
}

}  // namespace
}  // namespace sonmira

using sonmira::EndpointerDataInstance;

extern "C" {

JNIEXPORT jlong JNICALL Java_com_quorel_sonmira_QuorelEndpointerData_nativeNew(
    JNIEnv* env, jclass, jbyteArray endpointerDataBytes, jint sampleRate) {
  if (sonmira::is_null_reference(env, endpointerDataBytes)) {
    sonmira::throw_illegal_argument_exception(env, "endpointerDataBytes must not be null");
    return 0;
  }
  auto* instance = static_cast<EndpointerDataInstance*>(calloc(1, sizeof(EndpointerDataInstance)));
  if (instance == nullptr) {
    sonmira::throw_out_of_memory_error(env, "Failed to allocate native endpointer data");
    return 0;
  }
  const jsize length = env->GetArrayLength(endpointerDataBytes);
  instance->size = static_cast<uint32_t>(length);
  // At least one byte, so that an empty array still gets a buffer of its own.
  instance->bytes = static_cast<uint8_t*>(memalign(16, length > 0 ? static_cast<size_t>(length) : 1));
  if (instance->bytes == nullptr) {
    free(instance);
    sonmira::throw_out_of_memory_error(env, "Failed to allocate internal data buffer");
    return 0;
  }
  env->GetByteArrayRegion(endpointerDataBytes, 0, length,
                          reinterpret_cast<jbyte*>(instance->bytes));
  instance->loaded = sonmira::endpointer_data_load(instance->bytes, instance->size,
                                                   static_cast<uint32_t>(sampleRate));
  if (instance->loaded == nullptr) {
    free(instance->bytes);
    free(instance);
    sonmira::throw_illegal_argument_exception(env, "Error parsing endpointer data buffer");
    return 0;
  }
  return sonmira::handle_from(instance);
}

JNIEXPORT void JNICALL Java_com_quorel_sonmira_QuorelEndpointerData_nativeClose(JNIEnv*, jclass,
                                                                                jlong handle) {
  auto* instance = sonmira::handle_to<EndpointerDataInstance>(handle);
  if (instance == nullptr) return;
  sonmira::instance_free(instance);
}

JNIEXPORT jint JNICALL Java_com_quorel_sonmira_QuorelEndpointerData_nativeIdealBufferBytes(
    JNIEnv* env, jclass, jlong handle) {
  auto* instance = sonmira::handle_to<EndpointerDataInstance>(handle);
  if (instance == nullptr) {
    sonmira::throw_null_pointer_exception(env, sonmira::kNotValidMessage);
    return 0;
  }
  const sonmira::FrontendData* frontend = &instance->loaded->data->frontend;
  const int64_t bytes = 2 * int64_t{frontend->frame_step} * int64_t{frontend->stacker_step};
  return static_cast<jint>(bytes > INT32_MAX ? INT32_MAX : bytes);
}

JNIEXPORT jstring JNICALL Java_com_quorel_sonmira_QuorelEndpointerData_nativeGetEndpointerModelId(
    JNIEnv* env, jclass, jlong handle) {
  auto* instance = sonmira::handle_to<EndpointerDataInstance>(handle);
  if (instance == nullptr) {
    sonmira::throw_null_pointer_exception(env, sonmira::kNotValidMessage);
    return nullptr;
  }
  const sonmira::LoadedEndpointerData* loaded = instance->loaded;
  if (loaded->model_id == nullptr || loaded->model_id_length == 0) return nullptr;
  // Read as a zero-terminated text, but never past the model id's own bytes.
  return sonmira::new_string_from_utf8_bytes(env, loaded->model_id, loaded->model_id_length);
}

}  // extern "C"
