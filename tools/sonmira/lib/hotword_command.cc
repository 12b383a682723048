// `sonmira hotword IN.wav --data D.data [--speaker M.model ...] [--plot
// OUT.png] [--json]`: the hotword recognizer over a WAV file, loaded as
// QuorelHotwordData.nativeNew loads it (hotword_data_load at the file's
// sample rate for one channel), built as QuorelHotwordRecognizer.nativeNew
// builds it (one speaker slot per model, each model loaded into its slot)
// and fed as an app feeds QuorelHotwordRecognizer.process: buffers of the
// data's ideal size, each offered again from where a detection stopped the
// call, through the natives' intake (hotword_process_audio). Every call that
// reports a detection is printed with what the native copies into the Java
// result: the fired hotwords with phrase, score, times, low confidence, and
// the speaker result.
//
// The engine's times count frontend frames of frame_step_ms; the tool
// prints them on the input's own clock, frames × hop samples / sample rate,
// which differs from the engine's milliseconds when the hop is not a whole
// number of milliseconds at the file's rate.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sonmira/hotword/hotword.h"
#include "sonmira/hotword/hotword_data.h"
#include "sonmira/hotword/speaker_model.h"
#include "sonmira/support/data_file_integrity.h"
#include "sonmira/support/struct_reader.h"
#include "tools/sonmira/lib/files.h"
#include "tools/sonmira/lib/json_io.h"
#include "tools/sonmira/lib/library_log.h"
#include "tools/sonmira/lib/plot.h"
#include "tools/sonmira/lib/progress.h"
#include "tools/sonmira/lib/rate_hint.h"
#include "tools/sonmira/lib/struct_input.h"
#include "tools/sonmira/lib/tool.h"
#include "tools/sonmira/lib/wav_io.h"

namespace sonmira::tool {

namespace {

constexpr int kPlotWidth = 1400;
constexpr int kPlotHeight = 520;
// Curves pick a colour with h % 4, so this array must keep at least four entries. Hotword 4 shares
// the first colour with hotword 0.
constexpr Color kScoreColors[] = {{200, 90, 20}, {60, 110, 200}, {150, 60, 170}, {40, 150, 130}};
constexpr Color kThresholdColor{120, 120, 120};
constexpr Color kDetectionColor{20, 150, 60};
constexpr Color kLowConfidenceColor{220, 160, 30};

// A loaded data file and one recognizer over it, released together.
class Recognizer {
 public:
  Recognizer() = default;
  // The recognizer goes first because it was built over loaded_->data. After a failed load or
  // build a pointer can still be null here, so both calls are also made with null.
  ~Recognizer() {
    hotword_recognizer_free(recognizer_);
    hotword_data_release(loaded_);
  }
  // A copy would release the same two objects a second time, and its intake_ would still point
  // into the buffers of the object it was copied from.
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // The natives' steps; on failure *failed_step holds the exception message
  // the Java class would raise. `bytes` must outlive the object.
  bool load(const AlignedBytes& bytes, uint32_t sample_rate, const char** failed_step) {
    // The data is prepared for this one sample rate and a single channel, so audio at another rate
    // needs a new load.
    loaded_ = hotword_data_load(bytes.data(), bytes.size(), sample_rate, nullptr, nullptr, 1);
    if (loaded_ == nullptr) {
      *failed_step = "Error parsing hotword data buffer";
      return false;
    }
    return true;
  }
  // Call this only after load has returned true, since it dereferences loaded_. The slot count
  // comes from the data and the number of speaker models together, which is why the models must be
  // counted before the recognizer is built.
  bool build(int32_t num_models, const char** failed_step) {
    recognizer_ = hotword_recognizer_build(loaded_->data, hotword_slot_count(data(), num_models));
    if (recognizer_ == nullptr) {
      *failed_step = "Error creating hotword state";
      return false;
    }
    // The data decides how many values the channel buffer needs. The count may be zero, and the
    // intake below then gets a null pointer instead of the data() of an empty vector.
    channel_buffer_.assign(static_cast<size_t>(hotword_channel_buffer_values(data())), 0);
    channel_pointers_[0] = nullptr;
    // The intake keeps raw pointers into channel_buffer_ and channel_pointers_. Neither may be
    // resized or replaced after this line unless the intake is set up again.
    intake_ = HotwordAudioIntake{1, 0, channel_buffer_.empty() ? nullptr : channel_buffer_.data(),
                                 static_cast<int64_t>(channel_buffer_.size()),
                                 hotword_uses_channel_pointers(data()) ? channel_pointers_
                                                                       : nullptr};
    return true;
  }

  // data() needs a successful load and state() a successful build; neither checks its pointer.
  const HotwordData* data() const { return loaded_->data; }
  const LoadedHotwordData* loaded() const { return loaded_; }
  HotwordState* state() { return recognizer_->state; }
  // One call may take fewer samples than it was offered. The caller has to read samples_consumed
  // from the result and offer the rest again.
  ProcessResult process(const int16_t* samples, int64_t count) {
    ProcessResult result;
    hotword_process_audio(recognizer_->state, &intake_, samples, count, &result);
    return result;
  }

 private:
  LoadedHotwordData* loaded_ = nullptr;
  HotwordRecognizer* recognizer_ = nullptr;
  std::vector<int16_t> channel_buffer_;
  const int16_t* channel_pointers_[1] = {nullptr};
  HotwordAudioIntake intake_{};
};

// One fired hotword of a reported detection.
struct Detection {
  // Index into the decisions of a ProcessResult, the same index that main->hotwords uses for
  // thresholds and phrases.
  int32_t hotword;
  std::string phrase;
  double score;         // 0 ... 1
  int64_t start_ms;     // the engine's times
  int64_t end_ms;
  double start_s;       // on the input's clock
  double end_s;
  bool low_confidence;
  double reported_s;    // audio taken when the call returned
  bool has_speaker;
  // Negative when no trained model could be compared. Otherwise it is a slot index into
  // speaker_scores, so check the sign before indexing.
  int32_t best_speaker;
  bool speaker_detected;
  bool should_adapt;
  bool authenticated;
  std::vector<float> speaker_scores;
};

std::string number_text(double value) {
  char text[32];
  snprintf(text, sizeof(text), "%.3f", value);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string score_text(double fraction) {
  char text[32];
  snprintf(text, sizeof(text), "%.3g", fraction);
  return text;
}

// "model 'name' (checksum X)" of a data file's model id, or "" without one.
std::string model_text(const LoadedHotwordData* loaded) {
  if (loaded->model_id == nullptr || loaded->model_id_length == 0) return "";
  const char* id = reinterpret_cast<const char*>(loaded->model_id);
  const size_t length = loaded->model_id_length;
  // The id is a name field followed by a trailer of kModelIdTrailerSize bytes that holds the
  // checksum text. The length is unsigned, so this subtraction relies on an id at least as long as
  // the trailer.
  const size_t name = length - kModelIdTrailerSize;
  // strnlen ends each part at its first zero byte or at the end of its field, so a name that fills
  // its field needs no terminator. The trailer's last byte is left out of the checksum text.
  return "model '" + std::string(id, strnlen(id, name)) + "' (checksum " +
         std::string(id + name, strnlen(id + name, kModelIdTrailerSize - 1)) + ")";
}

std::string quoted_input(const std::string& path) {
  return is_standard_stream(path) ? "standard input" : "'" + path + "'";
}

// A path without a slash comes back whole. One that ends in a slash gives an empty string.
std::string path_base(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A stage counts as present only with both its decision data and its network. The summary line
// uses this to tell whether a coarse gate sits before the main stage.
bool stage_active(const HotwordStageData& stage) {
  return stage.decision != nullptr && stage.network != nullptr;
}

std::string phrase_of(const HotwordDecision& d) {
  // The size is signed, so it is tested before the cast to size_t below, where a negative value
  // would turn into a huge bound. An empty result makes the text output leave out the quoted
  // phrase.
  if (d.phrase == nullptr || d.phrase_size <= 0) return "";
  const char* p = reinterpret_cast<const char*>(d.phrase);
  return std::string(p, strnlen(p, static_cast<size_t>(d.phrase_size)));
}

// The frontend of a hotword data file the library refused, read without
// verifying it, for the sample-rate hint; "" when it does not read.
std::string rate_hint(const AlignedBytes& bytes, uint32_t rate, const std::string& input) {
  // The arena holds what the read allocates for the file structure. The hint has to be worked out
  // before arena_free_all, and it survives that call because it is a string of its own.
  StructArena arena = arena_init_heap();
  MicroHotwordDataFile file;
  StructReader reader = struct_reader_over(bytes.data(), bytes.size());
  int ok = 0;
  // Gathers the library's messages during this second read, and the text from finish is dropped.
  // The caller has already printed the messages of the load that failed.
  LibraryLog quiet;
  std::string hint;
  if (struct_read_as(kMicroHotwordDataFileDescription, &reader, &file, &ok, &arena) != nullptr) {
    hint = frontend_rate_hint(file.config.frontend_config, rate, input);
  }
  quiet.finish();
  arena_free_all(&arena);
  return hint;
}

// Why the library refused a speaker model, as far as the bytes tell.
std::string model_refusal(const AlignedBytes& bytes, const HotwordState* state,
                          const HotwordData* data) {
  // The arena is given no storage, because the model is only inspected here and nothing is kept
  // from it.
  StructArena none = arena_init_fixed(nullptr, 0);
  SpeakerModelSlot model;
  LibraryLog quiet;
  const bool read = speaker_model_read(bytes.data(), bytes.size(), &model, &none) != nullptr;
  quiet.finish();
  if (!read) return "it does not read as a DeepVerifierSpeakerModel";
  // The config is dereferenced without a test. The caller gets here only after
  // hotword_data_has_speaker_verification held for this data. The checks that follow run in order
  // and the first mismatch becomes the reason, so a model that differs in several ways is reported
  // for one of them.
  const DeepVerifierConfig* config = data->config.speaker_id_config;
  if (model.verifier_id != config->id) {
    return "its verifier_id " + std::to_string(model.verifier_id) + " is not the data's " +
           std::to_string(config->id);
  }
  if (model.dvector_type != config->dvector_type) {
    return "its dvector_type " + std::to_string(model.dvector_type) + " is not the data's " +
           std::to_string(config->dvector_type);
  }
  // Slot 0 stands for all slots when lengths are compared, and the num_slots test keeps an empty
  // slot array from being read. A model of 64 activations against a slot of 128 gives "it has 64
  // activations, the speaker network gives 128".
  if (state->num_slots > 0 && model.length != state->slots[0].length) {
    return "it has " + std::to_string(model.length) + " activations, the speaker network gives " +
           std::to_string(state->slots[0].length);
  }
  return "it is not a model the recognizer can hold";
}

Json speaker_json(const Detection& d) {
  // Returning null rather than leaving the value out keeps the "speaker" key in each JSON line, so
  // a reader need not test for it.
  if (!d.has_speaker) return nullptr;
  Json scores = Json::array();
  for (float s : d.speaker_scores) scores.push_back(s);
  return Json{{"best_speaker", d.best_speaker},
              {"detected", d.speaker_detected},
              {"should_adapt", d.should_adapt},
              {"authenticated", d.authenticated},
              {"scores", scores}};
}

std::string speaker_text(const Detection& d) {
  if (!d.has_speaker) return "";
  std::string text = ", speaker ";
  // This test also guards the index below: a negative best_speaker cast to size_t would read far
  // outside the scores.
  if (d.best_speaker < 0) {
    text += "not verified (no trained model)";
  } else {
    // The parenthesis opened here is closed after the optional parts. Slot 0 at 0.91, detected and
    // authenticated, reads ", speaker 0 scores 0.91 (detected, authenticated)".
    text += std::to_string(d.best_speaker) + " scores " +
            number_text(d.speaker_scores[static_cast<size_t>(d.best_speaker)]) +
            (d.speaker_detected ? " (detected" : " (not detected");
    if (d.authenticated) text += ", authenticated";
    if (d.should_adapt) text += ", should adapt";
    text += ")";
  }
  return text;
}

// Checks the arguments, reads all inputs, loads and builds the recognizer, feeds the audio and
// only then writes results. Detections are collected until the end, so a failure at any earlier
// step leaves no partial list on the output.
int run_hotword(ToolContext& context, const ParsedArgs& args) {
  static const Command command = hotword_command();
  const std::string& input = args.positional[0];
  const std::string data_path = args.get("--data");
  const std::vector<std::string> model_paths = args.all("--speaker");
  const bool plot = args.has("--plot");
  const std::string plot_path = args.get("--plot");
  const bool json = args.has("--json");
  std::string error;
  // Each comparison adds 0 or 1. Standard input can be read through just once, so "-" for both
  // IN.wav and one --speaker makes 2 and is refused before anything is read.
  int standard_inputs = is_standard_stream(input) + is_standard_stream(data_path);
  for (const std::string& m : model_paths) standard_inputs += is_standard_stream(m);
  if (standard_inputs > 1) {
    return tool_usage_error(context, command,
                            "standard input can give only one of IN.wav, --data and --speaker");
  }
  // The PNG must not overwrite a file that is still to be read, so the plot path is compared with
  // the audio, the data and every speaker model before any of them is opened.
  if (plot) {
    std::vector<std::string> inputs = {input, data_path};
    inputs.insert(inputs.end(), model_paths.begin(), model_paths.end());
    for (const std::string& in : inputs) {
      if (!check_output_is_not_input(in, plot_path, &error)) {
        return tool_usage_error(context, command, error);
      }
    }
  }
  // The whole recording stays in memory: the feed loop offers slices of it, and the plot later
  // points straight into it. The rate has to be known before the data file can be loaded.
  std::vector<int16_t> samples;
  int32_t rate = 0;
  {
    WavReader reader;
    if (!reader.open(input, &error)) return tool_fail(context, command, error);
    tool_warn(context, command, reader.warning());
    rate = reader.sample_rate();
    std::vector<int16_t> block(static_cast<size_t>(kWavBlockSamples));
    for (;;) {
      // A negative count is a read error and zero is the end of the audio. The last block may be
      // shorter than the buffer, so only its first n samples are appended.
      const int64_t n = reader.read(block.data(), kWavBlockSamples, &error);
      if (n < 0) return tool_fail(context, command, error);
      if (n == 0) break;
      samples.insert(samples.end(), block.begin(), block.begin() + n);
    }
  }
  // Declared before the recognizer so that it is destroyed after it, since the loaded data needs
  // these bytes for as long as it lives. Keep this order when moving code.
  AlignedBytes bytes;
  if (!struct_bytes_from_file(context.registry, data_path, "MicroHotwordDataFile", true, &bytes,
                              &error)) {
    return tool_fail(context, command, error);
  }
  // models[i] belongs to model_paths[i], and the index later becomes the slot number. Reading all
  // models here reports an unreadable path before the library does any work.
  std::vector<AlignedBytes> models(model_paths.size());
  for (size_t i = 0; i < model_paths.size(); ++i) {
    if (!struct_bytes_from_file(context.registry, model_paths[i], "DeepVerifierSpeakerModel", true,
                                &models[i], &error)) {
      return tool_fail(context, command, error);
    }
  }

  Recognizer recognizer;
  {
    LibraryLog log;
    const char* failed_step = nullptr;
    const bool loaded = recognizer.load(bytes, static_cast<uint32_t>(rate), &failed_step);
    // The log is finished before anything is reported, so the messages can be printed beneath the
    // tool's own error line.
    const std::string messages = log.finish();
    if (!loaded) {
      tool_fail_with_log(context, command,
                         "the library refuses the hotword data file '" + data_path + "' for " +
                             quoted_input(input) + " at " + std::to_string(rate) + " Hz (" +
                             failed_step + "):",
                         messages);
      // The hint is printed after the library's messages, so the failure code is returned
      // separately below instead of straight from tool_fail_with_log.
      const std::string hint = rate_hint(bytes, static_cast<uint32_t>(rate), input);
      if (!hint.empty()) context.err << "  that is: " << hint << "\n";
      return kExitFailure;
    }
  }
  const HotwordData* data = recognizer.data();
  // Data without a speaker network is fine as long as no --speaker is given. The test comes before
  // the model loop because that loop and model_refusal both use the speaker configuration.
  if (!models.empty() && !hotword_data_has_speaker_verification(data)) {
    return tool_fail(context, command,
                     "the hotword data file '" + data_path +
                         "' has no speaker network, so --speaker cannot be used (Provided "
                         "hotwordData does not support speaker verification)");
  }
  {
    LibraryLog log;
    const char* failed_step = nullptr;
    const bool built = recognizer.build(static_cast<int32_t>(models.size()), &failed_step);
    const std::string messages = log.finish();
    if (!built) {
      return tool_fail_with_log(context, command,
                                "the library cannot build a recognizer over '" + data_path +
                                    "' (" + failed_step + "):",
                                messages);
    }
  }
  // Borrowed from the recognizer, which owns it until this function returns.
  HotwordState* state = recognizer.state();
  // Model i goes into slot i, so best_speaker in the output counts the --speaker options from 0 in
  // the order they were given.
  for (size_t i = 0; i < models.size(); ++i) {
    LibraryLog log;
    const int32_t status = speaker_model_load_at(
        state->slots, state->num_slots, static_cast<int32_t>(i), data->config.speaker_id_config,
        data->verifier, hotword_data_has_speaker_verification(data), models[i].data(),
        models[i].size());
    const std::string messages = log.finish();
    if (status != kSpeakerModelOk) {
      return tool_fail_with_log(context, command,
                                "the library refuses the speaker model '" + model_paths[i] +
                                    "' (Invalid speaker model provided): " +
                                    model_refusal(models[i], state, data),
                                messages);
    }
  }

  // Feeding: ideal buffers, each offered again after a detection stopped
  // the call inside it.
  const FrontendData* frontend = &data->frontend;
  const DeepHotwordData* main = data->main.decision;
  const int32_t stacker_step = data->config.frontend_config.OBSOLETE_stacker_step;
  // In samples, whereas frame_step_ms is the engine's length for the same frame. The time
  // conversion below rests on the difference between the two.
  const int64_t hop = frontend->frame_step;
  // At least 1, because the outer feed loop advances by this amount and would never end with 0.
  const size_t ideal =
      static_cast<size_t>(std::max<int64_t>(1, hotword_ideal_buffer_samples(data)));
  // The engine's milliseconds on the input's clock.
  const double seconds_per_engine_ms = static_cast<double>(hop) /
                                       (static_cast<double>(frontend->frame_step_ms) * rate);
  // One score per frontend step; every step's frame lies inside the audio.
  const size_t steps = samples.size() / static_cast<size_t>(hop * stacker_step);
  // One row per hotword, filled with zeros. A step for which no decision came back keeps 0 in the
  // plot.
  std::vector<std::vector<float>> scores(static_cast<size_t>(main->num_hotwords),
                                         std::vector<float>(steps, 0.0f));
  std::vector<Detection> detections;
  // Counts consumed samples over all buffers, unlike taken, which starts again at 0 for each
  // buffer.
  uint64_t taken_total = 0;
  ProgressBar progress(context.progress, "hotword", static_cast<int64_t>(samples.size()), rate);
  for (size_t at = 0; at < samples.size(); at += ideal) {
    // The last buffer is cut to the samples that remain, so no padding is fed.
    const size_t n = std::min(ideal, samples.size() - at);
    size_t taken = 0;
    // Runs again only after a detection. A call that stopped at sample 100 of 320 is followed by
    // one that offers the remaining 220.
    while (taken < n) {
      const ProcessResult r =
          recognizer.process(samples.data() + at + taken, static_cast<int64_t>(n - taken));
      taken += static_cast<size_t>(r.samples_consumed);
      taken_total += static_cast<uint64_t>(r.samples_consumed);
      if (r.count > 0) {
        // The last step of the call ran at one stacker step before the
        // frontend's position.
        const int64_t p = state->frontends[0].frames_consumed - stacker_step;
        const size_t k = static_cast<size_t>(std::max<int64_t>(0, p) / stacker_step);
        // Bounded by both counts because the scores table has just num_hotwords rows. The test on
        // k does the same for the columns, since steps was rounded down.
        for (int32_t h = 0; h < r.count && h < main->num_hotwords; ++h) {
          if (k < steps) {
            // Scores are fixed point with 32768 standing for 1, so 16384 is stored as 0.5. The
            // thresholds in the plot are scaled the same way and can be compared by eye.
            scores[static_cast<size_t>(h)][k] = static_cast<float>(r.decisions[h].score) / 32768.0f;
          }
        }
      }
      if (r.hotword_detected) {
        for (int32_t h = 0; h < r.count; ++h) {
          const HotwordDecision& d = r.decisions[h];
          // Several hotwords may fire in one call. Each gets its own Detection, and all of them
          // share the same report time and speaker result.
          if (d.fired != 1) continue;
          Detection e{};
          e.hotword = h;
          e.phrase = phrase_of(d);
          e.score = static_cast<double>(d.score) / 32768.0;
          e.start_ms = d.start_time_ms;
          e.end_ms = d.end_time_ms;
          e.start_s = static_cast<double>(d.start_time_ms) * seconds_per_engine_ms;
          e.end_s = static_cast<double>(d.end_time_ms) * seconds_per_engine_ms;
          e.low_confidence = d.low_confidence != 0;
          // taken_total already includes this call, so the time is where the call stopped and not
          // where its buffer began: 32000 samples taken at 16000 Hz give 2 s.
          e.reported_s = static_cast<double>(taken_total) / rate;
          // As the natives: a speaker result only for a recognizer given models.
          if (r.speaker != nullptr && !models.empty()) {
            e.has_speaker = true;
            e.best_speaker = r.speaker->best_speaker;
            e.speaker_detected = r.speaker->speaker_detected != 0;
            e.should_adapt = r.speaker->should_adapt != 0;
            e.authenticated = r.speaker->authenticated != 0;
            // The scores are copied so that the detection does not depend on the result after the
            // next call to process.
            e.speaker_scores.assign(r.speaker->scores, r.speaker->scores + r.speaker->num_slots);
          }
          detections.push_back(e);
        }
      }
      // A call without a detection has taken everything it was given.
      if (!r.hotword_detected) break;
    }
    // Advances by whole buffers, however many calls a buffer took.
    progress.update(static_cast<int64_t>(at + n));
  }
  progress.finish();

  const double audio_s = static_cast<double>(samples.size()) / rate;
  // The distance between two scores on the input's clock: a hop of 160 and a stacker step of 2 at
  // 16000 Hz make 0.02 s, printed as 20 ms.
  const double step_s = static_cast<double>(hop * stacker_step) / rate;
  if (plot) {
    WaveformPlot figure;
    figure.title = "Hotword recognizer on " +
                   (is_standard_stream(input) ? std::string("standard input") : path_base(input));
    const std::string model = model_text(recognizer.loaded());
    figure.subtitle = "data " + path_base(data_path) + (model.empty() ? "" : ", " + model) + ", " +
                      std::to_string(rate) + " Hz" +
                      (models.empty() ? "" : ", " + std::to_string(models.size()) + " speaker " +
                                                 (models.size() == 1 ? "model" : "models"));
    // The figure only points at the samples, so the vector must stay unchanged until the PNG is
    // written.
    figure.samples = samples.data();
    figure.count = samples.size();
    figure.sample_rate = rate;
    figure.score_axis = "hotword score";
    for (int32_t h = 0; h < main->num_hotwords; ++h) {
      const Color color = kScoreColors[h % 4];
      std::string name = "hotword " + std::to_string(h);
      const HotwordEntry& entry = main->hotwords[h];
      if (entry.phrase_size > 0) {
        const char* p = reinterpret_cast<const char*>(entry.phrase);
        name += " '" + std::string(p, strnlen(p, static_cast<size_t>(entry.phrase_size))) + "'";
      }
      // Score k belongs to the step at frame k × stacker step.
      figure.curves.push_back(
          {name + " score", color, 0.0, step_s, std::move(scores[static_cast<size_t>(h)])});
      // A stored threshold of 26214 becomes 26214 / 32768 and is labelled "0.8".
      const double threshold = entry.thresholds.threshold / 32768.0;
      figure.levels.push_back({name + " threshold " + score_text(threshold),
                               static_cast<float>(threshold), kThresholdColor});
    }
    // All hotwords share this one lane, so bars of different hotwords can overlap. The marker
    // colour shows low confidence, while the bar keeps the detection colour.
    PlotLane lane{"detected", kDetectionColor, {}};
    for (const Detection& d : detections) {
      figure.markers.push_back({d.low_confidence ? "low-confidence detection" : "detection",
                                d.end_s, d.low_confidence ? kLowConfidenceColor : kDetectionColor});
      lane.segments.push_back({d.start_s, d.end_s});
    }
    figure.lanes.push_back(std::move(lane));
    // The picture is written before any text, so when this fails the command ends without printing
    // detections.
    if (!plot_write_png(figure, kPlotWidth, kPlotHeight, plot_path, &error)) {
      return tool_fail(context, command, error);
    }
  }
  // With the PNG on standard output, text sent there would corrupt the image, so text and JSON
  // lines both move to the error stream.
  std::ostream& out = plot && is_standard_stream(plot_path) ? context.err : context.out;
  if (json) {
    // Without detections this prints nothing at all, as the summary lines belong to the text form.
    // Consumers can parse each line as one object.
    for (const Detection& d : detections) {
      json_line(out, Json{{"hotword", d.hotword},
                          {"phrase", d.phrase},
                          {"score", d.score},
                          {"start_s", d.start_s},
                          {"end_s", d.end_s},
                          {"start_ms", d.start_ms},
                          {"end_ms", d.end_ms},
                          {"low_confidence", d.low_confidence},
                          {"reported_after_s", d.reported_s},
                          {"speaker", speaker_json(d)}});
    }
    out.flush();
    return kExitOk;
  }
  // Forms one line such as "hotword: 1 hotword, a step every 20 ms at 16000 Hz". The model, the
  // coarse gate and the speaker count are added only when present.
  out << "hotword: ";
  const std::string model = model_text(recognizer.loaded());
  if (!model.empty()) out << model << ", ";
  out << main->num_hotwords << (main->num_hotwords == 1 ? " hotword" : " hotwords")
      << ", a step every " << number_text(step_s * 1000.0) << " ms at " << rate << " Hz";
  if (stage_active(data->coarse)) out << ", coarse gate";
  if (!models.empty()) {
    out << ", " << models.size() << " speaker " << (models.size() == 1 ? "model" : "models");
  }
  out << "\n";
  for (const Detection& d : detections) {
    out << "detection at " << number_text(d.end_s) << " s: hotword " << d.hotword;
    if (!d.phrase.empty()) out << " '" << d.phrase << "'";
    out << ", score " << score_text(d.score) << ", from " << number_text(d.start_s) << " s to "
        << number_text(d.end_s) << " s" << (d.low_confidence ? ", low confidence" : "")
        << speaker_text(d) << " (reported after " << number_text(d.reported_s)
        << " s of audio)\n";
  }
  // Printed even when nothing was detected, so the text form tells an empty result from a run that
  // failed.
  out << detections.size() << (detections.size() == 1 ? " detection" : " detections") << " in "
      << number_text(audio_s) << " s of audio\n";
  return kExitOk;
}

}  // namespace

// The help text repeats facts set in the code above: the plot size, the colours, the JSON keys and
// the 0 to 1 score range. Change them together. run_hotword calls this function too, to have the
// command at hand for its error messages.
Command hotword_command() {
  return Command{
      "hotword",
      "IN.wav --data D.data|D.json [--speaker M.model ...] [--plot OUT.png] [--json]",
      "find the hotwords spoken in a WAV file, and who spoke them",
      "Runs the library's hotword recognizer on IN.wav (mono 16-bit PCM) exactly as\n"
      "QuorelHotwordData and QuorelHotwordRecognizer run it: the data file is loaded for the\n"
      "file's sample rate and one channel, a recognizer is built with one speaker slot per\n"
      "--speaker model (each loaded into its slot, in order), and the audio is fed in buffers\n"
      "of the data's ideal size (one frontend hop times the stacker step), each offered again\n"
      "from where a detection stopped the call. Prints every detection: the hotword that\n"
      "fired, its phrase, its score (0 to 1), where it starts and ends in seconds of the\n"
      "input, whether it fired with low confidence, and, with speaker models, the best\n"
      "speaker's slot and score and whether it was detected, then how much audio had been\n"
      "fed when it was reported. Times are on the input's own clock: the engine's frames\n"
      "times the hop in samples over the sample rate.\n\n"
      "D is a MicroHotwordDataFile: serialized (D.data) or its JSON (D.json, as for\n"
      "'sonmira datafile compile'); M is a DeepVerifierSpeakerModel, serialized or as JSON.\n"
      "A file the library refuses prints the library's messages.\n\n"
      "--json prints one JSON object per line and detection instead of the text:\n"
      "{\"hotword\": ..., \"phrase\": ..., \"score\": ..., \"start_s\": ..., \"end_s\": ...,\n"
      "\"start_ms\": ..., \"end_ms\": ... (the engine's times), \"low_confidence\": ...,\n"
      "\"reported_after_s\": ..., \"speaker\": null or {\"best_speaker\": ..., \"detected\": ...,\n"
      "\"should_adapt\": ..., \"authenticated\": ..., \"scores\": [...]}}.\n\n"
      "--plot draws a 1400x520 PNG titled with the file and the model: the waveform on top;\n"
      "below it the detections (from start to end) as a lane of bars; below that the main\n"
      "stage's score of every hotword at every frontend step (0 while a coarse gate keeps\n"
      "the main stage from running) with each threshold dashed; each detection as a line at\n"
      "its end (green, or amber for a low-confidence one); a time axis in seconds and a\n"
      "legend. IN.wav or OUT.png may be - for standard input or output (the text then goes\n"
      "to standard error).\n",
      {{"--data", nullptr, "D", "the hotword data file, serialized or as .json", true},
       {"--speaker", nullptr, "M.model", "a speaker model for the next slot", false, true},
       {"--plot", nullptr, "OUT.png", "draw waveform, scores and detections into a PNG"},
       {"--json", nullptr, nullptr, "print the detections as JSON lines"}},
      1,
      1,
      run_hotword,
  };
}

}  // namespace sonmira::tool
