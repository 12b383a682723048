/*
 * Checks how a hotword data file is turned into runnable stages, and how a bad one is refused. The
 * tests describe a file through option structs or a StructEncoder, encode it to bytes and hand
 * those to Loaded, which loads its own copy and releases the result. An accepted file is then
 * checked value by value in the built data; a refused one gives a null pointer and a log text.
 * Since messages are written during the load, a LogCapture must exist before the Loaded it
 * watches. The schema tests go one level lower and call struct_read directly with an arena they
 * free themselves.
 */
#include "sonmira/hotword/hotword_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hotword/hotword_testing.h"
#include "sonmira/support/data_file_integrity.h"
#include "sonmira/support/struct_reader.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

using testing::hotword_file_bytes;
using testing::HotwordFileOptions;
using testing::HotwordTestHotword;
using testing::HotwordTestInput;
using testing::HotwordTestSpeaker;
using testing::HotwordTestStage;
using testing::HotwordTestTarget;

// Loads `bytes` (an aligned copy) at 16 kHz; freed with the object.
class Loaded {
 public:
  // Loads in the initializer list, so the result is ready once the object exists. A refused load
  // doesn't throw or assert here: it leaves a null pointer, which the tests look for through
  // get().
  explicit Loaded(const std::vector<uint8_t>& bytes, int32_t channels = 1)
      : bytes_(bytes),
        loaded_(
            hotword_data_load(bytes_.data(), bytes_.size(), 16000, nullptr, nullptr, channels)) {}
  // Runs for refused loads too, so the release call also receives null. The body runs before the
  // members are destroyed, so the bytes are still there while the data is released.
  ~Loaded() { hotword_data_release(loaded_); }
  // Dereferencing is valid only after get() was found non-null, which is why the tests use
  // ASSERT_NE, not EXPECT_NE, before they go on. The same holds for data().
  LoadedHotwordData* operator->() const { return loaded_; }
  LoadedHotwordData* get() const { return loaded_; }
  const HotwordData* data() const { return loaded_->data; }
  // The end of the private copy, not of the vector passed in. Pointers kept by the loaded data
  // point into this copy, so offsets have to be worked out from here.
  const uint8_t* bytes_end() const { return bytes_.data() + bytes_.size(); }

 private:
  // Must stay declared before loaded_: members are initialized in declaration order, and the load
  // reads these bytes. It must also outlive the loaded data, which keeps pointers into it, such as
  // the model id.
  testing::AlignedBytes bytes_;
  LoadedHotwordData* loaded_;
};

// The window is the current frame plus both contexts, so input_of(1, 1) describes 1 + 1 + 1 = 3
// frames.
HotwordTestInput input_of(int16_t left, int16_t right) {
  HotwordTestInput input;
  input.left_context = left;
  input.right_context = right;
  return input;
}

// A main stage whose hotwords differ in target count: the first uses all three targets, the second
// just target 2. The refused case for the rewind offset relies on the larger count, 3.
HotwordTestStage three_target_main() {
  HotwordTestStage main;
  main.targets = {HotwordTestTarget{3, 0.1}, HotwordTestTarget{1, 0.0}, HotwordTestTarget{2, 0.05}};
  HotwordTestHotword first;
  first.threshold = 0.6;
  first.target_ids = {0, 1, 2};
  first.phrase = "ok sonmira";
  // The keys are schema field names, given for the fields to be written besides the threshold,
  // targets and phrase. A field not named here is left to its default.
  first.fields = {{"lower_threshold", 0.4},
                  {"near_miss_threshold", 0.3},
                  {"near_miss_min_frame_separation", 5},
                  {"near_miss_max_frame_separation", 20},
                  {"hotword_score_history_size", 5},
                  {"start_time_ms_offset", 20}};
  HotwordTestHotword second;
  second.threshold = 0.7;
  second.target_ids = {2};
  // Score target 1 is not among this hotword's own target_ids. That is accepted, because the id is
  // checked against the stage's three targets and not against the hotword's list.
  second.fields = {{"score_target_id", 1}, {"enable_sid", 0}};
  main.hotwords = {first, second};
  main.input = input_of(1, 1);
  return main;
}

// Every stage, every MicroHotwordConfig scalar and a sealed model id.
HotwordFileOptions full_options() {
  // The values differ from stage to stage so that a test can tell which stage a built value came
  // from, for example a right context of 2 for the reference and a left context of 2 for the
  // speaker.
  HotwordFileOptions o;
  o.main = three_target_main();
  HotwordTestStage coarse;
  coarse.hotwords[0].threshold = 0.3;
  coarse.input = HotwordTestInput{};
  o.coarse = coarse;
  HotwordTestStage reference;
  // Two targets are needed for the ids 1 and 0 below to be valid. The reversed order shows that
  // the ids are kept as written and not sorted or renumbered.
  reference.targets = {HotwordTestTarget{}, HotwordTestTarget{}};
  reference.hotwords[0].target_ids = {1, 0};
  reference.input = input_of(0, 2);
  o.reference = reference;
  HotwordTestSpeaker speaker;
  // These assigned fields replace the speaker's list as a whole, so threshold, which the schema
  // requires, has to be among them.
  speaker.fields = {{"id", 77},
                    {"threshold", 0.7},
                    {"dvector_type", 1},
                    {"max_voice_unlock_impostor_attempts", 3},
                    {"offset_from_last_hotword_target_for_rewind", 1}};
  speaker.intervals = {
      {{"label", 4}, {"left_boundary_inclusive", 0.25}, {"right_boundary_exclusive", 0.5}},
      {{"label", 9}, {"left_boundary_inclusive", 0.5}, {"right_boundary_exclusive", 1.0}}};
  speaker.input = input_of(2, 0);
  o.speaker = speaker;
  o.config_fields = {{"flags", 7},
                     {"rewind_frames", 40},
                     {"coarse_pad_frames", 5},
                     {"audio_pad_ms", 150},
                     {"maximum_audio_preamble_ms", 1500}};
  // Setting an id makes the file a sealed one: a checksum and a closing zero follow the name at
  // the end of the file.
  o.model_id = "hotword-test-full";
  return o;
}

TEST(HotwordDataLoad, BuildsEveryStage) {
  // The encoded bytes get a name because the checksum is computed from them again at the end of
  // the test.
  const std::vector<uint8_t> bytes = hotword_file_bytes(full_options());
  Loaded loaded(bytes, 2);
  ASSERT_NE(loaded.get(), nullptr);
  const HotwordData* data = loaded.data();
  EXPECT_EQ(data->callback, nullptr);
  EXPECT_EQ(data->num_channels, 2);
  EXPECT_EQ(data->config.flags, 7);
  EXPECT_EQ(data->config.rewind_frames, 40);
  EXPECT_EQ(data->config.coarse_pad_frames, 5);
  EXPECT_EQ(data->audio_pad_ms, 150);
  EXPECT_EQ(data->maximum_audio_preamble_ms, 1500);
  // Not among the config fields that were written, so this is the value a fresh load starts with.
  EXPECT_EQ(data->countdown_period_frames, 0);

  // Main stage: two hotwords over three targets, input of 3 frames.
  ASSERT_NE(data->main.decision, nullptr);
  const DeepHotwordData* main = data->main.decision;
  EXPECT_EQ(main->num_hotwords, 2);
  EXPECT_EQ(main->num_targets, 3);
  EXPECT_EQ(main->frames_per_output, 1);
  // 10 ms at 16 kHz is 160 samples, the same step that the frontend reports below as frame_step.
  EXPECT_EQ(main->frame_step_ms, 10);
  EXPECT_EQ(main->sliding_window, 100);
  // The string is built from pointer and size, so the check doesn't depend on a zero after the
  // phrase.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(main->hotwords[0].phrase),
                        main->hotwords[0].phrase_size),
            "ok sonmira");
  EXPECT_EQ(main->hotwords[1].score_target_id, 1);
  EXPECT_EQ(main->hotwords[1].enable_sid, 0);
  EXPECT_EQ(data->main.input_spec->left_context, 1);
  EXPECT_EQ(data->main.input_spec->right_context, 1);
  // One output for each of the three targets. A network with fewer outputs than its stage has
  // targets is refused.
  EXPECT_EQ(neural_net_output_size(data->main.network), 3);

  ASSERT_NE(data->coarse.decision, nullptr);
  ASSERT_NE(data->coarse.network, nullptr);
  // Hotword thresholds are held in steps of 1/32768: 0.3 × 32768 = 9830.4, stored as 9830. The
  // verifier threshold below uses steps of 1/256 instead, so the two can't be compared directly.
  EXPECT_EQ(data->coarse.decision->hotwords[0].thresholds.threshold, 9830);  // 0.3
  ASSERT_NE(data->reference.decision, nullptr);
  EXPECT_EQ(data->reference.decision->hotwords[0].target_ids[0], 1);
  EXPECT_EQ(data->reference.input_spec->right_context, 2);

  // Speaker stage.
  ASSERT_TRUE(hotword_data_has_speaker_verification(data));
  ASSERT_NE(data->verifier, nullptr);
  EXPECT_EQ(data->verifier->id, 77);
  EXPECT_EQ(data->verifier->threshold, 179);  // 0.7 × 256 = 179.2
  EXPECT_EQ(data->verifier->dvector_type, 1);
  // Comes from offset_from_last_hotword_target_for_rewind. The value 1 is valid since it lies
  // below 3, the most targets of a main hotword.
  EXPECT_EQ(data->verifier->rewind_target_offset, 1);
  EXPECT_EQ(data->speaker_input_spec->left_context, 2);
  EXPECT_EQ(neural_net_output_size(data->speaker_network), 4);

  // The frontend keeps the widest contexts of the four inputs.
  EXPECT_EQ(data->frontend.left_context, 2);
  EXPECT_EQ(data->frontend.right_context, 2);
  EXPECT_EQ(data->frontend.frame_step, 160);

  // Counts the main stage's hotwords. The coarse and reference stages have hotwords of their own,
  // and these don't add to the 2.
  EXPECT_EQ(hotword_data_num_hotwords(data), 2);
  EXPECT_EQ(hotword_data_num_confidence_intervals(data), 2);
  EXPECT_EQ(hotword_data_max_impostor_attempts(data), 3);
  // One stacker step of 1 frame times 160 samples per frame.
  EXPECT_EQ(hotword_data_ideal_buffer_samples(data), 160);

  // The sealed model id is kept: the name, the checksum and the zero.
  ASSERT_EQ(loaded->model_id_length, strlen("hotword-test-full") + kModelIdTrailerSize);
  // The id is the last thing in the file, and it is kept as a pointer into the loaded bytes rather
  // than as a copy.
  EXPECT_EQ(loaded->model_id + loaded->model_id_length, loaded.bytes_end());
  char checksum[kModelIdTrailerSize];
  ASSERT_TRUE(data_file_hash(bytes.data(), bytes.size(), checksum));
  // Reads the id as a C string, which works because the trailer ends in a zero. The comparison
  // therefore covers the name and the checksum, and the zero is what ends it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded->model_id)),
            std::string("hotword-test-full") + checksum);
}

TEST(HotwordDataLoad, AbsentFieldsTakeTheirDefaults) {
  HotwordFileOptions options;
  // A default speaker stage is added so that speaker_id_config exists and its defaults can be
  // read.
  options.speaker = HotwordTestSpeaker{};
  Loaded loaded(hotword_file_bytes(options));
  ASSERT_NE(loaded.get(), nullptr);
  const HotwordData* data = loaded.data();
  EXPECT_EQ(data->config.maximum_audio_preamble_ms, 2000);
  // The default has to appear twice: in the parsed config and in the value copied from it into the
  // built data.
  EXPECT_EQ(data->maximum_audio_preamble_ms, 2000);
  const HotwordConfig& hotword = data->config.hotword_config.hotwords[0];
  EXPECT_EQ(hotword.enable_sid, 1);
  EXPECT_EQ(hotword.score_target_id, -1);
  // Exact float comparison is fine here, since -1 has an exact float representation.
  EXPECT_EQ(hotword.lower_threshold, -1.0f);
  EXPECT_EQ(hotword.near_miss_timeout_frames, -1);
  // The defaults must also survive the step from the parsed config to the built decision data, so
  // both are checked.
  EXPECT_EQ(data->main.decision->hotwords[0].enable_sid, 1);
  EXPECT_EQ(data->main.decision->hotwords[0].score_target_id, -1);
  const DeepVerifierConfig* verifier = data->config.speaker_id_config;
  EXPECT_EQ(verifier->OBSOLETE_rewind_frames, -1);
  EXPECT_EQ(verifier->OBSOLETE_unstacked_rewind_frames, -1);
  EXPECT_EQ(verifier->offset_from_last_hotword_target_for_rewind, -1);
  EXPECT_EQ(data->verifier->adaptation_threshold, 256);  // 1.0
  // 0 means that there is a speaker stage without intervals. Without a speaker stage the same call
  // returns -1, as checked below, so callers must not treat the two alike.
  EXPECT_EQ(hotword_data_num_confidence_intervals(data), 0);
  EXPECT_EQ(loaded->model_id, nullptr);
  EXPECT_EQ(loaded->model_id_length, 0);
  // Without a speaker network there is no verification and no interval.
  Loaded plain(hotword_file_bytes());
  ASSERT_NE(plain.get(), nullptr);
  EXPECT_FALSE(hotword_data_has_speaker_verification(plain.data()));
  EXPECT_EQ(hotword_data_num_confidence_intervals(plain.data()), -1);
  EXPECT_EQ(hotword_data_max_impostor_attempts(plain.data()), 0);
  EXPECT_EQ(plain.data()->coarse.network, nullptr);
  EXPECT_EQ(plain.data()->reference.decision, nullptr);
}

// With a step of 3 frames and 160 samples a frame the buffer is 3 × 160 = 480 samples. The left
// context of 2 makes the window 3 frames, as long as the step.
TEST(HotwordDataLoad, IdealBufferIsOneStackerStepOfSamples) {
  HotwordFileOptions options;
  options.left_context = 2;
  options.stacker_step = 3;
  Loaded loaded(hotword_file_bytes(options));
  ASSERT_NE(loaded.get(), nullptr);
  EXPECT_EQ(hotword_data_ideal_buffer_samples(loaded.data()), 480);
  // One network output every 3 frames.
  EXPECT_EQ(loaded.data()->main.decision->frames_per_output, 3);
}

TEST(HotwordDataLoad, DisablingTheCoarseStageLeavesTheOthers) {
  Loaded loaded(hotword_file_bytes(full_options()));
  ASSERT_NE(loaded.get(), nullptr);
  // Taken through operator-> because data() returns a const pointer and the call below changes the
  // data.
  HotwordData* data = loaded->data;
  // Clears the stage in the parsed config as well as in the built data, so that neither still
  // refers to a coarse stage. The padding, 5 in the file, goes to 0 with it.
  hotword_data_disable_coarse(data);
  EXPECT_EQ(data->config.coarse_pad_frames, 0);
  EXPECT_EQ(data->config.coarse_hotword_config, nullptr);
  EXPECT_EQ(data->coarse.decision, nullptr);
  EXPECT_EQ(data->coarse.network, nullptr);
  EXPECT_NE(data->main.decision, nullptr);
  EXPECT_NE(data->reference.decision, nullptr);
  EXPECT_NE(data->speaker_network, nullptr);
}

TEST(HotwordDataLoad, RefusesBadHeaders) {
  // An entry count, the magic number 0x7373 and version 6, both low byte first, and nothing more.
  // The header is accepted, so the load gets as far as the first required field and reports that
  // one.
  std::vector<uint8_t> no_fields = {2, 0x73, 0x73, 6, 0};
  std::vector<uint8_t> version_5 = hotword_file_bytes();
  // Byte 3 is the low byte of the version, after the count and the two magic bytes.
  version_5[3] = 5;
  std::vector<uint8_t> magic = hotword_file_bytes();
  // Changes the high byte alone, so the magic number reads as 0x7473.
  magic[2] = 0x74;
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    const char* log;
  } cases[] = {
      {"entry count 2", no_fields, "config has not been set in MicroHotwordDataFile.\n"},
      {"version 5", version_5, "Invalid version number for MicroHotwordDataFile.\n"},
      {"magic 0x7473", magic, "Invalid magic number for MicroHotwordDataFile.\n"},
      {"empty",
       {},
       "read failed &magic_number buffer.size 0 length 2 pos 0\n"
       "Failed to read MicroHotwordDataFile's magic number.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log;
    Loaded loaded(c.bytes);
    EXPECT_EQ(loaded.get(), nullptr);
    // Compares the whole log, so an extra message from a later step would fail the case too.
    EXPECT_EQ(log.text(), c.log);
  }
}

TEST(HotwordDataLoad, ModelIdsShorterThanTheTrailerAreRefused) {
  // The trailer takes 23 bytes, so 22 is the longest id that must be refused, and 23, tried below,
  // is the shortest that can load.
  for (size_t length : {1u, 22u}) {
    SCOPED_TRACE(length);
    StructEncoder file = testing::hotword_file_encoder({});
    const std::vector<uint8_t> id(length, 'x');
    // set_blob writes the length field along with the bytes. The load thus gets past the
    // dependency check and fails on the length itself.
    file.set_blob("model_id", id);
    testing::LogCapture log;
    Loaded loaded(file.encode());
    EXPECT_EQ(loaded.get(), nullptr);
    EXPECT_EQ(log.text(), "Invalid model ID length found in data buffer.\n");
  }
  // 23 bytes: an empty name, the checksum and the zero.
  HotwordFileOptions options;
  options.model_id = "";
  const std::vector<uint8_t> bytes = hotword_file_bytes(options);
  Loaded loaded(bytes);
  ASSERT_NE(loaded.get(), nullptr);
  ASSERT_EQ(loaded->model_id_length, 23);
  char checksum[kModelIdTrailerSize];
  ASSERT_TRUE(data_file_hash(bytes.data(), bytes.size(), checksum));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded->model_id)), checksum);
  // A length without the id's bytes is not verified and keeps no id.
  StructEncoder bare = testing::hotword_file_encoder({});
  // Writes the length field alone, with no model_id field after it.
  bare.set_int("model_id_length", 40);
  Loaded unverified(bare.encode());
  ASSERT_NE(unverified.get(), nullptr);
  EXPECT_EQ(unverified->model_id, nullptr);
  // The 40 written in the file isn't carried over: with no id bytes, the reported length is 0 to
  // match the null pointer.
  EXPECT_EQ(unverified->model_id_length, 0);
}

TEST(HotwordDataLoad, AFlippedByteFailsTheChecksum) {
  HotwordFileOptions options;
  options.main.hotwords[0].phrase = "phrase";
  options.model_id = "m";
  std::vector<uint8_t> bytes = hotword_file_bytes(options);
  // A string copy lets find search past the zero bytes in the file. It also stays unchanged, so
  // the position found is that in the original bytes.
  const std::string text(bytes.begin(), bytes.end());
  // Must be an assertion: npos used as an index in the next step would write outside the vector.
  ASSERT_NE(text.find("phrase"), std::string::npos);
  bytes[text.find("phrase")] = 'P';  // still a valid file, with another phrase
  testing::LogCapture log;
  Loaded loaded(bytes);
  EXPECT_EQ(loaded.get(), nullptr);
  EXPECT_EQ(log.text(), "Checksum of hotword data file differs.\n");
}

// A reader needs the length to know how many bytes the id takes, so model_id must come after
// model_id_length. set_raw writes field 255 without adding the length, which allows the wrong
// order here.
TEST(HotwordDataLoad, ModelIdBeforeItsLengthIsADependencyError) {
  StructEncoder file = testing::hotword_file_encoder({});
  file.set_raw(255, {'a', 'b'});
  file.set_int("model_id_length", 2);
  testing::LogCapture log;
  Loaded loaded(file.encode());
  EXPECT_EQ(loaded.get(), nullptr);
  EXPECT_EQ(log.text(),
            "model_id_length has not been set yet, and it is a dependency for model_id.\n");
}

// A speaker network of three layers, the last an identity over the four
// band units, and main networks whose last layer is rectified.
HotwordFileOptions legacy_options(std::optional<int32_t> minor_version) {
  HotwordFileOptions options;
  options.minor_version = minor_version;
  std::vector<testing::EndpointerTestLayer> detector =
      testing::band_network_layers(testing::kHotwordChannels, 1, 0, 1);
  detector[1].activation_type = 0;
  options.main.network = detector;
  options.reference = HotwordTestStage{};
  options.reference->network = detector;
  options.coarse = HotwordTestStage{};
  options.coarse->network = detector;
  HotwordTestSpeaker speaker;
  std::vector<testing::EndpointerTestLayer> layers =
      testing::band_network_layers(testing::kHotwordChannels, 1, 0, 4);
  // A copy of the second layer, so the added third layer has the same shape and differs in its
  // activation type alone.
  testing::EndpointerTestLayer last = layers[1];
  last.activation_type = 1;
  layers.push_back(last);
  speaker.network = layers;
  speaker.output_function = 4;
  options.speaker = speaker;
  return options;
}

// An absent minor_version must behave like 0: the speaker network goes from 3 layers to 2, its
// output function from 4 to 2, and the last layer of the main and coarse networks from activation
// 0 to 1. From minor_version 1 the same networks are kept as written.
TEST(HotwordDataLoad, LegacyFilesGetTheirNetworkAdjustments) {
  const struct {
    const char* label;
    std::optional<int32_t> minor_version;
    uint32_t speaker_layers, speaker_output_function, detector_activation;
  } cases[] = {
      {"minor_version absent", std::nullopt, 2, 2, 1},
      {"minor_version 0", 0, 2, 2, 1},
      {"minor_version 1", 1, 3, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Loaded loaded(hotword_file_bytes(legacy_options(c.minor_version)));
    ASSERT_NE(loaded.get(), nullptr);
    const HotwordData* data = loaded.data();
    EXPECT_EQ(data->speaker_network->num_layers, c.speaker_layers);
    EXPECT_EQ(data->speaker_network->output_function, c.speaker_output_function);
    EXPECT_EQ(data->main.network->layers[1].activation_type, c.detector_activation);
    EXPECT_EQ(data->coarse.network->layers[1].activation_type, c.detector_activation);
    // The reference network is never adjusted.
    EXPECT_EQ(data->reference.network->layers[1].activation_type, 0u);
  }
}

// In each row process_steps is rewind_steps + 1. OBSOLETE_rewind_frames 5 is used as it is and the
// step becomes S, so the row gives 5, 6 and 3. The unstacked 12 is divided by the file's step, 12
// / 4 = 3, before the step becomes S = 1; a file step of 0 gives 0 rewind steps instead of a
// division. With both unset, the step of 2 stays.
TEST(HotwordDataLoad, VerifierRewindFieldsRewriteTheSpeakerStacker) {
  const struct {
    const char* label;
    int32_t stacker_step;  // S of the frontend
    testing::TestFields fields;
    int32_t speaker_step;  // stacked_frame_step written in the file
    int32_t rewind_steps, process_steps, step;
  } cases[] = {
      {"OBSOLETE_rewind_frames 5, S = 3", 3, {{"OBSOLETE_rewind_frames", 5}}, 1, 5, 6, 3},
      {"OBSOLETE_unstacked_rewind_frames 12, step 4",
       1,
       {{"OBSOLETE_unstacked_rewind_frames", 12}},
       4,
       3,
       4,
       1},
      {"OBSOLETE_unstacked_rewind_frames 12, step 0",
       1,
       {{"OBSOLETE_unstacked_rewind_frames", 12}},
       0,
       0,
       1,
       1},
      {"both unset", 1, {}, 2, 0, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HotwordFileOptions options;
    options.stacker_step = c.stacker_step;
    // The current frame plus S - 1 earlier ones: for S = 3 a left context of 2.
    options.left_context = c.stacker_step - 1;  // a window of S frames
    HotwordTestSpeaker speaker;
    // Appends, so the fields that a default speaker starts with are kept.
    speaker.fields.insert(speaker.fields.end(), c.fields.begin(), c.fields.end());
    // The speaker needs an input of its own, because setting either rewind field without one is
    // refused.
    speaker.input = HotwordTestInput{};
    speaker.input->step = c.speaker_step;
    options.speaker = speaker;
    Loaded loaded(hotword_file_bytes(options));
    ASSERT_NE(loaded.get(), nullptr);
    const NNInputSpec* input_spec = loaded.data()->speaker_input_spec;
    EXPECT_EQ(input_spec->rewind_steps, c.rewind_steps);
    EXPECT_EQ(input_spec->process_steps, c.process_steps);
    EXPECT_EQ(input_spec->step, c.step);
  }
}

// One way to spoil a file that would otherwise load. The change is applied to fresh default
// options, so cases don't affect each other and a refusal can be traced to the one change.
struct RefusedCase {
  const char* label;
  std::function<void(HotwordFileOptions&)> change;
  std::string log;  // the whole log of the load
};

// Many values sit just beyond a limit, such as dvector_type 3 where 0 to 2 are valid, or a window
// of 65537 against 65536. A window of -1 is reported as 4294967295, its unsigned value, so the
// same upper limit refuses it. A new check in the loader needs its exact message here.
std::vector<RefusedCase> refused_cases() {
  const auto speaker = [](HotwordFileOptions& o) { o.speaker.emplace(); };
  return {
      {"no main network", [](auto& o) { o.main.with_network = false; },
       "MicroHotwordDataFile has no hotword_nn_config: the main stage needs a network.\n"},
      {"coarse network without settings",
       [](auto& o) {
         // An optional stage needs both its network and its settings. The cases remove one half at
         // a time for coarse, reference and speaker, and the message names the half that is
         // missing.
         o.coarse.emplace();
         o.coarse->with_config = false;
       },
       "MicroHotwordDataFile has coarse_hotword_nn_config but its MicroHotwordConfig has no "
       "coarse_hotword_config.\n"},
      {"coarse settings without network",
       [](auto& o) {
         o.coarse.emplace();
         o.coarse->with_network = false;
       },
       "MicroHotwordConfig has coarse_hotword_config but the MicroHotwordDataFile has no "
       "coarse_hotword_nn_config.\n"},
      {"reference network without settings",
       [](auto& o) {
         o.reference.emplace();
         o.reference->with_config = false;
       },
       "MicroHotwordDataFile has reference_hotword_nn_config but its MicroHotwordConfig has no "
       "reference_hotword_config.\n"},
      {"reference settings without network",
       [](auto& o) {
         o.reference.emplace();
         o.reference->with_network = false;
       },
       "MicroHotwordConfig has reference_hotword_config but the MicroHotwordDataFile has no "
       "reference_hotword_nn_config.\n"},
      {"speaker network without settings",
       [&](auto& o) {
         speaker(o);
         o.speaker->with_config = false;
       },
       "MicroHotwordDataFile has speaker_id_nn_config but its MicroHotwordConfig has no "
       "speaker_id_config.\n"},
      {"speaker settings without network",
       [&](auto& o) {
         speaker(o);
         o.speaker->with_network = false;
       },
       "MicroHotwordConfig has speaker_id_config but the MicroHotwordDataFile has no "
       "speaker_id_nn_config.\n"},
      {"rewind frames without a speaker stacker",
       [&](auto& o) {
         speaker(o);
         o.speaker->fields.push_back({"OBSOLETE_rewind_frames", 4});
       },
       "DeepVerifierConfig OBSOLETE_rewind_frames is 4 but MicroHotwordConfig has no "
       "speaker_id_frontend_to_nn_input to rewrite.\n"},
      {"unstacked rewind frames without a speaker stacker",
       [&](auto& o) {
         speaker(o);
         // 0 is refused as well: the field counts as unset at its default of -1, not at 0.
         o.speaker->fields.push_back({"OBSOLETE_unstacked_rewind_frames", 0});
       },
       "DeepVerifierConfig OBSOLETE_unstacked_rewind_frames is 0 but MicroHotwordConfig has no "
       "speaker_id_frontend_to_nn_input to rewrite.\n"},
      {"dvector_type 3",
       [&](auto& o) {
         speaker(o);
         o.speaker->fields.push_back({"dvector_type", 3});
       },
       "DeepVerifierConfig dvector_type is 3: it must be 0 (average), 1 (maximum) or 2 (last "
       "output).\n"},
      {"rewind offset below -1",
       [&](auto& o) {
         speaker(o);
         o.speaker->fields.push_back({"offset_from_last_hotword_target_for_rewind", -2});
       },
       "DeepVerifierConfig offset_from_last_hotword_target_for_rewind is -2: it must be -1 "
       "(none) or a target offset of at least 0.\n"},
      {"rewind offset at the main hotwords' target count",
       [&](auto& o) {
         // The first hotword has three targets, so offsets 0 to 2 are valid and 3 is the first
         // beyond them. The second hotword's single target doesn't lower the limit.
         o.main = three_target_main();
         speaker(o);
         o.speaker->fields.push_back({"offset_from_last_hotword_target_for_rewind", 3});
       },
       "DeepVerifierConfig offset_from_last_hotword_target_for_rewind is 3: it must be below 3, "
       "the most targets of a main hotword.\n"},
      {"target id past the targets",
       [](auto& o) {
         o.main.hotwords[0].target_ids = {0, 1};
       },
       "HotwordConfig 0 target_ids[1] is 1: the stage has 1 targets.\n"},
      {"negative target id in the coarse stage",
       [](auto& o) {
         o.coarse.emplace();
         // The bad id is put in a second hotword so that the message has to name index 1, which
         // shows that the check goes past the first one.
         o.coarse->hotwords.push_back(HotwordTestHotword{});
         o.coarse->hotwords[1].target_ids = {-1};
       },
       "HotwordConfig 1 target_ids[0] is -1: the stage has 1 targets.\n"},
      {"score target past the targets",
       [](auto& o) {
         // The limit is the number of targets in the stage: with one target just -1 and 0 are
         // valid.
         o.main.hotwords[0].fields = {{"score_target_id", 1}};
       },
       "HotwordConfig 0 score_target_id is 1: it must be -1 or one of the stage's 1 targets.\n"},
      {"hotword without targets", [](auto& o) { o.main.hotwords[0].target_ids = {}; },
       "HotwordConfig 0 num_targets is 0: a hotword needs at least one target.\n"},
      {"fewer outputs than targets",
       [](auto& o) {
         o.main.targets.assign(2, HotwordTestTarget{});
         // Set explicitly because a stage otherwise gets a network with one output per target. The
         // last argument asks for one output where there are two targets.
         o.main.network = testing::band_network_layers(testing::kHotwordChannels, 1, 0, 1);
       },
       "MicroHotwordDataFile hotword_nn_config has 1 outputs, fewer than the 2 targets of "
       "hotword_config.\n"},
      {"smoothing window longer than the sliding window",
       [](auto& o) {
         o.main.sliding_window_size = 10;
         // One output longer than the sliding window of 10 set just before.
         o.main.targets[0].smoothing_window_size = 11;
       },
       "TargetConfig 0 smoothing_window_size 11 gives a smoothing window of 11 outputs, longer "
       "than the sliding window of 10.\n"},
      {"phrase size without phrase",
       [](auto& o) {
         o.main.hotwords[0].fields = {{"phrase_size", 4}};
       },
       "HotwordConfig 0 phrase_size is 4 but phrase is missing.\n"},
      {"negative phrase size",
       [](auto& o) {
         o.main.hotwords[0].fields = {{"phrase_size", -1}};
       },
       "HotwordConfig 0 phrase_size is -1: a count must not be negative.\n"},
      {"table size without table",
       [](auto& o) {
         o.main.hotwords[0].fields = {{"threshold_table_size", 1}};
       },
       "HotwordConfig 0 threshold_table_size is 1 but threshold_table_config is missing.\n"},
      {"negative history",
       [](auto& o) {
         o.main.hotwords[0].fields = {{"hotword_score_history_size", -1}};
       },
       "HotwordConfig 0 hotword_score_history_size is -1: it must lie in [0, 65536].\n"},
      {"slider factor count without factors",
       [](auto& o) {
         // Sets the count in the stage's own fields, not in those of a hotword, so the message
         // names DeepHotwordConfig.
         o.main.fields = {{"num_slider_threshold_adjustment_factors", 2}};
       },
       "DeepHotwordConfig num_slider_threshold_adjustment_factors is 2 but "
       "slider_threshold_adjustment_factors is missing.\n"},
      {"window beyond 65536 outputs", [](auto& o) { o.main.sliding_window_size = 65537; },
       "DeepHotwordConfig sliding_window_size 65537 gives a window of 65537 outputs, above "
       "65536.\n"},
      {"negative window", [](auto& o) { o.main.sliding_window_size = -1; },
       "DeepHotwordConfig sliding_window_size -1 gives a window of 4294967295 outputs, above "
       "65536.\n"},
      {"stacker step 0", [](auto& o) { o.stacker_step = 0; },
       "The main stage's network gives an output every 0 frames (stacker step 0 times its layer "
       "delays): it must be 1 ... 2147483647.\n"},
      {"input without channels",
       [](auto& o) {
         o.main.input.emplace();
         o.main.input->channels = 0;
         // The network is given outright with kHotwordChannels inputs, so the fault lies in the
         // input's channel count alone.
         o.main.network = testing::band_network_layers(testing::kHotwordChannels, 1, 0, 1);
       },
       "FrontendToNNInputConfig hotword_frontend_to_nn_input num_nn_input_channels is 0: a "
       "network input needs at least one channel.\n"},
  };
}

TEST(HotwordDataLoad, RefusesWhatARecognizerCouldNotRunWith) {
  for (const RefusedCase& c : refused_cases()) {
    SCOPED_TRACE(c.label);
    // Created anew for each case, since change edits it in place.
    HotwordFileOptions options;
    c.change(options);
    testing::LogCapture log;
    Loaded loaded(hotword_file_bytes(options));
    EXPECT_EQ(loaded.get(), nullptr);
    EXPECT_EQ(log.text(), c.log);
  }
}

TEST(HotwordDataLoad, RefusesChannelCountsItCannotHold) {
  // The values next to both ends of the valid range 1 to 32767, and a negative one. The file
  // itself is a default one that loads with one channel.
  for (int32_t channels : {0, -1, 32768}) {
    SCOPED_TRACE(channels);
    testing::LogCapture log;
    Loaded loaded(hotword_file_bytes(), channels);
    EXPECT_EQ(loaded.get(), nullptr);
    EXPECT_EQ(log.text(), "Hotword data for " + std::to_string(channels) +
                              " audio channels: the channel count must be 1 ... 32767.\n");
  }
}

// Missing required fields are reported in schema order, one at a time.
TEST(HotwordSchemas, MissingRequiredFieldsInTheirOrder) {
  // Steps build on each other: add puts further fields into the same encoder, and the read after
  // it must name the next required field still absent.
  struct Step {
    std::function<void(StructEncoder&)> add;
    std::string missing;  // the report once the fields so far are written
  };
  // A complete hotword, so that the array holding it is read without a complaint of its own.
  // set_blob also writes num_targets.
  const auto hotword = [] {
    StructEncoder e(kHotwordConfigDescription);
    e.set("threshold", 0.5).set_blob("target_ids", std::vector<int16_t>{0});
    return e;
  };
  const auto target = [] {
    StructEncoder e(kTargetConfigDescription);
    e.set("smoothing_window_size", 1).set("threshold", 0.0);
    return e;
  };
  const struct {
    const StructDescription* description;
    std::vector<Step> steps;
  } cases[] = {
      {&kMicroHotwordConfigDescription,
       {{[](StructEncoder& e) { e.set("flags", 1); }, "frontend_config"},
        {[](StructEncoder& e) {
           e.set_struct("frontend_config", testing::hotword_frontend_encoder({}));
         },
         "hotword_config"}}},
      {&kDeepHotwordConfigDescription,
       {{[](StructEncoder&) {}, "num_hotwords"},
        {[](StructEncoder& e) { e.set("num_hotwords", 1); }, "num_targets"},
        {[](StructEncoder& e) { e.set("num_targets", 1); }, "hotwords"},
        {[&](StructEncoder& e) { e.set_array("hotwords", {hotword()}); }, "targets"},
        {[&](StructEncoder& e) { e.set_array("targets", {target()}); }, "sliding_window_size"}}},
      {&kHotwordConfigDescription,
       {{[](StructEncoder&) {}, "threshold"},
        {[](StructEncoder& e) { e.set("threshold", 0.5); }, "num_targets"},
        {[](StructEncoder& e) { e.set("num_targets", 1); }, "target_ids"}}},
      {&kTargetConfigDescription,
       {{[](StructEncoder&) {}, "smoothing_window_size"},
        {[](StructEncoder& e) { e.set("smoothing_window_size", 1); }, "threshold"}}},
      {&kThresholdTableEntryConfigDescription, {{[](StructEncoder&) {}, "threshold"}}},
      {&kDeepVerifierConfigDescription, {{[](StructEncoder& e) { e.set("id", 3); }, "threshold"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description->name);
    StructEncoder encoder(*c.description);
    for (const Step& step : c.steps) {
      step.add(encoder);
      // The encoder isn't used up by encoding, so each step encodes all the fields set so far.
      const std::vector<uint8_t> bytes = encoder.encode();
      StructArena arena = arena_init_heap();
      StructReader reader = struct_reader_over(bytes.data(), bytes.size());
      int ok = 1;
      testing::LogCapture log;
      EXPECT_EQ(struct_read(c.description, &reader, nullptr, &ok, &arena), nullptr);
      // Exactly one message is expected per read: reading ends at the first required field
      // missing, even when later ones are missing too.
      EXPECT_EQ(log.text(), step.missing + " has not been set in " + c.description->name + ".\n");
      // The arena has to be freed after a failed read too, since each step makes a new one.
      arena_free_all(&arena);
    }
  }
  // ConfidenceIntervalConfig has no required field: an empty one reads.
  const uint8_t empty = 0;
  StructArena arena = arena_init_heap();
  StructReader reader = struct_reader_over(&empty, 1);
  int ok = 0;
  EXPECT_NE(struct_read(&kConfidenceIntervalConfigDescription, &reader, nullptr, &ok, &arena),
            nullptr);
  arena_free_all(&arena);
}

TEST(HotwordSchemas, UnknownFieldDiagnosticsListEveryField) {
  {
    StructEncoder file = testing::hotword_file_encoder({});
    // Field 7 isn't in the schema, so it can't be skipped or read: the load fails and lists the
    // known fields, with 1 for those already read and 0 for the others. The ids 254 and 255 show 0
    // because this file has no model id.
    file.set_raw(7, {0, 0, 0, 0});
    testing::LogCapture log;
    Loaded loaded(file.encode());
    EXPECT_EQ(loaded.get(), nullptr);
    // Looks for parts of the log rather than comparing it whole, because other messages may
    // surround them.
    EXPECT_NE(log.text().find("Unknown field id 7 in MicroHotwordDataFile\n"), std::string::npos);
    EXPECT_NE(log.text().find("Fields set: 1 = 1, 2 = 1, 3 = 0, 4 = 0, 5 = 1, 6 = 0, 254 = 0, "
                              "255 = 0"),
              std::string::npos)
        << log.text();
  }
  // The hotword array's one element, with an unknown field 19 after field 18.
  StructEncoder hotword(kHotwordConfigDescription);
  hotword.set("threshold", 0.5).set_blob("target_ids", std::vector<int16_t>{0});
  hotword.set("near_miss_timeout_frames", 3).set_raw(19, {0});
  StructEncoder broken(kDeepHotwordConfigDescription);
  // The fault lies inside an array element, so this read shows an error passing from a nested
  // struct to the one that holds it.
  broken.set("num_hotwords", 1).set("num_targets", 1).set_array("hotwords", {hotword});
  const std::vector<uint8_t> bytes = broken.encode();
  StructArena arena = arena_init_heap();
  StructReader reader = struct_reader_over(bytes.data(), bytes.size());
  int ok = 1;
  testing::LogCapture log;
  EXPECT_EQ(struct_read(&kDeepHotwordConfigDescription, &reader, nullptr, &ok, &arena), nullptr);
  EXPECT_NE(log.text().find("Unknown field id 19 in HotwordConfig\n"), std::string::npos);
  EXPECT_NE(log.text().find("Fields set: 1 = 1, 2 = 1, 3 = 1, 4 = 0, 5 = 0, 6 = 0, 7 = 0, 8 = 0, "
                            "9 = 0, 10 = 0, 11 = 0, 12 = 0, 13 = 0, 14 = 0, 15 = 0, 16 = 0, "
                            "17 = 0, 18 = 1, 251 = 0"),
            std::string::npos)
      << log.text();
  // The outer struct adds its own line with the element index, after the inner one has named the
  // field.
  EXPECT_NE(log.text().find("Failed to read element 0 of obj.hotwords.\n"), std::string::npos);
  arena_free_all(&arena);
}

TEST(HotwordSchemas, InPlaceArraysKeepTheirAlignment) {
  // target_ids at 2 bytes, the phrase unaligned, the slider factors and the
  // model id at 16, all into the loaded bytes.
  HotwordFileOptions options;
  options.main.hotwords[0].phrase = "hey";
  options.main.slider_factors = {3, -4, 5};
  options.model_id = "aligned";
  const std::vector<uint8_t> bytes = hotword_file_bytes(options);
  Loaded loaded(bytes);
  ASSERT_NE(loaded.get(), nullptr);
  const DeepHotwordConfig& main = loaded.data()->config.hotword_config;
  // Turns a pointer into its offset in Loaded's copy, whose start is its end minus the file size.
  // Measuring from the local vector would be wrong, since the loaded data doesn't point there.
  const auto offset = [&](const void* p) {
    return static_cast<size_t>(static_cast<const uint8_t*>(p) -
                               (loaded.bytes_end() - bytes.size()));
  };
  EXPECT_EQ(offset(main.hotwords[0].target_ids) % 2, 0u);
  // 16 is far more than int16_t values need by themselves, so this can't be relied on as a
  // by-product of their type.
  EXPECT_EQ(offset(main.slider_threshold_adjustment_factors) % 16, 0u);
  EXPECT_EQ(offset(loaded->model_id) % 16, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(main.hotwords[0].phrase), 3), "hey");
  const DeepHotwordData* data = loaded.data()->main.decision;
  // The built data must give the same three values, including the negative one, as were put in the
  // file.
  EXPECT_EQ(std::vector<int16_t>(data->slider_factors, data->slider_factors + 3),
            (std::vector<int16_t>{3, -4, 5}));
}

// Every prefix and every single-byte change of a file with every stage
// (unsealed, so that the changes reach the builds) is refused or loads.
TEST(HotwordDataLoad, SurvivesEveryTruncationAndSingleByteChange) {
  HotwordFileOptions options = full_options();
  options.model_id.reset();
  const std::vector<uint8_t> bytes = hotword_file_bytes(options);
  {
    // The unchanged file must load first; otherwise the refusals below would say nothing about the
    // cuts and changes.
    Loaded whole(bytes);
    ASSERT_NE(whole.get(), nullptr);
  }
  testing::LogCapture log;  // keeps the refusals quiet
  // Runs from the empty prefix to the file without its last byte. None may load, so a file has no
  // tail that can be missing unnoticed.
  for (size_t n = 0; n < bytes.size(); ++n) {
    Loaded loaded(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)));
    EXPECT_EQ(loaded.get(), nullptr) << "prefix " << n;
  }
  int loads = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Flips the lowest bit, flips the highest bit, then tries both extremes. A byte of 0x73
    // becomes 0x72, 0xF3, 0x00 and 0xFF.
    for (uint8_t value : {static_cast<uint8_t>(bytes[i] ^ 0x01),
                          static_cast<uint8_t>(bytes[i] ^ 0x80), uint8_t{0x00}, uint8_t{0xFF}}) {
      std::vector<uint8_t> changed = bytes;
      changed[i] = value;
      Loaded loaded(changed);
      // Either outcome is accepted here. What is tested is that the load and the release at the
      // end of this scope both return, so the result is just counted.
      loads += loaded.get() != nullptr;
    }
    // Drops the captured text after each position, so that it doesn't pile up over the whole file.
    log.clear();
  }
  EXPECT_GT(loads, 0);
}

}  // namespace
}  // namespace sonmira
