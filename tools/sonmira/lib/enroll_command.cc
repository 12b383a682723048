// `sonmira enroll --data D.data UTTERANCE.wav ... -o SPEAKER.model`: a
// speaker model from recordings of the hotword by one speaker, made as an
// app makes one with QuorelHotwordRecognizer: a recognizer without speaker
// models (one untrained slot), and for each recording a reset, enrollment
// mode, the audio fed in ideal buffers (each offered again from where a
// detection stopped the call) and, at the first detection, an adaptation of
// slot 0 to the detected utterance (nativeAdaptSpeakerModel). Slot 0 is then
// written as the DeepVerifierSpeakerModel.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sonmira/hotword/hotword.h"
#include "sonmira/hotword/hotword_data.h"
#include "sonmira/hotword/speaker_model.h"
#include "tools/sonmira/lib/files.h"
#include "tools/sonmira/lib/hotword_recognizer.h"
#include "tools/sonmira/lib/library_log.h"
#include "tools/sonmira/lib/struct_input.h"
#include "tools/sonmira/lib/tool.h"
#include "tools/sonmira/lib/wav_io.h"

namespace sonmira::tool {

namespace {

// Formats with three decimals, then strips trailing zeros and a bare point: 1.25 gives "1.250" and
// then "1.25", 10 gives "10.000" and then "10". The point stops the stripping, so zeros of the
// whole part survive.
std::string number_text(double value) {
  char text[32];
  snprintf(text, sizeof(text), "%.3f", value);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// One input file held whole in memory. run_enroll reads all of them before it loads the
// recognizer, so an unreadable file or a rate mismatch shows up before any enrollment starts.
struct Recording {
  std::string path;
  std::vector<int16_t> samples;
  int32_t rate = 0;
};

// Appends block after block until the reader returns 0. False means *error is set and *out may be
// partly filled. A file without samples still returns true; it fails later, when enroll_recording
// finds no hotword in it.
bool read_recording(ToolContext& context, const Command& command, const std::string& path,
                    Recording* out, std::string* error) {
  WavReader reader;
  if (!reader.open(path, error)) return false;
  tool_warn(context, command, reader.warning());
  out->path = path;
  out->rate = reader.sample_rate();
  std::vector<int16_t> block(static_cast<size_t>(kWavBlockSamples));
  for (;;) {
    const int64_t n = reader.read(block.data(), kWavBlockSamples, error);
    if (n < 0) return false;
    if (n == 0) return true;
    out->samples.insert(out->samples.end(), block.begin(), block.begin() + n);
  }
}

// What the first detection of a recording reported.
struct Enrolled {
  // While this is false, the other fields hold only their defaults, and run_enroll stops before
  // printing them.
  bool detected = false;
  // May be empty, in which case the report leaves the phrase out.
  std::string phrase;
  double score = 0;      // 0 ... 1
  double end_s = 0;      // on the recording's clock
  bool low_confidence = false;
  bool verified = false;  // the slot was trained before: speaker_score is its score
  double speaker_score = 0;
  float model_score = 0;  // after the adaptation
};

// Feeds one recording as an app does and adapts slot 0 at its first
// detection.
Enrolled enroll_recording(ToolRecognizer& recognizer, const Recording& recording) {
  HotwordState* state = recognizer.state();
  const HotwordData* data = recognizer.data();
  // Each recording starts from a reset so that audio of the previous one cannot take part in its
  // detection. The training of slot 0 has to survive this, since one model grows over all
  // recordings.
  hotword_recognizer_reset(state);
  // Set again for every recording, after the reset, so the mode holds whatever the reset does to
  // this field.
  state->enrollment = 1;
  // Read before the adaptation below, which trains the slot. For the first recording the count is
  // 0, so there is no earlier voice to compare with and no speaker score is reported.
  const bool trained = state->slots[0].train_count > 0;
  // At least 1, because the outer loop advances by this amount and would never end with 0.
  const size_t ideal =
      static_cast<size_t>(std::max<int64_t>(1, hotword_ideal_buffer_samples(data)));
  const std::vector<int16_t>& samples = recording.samples;
  const FrontendData* frontend = &data->frontend;
  // Engine times count each hop as frame_step_ms, while a hop really lasts frame_step / rate
  // seconds; this factor converts one to the other. A hop of 160 samples counted as 10 ms at 16000
  // Hz gives exactly 0.001. With 110 samples at 11025 Hz it is about 0.000998, so engine time 1000
  // is 0.998 s of the recording.
  const double seconds_per_engine_ms =
      static_cast<double>(frontend->frame_step) /
      (static_cast<double>(frontend->frame_step_ms) * recording.rate);
  Enrolled e;
  // Stops at the first detection: the rest of the recording is not fed, so a second utterance of
  // the phrase in the same file adds nothing to the model.
  for (size_t at = 0; at < samples.size() && !e.detected; at += ideal) {
    const size_t n = std::min(ideal, samples.size() - at);
    size_t taken = 0;
    while (taken < n) {
      const ProcessResult r =
          recognizer.process(samples.data() + at + taken, static_cast<int64_t>(n - taken));
      taken += static_cast<size_t>(r.samples_consumed);
      if (!r.hotword_detected) break;
      // Takes the first decision that fired; entries with another `fired` value are passed over.
      for (int32_t h = 0; h < r.count; ++h) {
        const HotwordDecision& d = r.decisions[h];
        if (d.fired != 1) continue;
        e.detected = true;
        e.phrase = hotword_phrase_text(d);
        // Fixed point to a fraction, with 32768 as 1: a score of 16384 becomes 0.5.
        e.score = static_cast<double>(d.score) / 32768.0;
        e.end_s = static_cast<double>(d.end_time_ms) * seconds_per_engine_ms;
        e.low_confidence = d.low_confidence != 0;
        break;
      }
      // This score was computed before the adaptation below, so it rates the new utterance against
      // the earlier ones alone. Taken afterwards, the utterance would be compared with a model
      // that already contains it.
      if (r.speaker != nullptr && trained) {
        e.verified = true;
        e.speaker_score = r.speaker->scores[0];
      }
      // No audio is passed: the voice comes from what `state` holds of the utterance just
      // detected. The call therefore has to come before more audio is processed and before the
      // next reset.
      hotword_speaker_model_adapt(state, 0, &e.model_score);
      break;
    }
  }
  return e;
}

int run_enroll(ToolContext& context, const ParsedArgs& args) {
  static const Command command = enroll_command();
  const std::string data_path = args.get("--data");
  const std::string output = args.get("--output");
  std::string error;
  // Counts how many inputs are "-", the data file included, since standard input can be read
  // through only once. Two "-" recordings give 2 and are refused, as is one together with --data
  // -.
  int standard_inputs = is_standard_stream(data_path);
  for (const std::string& p : args.positional) standard_inputs += is_standard_stream(p);
  if (standard_inputs > 1) {
    return tool_usage_error(context, command,
                            "standard input can give only one of the recordings and --data");
  }
  // The output is compared with the data file as well as with every recording, because writing the
  // model would otherwise replace one of its own sources.
  std::vector<std::string> inputs = args.positional;
  inputs.push_back(data_path);
  for (const std::string& in : inputs) {
    if (!check_output_is_not_input(in, output, &error)) {
      return tool_usage_error(context, command, error);
    }
  }

  // The command requires at least one positional argument, so recordings[0] exists here and below.
  std::vector<Recording> recordings(args.positional.size());
  for (size_t i = 0; i < recordings.size(); ++i) {
    if (!read_recording(context, command, args.positional[i], &recordings[i], &error)) {
      return tool_fail(context, command, error);
    }
    // The first recording sets the rate and trivially matches itself; each later one must equal
    // it, because the data file is loaded once, for a single rate.
    if (recordings[i].rate != recordings[0].rate) {
      return tool_fail(context, command,
                       "'" + recordings[i].path + "' is at " + std::to_string(recordings[i].rate) +
                           " Hz and '" + recordings[0].path + "' at " +
                           std::to_string(recordings[0].rate) +
                           " Hz: every recording of a speaker must have one sample rate");
    }
  }
  const int32_t rate = recordings[0].rate;
  AlignedBytes bytes;
  if (!struct_bytes_from_file(context.registry, data_path, "MicroHotwordDataFile", true, &bytes,
                              &error)) {
    return tool_fail(context, command, error);
  }

  // Declared after `bytes`, so it is destroyed first, while the buffer it was loaded from still
  // exists.
  ToolRecognizer recognizer;
  {
    LibraryLog log;
    const char* failed_step = nullptr;
    const bool loaded = recognizer.load(bytes, static_cast<uint32_t>(rate), &failed_step);
    const std::string messages = log.finish();
    if (!loaded) {
      tool_fail_with_log(context, command,
                         "the library refuses the hotword data file '" + data_path + "' at " +
                             std::to_string(rate) + " Hz (" + failed_step + "):",
                         messages);
      // Comes after the library's own messages and adds a plain explanation when the sample rate
      // accounts for the refusal; an empty hint prints nothing.
      const std::string hint =
          hotword_rate_hint(bytes, static_cast<uint32_t>(rate), recordings[0].path);
      if (!hint.empty()) context.err << "  that is: " << hint << "\n";
      return kExitFailure;
    }
  }
  // Needs the loaded data, so it cannot come before load(). Checking before build() gives this
  // specific message rather than a failure once enrollment has begun.
  if (!hotword_data_has_speaker_verification(recognizer.data())) {
    return tool_fail(context, command,
                     "the hotword data file '" + data_path +
                         "' has no speaker network, so no speaker can be enrolled (Speaker "
                         "verification is not supported with the given data)");
  }
  {
    LibraryLog log;
    const char* failed_step = nullptr;
    // Built with no speaker models, which leaves the single untrained slot 0 that enroll_recording
    // adapts and that is written at the end.
    const bool built = recognizer.build(0, &failed_step);
    const std::string messages = log.finish();
    if (!built) {
      return tool_fail_with_log(context, command,
                                "the library cannot build a recognizer over '" + data_path +
                                    "' (" + failed_step + "):",
                                messages);
    }
  }

  // With the model going to standard output, the report moves to the error stream so that text
  // does not mix with the binary model.
  std::ostream& out = is_standard_stream(output) ? context.err : context.out;
  out << "enroll: ";
  const std::string model = hotword_model_text(recognizer.loaded());
  if (!model.empty()) out << model << ", ";
  out << recordings.size() << (recordings.size() == 1 ? " recording" : " recordings") << " at "
      << rate << " Hz\n";
  float model_score = 0;
  // All recordings go through the same recognizer, which is how slot 0 accumulates them: each pass
  // adds one utterance to the model left by the passes before.
  for (size_t i = 0; i < recordings.size(); ++i) {
    const Enrolled e = enroll_recording(recognizer, recordings[i]);
    // One recording without a detection fails the whole command, even if others were already
    // adapted. Nothing has been written at that point, so no model from only some of the
    // recordings is left behind.
    if (!e.detected) {
      return tool_fail(context, command,
                       "no hotword is detected in '" + recordings[i].path +
                           "', even in enrollment mode, so it cannot be enrolled; record the "
                           "phrase again");
    }
    out << "utterance " << (i + 1) << " '" << recordings[i].path << "': ";
    if (!e.phrase.empty()) out << "'" << e.phrase << "' ";
    out << "detected at " << number_text(e.end_s) << " s, score " << number_text(e.score)
        << (e.low_confidence ? " (low confidence)" : "");
    if (e.verified) out << ", speaker score " << number_text(e.speaker_score) << " so far";
    out << ", model score " << number_text(e.model_score) << "\n";
    // Overwritten on each pass, so the closing summary shows the score after the last utterance:
    // by the formula in the help text, 1 - 1 / 4 = 0.75 for three.
    model_score = e.model_score;
  }

  HotwordState* state = recognizer.state();
  // The buffer is sized by the library from the recognizer's state, and its length is passed along
  // with it to the write.
  std::vector<uint8_t> written(hotword_speaker_model_size(state));
  {
    LibraryLog log;
    const int32_t status = hotword_speaker_model_write(state, 0, written.data(), written.size());
    const std::string messages = log.finish();
    if (status != kSpeakerModelOk) {
      return tool_fail_with_log(context, command, "the speaker model cannot be written:",
                                messages);
    }
  }
  // The first point at which the output is touched. Every earlier failure, including one in
  // serializing the slot, leaves an existing file of that name as it was.
  if (!write_file_atomically(output, written.data(), written.size(), &error)) {
    return tool_fail(context, command, error);
  }
  // The count comes from the slot itself, not from the number of files, so it reports what the
  // written model holds.
  out << "speaker model of " << state->slots[0].train_count << " utterance"
      << (state->slots[0].train_count == 1 ? "" : "s") << " (model score "
      << number_text(model_score) << ", " << written.size() << " bytes) written to "
      << (is_standard_stream(output) ? std::string("standard output") : "'" + output + "'")
      << "\n";
  return kExitOk;
}

}  // namespace

// One positional argument is the minimum, which run_enroll relies on when it uses recordings[0];
// static_cast<size_t>(-1) is the largest size_t and so sets no practical upper limit.
Command enroll_command() {
  return Command{
      "enroll",
      "--data D.data|D.json UTTERANCE.wav ... -o SPEAKER.model",
      "make a speaker model from recordings of the hotword by one speaker",
      "Enrolls a speaker as an app does with QuorelHotwordRecognizer: the data file is\n"
      "loaded for the recordings' sample rate (one for all of them) and one channel, a\n"
      "recognizer is built without speaker models (one untrained slot), and each\n"
      "UTTERANCE.wav (mono 16-bit PCM holding the phrase once) is fed from a reset, in\n"
      "enrollment mode (which also reports detections of low confidence), in buffers of\n"
      "the data's ideal size. At the recording's first detection the slot is adapted to\n"
      "the utterance's voice: the first utterance becomes the model, each further one is\n"
      "averaged in. The slot is then written to SPEAKER.model as a\n"
      "DeepVerifierSpeakerModel ('sonmira datafile dump' shows it; 'sonmira hotword\n"
      "--speaker' and QuorelHotwordRecognizer take it).\n\n"
      "Prints one line per utterance: where the hotword was detected and its score, how\n"
      "the voice scored against the model of the utterances before it, and the model\n"
      "score after it (1 - 1 / (n + 1) for n utterances). A recording in which no hotword\n"
      "is detected fails the command. The data file must have a speaker network. D is\n"
      "serialized (D.data) or its JSON (D.json); SPEAKER.model may be - for standard\n"
      "output (the report then goes to standard error).\n",
      {{"--data", nullptr, "D", "the hotword data file, serialized or as .json", true},
       {"--output", "-o", "SPEAKER.model", "where the speaker model is written", true}},
      1,
      static_cast<size_t>(-1),
      run_enroll,
  };
}

}  // namespace sonmira::tool
