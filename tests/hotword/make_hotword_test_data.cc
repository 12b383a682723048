// Writes the hotword data files and speaker models the JUnit tests read,
// with the builders the C++ tests use (one description of every schema).
// Run by the build: make_hotword_test_data <output folder>.
//
//   hotword_mono.data           the default test file: 10 ms hops, stacker
//                               step 1, main stage only, no model id
//   hotword_step3.data          left context 2 and stacker step 3, sealed model
//                               id "sonmira-test-hotword-step3"
//   hotword_coarse.data         the default file with a coarse stage and
//                               coarse_pad_frames 5
//   hotword_speaker.data        the default file with a speaker stage (verifier
//                               id kSpeakerVerifierId, dvector type 1, 3
//                               impostor attempts), sealed model id
//                               "sonmira-test-hotword-speaker"
//   hotword_impostors_<n>.data  the speaker file with <n> impostor attempts
//                               for n = 0 (field left out), 1, 127, 128, 255
//   hotword_large.data          the default file with a phrase of 256 KiB and a
//                               sealed model id, for the tests of memory kept
//                               by create and close cycles
//   speaker_model_match.bin     a speaker model of the speaker file's verifier
//                               id and dvector type
//   speaker_model_other_id.bin  the same with the verifier id plus one
//   speaker_model_other_type.bin the same with dvector type 2
//   hotword_scene.data          the recognizer tests' file: 10 ms frames without
//                               overlap, a main stage of four scripted targets
//                               (a tone per band, hotword_testing.h) with hotword
//                               0 "abc" (targets 0 then 2, phrase stored without
//                               a terminating zero) and hotword 1 "xyz" (targets
//                               1 then 3, stored with one); a speaker stage
//                               (verifier id kSceneVerifierId, dvector type 0,
//                               10 outputs, intervals [0.25, 0.5) label 7 and
//                               [0.5, 1.5) label 9) reading the 3 frames up to
//                               target 0 of the path; rewind_frames 30
//   hotword_scene_a.pcm         1.5 s at 16 kHz: tone 0 on frames 50 ... 69, tone
//                               2 on frames 80 ... 84 (hotword 0 fires on frames
//                               80 ... 84, first at 810 ms)
//   hotword_scene_b.pcm         the same with tone 3 added on frames 50 ... 69: the
//                               same detections, another voice for the speaker
//                               network
//   hotword_big_rewind.data     a file that loads but whose recognizer is refused
//                               (rewind_frames 40000: a feature ring above its bound)
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hotword/hotword_testing.h"
#include "hotword/speaker_testing.h"

namespace {

// Above 2^32, so that a comparison of fewer than 64 bits would show; exact
// as a double.
constexpr int64_t kSpeakerVerifierId = (int64_t{1} << 40) + 7;
constexpr int64_t kSceneVerifierId = (int64_t{1} << 41) + 3;

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    perror(path.c_str());
    return false;
  }
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

sonmira::testing::HotwordFileOptions speaker_options(int impostor_attempts) {
  sonmira::testing::HotwordFileOptions options;
  sonmira::testing::HotwordTestSpeaker speaker;
  speaker.fields = {{"id", static_cast<double>(kSpeakerVerifierId)},
                    {"threshold", 0.5},
                    {"dvector_type", 1}};
  if (impostor_attempts > 0) {
    speaker.fields.emplace_back("max_voice_unlock_impostor_attempts", impostor_attempts);
  }
  options.speaker = speaker;
  return options;
}

std::vector<uint8_t> speaker_model(int64_t verifier_id, int32_t dvector_type) {
  sonmira::testing::SpeakerModelOptions model;
  model.verifier_id = verifier_id;
  model.magnitude = 20;
  model.train_count = 2;
  model.activations = {10, -5, 12, 3};  // one per output of the speaker network
  model.dvector_type = dvector_type;
  return sonmira::testing::speaker_model_bytes(model);
}

bool write_pcm(const std::string& path, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(samples[i] & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(samples[i]) >> 8) & 0xff);
  }
  return write_bytes(path, bytes);
}

// A speaker network of 10 outputs over one frame of the 16 channels: 8
// bands of 2 channels, then bands 0 and 5 again.
std::vector<sonmira::testing::EndpointerTestLayer> ten_output_speaker_network() {
  using sonmira::testing::EndpointerTestLayer;
  std::vector<EndpointerTestLayer> layers =
      sonmira::testing::band_network_layers(sonmira::testing::kHotwordChannels, 1, 0, 8, 450, 60);
  EndpointerTestLayer& bands = layers[0];
  const size_t stride = static_cast<size_t>(bands.weights_stride);
  for (size_t copy : {size_t{0}, size_t{5}}) {
    const std::vector<int8_t> row(bands.weights.begin() + static_cast<long>(copy * stride),
                                  bands.weights.begin() + static_cast<long>((copy + 1) * stride));
    bands.weights.insert(bands.weights.end(), row.begin(), row.end());
    bands.biases.push_back(bands.biases[copy]);
  }
  bands.output_dimension = 10;
  EndpointerTestLayer& scores = layers[1];
  scores.input_dimension = 10;
  scores.output_dimension = 10;
  scores.weights_stride = 16;
  scores.weights.assign(16 * 10, 0);
  for (size_t t = 0; t < 10; ++t) scores.weights[t * 16 + t] = 127;
  scores.biases.assign(10, 0);
  return layers;
}

sonmira::testing::HotwordFileOptions scene_options() {
  using namespace sonmira::testing;
  HotwordFileOptions options = scripted_options();
  options.main.hotwords[0].phrase = "abc";
  HotwordTestHotword second;
  second.target_ids = {1, 3};
  second.phrase = std::string("xyz\0", 4);
  options.main.hotwords.push_back(second);
  HotwordTestSpeaker speaker;
  speaker.fields = {{"id", static_cast<double>(kSceneVerifierId)},
                    {"threshold", 0.5},
                    {"adaptation_threshold", 0.75},
                    {"authentication_threshold", 0.875},
                    {"dvector_type", 0},
                    {"offset_from_last_hotword_target_for_rewind", 1}};
  speaker.intervals = {{{"label", 7}, {"left_boundary_inclusive", 0.25},
                        {"right_boundary_exclusive", 0.5}},
                       {{"label", 9}, {"left_boundary_inclusive", 0.5},
                        {"right_boundary_exclusive", 1.5}}};
  HotwordTestInput input;
  input.rewind_steps = 2;
  input.process_steps = 3;
  speaker.input = input;
  speaker.network = ten_output_speaker_network();
  options.speaker = speaker;
  options.config_fields = {{"rewind_frames", 30}};
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sonmira::testing;
  if (argc != 2) {
    fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  mkdir(dir.c_str(), 0755);

  HotwordFileOptions step3;
  step3.left_context = 2;
  step3.stacker_step = 3;
  step3.model_id = "sonmira-test-hotword-step3";

  HotwordFileOptions coarse;
  coarse.coarse = HotwordTestStage{};
  coarse.config_fields = {{"coarse_pad_frames", 5}};

  HotwordFileOptions large;
  large.main.hotwords[0].phrase = std::string(256 * 1024, 'a');
  large.model_id = "sonmira-test-hotword-large";

  HotwordFileOptions speaker = speaker_options(3);
  speaker.model_id = "sonmira-test-hotword-speaker";

  bool ok = write_bytes(dir + "/hotword_mono.data", hotword_file_bytes()) &&
            write_bytes(dir + "/hotword_step3.data", hotword_file_bytes(step3)) &&
            write_bytes(dir + "/hotword_coarse.data", hotword_file_bytes(coarse)) &&
            write_bytes(dir + "/hotword_speaker.data", hotword_file_bytes(speaker)) &&
            write_bytes(dir + "/hotword_large.data", hotword_file_bytes(large)) &&
            write_bytes(dir + "/speaker_model_match.bin", speaker_model(kSpeakerVerifierId, 1)) &&
            write_bytes(dir + "/speaker_model_other_id.bin",
                        speaker_model(kSpeakerVerifierId + 1, 1)) &&
            write_bytes(dir + "/speaker_model_other_type.bin",
                        speaker_model(kSpeakerVerifierId, 2));
  HotwordFileOptions big_rewind;
  big_rewind.config_fields = {{"rewind_frames", 40000}};
  const std::vector<int16_t> scene_a = scripted_audio({{0, 50, 20}, {2, 80, 5}}, 150);
  std::vector<int16_t> scene_b = scene_a;
  const std::vector<int16_t> tone_3 = scripted_audio({{3, 50, 20}}, 150);
  for (size_t i = 0; i < scene_b.size(); ++i) {
    scene_b[i] = static_cast<int16_t>(scene_b[i] + tone_3[i]);
  }
  ok = ok && write_bytes(dir + "/hotword_scene.data", hotword_file_bytes(scene_options())) &&
       write_pcm(dir + "/hotword_scene_a.pcm", scene_a) &&
       write_pcm(dir + "/hotword_scene_b.pcm", scene_b) &&
       write_bytes(dir + "/hotword_big_rewind.data", hotword_file_bytes(big_rewind));
  for (int n : {0, 1, 127, 128, 255}) {
    ok = ok && write_bytes(dir + "/hotword_impostors_" + std::to_string(n) + ".data",
                           hotword_file_bytes(speaker_options(n)));
  }
  return ok ? 0 : 1;
}
