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
  for (int n : {0, 1, 127, 128, 255}) {
    ok = ok && write_bytes(dir + "/hotword_impostors_" + std::to_string(n) + ".data",
                           hotword_file_bytes(speaker_options(n)));
  }
  return ok ? 0 : 1;
}
