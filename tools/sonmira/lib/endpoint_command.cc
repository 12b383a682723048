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
#include "tools/sonmira/lib/json_io.h"
#include "tools/sonmira/lib/library_log.h"
#include "tools/sonmira/lib/plot.h"
#include "tools/sonmira/lib/rate_hint.h"
#include "tools/sonmira/lib/segments_file.h"
#include "tools/sonmira/lib/progress.h"
#include "tools/sonmira/lib/struct_input.h"
#include "tools/sonmira/lib/tool.h"
#include "tools/sonmira/lib/wav_io.h"

namespace sonmira::tool {

namespace {

constexpr int kPlotWidth = 1400;
constexpr int kPlotHeight = 520;
constexpr Color kScoreColor{200, 90, 20};
constexpr Color kThresholdColor{120, 120, 120};
constexpr Color kOnsetColor{20, 150, 60};
constexpr Color kOffsetColor{200, 30, 40};
constexpr Color kSpeechColor{90, 170, 100};
constexpr Color kTruthColor{70, 110, 200};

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

// "model 'name' (checksum X)" of a data file's model id, or "" without one.
std::string model_text(const LoadedEndpointerData* loaded) {
  if (loaded->model_id == nullptr || loaded->model_id_length == 0) return "";
  // An id of 23 bytes or more ends with the checksum the load verified.
  const char* id = reinterpret_cast<const char*>(loaded->model_id);
  const size_t length = loaded->model_id_length;
  if (length < kModelIdTrailerSize) return "model '" + std::string(id, strnlen(id, length)) + "'";
  const size_t name = length - kModelIdTrailerSize;
  return "model '" + std::string(id, strnlen(id, name)) + "' (checksum " +
         std::string(id + name, strnlen(id + name, kModelIdTrailerSize - 1)) + ")";
}

std::string quoted_input(const std::string& path) {
  return is_standard_stream(path) ? "standard input" : "'" + path + "'";
}

// The last part of a path.
std::string path_base(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int run_endpoint(ToolContext& context, const ParsedArgs& args) {
  static const Command command = endpoint_command();
  const std::string& input = args.positional[0];
  const std::string data_path = args.get("--data");
  const bool plot = args.has("--plot");
  const std::string plot_path = args.get("--plot");
  const bool json = args.has("--json");
  std::string error;
  if (is_standard_stream(input) && is_standard_stream(data_path)) {
    return tool_usage_error(context, command, "standard input can give IN.wav or --data, not both");
  }
  if (args.has("--truth") && !plot) {
    return tool_usage_error(context, command, "--truth draws into the plot: give --plot too");
  }
  if (plot && (!check_output_is_not_input(input, plot_path, &error) ||
               !check_output_is_not_input(data_path, plot_path, &error))) {
    return tool_usage_error(context, command, error);
  }
  std::vector<PlotSegment> truth;
  if (args.has("--truth") && !read_segments_file(args.get("--truth"), &truth, &error)) {
    return tool_fail(context, command, error);
  }
  std::vector<int16_t> samples;
  int32_t rate = 0;
  {
    WavReader reader;
    if (!reader.open(input, &error)) return tool_fail(context, command, error);
    tool_warn(context, command, reader.warning());
    rate = reader.sample_rate();
    std::vector<int16_t> block(static_cast<size_t>(kWavBlockSamples));
    for (;;) {
      const int64_t n = reader.read(block.data(), kWavBlockSamples, &error);
      if (n < 0) return tool_fail(context, command, error);
      if (n == 0) break;
      samples.insert(samples.end(), block.begin(), block.begin() + n);
    }
  }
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
      tool_fail_with_log(context, command,
                         "the library refuses the endpointer data file '" + data_path + "' for " +
                             quoted_input(input) + " at " + std::to_string(rate) + " Hz (" +
                             failed_step + "):",
                         messages);
      const std::string hint = frontend_rate_hint_from_bytes(
          bytes.data(), bytes.size(), true, static_cast<uint32_t>(rate), input);
      if (!hint.empty()) context.err << "  that is: " << hint << "\n";
      return kExitFailure;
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
    figure.title = "Endpointer on " + (is_standard_stream(input) ? std::string("standard input")
                                                                 : path_base(input));
    const std::string model = model_text(endpointer.loaded());
    figure.subtitle = "data " + path_base(data_path) + (model.empty() ? "" : ", " + model) +
                      ", " + std::to_string(rate) + " Hz";
    figure.samples = samples.data();
    figure.count = samples.size();
    figure.sample_rate = rate;
    figure.score_axis = "speech score";
    figure.curves.push_back({"speech score (output " + std::to_string(data->target_class) + ")",
                             kScoreColor, 0.0, static_cast<double>(window_ms) / 1000.0,
                             std::move(scores)});
    figure.levels.push_back({"threshold " + score_text(data->threshold), data->threshold,
                             kThresholdColor});
    PlotLane detected{"detected", kSpeechColor, {}};
    double speech_start = -1;
    for (const Event& e : events) {
      const double t = static_cast<double>(e.timestamp_ms) / 1000.0;
      figure.markers.push_back({e.event == 1 ? "onset" : "offset", t,
                                e.event == 1 ? kOnsetColor : kOffsetColor});
      if (e.event == 1) {
        speech_start = t;
      } else if (speech_start >= 0) {
        detected.segments.push_back({speech_start, t});
        speech_start = -1;
      }
    }
    if (speech_start >= 0) {
      detected.segments.push_back({speech_start, static_cast<double>(audio_ms) / 1000.0});
    }
    figure.lanes.push_back(std::move(detected));
    if (args.has("--truth")) figure.lanes.push_back({"truth", kTruthColor, truth});
    if (!plot_write_png(figure, kPlotWidth, kPlotHeight, plot_path, &error)) {
      return tool_fail(context, command, error);
    }
  }
  // A PNG on standard output leaves the text to the error stream.
  std::ostream& out = plot && is_standard_stream(plot_path) ? context.err : context.out;
  if (json) {
    // One JSON object per line and event, as every engine command prints
    // them with --json: {"event": ..., "time_ms": ..., ...}.
    for (const Event& e : events) {
      json_line(out, Json{{"event", e.event == 1 ? "onset" : "offset"},
                          {"time_ms", e.timestamp_ms},
                          {"reported_after_ms", samples_to_ms(e.reported_at, rate)}});
    }
    out.flush();
    return kExitOk;
  }
  out << "endpointer: ";
  const std::string model = model_text(endpointer.loaded());
  if (!model.empty()) out << model << ", ";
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
      "IN.wav --data D.data|D.json [--plot OUT.png [--truth SEGMENTS.txt]] [--json]",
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
      "--json prints one JSON object per line and event instead of the text:\n"
      "{\"event\": \"onset\" or \"offset\", \"time_ms\": ..., \"reported_after_ms\": ...}.\n\n"
      "--plot draws a 1400x520 PNG titled with the file and the model: the waveform on top;\n"
      "below it the detected speech (from each onset to its offset) as a lane of bars; below\n"
      "that the speech score of every scored window (the network's target-class output as a\n"
      "fraction of full scale, on a 0 to 1 scale) with the threshold dashed; onsets as green\n"
      "and offsets as red lines; a time axis in seconds and a legend. --truth SEGMENTS.txt\n"
      "adds the true speech as a second lane, beside the detected one: one segment per\n"
      "line, START END in seconds ('#' starts a comment). IN.wav or OUT.png may be - for\n"
      "standard input or output (the text then goes to standard error).\n",
      {{"--data", nullptr, "D", "the endpointer data file, serialized or as .json", true},
       {"--plot", nullptr, "OUT.png", "draw waveform, scores and events into a PNG"},
       {"--truth", nullptr, "SEGMENTS.txt", "true speech segments to draw beside the detected"},
       {"--json", nullptr, nullptr, "print the events as JSON lines"}},
      1,
      1,
      run_endpoint,
  };
}

}  // namespace sonmira::tool
