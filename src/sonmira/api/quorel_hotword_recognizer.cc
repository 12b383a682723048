// JNI natives of com.quorel.sonmira.QuorelHotwordRecognizer: build one
// recognizer over a QuorelHotwordData's loaded data (optionally with speaker
// models, one per slot), feed it interleaved 16-bit little-endian PCM,
// switch enrollment mode, adapt a speaker model or make a new one from the
// last detection, reset it and free it.
//
// Every Java object the natives hand out repeatedly is made once in
// nativeNew and kept by a global reference: the QuorelHotwordResult that
// every nativeProcess fills and returns, its HotwordResult per hotword, the
// SpeakerResult with its score array and ConfidenceInterval per interval,
// and the Java string of every hotword's phrase. So nativeProcess only sets
// fields and allocates nothing, native or Java. A failed nativeNew releases
// everything it made, native memory and global references alike.
#include <jni.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "sonmira/api/quorel_hotword_data_instance.h"
#include "sonmira/hotword/hotword.h"
#include "sonmira/hotword/hotword_data.h"
#include "sonmira/hotword/speaker_model.h"
#include "sonmira/support/jni_bridge.h"

// Java byte arrays carry little-endian sample pairs, read here in place.
static_assert(std::endian::native == std::endian::little, "PCM is read in place as int16");

namespace sonmira {
namespace {

constexpr char kClosedMessage[] = "QuorelHotwordRecognizer has been closed";
// The '$' separates nested classes in JNI names. HotwordResult, SpeakerResult and
// ConfidenceInterval are nested inside QuorelHotwordResult, while AdaptSpeakerModelResult sits
// directly in the recognizer class. A Java rename or move has to be repeated here and in the
// signatures of the field tables below.
constexpr char kResultClass[] = "com/quorel/sonmira/QuorelHotwordRecognizer$QuorelHotwordResult";
constexpr char kHotwordResultClass[] =
    "com/quorel/sonmira/QuorelHotwordRecognizer$QuorelHotwordResult$HotwordResult";
constexpr char kSpeakerResultClass[] =
    "com/quorel/sonmira/QuorelHotwordRecognizer$QuorelHotwordResult$SpeakerResult";
constexpr char kIntervalClass[] =
    "com/quorel/sonmira/QuorelHotwordRecognizer$QuorelHotwordResult$ConfidenceInterval";
constexpr char kAdaptResultClass[] =
    "com/quorel/sonmira/QuorelHotwordRecognizer$AdaptSpeakerModelResult";

// One zero-filled system allocation per Java object; released by nativeClose.
struct RecognizerNative {
  HotwordDataNative* data;         // the data object's instance (not owned)
  HotwordRecognizer* recognizer;   // the HotwordState and its arena
  HotwordAudioIntake intake;       // C, channel_to_use, the channel buffer and pointers (owned)
  ProcessResult process;           // the last call's report
  // This is the length of the array given to nativeNew and may differ from the state's num_slots,
  // which comes from hotword_slot_count. Score output runs over this count, whereas the adaptation
  // index is checked against num_slots.
  int32_t num_models;              // K: speaker models given to nativeNew
  jobject result;                  // global: the QuorelHotwordResult
  int32_t num_hotwords;            // H: HotwordResult objects
  jobject* hotword_results;        // H globals
  // An entry stays null when the data has no phrase for that hotword. write_result then leaves the
  // Java phrase field as it is.
  jobject* phrases;                // H globals: each hotword's phrase as a string, or null
  jobject speaker_result;          // global: the SpeakerResult, or null without verification
  jobject speaker_scores;          // global: float[K], or null without verification
  // Set only once the intervals table exists, so that cleanup never walks a table that was not
  // allocated.
  int32_t num_intervals;           // ConfidenceInterval objects
  jobject* intervals;              // num_intervals globals, or null
  jclass hotword_result_class;     // global
  // Has to be a global reference because nativeAdaptSpeakerModel constructs an object from it in
  // later native calls, when a local reference from nativeNew would no longer be valid.
  jclass adapt_result_class;       // global
  jmethodID adapt_result_constructor;
  // QuorelHotwordResult
  jfieldID bytes_consumed;
  jfieldID speech_detected;
  jfieldID hotword_detected;
  jfieldID hotword_results_field;
  jfieldID speaker_result_field;
  // HotwordResult
  jfieldID hotword_fired;
  jfieldID hotword_low_confidence;
  jfieldID hotword_score;
  jfieldID hotword_start_time;
  jfieldID hotword_end_time;
  jfieldID hotword_end_hint;
  jfieldID hotword_power;
  jfieldID background_power;
  jfieldID phrase;
  // SpeakerResult
  jfieldID best_speaker;
  jfieldID speaker_detected;
  jfieldID should_adapt;
  jfieldID authenticated;
  jfieldID speaker_scores_field;
  jfieldID confidence_intervals;
  jfieldID threshold;
  jfieldID adaptation_threshold;
  jfieldID authentication_threshold;
  // ConfidenceInterval
  jfieldID interval_label;
  jfieldID interval_fired;
  jfieldID interval_left;
  jfieldID interval_right;
  // AdaptSpeakerModelResult
  jfieldID speaker_model;
  jfieldID model_score;
};

// One row of a lookup table: what to ask JNI for, the text to throw when it is absent, and the
// RecognizerNative member that stores the ID. A new Java field needs a member in the struct and a
// row in the table of its class.
struct FieldSpec {
  const char* name;
  const char* signature;
  const char* missing_message;
  jfieldID RecognizerNative::*id;
};

// Rows are resolved from top to bottom and the search stops at the first missing field, so row
// order decides which field an error message names. The signatures must match the Java
// declarations exactly, since JNI looks a field up by name and type together.
constexpr FieldSpec kResultFields[] = {
    {"bytesConsumed", "I", "QuorelHotwordResult.bytesConsumed with type I",
     &RecognizerNative::bytes_consumed},
    {"speechDetected", "Z", "QuorelHotwordResult.speechDetected with type Z",
     &RecognizerNative::speech_detected},
    {"hotwordDetected", "Z", "QuorelHotwordResult.hotwordDetected with type Z",
     &RecognizerNative::hotword_detected},
    {"hotwordResults",
     "[Lcom/quorel/sonmira/QuorelHotwordRecognizer$QuorelHotwordResult$HotwordResult;",
     "QuorelHotwordResult.hotwordResults with type "
     "[Lcom/quorel/sonmira/QuorelHotwordRecognizer$QuorelHotwordResult$HotwordResult;",
     &RecognizerNative::hotword_results_field},
    {"speakerResult",
     "Lcom/quorel/sonmira/QuorelHotwordRecognizer$QuorelHotwordResult$SpeakerResult;",
     "QuorelHotwordResult.speakerResult with type "
     "Lcom/quorel/sonmira/QuorelHotwordRecognizer$QuorelHotwordResult$SpeakerResult;",
     &RecognizerNative::speaker_result_field},
};

constexpr FieldSpec kHotwordResultFields[] = {
    {"hotwordFired", "Z", "HotwordResult.hotwordFired with type Z",
     &RecognizerNative::hotword_fired},
    {"hotwordLowConfidence", "Z", "HotwordResult.hotwordLowConfidence with type Z",
     &RecognizerNative::hotword_low_confidence},
    {"hotwordScore", "F", "HotwordResult.hotwordScore with type F",
     &RecognizerNative::hotword_score},
    {"hotwordStartTime", "J", "HotwordResult.hotwordStartTime with type J",
     &RecognizerNative::hotword_start_time},
    {"hotwordEndTime", "J", "HotwordResult.hotwordEndTime with type J",
     &RecognizerNative::hotword_end_time},
    {"hotwordEndHint", "Z", "HotwordResult.hotwordEndHint with type Z",
     &RecognizerNative::hotword_end_hint},
    {"hotwordPower", "F", "HotwordResult.hotwordPower with type F",
     &RecognizerNative::hotword_power},
    {"backgroundPower", "F", "HotwordResult.backgroundPower with type F",
     &RecognizerNative::background_power},
    {"phrase", "Ljava/lang/String;", "HotwordResult.phrase with type Ljava/lang/String;",
     &RecognizerNative::phrase},
};

// These IDs are resolved even when the data has no speaker verification, so the Java class must
// declare the fields in either case. Only the creation of the SpeakerResult object depends on
// verification.
constexpr FieldSpec kSpeakerResultFields[] = {
    {"bestSpeaker", "I", "SpeakerResult.bestSpeaker with type I",
     &RecognizerNative::best_speaker},
    {"speakerDetected", "Z", "SpeakerResult.speakerDetected with type Z",
     &RecognizerNative::speaker_detected},
    {"shouldAdapt", "Z", "SpeakerResult.shouldAdapt with type Z",
     &RecognizerNative::should_adapt},
    {"authenticated", "Z", "SpeakerResult.authenticated with type Z",
     &RecognizerNative::authenticated},
    {"speakerScores", "[F", "SpeakerResult.speakerScores with type [F",
     &RecognizerNative::speaker_scores_field},
    {"confidenceIntervals",
     "[Lcom/quorel/sonmira/QuorelHotwordRecognizer$QuorelHotwordResult$ConfidenceInterval;",
     "SpeakerResult.confidenceIntervals with type "
     "[Lcom/quorel/sonmira/QuorelHotwordRecognizer$QuorelHotwordResult$ConfidenceInterval;",
     &RecognizerNative::confidence_intervals},
    {"threshold", "F", "SpeakerResult.threshold with type F", &RecognizerNative::threshold},
    {"adaptationThreshold", "F", "SpeakerResult.adaptationThreshold with type F",
     &RecognizerNative::adaptation_threshold},
    {"authenticationThreshold", "F", "SpeakerResult.authenticationThreshold with type F",
     &RecognizerNative::authentication_threshold},
};

constexpr FieldSpec kIntervalFields[] = {
    {"label", "I", "ConfidenceInterval.label with type I", &RecognizerNative::interval_label},
    {"fired", "Z", "ConfidenceInterval.fired with type Z", &RecognizerNative::interval_fired},
    {"left", "F", "ConfidenceInterval.left with type F", &RecognizerNative::interval_left},
    {"right", "F", "ConfidenceInterval.right with type F", &RecognizerNative::interval_right},
};

// Used by nativeAdaptSpeakerModel, which fills a fresh object on each successful call instead of
// reusing one made in nativeNew.
constexpr FieldSpec kAdaptResultFields[] = {
    {"speakerModel", "[B", "AdaptSpeakerModelResult.speakerModel with type [B",
     &RecognizerNative::speaker_model},
    {"modelScore", "F", "AdaptSpeakerModelResult.modelScore with type F",
     &RecognizerNative::model_score},
};

// Releases a table of global references and then the table itself. Null entries are skipped
// because the tables come from calloc and may be only partly filled: if building three intervals
// fails at index 1, entry 0 is deleted and entries 1 and 2 are passed over.
void delete_globals(JNIEnv* env, jobject* table, int32_t count) {
  if (table == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    if (table[i] != nullptr) env->DeleteGlobalRef(table[i]);
  }
  free(table);
}

// Releases whatever the instance holds; safe on a partly built one and with
// an exception pending (it only deletes references and frees memory).
void instance_free(JNIEnv* env, RecognizerNative* native) {
  if (native->result != nullptr) env->DeleteGlobalRef(native->result);
  if (native->hotword_result_class != nullptr) env->DeleteGlobalRef(native->hotword_result_class);
  if (native->adapt_result_class != nullptr) env->DeleteGlobalRef(native->adapt_result_class);
  // num_hotwords is set after both hotword tables have been allocated. If the second allocation
  // fails, the count is still 0 and the first table, which has no entries yet, is simply freed.
  delete_globals(env, native->hotword_results, native->num_hotwords);
  delete_globals(env, native->phrases, native->num_hotwords);
  if (native->speaker_result != nullptr) env->DeleteGlobalRef(native->speaker_result);
  if (native->speaker_scores != nullptr) env->DeleteGlobalRef(native->speaker_scores);
  delete_globals(env, native->intervals, native->num_intervals);
  // Either intake array may be null, because the data decides whether each is needed and an
  // earlier failure may have come first. free accepts null.
  free(native->intake.channel_buffer);
  free(native->intake.channel_pointers);
  // When allocating the channel buffer or building the recognizer has failed, this pointer is
  // still null, so hotword_recognizer_free has to accept null.
  hotword_recognizer_free(native->recognizer);
  free(native);
}

// Looks up every field of `fields` on `cls`. On a missing one: the lookup's
// own exception is replaced by NoSuchFieldError with the field's message.
bool find_fields(JNIEnv* env, jclass cls, const FieldSpec* fields, size_t count,
                 RecognizerNative* native) {
  for (size_t i = 0; i < count; ++i) {
    jfieldID id = env->GetFieldID(cls, fields[i].name, fields[i].signature);
    if (id == nullptr) {
      // The pending lookup error has to be cleared first, because raising another exception
      // involves JNI calls that are not permitted while one is pending.
      env->ExceptionClear();
      throw_no_such_field_error(env, fields[i].missing_message);
      return false;
    }
    // Parsed as native->*(fields[i].id), which selects the struct member named by the table row.
    // IDs stored before a failure stay in the struct, which the caller then discards.
    native->*fields[i].id = id;
  }
  return true;
}

// The no-argument constructor of `cls`, or null with NoSuchMethodError
// `message` pending.
jmethodID find_constructor(JNIEnv* env, jclass cls, const char* message) {
  // "<init>" is the name JNI uses for constructors, and "()V" means no arguments and no return
  // value.
  jmethodID constructor = env->GetMethodID(cls, "<init>", "()V");
  if (constructor == nullptr) {
    env->ExceptionClear();
    throw_no_such_method_error(env, message);
  }
  return constructor;
}

// A new object of `cls` as a global reference, or null with OutOfMemoryError
// `message` pending (the construction's own exception replaced).
jobject new_global_object(JNIEnv* env, jclass cls, jmethodID constructor, const char* message) {
  jobject local = env->NewObject(cls, constructor);
  // The local reference is dropped as soon as the global one has been attempted. The loops that
  // call this once per hotword or interval therefore do not pile up local references, whose number
  // JNI limits.
  jobject global = local != nullptr ? env->NewGlobalRef(local) : nullptr;
  if (local != nullptr) env->DeleteLocalRef(local);
  if (global == nullptr) {
    env->ExceptionClear();
    throw_out_of_memory_error(env, message);
  }
  return global;
}

// A global reference to `local` (deleted), or null with OutOfMemoryError
// `message` pending.
jobject keep_global(JNIEnv* env, jobject local, const char* message) {
  // A null local is accepted and reported as a failure, so a caller can pass the result of a JNI
  // allocation straight in without testing it first.
  jobject global = local != nullptr ? env->NewGlobalRef(local) : nullptr;
  if (local != nullptr) env->DeleteLocalRef(local);
  if (global == nullptr) {
    env->ExceptionClear();
    throw_out_of_memory_error(env, message);
  }
  return global;
}

// The Java string of a phrase of `size` bytes: up to its first zero byte
// (a phrase stored without one ends with its last byte), as modified UTF-8
// (bytes that begin no well-formed UTF-8 sequence read as '?'). Null with
// OutOfMemoryError pending on failure.
jobject phrase_string(JNIEnv* env, const uint8_t* bytes, int32_t size) {
  const size_t length = static_cast<size_t>(size);
  // The buffer is sized for the converted text and not for the raw phrase, because modified UTF-8
  // can take more bytes than its input. NewStringUTF copies the text, so the buffer is freed right
  // after it.
  char* text = static_cast<char*>(malloc(modified_utf8_capacity(length)));
  if (text == nullptr) {
    throw_out_of_memory_error(env, "Failed to allocate buffer for phrase.");
    return nullptr;
  }
  modified_utf8_from_bytes(bytes, length, text);
  jstring string = env->NewStringUTF(text);
  free(text);
  // NewStringUTF normally leaves its own exception on failure. One is raised here only if none is
  // pending, so callers can rely on null meaning that an exception is set.
  if (string == nullptr && !env->ExceptionCheck()) {
    throw_out_of_memory_error(env, "Failed to create string for phrase");
  }
  return string;
}

// The SpeakerResult with its score array and intervals (nativeNew step 11).
bool build_speaker_result(JNIEnv* env, jclass speaker_class, jclass interval_class,
                          jmethodID interval_constructor, RecognizerNative* native) {
  // Runs whenever the data supports verification, even with no speaker models, in which case the
  // score array has length 0. The object is not attached to the QuorelHotwordResult here:
  // write_result attaches or detaches it after each processed buffer.
  jmethodID constructor =
      find_constructor(env, speaker_class, "void constructor for SpeakerResult");
  if (constructor == nullptr) return false;
  native->speaker_result =
      new_global_object(env, speaker_class, constructor, "Failed to allocate native SpeakerResult");
  if (native->speaker_result == nullptr) return false;
  native->speaker_scores = keep_global(env, env->NewFloatArray(native->num_models),
                                       "Failed to allocate speaker scores buffer");
  if (native->speaker_scores == nullptr) return false;
  // The array is attached once. Later calls overwrite its elements in place through the global
  // reference, so the field does not have to be set again.
  env->SetObjectField(native->speaker_result, native->speaker_scores_field,
                      native->speaker_scores);
  if (native->num_models == 0) {
    env->SetIntField(native->speaker_result, native->best_speaker, -1);
    env->SetBooleanField(native->speaker_result, native->speaker_detected, JNI_FALSE);
    env->SetBooleanField(native->speaker_result, native->should_adapt, JNI_FALSE);
    env->SetBooleanField(native->speaker_result, native->authenticated, JNI_FALSE);
  }

  // A negative count is treated as 0, which gives an empty Java array and no native table.
  const int32_t n =
      std::max(0, hotword_data_num_confidence_intervals(native->data->loaded->data));
  jobjectArray array = env->NewObjectArray(n, interval_class, nullptr);
  if (array == nullptr) {
    env->ExceptionClear();
    throw_out_of_memory_error(env, "Failed to allocate array for confidence interval results");
    return false;
  }
  // Once stored in the field, the array is kept alive by the SpeakerResult, so dropping the local
  // reference at the end does not lose it.
  env->SetObjectField(native->speaker_result, native->confidence_intervals, array);
  if (n > 0) {
    native->intervals = static_cast<jobject*>(calloc(static_cast<size_t>(n), sizeof(jobject)));
    if (native->intervals == nullptr) {
      env->DeleteLocalRef(array);
      throw_out_of_memory_error(env, "Failed to allocate internal array for confidence interval "
                                     "results");
      return false;
    }
    // Recorded before the loop fills the table, so that instance_free finds the intervals already
    // made if a later one fails.
    native->num_intervals = n;
  }
  for (int32_t i = 0; i < n; ++i) {
    native->intervals[i] = new_global_object(env, interval_class, interval_constructor,
                                             "Failed to allocate ConfidenceInterval");
    if (native->intervals[i] == nullptr) {
      env->DeleteLocalRef(array);
      return false;
    }
    // Java's array and the native table refer to the same objects. write_result can therefore
    // update an interval through the table without fetching it from the array.
    env->SetObjectArrayElement(array, i, native->intervals[i]);
  }
  env->DeleteLocalRef(array);
  return true;
}

// The HotwordResult of every hotword and the string of every phrase
// (nativeNew step 12).
bool build_hotword_results(JNIEnv* env, jmethodID constructor, RecognizerNative* native) {
  // Needs native->result to exist already, because the array of results is stored in one of its
  // fields. It works in two passes: first an object per hotword, then the phrase strings.
  const HotwordData* data = native->data->loaded->data;
  const int32_t n = hotword_data_num_hotwords(data);
  jobjectArray array = env->NewObjectArray(n, native->hotword_result_class, nullptr);
  if (array == nullptr) {
    env->ExceptionClear();
    throw_out_of_memory_error(env, "Failed to allocate array for hotword results");
    return false;
  }
  env->SetObjectField(native->result, native->hotword_results_field, array);
  // At least one entry is requested because calloc may return null for a size of 0, which would
  // look like an allocation failure when there are no hotwords.
  const size_t count = static_cast<size_t>(n > 0 ? n : 1);
  native->hotword_results = static_cast<jobject*>(calloc(count, sizeof(jobject)));
  if (native->hotword_results == nullptr) {
    env->DeleteLocalRef(array);
    throw_out_of_memory_error(env, "Failed to allocate internal array for hotword results");
    return false;
  }
  native->phrases = static_cast<jobject*>(calloc(count, sizeof(jobject)));
  if (native->phrases == nullptr) {
    env->DeleteLocalRef(array);
    throw_out_of_memory_error(env, "Failed to allocate internal array for hotword phrases");
    return false;
  }
  // From here on instance_free walks both tables over n entries. That is sound because calloc has
  // left the entries not yet filled as null.
  native->num_hotwords = n;
  for (int32_t i = 0; i < n; ++i) {
    native->hotword_results[i] = new_global_object(env, native->hotword_result_class, constructor,
                                                   "Failed to allocate HotwordResult");
    if (native->hotword_results[i] == nullptr) {
      env->DeleteLocalRef(array);
      return false;
    }
    env->SetObjectArrayElement(array, i, native->hotword_results[i]);
  }
  env->DeleteLocalRef(array);
  const HotwordEntry* hotwords = data->main.decision->hotwords;
  for (int32_t i = 0; i < n; ++i) {
    // A hotword without phrase bytes keeps a null entry, which is a normal state and not an error.
    if (hotwords[i].phrase == nullptr || hotwords[i].phrase_size <= 0) continue;
    jobject string = phrase_string(env, hotwords[i].phrase, hotwords[i].phrase_size);
    if (string == nullptr) return false;
    // keep_global also deletes the local string, so the loop holds no more than one phrase's local
    // reference at a time.
    native->phrases[i] = keep_global(env, string, "Failed to create string for phrase");
    if (native->phrases[i] == nullptr) return false;
  }
  return true;
}

// Steps 9 to 13 of nativeNew: every class, field and constructor in its
// order, then the result objects. False with an exception pending.
bool build_java_objects(JNIEnv* env, RecognizerNative* native, bool speaker_verification) {
  // From here on failures do not return early. Each step runs only if the one before it succeeded,
  // so the first exception stays the pending one and control still reaches the release of the
  // local class references at the end.
  jclass result_class = find_class_or_throw(env, kResultClass);
  if (result_class == nullptr) return false;
  bool ok = find_fields(env, result_class, kResultFields, std::size(kResultFields), native);

  jclass hotword_class = ok ? find_class_or_throw(env, kHotwordResultClass) : nullptr;
  if (hotword_class != nullptr) {
    native->hotword_result_class = static_cast<jclass>(env->NewGlobalRef(hotword_class));
    env->DeleteLocalRef(hotword_class);
    if (native->hotword_result_class == nullptr) {
      env->ExceptionClear();
      throw_out_of_memory_error(env, "Failed to allocate native QuorelHotwordResult");
    }
  }
  // Also false when an earlier step failed: hotword_class was then null, so the global reference
  // was never made. The later checks on speaker_class, interval_constructor and adapt_result_class
  // carry a failure forward in the same way.
  ok = native->hotword_result_class != nullptr;
  jmethodID hotword_constructor =
      ok ? find_constructor(env, native->hotword_result_class,
                            "void constructor for QuorelHotwordResult.HotwordResult")
         : nullptr;
  ok = hotword_constructor != nullptr &&
       find_fields(env, native->hotword_result_class, kHotwordResultFields,
                   std::size(kHotwordResultFields), native);

  jclass speaker_class = ok ? find_class_or_throw(env, kSpeakerResultClass) : nullptr;
  ok = speaker_class != nullptr &&
       find_fields(env, speaker_class, kSpeakerResultFields, std::size(kSpeakerResultFields),
                   native);

  jclass interval_class = ok ? find_class_or_throw(env, kIntervalClass) : nullptr;
  jmethodID interval_constructor =
      interval_class != nullptr
          ? find_constructor(env, interval_class,
                             "void constructor for QuorelHotwordResult.ConfidenceInterval")
          : nullptr;
  ok = interval_constructor != nullptr &&
       find_fields(env, interval_class, kIntervalFields, std::size(kIntervalFields), native);

  jclass adapt_class = ok ? find_class_or_throw(env, kAdaptResultClass) : nullptr;
  if (adapt_class != nullptr) {
    native->adapt_result_class = static_cast<jclass>(env->NewGlobalRef(adapt_class));
    env->DeleteLocalRef(adapt_class);
    if (native->adapt_result_class == nullptr) {
      env->ExceptionClear();
      throw_out_of_memory_error(env, "Failed to allocate adapt speaker result");
    }
  }
  ok = native->adapt_result_class != nullptr;
  native->adapt_result_constructor =
      ok ? find_constructor(env, native->adapt_result_class,
                            "void constructor for AdaptSpeakerModelResult")
         : nullptr;
  ok = native->adapt_result_constructor != nullptr &&
       find_fields(env, native->adapt_result_class, kAdaptResultFields,
                   std::size(kAdaptResultFields), native);

  // Looked up after the other classes are resolved, so that no result object is constructed until
  // the fields and constructors it depends on are known to exist. result_class is kept as a local
  // reference until then.
  jmethodID result_constructor =
      ok ? find_constructor(env, result_class, "void constructor for QuorelHotwordResult")
         : nullptr;
  if (result_constructor != nullptr) {
    native->result = new_global_object(env, result_class, result_constructor,
                                       "Failed to allocate native QuorelHotwordResult");
  }
  ok = native->result != nullptr;
  // Without verification speaker_result stays null, which write_result later takes as its cue to
  // skip the speaker part.
  if (ok && speaker_verification) {
    ok = build_speaker_result(env, speaker_class, interval_class, interval_constructor, native);
  }
  ok = ok && build_hotword_results(env, hotword_constructor, native);

  // hotword_class and adapt_class are absent here because their local references were already
  // deleted when the global ones were taken.
  env->DeleteLocalRef(result_class);
  if (speaker_class != nullptr) env->DeleteLocalRef(speaker_class);
  if (interval_class != nullptr) env->DeleteLocalRef(interval_class);
  return ok;
}

// nativeNew for both overloads; `models` is null for the first.
jlong recognizer_new(JNIEnv* env, jobject hotword_data, jobjectArray models, bool with_models) {
  int32_t num_models = 0;
  // The flag tells the overload without models, where null is expected, from the one with models,
  // where a null array is an error. An empty array is accepted and gives zero models.
  if (with_models) {
    if (is_null_reference(env, models)) {
      throw_null_pointer_exception(env, "speakerModelBytes must not be null");
      return 0;
    }
    num_models = env->GetArrayLength(models);
  }
  if (is_null_reference(env, hotword_data)) {
    throw_null_pointer_exception(env, "hotwordData is null.");
    return 0;
  }
  jclass data_class = find_class_or_throw(env, kHotwordDataClassPath);
  // The exception raised by the lookup is left pending and nothing has been allocated yet, so
  // returning 0 is enough.
  if (data_class == nullptr) return 0;
  jfieldID handle_field = env->GetFieldID(data_class, kHotwordDataHandleField, "J");
  env->DeleteLocalRef(data_class);
  if (handle_field == nullptr) {
    env->ExceptionClear();
    throw_no_such_field_error(env, "QuorelHotwordData.nativeHotwordData");
    return 0;
  }
  auto* data_native = handle_to<HotwordDataNative>(env->GetLongField(hotword_data, handle_field));
  // A zero handle field means the data object no longer has a native instance, so it must not be
  // dereferenced.
  if (data_native == nullptr) {
    throw_null_pointer_exception(env, "Provided hotwordData appears to have been deleted");
    return 0;
  }
  const HotwordData* data = data_native->loaded->data;
  const bool speaker_verification = hotword_data_has_speaker_verification(data);
  // Only actual models require verification support. An empty model array passes even with data
  // that has no speaker verification.
  if (num_models > 0 && !speaker_verification) {
    throw_unsupported_operation_exception(
        env, "Provided hotwordData does not support speaker verification");
    return 0;
  }

  // Zero filling is what lets instance_free run at any later point: references, tables and buffers
  // not yet created read as null, and the counts read as 0.
  auto* native = static_cast<RecognizerNative*>(calloc(1, sizeof(RecognizerNative)));
  if (native == nullptr) {
    throw_out_of_memory_error(env, "Failed to allocate native hotword recognizer");
    return 0;
  }
  native->data = data_native;
  native->num_models = num_models;
  HotwordAudioIntake& intake = native->intake;
  intake.num_channels = data_native->num_channels;
  intake.channel_to_use = data_native->channel_to_use;
  // The capacity counts int16 values and not bytes, so a capacity of 1600 allocates 3200 bytes.
  // When it is not positive, no buffer is made and the pointer stays null.
  intake.channel_capacity = hotword_channel_buffer_values(data);
  if (intake.channel_capacity > 0) {
    intake.channel_buffer = static_cast<int16_t*>(
        malloc(sizeof(int16_t) * static_cast<size_t>(intake.channel_capacity)));
    if (intake.channel_buffer == nullptr) {
      instance_free(env, native);
      throw_out_of_memory_error(env, "Failed to allocate multi-channel buffer");
      return 0;
    }
  }
  // The slot count is derived from both the data and the number of models, so it is not assumed to
  // equal num_models.
  native->recognizer = hotword_recognizer_build(data, hotword_slot_count(data, num_models));
  if (native->recognizer == nullptr) {
    instance_free(env, native);
    throw_illegal_argument_exception(env, "Error creating hotword state");
    return 0;
  }
  // The table has one pointer per channel and is made only for data that takes its audio through
  // such pointers.
  if (hotword_uses_channel_pointers(data)) {
    intake.channel_pointers = static_cast<const int16_t**>(
        calloc(static_cast<size_t>(intake.num_channels), sizeof(const int16_t*)));
    if (intake.channel_pointers == nullptr) {
      instance_free(env, native);
      throw_out_of_memory_error(env, "Failed to allocate multi-channel buffer.");
      return 0;
    }
  }
  // The helper leaves its exception pending, so only the cleanup is done here. Throwing again
  // would hide which class, field or allocation failed.
  if (!build_java_objects(env, native, speaker_verification)) {
    instance_free(env, native);
    return 0;
  }

  // The models, one per slot; a null element leaves its slot untrained.
  HotwordState* state = native->recognizer->state;
  for (int32_t i = 0; i < num_models; ++i) {
    auto model = static_cast<jbyteArray>(env->GetObjectArrayElement(models, i));
    if (is_null_reference(env, model)) {
      // is_null_reference can hold for a pointer that is not itself null, and such a local
      // reference still has to be released.
      if (model != nullptr) env->DeleteLocalRef(model);
      continue;
    }
    // Read before the array is pinned, so that the block below makes no JNI call of its own
    // between pinning and release.
    const jsize length = env->GetArrayLength(model);
    // Starts as invalid so that a failed pin, which never reaches the loader, takes the same
    // cleanup path as a refused model. The pinned flag then tells the two apart.
    int32_t status = kSpeakerModelInvalid;
    bool pinned = false;
    {
      PinnedBytes bytes(env, model, /*written=*/false);
      pinned = bytes.ok();
      if (pinned) {
        status = hotword_speaker_model_load(state, i, reinterpret_cast<const uint8_t*>(bytes.get()),
                                            static_cast<size_t>(length));
      }
    }
    // Released in each iteration so that a long model array does not accumulate local references.
    env->DeleteLocalRef(model);
    if (status != kSpeakerModelOk) {
      // One unusable model fails the whole construction, and the models already loaded into
      // earlier slots go with the recognizer.
      instance_free(env, native);
      // A failed pin has left its OutOfMemoryError pending.
      if (pinned) throw_illegal_argument_exception(env, "Invalid speaker model provided");
      return 0;
    }
  }
  return handle_from(native);
}

// Copies the last call's report into the result objects (nativeProcess step 7).
void write_result(JNIEnv* env, RecognizerNative* native) {
  const ProcessResult& p = native->process;
  // samples_consumed counts samples per channel, so it is multiplied by the channel count and by 2
  // bytes per sample: 1600 samples of 2 channels are 6400 bytes. No running total is kept here.
  const int64_t bytes = p.samples_consumed * native->intake.num_channels * 2;
  env->SetIntField(native->result, native->bytes_consumed, static_cast<jint>(bytes));
  // Set to true on every call, because nothing in the report feeds this field.
  env->SetBooleanField(native->result, native->speech_detected, JNI_TRUE);
  env->SetBooleanField(native->result, native->hotword_detected,
                       p.hotword_detected != 0 ? JNI_TRUE : JNI_FALSE);
  for (int32_t i = 0; i < native->num_hotwords; ++i) {
    jobject h = native->hotword_results[i];
    // The report may hold fewer decisions than there are hotwords, or none. With three hotwords
    // and a count of 1, the first takes its decision and the other two go to the clearing branch.
    if (i < p.count && p.decisions != nullptr) {
      const HotwordDecision& d = p.decisions[i];
      env->SetBooleanField(h, native->hotword_fired, d.fired != 0 ? JNI_TRUE : JNI_FALSE);
      env->SetBooleanField(h, native->hotword_low_confidence,
                           d.low_confidence != 0 ? JNI_TRUE : JNI_FALSE);
      // Scales the stored score so that 32768 corresponds to 1.0; a stored 16384 becomes 0.5.
      env->SetFloatField(h, native->hotword_score, static_cast<float>(d.score) / 32768.0f);
      env->SetLongField(h, native->hotword_start_time, d.start_time_ms);
      env->SetLongField(h, native->hotword_end_time, d.end_time_ms);
      env->SetBooleanField(h, native->hotword_end_hint, d.end_hint != 0 ? JNI_TRUE : JNI_FALSE);
      env->SetFloatField(h, native->hotword_power, d.hotword_power);
      env->SetFloatField(h, native->background_power, d.background_power);
      // Decision i carries hotword i's phrase, made into a string once.
      if (native->phrases[i] != nullptr) env->SetObjectField(h, native->phrase, native->phrases[i]);
    } else {
      // The objects are reused, so a hotword without a decision has to be cleared explicitly or it
      // would still show an earlier detection. The phrase is left in place.
      env->SetBooleanField(h, native->hotword_fired, JNI_FALSE);
      env->SetBooleanField(h, native->hotword_low_confidence, JNI_FALSE);
      env->SetFloatField(h, native->hotword_score, 0.0f);
      env->SetLongField(h, native->hotword_start_time, 0);
      env->SetLongField(h, native->hotword_end_time, 0);
      env->SetBooleanField(h, native->hotword_end_hint, JNI_FALSE);
      env->SetFloatField(h, native->hotword_power, 0.0f);
      env->SetFloatField(h, native->background_power, 0.0f);
    }
  }
  jobject s = native->speaker_result;
  // Null means that the data has no speaker verification, so there is no speaker object to fill or
  // clear.
  if (s == nullptr) return;
  const SpeakerDecision* d = p.speaker;
  if (native->num_models > 0 && d != nullptr) {
    // Attached again each time because a call without a speaker decision sets this field to null.
    env->SetObjectField(native->result, native->speaker_result_field, s);
    env->SetIntField(s, native->best_speaker, d->best_speaker);
    env->SetBooleanField(s, native->speaker_detected,
                         d->speaker_detected != 0 ? JNI_TRUE : JNI_FALSE);
    env->SetBooleanField(s, native->should_adapt, d->should_adapt != 0 ? JNI_TRUE : JNI_FALSE);
    env->SetBooleanField(s, native->authenticated, d->authenticated != 0 ? JNI_TRUE : JNI_FALSE);
    env->SetFloatField(s, native->threshold, d->threshold);
    env->SetFloatField(s, native->adaptation_threshold, d->adaptation_threshold);
    env->SetFloatField(s, native->authentication_threshold, d->authentication_threshold);
    // Bounded by both counts, so neither the Java objects made in nativeNew nor the intervals in
    // the decision are overrun.
    for (int32_t i = 0; i < native->num_intervals && i < d->num_intervals; ++i) {
      jobject interval = native->intervals[i];
      const ConfidenceIntervalDecision& c = d->intervals[i];
      env->SetIntField(interval, native->interval_label, c.label);
      env->SetBooleanField(interval, native->interval_fired, c.fired != 0 ? JNI_TRUE : JNI_FALSE);
      env->SetFloatField(interval, native->interval_left, c.left);
      env->SetFloatField(interval, native->interval_right, c.right);
    }
    auto scores = static_cast<jfloatArray>(native->speaker_scores);
    for (int32_t i = 0; i < native->num_models; ++i) {
      // Every given model gets a value. With three models and two slots in the decision, the third
      // score is written as 0, as are all of them when the score array is null.
      const float score = d->scores != nullptr && i < d->num_slots ? d->scores[i] : 0.0f;
      env->SetFloatArrayRegion(scores, i, 1, &score);
    }
  } else {
    // -1 stands for no speaker, since 0 is a valid index. The object is cleared even though it is
    // detached below, because a caller may still hold it from an earlier result.
    env->SetIntField(s, native->best_speaker, -1);
    env->SetBooleanField(s, native->speaker_detected, JNI_FALSE);
    env->SetBooleanField(s, native->should_adapt, JNI_FALSE);
    env->SetBooleanField(s, native->authenticated, JNI_FALSE);
    env->SetFloatField(s, native->threshold, 0.0f);
    env->SetFloatField(s, native->adaptation_threshold, 0.0f);
    env->SetFloatField(s, native->authentication_threshold, 0.0f);
    // Java sees a null speakerResult after this call. The object itself survives through the
    // native global reference and can be attached again later.
    env->SetObjectField(native->result, native->speaker_result_field, nullptr);
  }
}

}  // namespace
}  // namespace sonmira

using sonmira::ArgumentCheck;
using sonmira::RecognizerNative;

extern "C" {

// nativeNew is overloaded, so JNI requires the argument signature in the symbol name after a
// double underscore. There "_2" encodes ';' and a '/' in the class name becomes '_'.
JNIEXPORT jlong JNICALL
Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeNew__Lcom_quorel_sonmira_QuorelHotwordData_2(
    JNIEnv* env, jclass, jobject hotwordData) {
  return sonmira::recognizer_new(env, hotwordData, nullptr, false);
}

// The suffix "_3_3B" encodes "[[B", a byte[][]. Changing the Java parameter types changes this
// symbol, and the method would then no longer be found by name.
JNIEXPORT jlong JNICALL
Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeNew__Lcom_quorel_sonmira_QuorelHotwordData_2_3_3B(
    JNIEnv* env, jclass, jobject hotwordData, jobjectArray speakerModelBytes) {
  return sonmira::recognizer_new(env, hotwordData, speakerModelBytes, true);
}

JNIEXPORT void JNICALL Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeClose(JNIEnv* env,
                                                                                   jclass,
                                                                                   jlong handle) {
  auto* native = sonmira::handle_to<RecognizerNative>(handle);
  // Closing a null handle does nothing, unlike the other natives here, which throw. A real handle
  // may be closed only once, and neither it nor the result objects' native references may be used
  // by this code afterwards.
  if (native == nullptr) return;
  sonmira::instance_free(env, native);
}

JNIEXPORT void JNICALL Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeSetEnrollmentMode(
    JNIEnv* env, jclass, jlong handle, jboolean enrollment) {
  auto* native = sonmira::handle_to<RecognizerNative>(handle);
  if (native == nullptr) {
    sonmira::throw_illegal_state_exception(env, sonmira::kClosedMessage);
    return;
  }
  // Only sets a flag in the recognizer state, normalized to 1 or 0. Models, slots and the Java
  // result objects are not touched.
  native->recognizer->state->enrollment = enrollment ? 1 : 0;
}

// Validates the buffer, runs the recognizer on the pinned bytes and then copies the report to
// Java. The returned object is shared between calls, so a caller that wants to keep its values
// must copy them before processing more audio.
JNIEXPORT jobject JNICALL Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeProcess(
    JNIEnv* env, jclass, jlong handle, jbyteArray audioBuffer, jint startByte, jint lengthBytes) {
  auto* native = sonmira::handle_to<RecognizerNative>(handle);
  if (native == nullptr) {
    sonmira::throw_illegal_state_exception(env, sonmira::kClosedMessage);
    return nullptr;
  }
  // Used as a divisor in the check below, which C++ evaluates even if an earlier check in the
  // chain has failed. It cannot be 0, because QuorelHotwordData's nativeNew refuses channel counts
  // below 1.
  const int32_t channels = native->intake.num_channels;
  ArgumentCheck check(env);
  // The last check keeps interleaved frames whole. With 2 channels, 6400 bytes are 3200 samples
  // and pass, while 6402 bytes are 3201 samples and leave a remainder of 1.
  check.not_null(audioBuffer, "audio buffer must not be null")
      .even(startByte, "startByte", "startByte is not 2 byte aligned to sample size")
      .even(lengthBytes, "lengthBytes", "lengthBytes is not a multiple of 2")
      .within(audioBuffer, startByte, lengthBytes,
              "startByte + lengthBytes is over the end of the audioBuffer")
      .require((lengthBytes / 2) % channels == 0,
               "Audio does not contain the correct number of samples given the number of "
               "channels");
  if (!check.ok()) return nullptr;
  {
    sonmira::PinnedBytes audio(env, audioBuffer, /*written=*/false);
    if (!audio.ok()) return nullptr;  // OutOfMemoryError pending
    const auto* samples = reinterpret_cast<const int16_t*>(audio.get() + startByte);
    // The length passed is the number of samples over all channels together, not per channel. The
    // report lands in native->process, from which write_result reads once the pin has ended.
    sonmira::hotword_process_audio(native->recognizer->state, &native->intake, samples,
                                   lengthBytes / 2, &native->process);
  }
  sonmira::write_result(env, native);
  return native->result;
}

JNIEXPORT jobject JNICALL Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeAdaptSpeakerModel(
    JNIEnv* env, jclass, jlong handle, jint speakerModelIndex) {
  auto* native = sonmira::handle_to<RecognizerNative>(handle);
  if (native == nullptr) {
    sonmira::throw_illegal_state_exception(env, sonmira::kClosedMessage);
    return nullptr;
  }
  sonmira::HotwordState* state = native->recognizer->state;
  // Checked against the slots the state really has, before the index reaches the adaptation code.
  // A bad-index status from that code is mapped to the same exception.
  if (speakerModelIndex < 0 || speakerModelIndex >= state->num_slots) {
    sonmira::throw_array_index_out_of_bounds_exception(env, "Invalid speaker model index");
    return nullptr;
  }
  float model_score = 0.0f;
  const int32_t status = sonmira::hotword_speaker_model_adapt(state, speakerModelIndex,
                                                              &model_score);
  if (status == sonmira::kSpeakerModelBadIndex) {
    sonmira::throw_array_index_out_of_bounds_exception(env, "Invalid speaker model index");
    return nullptr;
  }
  if (status != sonmira::kSpeakerModelOk) {
    sonmira::throw_runtime_exception(env, "Unexpected return code from adaptation");
    return nullptr;
  }
  // The size is asked of the state and used both for the Java array and as the limit for writing,
  // so the two cannot disagree.
  const size_t size = sonmira::hotword_speaker_model_size(state);
  jbyteArray model = env->NewByteArray(static_cast<jsize>(size));
  if (model == nullptr) {
    env->ExceptionClear();
    sonmira::throw_out_of_memory_error(env, "Failed to allocate buffer for speaker model");
    return nullptr;
  }
  int32_t written = sonmira::kSpeakerModelWriteFailed;
  {
    // Unlike the other pins this one is marked as written, because the model is produced directly
    // in the Java array's bytes and must be visible to Java after the block.
    sonmira::PinnedBytes bytes(env, model, /*written=*/true);
    if (!bytes.ok()) return nullptr;  // OutOfMemoryError pending
    written = sonmira::hotword_speaker_model_write(
        state, speakerModelIndex, reinterpret_cast<uint8_t*>(bytes.get()), size);
  }
  if (written != sonmira::kSpeakerModelOk) {
    sonmira::throw_runtime_exception(env, "Failed to extract adapted speaker model");
    return nullptr;
  }
  // A new object is made on each call, so results from earlier adaptations stay as they were.
  jobject result = env->NewObject(native->adapt_result_class, native->adapt_result_constructor);
  if (result == nullptr) {
    env->ExceptionClear();
    sonmira::throw_out_of_memory_error(env, "Failed to allocate adapt speaker result");
    return nullptr;
  }
  env->SetFloatField(result, native->model_score, model_score);
  env->SetObjectField(result, native->speaker_model, model);
  // The result's field now keeps the array alive, so the local reference is no longer needed.
  env->DeleteLocalRef(model);
  return result;
}

JNIEXPORT jbyteArray JNICALL
Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeNewSpeakerFromProcessedAudio(JNIEnv* env,
                                                                                  jclass,
                                                                                  jlong handle) {
  auto* native = sonmira::handle_to<RecognizerNative>(handle);
  if (native == nullptr) {
    sonmira::throw_illegal_state_exception(env, "QuorelHotwordDataState has been closed");
    return nullptr;
  }
  sonmira::HotwordState* state = native->recognizer->state;
  // At least one slot is required as well as verification support, so a recognizer whose state has
  // no slots is refused before any buffer is allocated.
  if (!sonmira::hotword_data_has_speaker_verification(state->data) || state->num_slots < 1) {
    sonmira::throw_unsupported_operation_exception(
        env, "Speaker verification is not supported with the given data");
    return nullptr;
  }
  const size_t size = sonmira::hotword_speaker_model_size(state);
  // Both buffers are requested before either is tested. The single exit at the end can then free
  // both, whichever failed, since free accepts null.
  auto* model = static_cast<uint8_t*>(malloc(size));
  auto* backup = static_cast<uint8_t*>(malloc(size));
  jbyteArray result = nullptr;
  if (model == nullptr || backup == nullptr) {
    sonmira::throw_out_of_memory_error(env, "Failed to allocate native buffers for speaker data");
  } else {
    // Each status stands for the step that failed, and each gets its own message. Only the success
    // case creates the Java array; in the others result stays null and an exception is raised.
    switch (sonmira::hotword_speaker_model_new(state, model, backup, size)) {
      case sonmira::kNewSpeakerOk:
        result = env->NewByteArray(static_cast<jsize>(size));
        if (result == nullptr) {
          env->ExceptionClear();
          sonmira::throw_out_of_memory_error(env, "Failed to allocate return array");
        } else {
          // The model is copied out of the native buffer, so freeing that buffer below does not
          // affect the returned array.
          env->SetByteArrayRegion(result, 0, static_cast<jsize>(size),
                                  reinterpret_cast<const jbyte*>(model));
        }
        break;
      case sonmira::kNewSpeakerBackupFailed:
        sonmira::throw_runtime_exception(env, "Failed to backup original speaker model");
        break;
      case sonmira::kNewSpeakerAdaptFailed:
        sonmira::throw_runtime_exception(env, "Failed to adapt new speaker model");
        break;
      case sonmira::kNewSpeakerWriteFailed:
        sonmira::throw_runtime_exception(env, "Failed to generate new speaker model");
        break;
      // Any status not listed above is reported as a failure to put back the original model.
      default:
        sonmira::throw_runtime_exception(env, "Failed to restore original speaker model");
        break;
    }
  }
  free(model);
  free(backup);
  return result;
}

JNIEXPORT void JNICALL Java_com_quorel_sonmira_QuorelHotwordRecognizer_nativeReset(JNIEnv* env,
                                                                                   jclass,
                                                                                   jlong handle) {
  auto* native = sonmira::handle_to<RecognizerNative>(handle);
  if (native == nullptr) {
    sonmira::throw_illegal_state_exception(env, sonmira::kClosedMessage);
    return;
  }
  // Only the native state is reset. The shared Java result keeps the values of the last processed
  // buffer until the next nativeProcess overwrites them.
  sonmira::hotword_recognizer_reset(native->recognizer->state);
}

}  // extern "C"
