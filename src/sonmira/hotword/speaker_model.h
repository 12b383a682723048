// Speaker models: the DeepVerifierSpeakerModel byte format, the slots a
// recognizer keeps them in, and enrollment and adaptation of a slot.
//
// A model is the averaged int8 dvector of one speaker with its magnitude
// (rounded integer root of the sum of squares) and the number of utterances
// folded into it. On the wire it is a serialized struct with a version number
// (0) and no magic number; the activations are an in-place array aligned to 8
// from the start of the model bytes and padded with zeros to a multiple of 8.
// A slot record is the same record the reader fills, so a model is parsed
// straight into a slot and written straight from one.
//
//   speaker_model_slots_build        once per recognizer: untrained slots
//   speaker_model_load               a model given by the application
//   speaker_model_update             enrollment and adaptation (after speaker_score)
//   speaker_model_write              a slot back to bytes (speaker_model_size)
//   speaker_model_clear              the slot back to untrained
//
// The *_at forms take a slot index over a slot array and report a bad index
// with kSpeakerModelBadIndex. Nothing here allocates after the slot builds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sonmira/hotword/deep_verifier.h"
#include "sonmira/hotword/hotword_config.h"
#include "sonmira/support/arena.h"
#include "sonmira/support/struct_schema.h"
#include "sonmira/support/struct_writer.h"

namespace sonmira {

// One speaker model slot of a recognizer; also the record of a read model.
struct SpeakerModelSlot {
  int64_t verifier_id;   // id of the verifier the model belongs to
  uint16_t magnitude;    // rounded integer root of the sum of squared activations; 1 untrained
  int32_t train_count;   // utterances folded in; 0 = untrained
  int32_t length;        // activation length L (on the wire: activations_size)
  int8_t* activations;   // L rounded up to 8 values: the slot's own buffer (a read model's
                         // points into the read bytes)
  int32_t dvector_type;  // pooling the model was made with (kDvectorAverage ...)
};

// Status codes of the slot operations.
inline constexpr int32_t kSpeakerModelOk = 0;
inline constexpr int32_t kSpeakerModelBadIndex = 1;
inline constexpr int32_t kSpeakerModelInvalid = 2;      // unreadable or incompatible model
inline constexpr int32_t kSpeakerModelWriteFailed = 3;  // the buffer cannot hold the model

// A copy of `field` that diagnostics and the data-file tool know as `name`.
constexpr FieldDescription sm_field_named(FieldDescription field, const char* name) {
  field.name = name;
  return field;
}

// Missing required fields are reported in this order.
inline constexpr FieldDescription kDeepVerifierSpeakerModelFields[] = {
    SM_SCALAR(SpeakerModelSlot, verifier_id, 1, kWireInt64, SM_REQUIRED),
    SM_SCALAR(SpeakerModelSlot, magnitude, 2, kWireUint16, SM_REQUIRED),
    SM_SCALAR(SpeakerModelSlot, train_count, 3, kWireInt32, SM_REQUIRED),
    sm_field_named(SM_SCALAR(SpeakerModelSlot, length, 4, kWireInt32, SM_REQUIRED),
                   "activations_size"),
    SM_BLOB_FIELD(SpeakerModelSlot, activations, 5, 4, 1, 8, SM_REQUIRED | kFieldPadded),
    SM_SCALAR(SpeakerModelSlot, dvector_type, 6, kWireEnum8, SM_OPTIONAL),
};
inline constexpr StructDescription kDeepVerifierSpeakerModelDescription =
    SM_STRUCT_NAMED("DeepVerifierSpeakerModel", SpeakerModelSlot,
                    kDeepVerifierSpeakerModelFields, -1, 0);

// Makes `slot` an untrained slot for dvectors of `length` values: the data's
// verifier id and dvector type, magnitude 1, train count 0, and its own
// zeroed activation buffer of `length` rounded up to 8 from the arena. False
// after logging for a negative length, or when the arena fails.
bool speaker_model_slot_init(const DeepVerifierData* data, int32_t length,
                             SpeakerModelSlot* slot, StructArena* arena);

// `num_slots` untrained slots (speaker_model_slot_init) from the arena, or
// null (also for num_slots 0).
SpeakerModelSlot* speaker_model_slots_build(const DeepVerifierData* data, int32_t length,
                                            int32_t num_slots, StructArena* arena);

// Bytes of a written model of `length` activations: 34 + length rounded up
// to 8, or 28 for length 0 (the activations field then carries no data).
size_t speaker_model_size(int32_t length);

// Reads a model from `size` bytes into `storage` or a record from the arena.
// The record's activations point into `bytes`, which must outlive it. A
// missing dvector_type reads as 0. Returns null after logging the reader's
// messages.
SpeakerModelSlot* speaker_model_read(const uint8_t* bytes, size_t size, SpeakerModelSlot* storage,
                                     StructArena* arena);

// Writes `slot` into the writer: entry count 7, version 0, fields 1 to 6 in
// id order, the activations at the next multiple of 8 with zero filler to a
// multiple of 8. False after logging the first failure (a buffer too small,
// a dvector type of 256 or more).
bool speaker_model_write(const SpeakerModelSlot* slot, StructWriter* writer);

// Whether a model fits a hotword data file's verifier: false when the bytes
// do not parse or the data has no verifier (`config` or `verifier` null) or
// no speaker network; otherwise true exactly when the model's verifier id and
// dvector type equal the config's. The activation length is not compared.
bool speaker_model_compatible(const DeepVerifierConfig* config, const DeepVerifierData* verifier,
                              bool has_speaker_network, const uint8_t* bytes, size_t size);

// Loads a model into `slot`: it must parse, be compatible (as above), have
// exactly slot->length activations and a train count of at least 0. Its
// activations are copied into the slot's own buffer; the other fields are
// taken as read. Returns kSpeakerModelOk, or kSpeakerModelInvalid with every
// field of the slot as it was.
int32_t speaker_model_load(SpeakerModelSlot* slot, const DeepVerifierConfig* config,
                           const DeepVerifierData* verifier, bool has_speaker_network,
                           const uint8_t* bytes, size_t size);

// Back to untrained: magnitude 1, train count 0, activations zeroed; the
// verifier id, dvector type and length stay.
void speaker_model_clear(SpeakerModelSlot* slot);

// Folds the last utterance of `state` (dvector_quantize by data's type) into
// the slot: an untrained slot takes it as is, a slot trained on n utterances
// becomes (u + n × slot) / (n + 1) per value (toward zero); then train count
// n + 1 and the magnitude are updated. Nothing changes when the state has
// pooled no output. Returns the model score 1 - 1 / (train_count + 1) in
// every case.
float speaker_model_update(const DeepVerifierData* data, DeepVerifierState* state,
                           SpeakerModelSlot* slot);

// The slot operations by index into `slots` (num_slots entries).
int32_t speaker_model_load_at(SpeakerModelSlot* slots, int32_t num_slots, int32_t index,
                              const DeepVerifierConfig* config, const DeepVerifierData* verifier,
                              bool has_speaker_network, const uint8_t* bytes, size_t size);
int32_t speaker_model_clear_at(SpeakerModelSlot* slots, int32_t num_slots, int32_t index);
// Writes slot `index` into `size` bytes at `buffer`: kSpeakerModelOk,
// kSpeakerModelBadIndex or kSpeakerModelWriteFailed.
int32_t speaker_model_write_at(const SpeakerModelSlot* slots, int32_t num_slots, int32_t index,
                               uint8_t* buffer, size_t size);

}  // namespace sonmira
