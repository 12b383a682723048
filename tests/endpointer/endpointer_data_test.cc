/*
 * Builds endpointer model files in memory, loads them and checks either the loaded settings or the
 * refusal together with its log text. Tests adjust an EndpointerFileOptions or a StructEncoder,
 * turn it into bytes and hand those to Loaded, which keeps both the bytes and the load result for
 * its scope. Refusal tests open a LogCapture before the load, since the diagnostics are written
 * while it runs. Files sealed with a checksum trailer are tested apart from unsealed ones, because
 * a checksum stops damage that would otherwise reach the reader and the builds.
 */
#include "sonmira/endpointer/endpointer_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpointer/endpointer_testing.h"
#include "sonmira/support/data_file_integrity.h"
#include "sonmira/support/struct_reader.h"
#include "testing/log_capture.h"
#include "testing/random.h"

namespace sonmira {
namespace {

using testing::AlignedBytes;
using testing::EndpointerFileOptions;
using testing::endpointer_file_bytes;

// Loads `bytes` at 16 kHz; the result is freed with the object.
class Loaded {
 public:
  // The load reads the copy in bytes_, not the caller's vector, so a temporary such as
  // endpointer_file_bytes() can be passed directly.
  explicit Loaded(const std::vector<uint8_t>& bytes, uint32_t sample_rate = 16000)
      : bytes_(bytes), loaded_(endpointer_data_load(bytes_.data(), bytes_.size(), sample_rate)) {}
  // Also runs after a refused load, when loaded_ is null, so the free function has to accept null.
  ~Loaded() { loaded_endpointer_data_free(loaded_); }
  LoadedEndpointerData* operator->() const { return loaded_; }
  LoadedEndpointerData* get() const { return loaded_; }
  const uint8_t* bytes_end() const { return bytes_.data() + bytes_.size(); }

 private:
  // Must stay declared before loaded_: members are initialized in declaration order, and the load
  // reads this buffer. It must also outlive the load result, whose model_id points into it.
  AlignedBytes bytes_;
  LoadedEndpointerData* loaded_;
};

TEST(EndpointerDataLoad, AbsentSettingsTakeTheirDefaults) {
  Loaded loaded(endpointer_file_bytes());
  ASSERT_NE(loaded.get(), nullptr);
  const EndpointerData* data = loaded->data;
  const EndpointerMachineConfig& m = data->machine;
  // These are the settings as read from the file. A built machine keeps two of them reduced by
  // one: speech_on_window 40 becomes a window of 39, and on_maintain_dur 10 becomes 9.
  EXPECT_EQ(std::vector<int32_t>({m.endpoint_margin, m.onset_window, m.speech_on_window,
                                  m.offset_window, m.onset_detect_dur, m.onset_confirm_dur,
                                  m.on_maintain_dur, m.offset_confirm_dur}),
            std::vector<int32_t>({20, 15, 40, 15, 9, 8, 10, 12}));
  EXPECT_EQ(data->num_targets, 2);
  EXPECT_EQ(data->target_class, 0);
  EXPECT_EQ(data->threshold, 0.5f);
  EXPECT_EQ(data->config.OBSOLETE_stacker_step, 0);
  // 160 samples are 10 ms at the default 16000 Hz of Loaded, so this value depends on the sample
  // rate passed to the load.
  EXPECT_EQ(data->frontend.frame_step, 160);
  EXPECT_EQ(data->frontend.filterbank.num_channels, testing::kEnergyChannels);
  EXPECT_EQ(neural_net_output_size(data->network), 2);
  EXPECT_EQ(loaded->model_id, nullptr);
  EXPECT_EQ(loaded->model_id_length, 0);
}

TEST(EndpointerDataLoad, GivenSettingsAreKept) {
  EndpointerFileOptions options;
  options.num_targets = 3;
  options.target_class = 1;
  options.threshold = 0.25f;
  options.machine = {{"endpoint_margin", 5}, {"offset_confirm_dur", 7}};
  Loaded loaded(endpointer_file_bytes(options));
  ASSERT_NE(loaded.get(), nullptr);
  EXPECT_EQ(loaded->data->num_targets, 3);
  EXPECT_EQ(loaded->data->target_class, 1);
  EXPECT_EQ(loaded->data->threshold, 0.25f);
  EXPECT_EQ(loaded->data->machine.endpoint_margin, 5);
  EXPECT_EQ(loaded->data->machine.offset_confirm_dur, 7);
  // onset_window was not among the given settings: a machine section that sets some fields leaves
  // the others at their defaults.
  EXPECT_EQ(loaded->data->machine.onset_window, 15);
}

struct RefusedCase {
  const char* label;
  EndpointerFileOptions options;
  const char* message;  // expected somewhere in the log
};

std::vector<RefusedCase> refused_cases() {
  std::vector<RefusedCase> cases;
  // Each case starts from fresh default options and applies its own change, so a refusal can be
  // traced to that change alone and cases do not depend on their order.
  auto add = [&](const char* label, auto change, const char* message) {
    EndpointerFileOptions o;
    change(o);
    cases.push_back({label, o, message});
  };
  add("missing frontend_config", [](auto& o) { o.with_frontend_config = false; },
      "frontend_config has not been set in DnnEndpointerConfig.\n");
  add("missing ep_nn_config", [](auto& o) { o.with_network = false; },
      "Endpointer data file has no ep_nn_config: the endpointer needs a network.\n");
  // With the default two outputs the valid classes are 0 and 1, so 2 is the smallest value past
  // the end.
  add("target_class past the outputs", [](auto& o) { o.target_class = 2; },
      "Endpointer target_class 2 is not an output of the network, which has 2.\n");
  add("negative target_class", [](auto& o) { o.target_class = -1; },
      "Endpointer target_class -1 is not an output of the network, which has 2.\n");
  add("negative margin", [](auto& o) { o.machine = {{"endpoint_margin", -1}}; },
      "Endpointer machine setting endpoint_margin is -1: settings must not be negative.\n");
  add("negative offset_confirm_dur", [](auto& o) { o.machine = {{"offset_confirm_dur", -3}}; },
      "Endpointer machine setting offset_confirm_dur is -3: settings must not be negative.\n");
  add("speech_on_window 0", [](auto& o) { o.machine = {{"speech_on_window", 0}}; },
      "Endpointer machine setting speech_on_window is 0: it must be at least 1.\n");
  add("on_maintain_dur 0", [](auto& o) { o.machine = {{"on_maintain_dur", 0}}; },
      "Endpointer machine setting on_maintain_dur is 0: it must be at least 1.\n");
  add("no history",
      [](auto& o) {
        // Each value passes its own check, since the windows may be 0 and the other two settings
        // are at their minimum of 1. Only together do they fail: 0, 0, 1 - 1 and 1 - 1 leave no
        // past decision to store.
        o.machine = {{"onset_window", 0},
                     {"offset_window", 0},
                     {"speech_on_window", 1},
                     {"on_maintain_dur", 1}};
      },
      "Endpointer machine settings keep no decision history: onset_window, offset_window, "
      "speech_on_window - 1 and on_maintain_dur - 1 are all 0.\n");
  // The stacked window spans the left context, the current frame and the right context. With both
  // contexts at 0 that is one frame, so 1 is the only step allowed.
  add("stacker step beyond the stacked window", [](auto& o) { o.stacker_step = 3; },
      "Frontend stacker step 3 must lie in [1, 1], the frames of a stacked window.\n");
  add("one-layer network",
      [](auto& o) {
        o.network = testing::energy_network_layers(o.channels, 1, 0, 400);
        o.network->pop_back();  // a single layer
      },
      "");
  return cases;
}

TEST(EndpointerDataLoad, RefusesFilesAnEndpointerCannotRunWith) {
  for (const RefusedCase& c : refused_cases()) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log;
    Loaded loaded(endpointer_file_bytes(c.options));
    EXPECT_EQ(loaded.get(), nullptr);
    EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
  }
}

TEST(EndpointerDataLoad, RefusesAVersionOtherThanZeroBeforeAllocatingTheFile) {
  sonmira::StructEncoder file = testing::endpointer_file_encoder({});
  file.version(1);
  const std::vector<uint8_t> bytes = file.encode();
  {
    // The reader stops at the version: a refusing arena is never asked.
    testing::LogCapture log;
    StructArena refusing = arena_init_fixed(nullptr, 0);
    StructReader reader = struct_reader_over(bytes.data(), bytes.size());
    // Starts at 1 so that the 0 checked below can only have been written by struct_read.
    int ok = 1;
    EXPECT_EQ(struct_read(&kDnnEndpointerDataFileDescription, &reader, nullptr, &ok, &refusing),
              nullptr);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(log.text(), "Invalid version number for DnnEndpointerDataFile.\n");
  }
  testing::LogCapture log;
  Loaded loaded(bytes);
  EXPECT_EQ(loaded.get(), nullptr);
  // The exact comparison also shows that the full load adds no message of its own to the reader's.
  EXPECT_EQ(log.text(), "Invalid version number for DnnEndpointerDataFile.\n");
}

TEST(EndpointerDataLoad, UnknownFieldDiagnosticsListTheFileFields) {
  sonmira::StructEncoder file = testing::endpointer_file_encoder({});
  file.set_raw(7, {0, 0, 0, 0});
  testing::LogCapture log;
  Loaded loaded(file.encode());
  EXPECT_EQ(loaded.get(), nullptr);
  EXPECT_NE(log.text().find("Unknown field id 7 in DnnEndpointerDataFile\n"), std::string::npos);
  // The dump shows which known fields had been read: 1 and 2 are set, while 254 (the model id
  // length) and 255 (the model id) are not, as this file is unsealed.
  EXPECT_NE(log.text().find("Fields set: 1 = 1, 2 = 1, 254 = 0, 255 = 0"), std::string::npos)
      << log.text();
}

TEST(EndpointerDataLoad, ASealedModelIdIsVerifiedAndKept) {
  EndpointerFileOptions options;
  options.model_id = "endpointer-model";
  const std::vector<uint8_t> bytes = endpointer_file_bytes(options);
  Loaded loaded(bytes);
  ASSERT_NE(loaded.get(), nullptr);
  ASSERT_EQ(loaded->model_id_length, 16 + kModelIdTrailerSize);
  // The string ends at the NUL that closes the trailer, giving 16 characters of name and 22 of
  // checksum, while model_id_length counts the NUL as well.
  const std::string id(reinterpret_cast<const char*>(loaded->model_id));
  EXPECT_EQ(id.size(), 16u + 22u);
  EXPECT_EQ(id.substr(0, 16), "endpointer-model");
  // The id ends the file; its trailer is the checksum of what precedes it.
  EXPECT_EQ(loaded->model_id + loaded->model_id_length, loaded.bytes_end());
  char expected[kModelIdTrailerSize];
  ASSERT_TRUE(data_file_hash(bytes.data(), bytes.size(), expected));
  EXPECT_EQ(id.substr(16), std::string(expected));
}

// Sealed files with valid checksums whose sizes would make every endpointer
// take gigabytes (a stacked window of 54353 channels × 15105 frames; a
// decision history of 2^31 - 1 frames) are refused at the load with the
// field and its bound.
TEST(EndpointerDataLoad, SizesAboveTheirBoundsAreRefused) {
  EndpointerFileOptions huge_frontend;
  huge_frontend.channels = 54353;
  // With no left context this makes 15104 + 1 = 15105 stacked frames, and 54353 × 15105 is
  // 821,002,065 values for one window.
  huge_frontend.right_context = 15104;
  // The network keeps its usual input size instead of growing with the channels, which keeps the
  // file small. The mismatch is not reported, because the channel bound already ends the load.
  huge_frontend.network = testing::energy_network_layers(testing::kEnergyChannels, 1, 0, 400);
  huge_frontend.model_id = "endpointer-model";
  EndpointerFileOptions huge_history;
  huge_history.machine = {{"offset_window", 2147483647}};
  huge_history.model_id = "endpointer-model";
  const std::pair<EndpointerFileOptions, std::string> cases[] = {
      {huge_frontend, "FilterbankConfig.channels is 54353, above its bound of 1024 channels.\n"},
      {huge_history,
       "EndpointerMachineConfig.offset_window is 2147483647, above its bound of 4096 frames.\n"},
  };
  for (const auto& [options, message] : cases) {
    const std::vector<uint8_t> bytes = endpointer_file_bytes(options);
    // Proves that the seal is valid before the load, so that the refusal below cannot come from
    // the checksum. The id ends the file, hence its start is found by counting back the 16
    // characters and the trailer.
    ASSERT_TRUE(data_file_verify_endpointer(bytes.data(), bytes.size(),
                                            bytes.data() + bytes.size() - 16 - kModelIdTrailerSize,
                                            16 + kModelIdTrailerSize));
    testing::LogCapture log;
    Loaded loaded(bytes);
    EXPECT_EQ(loaded.get(), nullptr);
    EXPECT_EQ(log.text(), message);
  }
}

TEST(EndpointerDataLoad, AnyFlippedByteBeforeTheTrailerFailsTheLoad) {
  EndpointerFileOptions options;
  options.model_id = "m";
  const std::vector<uint8_t> bytes = endpointer_file_bytes(options);
  // A flip may be refused by the checksum, be refused earlier by the reader or a build, or load
  // unverified. The first and last outcomes are counted; the second needs no count.
  size_t checksum_failures = 0;
  size_t unverified = 0;
  // The trailer size is added to i rather than subtracted from the unsigned size, which would wrap
  // for a file shorter than the trailer.
  for (size_t i = 0; i + kModelIdTrailerSize < bytes.size(); ++i) {
    std::vector<uint8_t> flipped = bytes;
    // Flipping the lowest bit is what turns a field id of 255 into 254, the case handled below;
    // another mask would change the expected count of unverified loads.
    flipped[i] ^= 0x01;
    testing::LogCapture log;
    Loaded loaded(flipped);
    if (loaded.get() != nullptr) {
      // The one flip the format cannot see: the model id's field id 255
      // becomes 254, the length is read again from the zero padding, and the
      // file is left with no model id to verify (nor to report).
      EXPECT_EQ(bytes[i], 0xFF) << "byte " << i;
      EXPECT_EQ(loaded->model_id, nullptr);
      EXPECT_EQ(loaded->model_id_length, 0);
      ++unverified;
      continue;
    }
    if (log.text().find("Checksum of endpointer data file differs.\n") != std::string::npos) {
      ++checksum_failures;
    }
  }
  EXPECT_EQ(unverified, 1u);
  // Most flips still parse and build; the checksum is what refuses them.
  EXPECT_GT(checksum_failures, bytes.size() / 2);
}

TEST(EndpointerDataLoad, AModelIdShorterThanTheTrailerIsNotVerified) {
  sonmira::StructEncoder file = testing::endpointer_file_encoder({});
  // Nine characters and the terminating NUL fill the array exactly, and sizeof(id) stores the NUL
  // too, so the loaded id can be read back as a C string.
  const char id[10] = "short-id0";
  file.set_blob("model_id", id, sizeof(id));
  std::vector<uint8_t> bytes = file.encode();
  bytes[bytes.size() - 12] ^= 0x10;  // inside the network: no checksum notices
  Loaded loaded(bytes);
  ASSERT_NE(loaded.get(), nullptr);
  EXPECT_EQ(loaded->model_id_length, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded->model_id)), "short-id0");
}

TEST(EndpointerDataLoad, AModelIdLengthWithoutItsBytesIsNeverRead) {
  {
    // Long enough to be verified: refused like a mismatch.
    sonmira::StructEncoder file = testing::endpointer_file_encoder({});
    file.set_int("model_id_length", 40);
    testing::LogCapture log;
    Loaded loaded(file.encode());
    EXPECT_EQ(loaded.get(), nullptr);
    EXPECT_EQ(log.text(), "Checksum of endpointer data file differs.\n");
  }
  // Too short to be verified: loads with no model id bytes.
  sonmira::StructEncoder file = testing::endpointer_file_encoder({});
  file.set_int("model_id_length", 10);
  Loaded loaded(file.encode());
  ASSERT_NE(loaded.get(), nullptr);
  // A nonzero length does not promise any bytes: code that reads the id has to test the pointer,
  // not the length.
  EXPECT_EQ(loaded->model_id, nullptr);
  EXPECT_EQ(loaded->model_id_length, 10);
}

TEST(EndpointerDataLoad, DamagedFilesAreRefusedOrRunCleanly) {
  // Unsealed, so that damage reaches the reader and the builds rather than
  // stopping at the checksum. Whatever loads must also run.
  EndpointerFileOptions options;
  // One frame of context on each side gives a window of three frames, so the damaged files also
  // exercise stacking.
  options.left_context = 1;
  options.right_context = 1;
  const std::vector<uint8_t> bytes = endpointer_file_bytes(options);
  const std::vector<int16_t> audio =
      testing::speech_like_audio({{300, false}, {300, true}}, 16000);
  testing::SeededRandom random;
  int loaded_count = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    std::vector<uint8_t> damaged = bytes;
    const int changes = static_cast<int>(random.uniform(1, 4));
    for (int k = 0; k < changes; ++k) {
      const size_t at = static_cast<size_t>(random.uniform(0, static_cast<int64_t>(damaged.size()) - 1));
      damaged[at] = static_cast<uint8_t>(random.uniform(0, 255));
    }
    // About one trial in ten also cuts the file. The new length runs from 0, an empty file, to the
    // current size, so the resize never grows it.
    if (random.uniform(0, 9) == 0) {
      damaged.resize(static_cast<size_t>(random.uniform(0, static_cast<int64_t>(damaged.size()))));
    }
    testing::LogCapture log;  // keeps the diagnostics of refused files quiet
    Loaded loaded(damaged);
    if (loaded.get() == nullptr) continue;
    ++loaded_count;
    // A file may load and still yield no stream; that counts as a refusal too, not as a failure.
    EndpointerStream* stream = endpointer_stream_build(loaded->data);
    if (stream == nullptr) continue;
    // The result is ignored, since damaged weights or settings may give any labels; what matters
    // is that the run completes.
    testing::run_endpointer(stream->state, audio, 1000);
    // The stream was built from loaded->data, so it is freed here, before Loaded releases that
    // data at the end of the iteration.
    endpointer_stream_free(stream);
  }
  // Without at least one file that loads, the loop would pass without having run anything past the
  // reader.
  EXPECT_GT(loaded_count, 0);
}

TEST(EndpointerDataLoad, TheFrontendUsesItsOwnContextsAndStackerStep) {
  EndpointerFileOptions options;
  options.left_context = 2;
  // Two frames of left context and the current one make a window of three, so 3 is the largest
  // step accepted here; with no context the same step is refused.
  options.stacker_step = 3;
  Loaded loaded(endpointer_file_bytes(options));
  ASSERT_NE(loaded.get(), nullptr);
  EXPECT_EQ(loaded->data->frontend.left_context, 2);
  EXPECT_EQ(loaded->data->frontend.right_context, 0);
  EXPECT_EQ(loaded->data->frontend.stacker_step, 3u);
  EXPECT_EQ(loaded->data->frontend.stacked_size, 3 * testing::kEnergyChannels);
}

}  // namespace
}  // namespace sonmira
