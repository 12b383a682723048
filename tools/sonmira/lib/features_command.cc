// `sonmira features --config FRONTEND.json|--data D.data IN.wav -o
// OUT.npy|OUT.csv`: the frontend's feature frames for an audio file, as the
// engines see them.
//
// The frontend is built as the endpointer builds it: the FrontendConfig read
// by the library's reader, frontend_data_build(config, the file's sample
// rate, -1, -1) (the configured stacker contexts) and frontend_state_build
// with no extra frames. With --data the endpointer data file is loaded as
// QuorelEndpointerData loads it and its own FrontendData is run. It is driven through the steps of the engines' cycle:
// samples pushed as far as the input ring takes them, frames computed one by
// one exactly as frontend_run_until_ready computes them, and the stacker step
// consumed with frontend_advance whenever a stacked window is full (where an
// engine would evaluate its network). Each row of the output is one computed
// frame: the feature ring's newest frame right after it was computed, so a
// row is one frame hop and the rows are every frame, whatever the stacking.
// (The copies of the first frame that stand for the left context before the
// stream are not rows; a network's stacked window at frame t is rows t - left
// ... t + right, with rows before 0 reading row 0.) Samples after the last
// full window make no frame; with the gain control on, frames follow the
// input delayed by its look-ahead buffer, as in the engines.
#include <cstdio>
#include <vector>

#include "sonmira/endpointer/endpointer_data.h"
#include "sonmira/frontend/frontend.h"
#include "sonmira/frontend/frontend_config.h"
#include "sonmira/support/arena.h"
#include "sonmira/support/struct_reader.h"
#include "tools/sonmira/lib/files.h"
#include "tools/sonmira/lib/library_log.h"
#include "tools/sonmira/lib/matrix_files.h"
#include "tools/sonmira/lib/plot.h"
#include "tools/sonmira/lib/rate_hint.h"
#include "tools/sonmira/lib/progress.h"
#include "tools/sonmira/lib/struct_input.h"
#include "tools/sonmira/lib/tool.h"
#include "tools/sonmira/lib/wav_io.h"

namespace sonmira::tool {

namespace {

constexpr int64_t kBlockSamples = kWavBlockSamples;
constexpr int kFeaturePlotWidth = 1400;
constexpr int kFeaturePlotHeight = 480;

std::string file_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Frontend {
 public:
  Frontend() : arena_(arena_init_heap()) {}
  ~Frontend() {
    arena_free_all(&arena_);
    loaded_endpointer_data_free(endpointer_);
  }
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // Reads the serialized FrontendConfig and builds data and state at
  // `sample_rate`; false after the library has logged why.
  bool build_from_config(const uint8_t* config_bytes, size_t size, uint32_t sample_rate) {
    StructReader reader = struct_reader_over(config_bytes, size);
    int ok = 0;
    if (struct_read_as(kFrontendConfigDescription, &reader, &config_, &ok, &arena_) == nullptr) {
      return false;
    }
    data_ = frontend_data_build(&config_, sample_rate, -1, -1, nullptr, &arena_);
    return data_ != nullptr && build_state();
  }

  // Loads an endpointer data file as QuorelEndpointerData does (16-byte
  // aligned `bytes` that outlive the object) and runs the very FrontendData
  // the endpointer built from it; false after the library has logged why.
  bool build_from_endpointer(const AlignedBytes& bytes, uint32_t sample_rate) {
    endpointer_ = endpointer_data_load(bytes.data(), bytes.size(), sample_rate);
    if (endpointer_ == nullptr) return false;
    data_ = &endpointer_->data->frontend;
    return build_state();
  }

  int32_t channels() const { return data_->filterbank.num_channels; }
  const FrontendData* data() const { return data_; }

  // Pushes `n` samples, computing frames whenever the input ring is full,
  // and appends every computed frame to `rows`.
  void feed(const int16_t* samples, uint64_t n, std::vector<int16_t>* rows) {
    uint64_t offered = 0;
    do {
      offered += frontend_push_samples(samples + offered, n - offered, data_, state_);
      compute_frames(rows);
    } while (offered < n);
  }

 private:
  bool build_state() {
    state_ = frontend_state_build(data_, 0, nullptr, &arena_);
    return state_ != nullptr;
  }

  // frontend_run_until_ready's loop, with a frame recorded after each one
  // is computed and the stacker step consumed at each full window.
  void compute_frames(std::vector<int16_t>* rows) {
    const uint64_t stacked = static_cast<uint64_t>(data_->stacked_size);
    const SampleRing* ring = &state_->feature_ring;
    const size_t c = static_cast<size_t>(channels());
    for (;;) {
      if (sample_ring_held(ring) >= stacked) {
        frontend_advance(data_, state_);
        continue;
      }
      int32_t shift = 0;
      if (frontend_compute_spectrum(data_, state_, &shift) == 0) return;
      frontend_finish_frame(shift, data_, state_);
      const uint64_t end = ring->write_index == 0 ? ring->capacity : ring->write_index;
      rows->insert(rows->end(), ring->data + end - c, ring->data + end);
    }
  }

  StructArena arena_;
  FrontendConfig config_{};
  LoadedEndpointerData* endpointer_ = nullptr;  // with --data
  const FrontendData* data_ = nullptr;
  FrontendState* state_ = nullptr;
};

int run_features(ToolContext& context, const ParsedArgs& args) {
  static const Command command = features_command();
  const std::string& input = args.positional[0];
  const std::string output = args.get("--output");
  const std::string plot_path = args.get("--plot");
  if (!args.has("--output") && !args.has("--plot")) {
    return tool_usage_error(context, command, "missing -o OUT.npy|OUT.csv or --plot OUT.png");
  }
  if (args.has("--config") == args.has("--data")) {
    return tool_usage_error(context, command,
                            args.has("--data") ? "give --config FRONTEND.json or --data D.data, "
                                                 "not both"
                                               : "missing --config FRONTEND.json or --data D.data");
  }
  // Standard output takes the frames as CSV text.
  MatrixFormat format = MatrixFormat::kCsv;
  if (args.has("--output") && !is_standard_stream(output) &&
      !matrix_format_for_path(output, &format)) {
    return tool_fail(context, command,
                     "cannot tell the output format of '" + output +
                         "': name it .npy (NumPy int16 array) or .csv");
  }
  const bool from_data = args.has("--data");
  const std::string path = args.get(from_data ? "--data" : "--config");
  std::string error;
  if (is_standard_stream(output) && is_standard_stream(plot_path)) {
    return tool_usage_error(context, command, "-o and --plot cannot both be standard output");
  }
  if (is_standard_stream(input) && is_standard_stream(path)) {
    return tool_usage_error(context, command, "standard input can give IN.wav or the frontend, "
                                              "not both");
  }
  for (const std::string& target : {output, plot_path}) {
    if (!target.empty() && (!check_output_is_not_input(input, target, &error) ||
                            !check_output_is_not_input(path, target, &error))) {
      return tool_usage_error(context, command, error);
    }
  }
  WavReader reader;
  if (!reader.open(input, &error)) return tool_fail(context, command, error);
  tool_warn(context, command, reader.warning());
  const int32_t rate = reader.sample_rate();
  // The frontend comes from a FrontendConfig (--config) or from the
  // endpointer data file whose frontend it is (--data).
  const std::string source = "'" + path + "'";
  AlignedBytes bytes;
  const bool have_bytes =
      from_data ? struct_bytes_from_file(context.registry, path, "DnnEndpointerDataFile", true,
                                         &bytes, &error)
                : struct_bytes_from_file(context.registry, path, "FrontendConfig", false, &bytes,
                                         &error);
  if (!have_bytes) return tool_fail(context, command, error);
  Frontend frontend;
  {
    LibraryLog log;
    const uint32_t sample_rate = static_cast<uint32_t>(rate);
    const bool built = from_data ? frontend.build_from_endpointer(bytes, sample_rate)
                                 : frontend.build_from_config(bytes.data(), bytes.size(),
                                                              sample_rate);
    const std::string messages = log.finish();
    if (!built) {
      std::string message = "the library refuses the ";
      message += from_data ? "endpointer data file " : "frontend configuration ";
      message += source + " for " +
                 (is_standard_stream(input) ? std::string("standard input") : "'" + input + "'") +
                 " at " + std::to_string(rate) + " Hz:";
      tool_fail_with_log(context, command, message, messages);
      const std::string hint = frontend_rate_hint_from_bytes(
          bytes.data(), bytes.size(), from_data, static_cast<uint32_t>(rate), input);
      if (!hint.empty()) context.err << "  that is: " << hint << "\n";
      return kExitFailure;
    }
  }

  std::vector<int16_t> rows;
  std::vector<int16_t> block(static_cast<size_t>(kBlockSamples));
  ProgressBar progress(context.progress, "features", reader.frames(), rate);
  int64_t read_total = 0;
  for (;;) {
    const int64_t n = reader.read(block.data(), kBlockSamples, &error);
    if (n < 0) {
      progress.finish();
      return tool_fail(context, command, error);
    }
    if (n == 0) break;
    frontend.feed(block.data(), static_cast<uint64_t>(n), &rows);
    read_total += n;
    progress.update(read_total);
  }
  progress.finish();

  const size_t columns = static_cast<size_t>(frontend.channels());
  const size_t frames = columns > 0 ? rows.size() / columns : 0;
  const FrontendData* data = frontend.data();
  if (args.has("--plot")) {
    FeaturePlot figure;
    figure.title = "Features of " + (is_standard_stream(input) ? std::string("standard input")
                                                              : file_name(input));
    figure.subtitle = std::string(from_data ? "endpointer data " : "frontend ") +
                      file_name(path) + ", " + std::to_string(columns) + " channels, a frame every " +
                      std::to_string(data->frame_step_ms) + " ms at " + std::to_string(rate) + " Hz";
    figure.values = rows.data();
    figure.frames = frames;
    figure.channels = columns;
    figure.frame_seconds = data->frame_step_ms / 1000.0;
    figure.value_label = "feature value (int16)";
    if (!plot_features_png(figure, kFeaturePlotWidth, kFeaturePlotHeight, plot_path, &error)) {
      return tool_fail(context, command, error);
    }
  }
  if (args.has("--output")) {
    bool written = false;
    if (format == MatrixFormat::kNpy) {
      const std::vector<uint8_t> bytes = npy_int16_bytes(rows.data(), frames, columns);
      written = write_file_atomically(output, bytes.data(), bytes.size(), &error);
    } else {
      const std::string text = csv_int16_text(rows.data(), frames, columns, "channel_");
      written = write_file_atomically(output, text.data(), text.size(), &error);
    }
    if (!written) return tool_fail(context, command, error);
  }
  // Frames or a plot on standard output leave the summary to the error stream.
  std::ostream& summary =
      is_standard_stream(output) || is_standard_stream(plot_path) ? context.err : context.out;
  summary << frames << " frames of " << columns << " channels (a frame every "
              << data->frame_step << " samples = " << data->frame_step_ms << " ms, windows of "
              << data->window_size << " samples) from '" << input << "' at " << rate
              << " Hz\n";
  return kExitOk;
}

}  // namespace

Command features_command() {
  return Command{
      "features",
      "IN.wav --config FRONTEND.json|--data D.data [-o OUT.npy|OUT.csv] [--plot OUT.png]",
      "write the frontend's feature frames of a WAV file",
      "Runs the library's audio frontend on IN.wav (mono 16-bit PCM) exactly as the engines\n"
      "run it, and writes one row per computed frame: the frame's channels (mel filterbank\n"
      "energies after noise reduction, gain normalisation and log compression) as int16\n"
      "values, the input a network of this library sees. Frame k covers samples\n"
      "k * step ... k * step + window - 1 (with the gain control on, of the input delayed by\n"
      "its look-ahead buffer); samples after the last full window make no frame. Rows do not\n"
      "repeat for the stacking: the network input at frame t is the rows t - left ... t + right\n"
      "of the configured stacker contexts (rows before 0 read row 0).\n\n"
      "FRONTEND.json holds a FrontendConfig in the tool's JSON format, either as a document\n"
      "{\"struct\": \"FrontendConfig\", \"value\": {...}} or as the object of its fields alone\n"
      "(as in the frontend_config of a data file's JSON); 'sonmira datafile schema\n"
      "FrontendConfig' lists the fields. It is built for the sample rate of IN.wav, and a\n"
      "configuration the library refuses prints the library's messages.\n\n"
      "--data takes the frontend of an endpointer data file instead (D.data, or its JSON as\n"
      "for 'sonmira datafile compile'): the file is loaded for the sample rate of IN.wav as\n"
      "QuorelEndpointerData loads it, so the rows are the frames that endpointer's network\n"
      "reads, and a file the library refuses prints the library's messages.\n\n"
      "OUT.npy is a NumPy array of dtype '<i2' and shape (frames, channels); OUT.csv has a\n"
      "header line channel_0,channel_1,... and one line per frame; -o - writes the CSV to\n"
      "standard output. --plot draws the frames as a 1400x480 PNG image, channels upward\n"
      "over time, with a colour scale of the values. IN.wav may be - (standard input).\n",
      {{"--config", nullptr, "FRONTEND.json", "the FrontendConfig, as JSON"},
       {"--data", nullptr, "D.data", "or the frontend of an endpointer data file"},
       {"--output", "-o", "OUT", "where to write the frames (.npy, .csv, or - for CSV text)"},
       {"--plot", nullptr, "OUT.png", "draw the frames as an image over time"}},
      1,
      1,
      run_features,
  };
}

}  // namespace sonmira::tool
