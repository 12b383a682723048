// `sonmira endpoint --data D.data IN.wav [--plot OUT.png]`: the speech
// endpointer over a WAV file, loaded as QuorelEndpointerData.nativeNew loads
// it (endpointer_data_load at the file's sample rate), built as
// QuorelEndpointer.nativeNew builds a stream (endpointer_stream_build) and fed
// as an app feeds QuorelEndpointer.process: buffers of the data's ideal size
// (one frontend hop times the stacker step), each offered again from where
// the last evaluation stopped taking it, then empty buffers until no stacked
// window is left. Every evaluation's event and timestamp are what the native
// writes into the Java result object; a change of either is an event.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sonmira/endpointer/endpointer.h"
#include "sonmira/endpointer/endpointer_data.h"
#include "sonmira/support/data_file_integrity.h"
#include "tools/sonmira/lib/files.h"
#include "tools/sonmira/lib/library_log.h"
#include "tools/sonmira/lib/plot.h"
#include "tools/sonmira/lib/progress.h"
#include "tools/sonmira/lib/struct_input.h"
#include "tools/sonmira/lib/tool.h"
#include "tools/sonmira/lib/wav_io.h"

namespace sonmira::tool {

namespace {

constexpr int kPlotWidth = 1400;
constexpr int kPlotHeight = 420;
constexpr Color kScoreColor{200, 90, 20};
constexpr Color kThresholdColor{120, 120, 120};
constexpr Color kOnsetColor{20, 150, 60};
constexpr Color kOffsetColor{200, 30, 40};
constexpr Color kSpeechSpan{214, 238, 218};

// A loaded data file and one stream over it, released together.
class Endpointer {
 public:
  Endpointer() = default;
  ~Endpointer() {
    endpointer_stream_free(stream_);
    loaded_endpointer_data_free(loaded_);
  }
  Endpointer(const Endpointer&) = delete;
  Endpointer& operator=(const Endpointer&) = delete;

  // The two natives' steps; on failure *failed_step holds the exception
  // message the Java class would raise. `bytes` must outlive the object.
  bool build(const AlignedBytes& bytes, uint32_t sample_rate, const char** failed_step) {
    loaded_ = endpointer_data_load(bytes.data(), bytes.size(), sample_rate);
    if (loaded_ == nullptr) {
      *failed_step = "Error parsing endpointer data buffer";
      return false;
    }
    stream_ = endpointer_stream_build(loaded_->data);
    if (stream_ == nullptr) {
      *failed_step = "Error creating endpointer state";
      return false;
    }
    return true;
  }

  const EndpointerData* data() const { return loaded_->data; }
  const LoadedEndpointerData* loaded() const { return loaded_; }
  EndpointerState* state() { return stream_->state; }

 private:
  LoadedEndpointerData* loaded_ = nullptr;
  EndpointerStream* stream_ = nullptr;
};

// One change of the reported event.
struct Event {
  int32_t event;          // 1 speech (an onset), 0 non-speech (an offset)
  int64_t timestamp_ms;   // start of the event's run, the endpointer's time
  uint64_t reported_at;   // samples taken when it was first reported
};

// `ms` milliseconds in seconds with at most three decimals ("1.25").
std::string seconds_text(int64_t ms) {
  char text[32];
  snprintf(text, sizeof(text), "%.3f", static_cast<double>(ms) / 1000.0);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

int64_t samples_to_ms(uint64_t samples, int32_t rate) {
  return static_cast<int64_t>(samples * 1000 / static_cast<uint64_t>(rate));
}

std::string score_text(double fraction) {
  char text[32];
  snprintf(text, sizeof(text), "%.3g", fraction);
  return text;
}

int run_endpoint(ToolContext& context, const ParsedArgs& args) {
  static const Command command = endpoint_command();
  const std::string& input = args.positional[0];
  const std::string data_path = args.get("--data");
  const bool plot = args.has("--plot");
  const std::string plot_path = args.get("--plot");
  std::string error;
  std::vector<int16_t> samples;
  int32_t rate = 0;
  if (!wav_read_all(input, &samples, &rate, &error)) return tool_fail(context, command, error);
  AlignedBytes bytes;
  if (!struct_bytes_from_file(context.registry, data_path, "DnnEndpointerDataFile", true, &bytes,
                              &error)) {
    return tool_fail(context, command, error);
  }
  Endpointer endpointer;
  {
    LibraryLog log;
    const char* failed_step = nullptr;
    const bool built = endpointer.build(bytes, static_cast<uint32_t>(rate), &failed_step);
    const std::string messages = log.finish();
    if (!built) {
      return tool_fail_with_log(context, command,
                                "the library refuses the endpointer data file '" + data_path +
                                    "' at " + std::to_string(rate) + " Hz (" + failed_step + "):",
                                messages);
    }
  }
  const EndpointerData* data = endpointer.data();
  const FrontendData* frontend = &data->frontend;
  EndpointerState* state = endpointer.state();
  const size_t ideal =
      std::max<size_t>(1, static_cast<size_t>(frontend->frame_step) * frontend->stacker_step);

  // The score of every scored window, by the machine's frame.
  std::vector<float> scores;
  std::vector<Event> events;
  int32_t event = 0;
  int64_t timestamp = 0;
  uint64_t taken_total = 0;
  auto record = [&](int64_t scored_before) {
    if (endpointer_windows_scored(state) == scored_before) return;
    scores.push_back(static_cast<float>(endpointer_speech_score(state)) / 32768.0f);
    const int32_t last_event = events.empty() ? 0 : events.back().event;
    const int64_t last_time = events.empty() ? 0 : events.back().timestamp_ms;
    if (event != last_event || timestamp != last_time) {
      events.push_back({event, timestamp, taken_total});
    }
  };
  ProgressBar progress(context.progress, "endpoint", static_cast<int64_t>(samples.size()), rate);
  for (size_t at = 0; at < samples.size(); at += ideal) {
    const size_t n = std::min(ideal, samples.size() - at);
    size_t taken = 0;
    // A call that evaluates may leave the end of its buffer; it is offered
    // again. A call without an evaluation has taken everything.
    for (;;) {
      uint64_t consumed = 0;
      const int64_t scored_before = endpointer_windows_scored(state);
      const int32_t evaluated = endpointer_process(state, samples.data() + at + taken, n - taken,
                                                   &consumed, &event, &timestamp);
      taken += consumed;
      taken_total += consumed;
      if (evaluated == 0) break;
      record(scored_before);
      if (taken == n) break;
    }
    progress.update(static_cast<int64_t>(at + n));
  }
  // Windows the frontend still holds complete.
  const int16_t none = 0;
  for (;;) {
    uint64_t consumed = 0;
    const int64_t scored_before = endpointer_windows_scored(state);
    if (endpointer_process(state, &none, 0, &consumed, &event, &timestamp) == 0) break;
    record(scored_before);
  }
  progress.finish();

  // The stream's clock: scored window k starts endpointer_time_ms(data, k)
  // into the audio, as every event time does.
  const int64_t window_ms = endpointer_time_ms(data, 1);
  const int64_t audio_ms = samples_to_ms(samples.size(), rate);
  const size_t windows = scores.size();
  if (plot) {
    WaveformPlot figure;
    figure.samples = samples.data();
    figure.count = samples.size();
    figure.sample_rate = rate;
    figure.curves.push_back(
        {kScoreColor, 0.0, static_cast<double>(window_ms) / 1000.0, std::move(scores)});
    figure.levels.push_back({data->threshold, kThresholdColor});
    double speech_start = -1;
    for (const Event& e : events) {
      const double t = static_cast<double>(e.timestamp_ms) / 1000.0;
      figure.markers.push_back({t, e.event == 1 ? kOnsetColor : kOffsetColor});
      if (e.event == 1) {
        speech_start = t;
      } else if (speech_start >= 0) {
        figure.spans.push_back({speech_start, t, kSpeechSpan});
        speech_start = -1;
      }
    }
    if (speech_start >= 0) {
      figure.spans.push_back({speech_start, static_cast<double>(audio_ms) / 1000.0, kSpeechSpan});
    }
    if (!plot_write_png(figure, kPlotWidth, kPlotHeight, plot_path, &error)) {
      return tool_fail(context, command, error);
    }
  }
  std::ostream& out = context.out;
  out << "endpointer: ";
  const LoadedEndpointerData* loaded = endpointer.loaded();
  if (loaded->model_id != nullptr && loaded->model_id_length > 0) {
    // An id of 23 bytes or more ends with the checksum the load verified.
    const char* id = reinterpret_cast<const char*>(loaded->model_id);
    const size_t length = loaded->model_id_length;
    if (length >= kModelIdTrailerSize) {
      const size_t name = length - kModelIdTrailerSize;
      out << "model '" << std::string(id, strnlen(id, name)) << "' (checksum "
          << std::string(id + name, strnlen(id + name, kModelIdTrailerSize - 1)) << "), ";
    } else {
      out << "model '" << std::string(id, strnlen(id, length)) << "', ";
    }
  }
  out << "a window every " << window_ms << " ms at " << rate << " Hz, speech when output "
      << data->target_class << " >= " << score_text(data->threshold) << " of full scale\n";
  int onsets = 0;
  int offsets = 0;
  for (const Event& e : events) {
    (e.event == 1 ? onsets : offsets) += 1;
    const std::string name = e.event == 1 ? "onset " : "offset";
    out << name << " at " << e.timestamp_ms << " ms = " << seconds_text(e.timestamp_ms)
        << " s (reported after " << samples_to_ms(e.reported_at, rate) << " ms of audio)\n";
  }
  out << onsets << (onsets == 1 ? " onset, " : " onsets, ") << offsets
      << (offsets == 1 ? " offset" : " offsets") << " in " << seconds_text(audio_ms)
      << " s of audio (" << windows << " windows scored); the file ends in "
      << (event == 1 ? "speech" : "non-speech") << "\n";
  return kExitOk;
}

}  // namespace

Command endpoint_command() {
  return Command{
      "endpoint",
      "IN.wav --data D.data|D.json [--plot OUT.png]",
      "find where speech starts and stops in a WAV file",
      "Runs the library's speech endpointer on IN.wav (mono 16-bit PCM) exactly as\n"
      "QuorelEndpointerData and QuorelEndpointer run it: the data file is loaded for the\n"
      "file's sample rate, and the audio is fed in buffers of the data's ideal size (one\n"
      "frontend hop times the stacker step), each offered again from where an evaluation\n"
      "stopped taking it, then empty buffers until no full window is left. Prints every\n"
      "event with its time: an onset is the time speech began (including the endpoint\n"
      "margin before it), an offset the time non-speech began, in ms and s since the start\n"
      "of the file, and how much audio had been fed when the event was first reported.\n\n"
      "D is a DnnEndpointerDataFile: serialized (D.data) or its JSON (D.json, as for\n"
      "'sonmira datafile compile'). A file the library refuses at the WAV's sample rate\n"
      "prints the library's messages.\n\n"
      "--plot draws a 1400x420 PNG: the waveform on top; below it the speech score of\n"
      "every scored window (the network's target-class output as a fraction of full scale)\n"
      "with the threshold as a dashed line; onsets as green and offsets as red lines, the\n"
      "speech between them shaded.\n",
      {{"--data", nullptr, "D", "the endpointer data file, serialized or as .json", true},
       {"--plot", nullptr, "OUT.png", "draw waveform, scores and events into a PNG"}},
      1,
      1,
      run_endpoint,
  };
}

}  // namespace sonmira::tool
