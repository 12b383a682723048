// frontend_data_build: sizes, tables and constants, checked against values
// worked out by hand and against double-precision recomputations; and every
// configuration it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>
#include <string>

#include "frontend/frontend_testing.h"
#include "sonmira/math/wide_dynamic_function.h"
#include "testing/log_capture.h"

namespace sonmira::testing {
namespace {

// The expected sizes follow from 16 samples per ms: 25 ms is 400 samples, 10 ms is 160, and the
// next power of two above 400 is 512. The spectrum then has 512 / 2 + 1 = 257 bins.
TEST(FrontendData, SizesAt16kHz) {
  BuiltFrontend f(default_frontend_config());
  ASSERT_TRUE(f.ok());
  const FrontendData& d = *f.data;
  EXPECT_EQ(d.window_size, 400);
  EXPECT_EQ(d.frame_step, 160);
  EXPECT_EQ(d.fft.fft_size, 512);
  EXPECT_EQ(f.state->fft_state.output_size, 257);  // spectrum size
  // Both setups in this test fit log2(fft_size) - 6: 512 gives 9 - 6 = 3, and 2048 gives 11 - 6 =
  // 5.
  EXPECT_EQ(d.input_correction_bits, 3);
  EXPECT_EQ(d.frame_step_ms, 10u);
  EXPECT_EQ(d.output_scale, 64);
  EXPECT_EQ(d.filterbank.num_channels, 40);
  // There is one band more than there are channels, because a channel is summed from two
  // neighbouring bands.
  EXPECT_EQ(d.filterbank.num_bands, 41);
  EXPECT_EQ(d.stacked_size, 40);
  // 16 kHz over 256 bins is 31.25 Hz per bin: 125 Hz / 31.25 + 1.5 truncates to 5.
  EXPECT_EQ(d.filterbank.start_index, 5);
  EXPECT_LT(d.filterbank.end_index, 257);
  // 44.1 kHz: 25 ms is 1102.5 samples, rounded to 1103 (float arithmetic).
  FrontendConfig c = default_frontend_config();
  // Widens the filterbank for the higher rate while staying below its Nyquist frequency of 22050
  // Hz.
  c.filterbank_config.upper_band_limit = 20000.0f;
  BuiltFrontend g(c, 44100);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.data->window_size, 1103);
  EXPECT_EQ(g.data->frame_step, 441);
  EXPECT_EQ(g.data->fft.fft_size, 2048);
  EXPECT_EQ(g.data->input_correction_bits, 5);
}

// Q12 means that 1.0 is stored as 4096. The phase uses i + 0.5, so the curve is symmetric and its
// peak falls between samples 199 and 200; both come to about 4095.94 and round to 4096.
TEST(FrontendData, HannWindowQ12) {
  BuiltFrontend f(default_frontend_config());
  ASSERT_TRUE(f.ok());
  const int16_t* w = f.data->window;
  EXPECT_EQ(w[0], 0);  // (0.5 - 0.5 cos(2π 0.5 / 400)) 4096 = 0.063
  EXPECT_EQ(w[399], 0);
  EXPECT_EQ(w[199], 4096);
  EXPECT_EQ(w[200], 4096);
  EXPECT_EQ(w[1], 1);  // 0.568
  EXPECT_EQ(w[100], 2064);
  for (int i = 0; i < 400; ++i) {
    EXPECT_EQ(w[i], w[399 - i]) << i;
    // The added half turns the later floor into rounding to the nearest integer.
    const double v = (0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 0.5) / 400.0)) * 4096.0 + 0.5;
    if (std::fabs(v - std::floor(v) - 0.5) > 0.01) {
      EXPECT_EQ(w[i], static_cast<int16_t>(std::floor(v))) << i;
    }
  }
}

// The two Q12 factors add up to 4096 in each row. For 0.97 the product is 3973.12, stored as 3973,
// and the complement is 4096 - 3973 = 123.
TEST(FrontendData, Preemphasis) {
  struct Case {
    float coefficient;
    int16_t p, q;
  };
  const Case cases[] = {{0.0f, 0, 4096}, {0.97f, 3973, 123}, {0.5f, 2048, 2048}, {1.0f, 4096, 0}};
  for (const Case& c : cases) {
    FrontendConfig config = default_frontend_config();
    config.window_preemp = c.coefficient;
    BuiltFrontend f(config);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.data->preemphasis, c.p) << c.coefficient;
    EXPECT_EQ(f.data->one_minus_preemphasis, c.q) << c.coefficient;
  }
}

// Every used bin belongs to exactly one band, bands follow each other, and
// the Q12 weights agree with a double-precision recomputation within one unit.
void check_filterbank(const FrontendData& d, uint32_t rate, float low, float high) {
  const FilterbankData& fb = d.filterbank;
  const int32_t spectrum = d.fft.fft_size / 2 + 1;
  // Width of one bin in Hz; at 16 kHz with 257 bins it is 8000 / 256 = 31.25.
  const double hz = rate * 0.5 / (spectrum - 1);
  auto mel = [](double f) { return 1127.0 * std::log1p(f / 700.0); };
  const double mel_low = mel(low);
  // Dividing by num_channels + 1 places one centre per band, and the centre of the last band lands
  // on the upper limit.
  const double spacing = (mel(high) - mel_low) / (fb.num_channels + 1);
  // Runs on across the bands without being reset, which is how gaps and overlaps between
  // neighbours are detected.
  int32_t bin = fb.start_index;
  for (int32_t k = 0; k < fb.num_bands; ++k) {
    const double centre = mel_low + spacing * (k + 1);
    const double prev = k == 0 ? mel_low : mel_low + spacing * k;
    // An empty band is marked by width 1 at bin 0. The marker cannot be confused with a real band
    // here, since the filterbanks checked start above bin 0.
    const bool empty = fb.channel_widths[k] == 1 && fb.channel_frequency_starts[k] == 0;
    if (empty) {
      EXPECT_EQ(fb.channel_weight_starts[k], 0) << k;
      EXPECT_GT(mel(bin * hz), centre - 1e-3) << k;  // no bin fits below the centre
      // The running bin stays where it is, so the next band must begin at the same bin.
      continue;
    }
    EXPECT_EQ(fb.channel_frequency_starts[k], bin) << k;
    for (int32_t j = 0; j < fb.channel_widths[k]; ++j, ++bin) {
      const double m = mel(bin * hz);
      // The tolerance of 0.001 mel allows for rounding when a bin lies almost exactly on a centre.
      EXPECT_LE(m, centre + 1e-3) << k << " " << j;
      // The weight falls from 1 at the previous centre to 0 at this one. In the 16 kHz default
      // setup bin 5 is 156.25 Hz, about 227.1 mel, between 185.2 and 248.3, which gives a weight
      // of about 0.34.
      const double w = (centre - m) / (centre - prev);
      const int32_t slot = fb.channel_weight_starts[k] + j;
      EXPECT_NEAR(fb.weights[slot], w * 4096.0, 1.01) << k << " " << j;
      EXPECT_NEAR(fb.unweights[slot], (1.0 - w) * 4096.0, 1.01) << k << " " << j;
      // Weight and unweight may be rounded separately, so their sum may miss 4096 by one.
      EXPECT_NEAR(fb.weights[slot] + fb.unweights[slot], 4096, 1) << k << " " << j;
    }
    EXPECT_GT(mel(bin * hz), centre - 1e-3) << k;  // the next bin is above the centre
  }
  // The end index is exclusive: it is one past the last bin that a band uses.
  EXPECT_EQ(fb.end_index, bin);
}

TEST(FrontendData, FilterbankMatchesDoublePrecisionBands) {
  BuiltFrontend f(default_frontend_config());
  ASSERT_TRUE(f.ok());
  // The rate and limits must repeat those of the built configuration, because the checker derives
  // its mel centres from these arguments.
  check_filterbank(*f.data, 16000, 125.0f, 7500.0f);
  EXPECT_EQ(f.data->filterbank.channel_weight_starts[0], 0);  // no empty band: no shared slot
}

TEST(FrontendData, BandNarrowerThanOneBinReadsTheSharedZeroWeight) {
  FrontendConfig c = default_frontend_config();
  // With 80 channels between 60 and 7800 Hz the centres are about 33.6 mel apart. Near 60 Hz that
  // is roughly 23 Hz, less than one 31.25 Hz bin, so some low bands contain no bin.
  c.filterbank_config.channels = 80;
  c.filterbank_config.lower_band_limit = 60.0f;
  c.filterbank_config.upper_band_limit = 7800.0f;
  BuiltFrontend f(c);
  ASSERT_TRUE(f.ok());
  check_filterbank(*f.data, 16000, 60.0f, 7800.0f);
  const FilterbankData& fb = f.data->filterbank;
  int first_empty = -1;
  for (int k = 0; k < fb.num_bands && first_empty < 0; ++k) {
    if (fb.channel_widths[k] == 1 && fb.channel_frequency_starts[k] == 0) first_empty = k;
  }
  // Without an empty band the rest of the test would have nothing to examine, so it stops here.
  ASSERT_GE(first_empty, 0);
  // Slot 0 is reserved for empty bands. Both its weights must be zero, so that the one bin such a
  // band nominally reads adds nothing to a channel.
  EXPECT_EQ(fb.weights[0], 0);
  EXPECT_EQ(fb.unweights[0], 0);
  // Bands before the first empty one moved up by the shared slot.
  for (int k = 0; k < first_empty; ++k) EXPECT_GE(fb.channel_weight_starts[k], 1) << k;
  // Channel k - 1 sums band k - 1's rising half and band k's falling half; an
  // empty band k - 1 leaves only the latter. Energy in one bin of band k then
  // reaches channel k - 1 through its weight and channel k through its unweight.
  int32_t k = first_empty + 1;
  while (fb.channel_widths[k] == 1 && fb.channel_frequency_starts[k] == 0) ++k;
  ASSERT_GE(fb.channel_widths[k], 1);
  const int32_t bin = fb.channel_frequency_starts[k];
  // Even a weight of one unit gives a root of 32768 at this energy, so a channel reached through a
  // nonzero weight is clipped to 32767, while one reached through a zero weight stays 0.
  const uint32_t energy = 1u << 30;
  // The finishing step takes its energies from the FFT output buffer viewed as uint32_t, so a
  // spectrum can be planted there without running a transform.
  auto* bins = reinterpret_cast<uint32_t*>(f.state->fft_state.output);
  for (int32_t b = 0; b < 257; ++b) bins[b] = b == bin ? energy : 0;
  FrontendConfig flat = c;  // the same filterbank without the later stages
  // Keeping the full signal switches noise reduction off as long as PCAN is off too, as
  // NoiseReductionOffOnlyWithFullSignalAndNoPcan shows.
  flat.spectral_subtraction_config.min_signal_remaining = 1.0f;
  flat.apply_log_to_filterbank_output = 0;
  // The filterbank settings are unchanged from the first build, so the band and weight positions
  // looked up there also hold for this one.
  BuiltFrontend g(flat);
  ASSERT_TRUE(g.ok());
  auto* g_bins = reinterpret_cast<uint32_t*>(g.state->fft_state.output);
  for (int32_t b = 0; b < 257; ++b) g_bins[b] = bins[b];
  frontend_finish_frame(0, g.data, g.state);
  const std::vector<int16_t> frame = newest_frame(g.state, 80);
  const int32_t slot = fb.channel_weight_starts[k];
  // Models the output stage: square root, rounding to nearest, then a cap at the int16 maximum.
  // The product is formed in double because 2^30 times a Q12 weight does not fit in 32 bits.
  const auto root = [](double v) { return static_cast<int16_t>(std::min(32767.0, std::floor(std::sqrt(v) + 0.5))); };
  EXPECT_EQ(frame[k - 1], root(double{energy} * fb.weights[slot]));
  EXPECT_EQ(frame[k], root(double{energy} * fb.unweights[slot]));
  for (int32_t i = 0; i < 80; ++i) {
    // One bin may reach just the two channels that share its band. Energy elsewhere would mean a
    // wrong weight slot or a misplaced band.
    if (i != k - 1 && i != k) {
      EXPECT_EQ(frame[i], 0) << i;
    }
  }
}

// Smoothing factors are Q14, where 1.0 is 16384: 0.04 gives 655.36, stored as 655, with 16384 -
// 655 = 15729 as its complement. A positive alternate value sets the odd pair; zero or a negative
// one falls back to the main factor.
TEST(FrontendData, NoiseReductionConstants) {
  struct Case {
    const char* label;
    float smoothing, alternate;
    uint32_t even, one_minus_even, odd, one_minus_odd;
  };
  const Case cases[] = {
      {"alternate unset", 0.04f, 0.0f, 655, 15729, 655, 15729},
      {"alternate equal", 0.04f, 0.04f, 655, 15729, 655, 15729},
      {"alternate negative", 0.04f, -0.5f, 655, 15729, 655, 15729},
      {"alternate used", 0.04f, 0.1f, 655, 15729, 1638, 14746},
  };
  for (const Case& c : cases) {
    FrontendConfig config = default_frontend_config();
    config.spectral_subtraction_config.smoothing = c.smoothing;
    config.spectral_subtraction_config.alternate_smoothing = c.alternate;
    config.spectral_subtraction_config.clamping = 1;
    config.spectral_subtraction_config.smoothing_bits = 7;
    BuiltFrontend f(config);
    ASSERT_TRUE(f.ok()) << c.label;
    const NoiseReductionData& nr = f.data->noise_reduction;
    EXPECT_EQ(nr.even_smoothing, c.even) << c.label;
    EXPECT_EQ(nr.one_minus_even_smoothing, c.one_minus_even) << c.label;
    EXPECT_EQ(nr.odd_smoothing, c.odd) << c.label;
    EXPECT_EQ(nr.one_minus_odd_smoothing, c.one_minus_odd) << c.label;
    EXPECT_EQ(nr.min_signal_remaining, 819u) << c.label;  // 0.05 * 16384 = 819.2
    EXPECT_EQ(nr.clamping, 1u);
    EXPECT_EQ(nr.smoothing_bits, 7);
  }
}

// Noise reduction is dropped when min_signal_remaining is 1.0 and the PCAN mode is 0. A nonzero
// mode keeps it, even 5, and so does 0.999, just below the full signal.
TEST(FrontendData, NoiseReductionOffOnlyWithFullSignalAndNoPcan) {
  struct Case {
    float min_signal_remaining;
    uint32_t pcan_mode;
    bool off;
  };
  const Case cases[] = {{1.0f, 0, true}, {1.0f, 1, false}, {1.0f, 2, false},
                        {1.0f, 5, false}, {0.999f, 0, false}};
  for (const Case& c : cases) {
    FrontendConfig config = default_frontend_config();
    config.spectral_subtraction_config.min_signal_remaining = c.min_signal_remaining;
    // A nonzero setting of its own makes the off marker distinguishable from a value merely copied
    // from the configuration.
    config.spectral_subtraction_config.smoothing_bits = 3;
    config.pcan_auto_gain_control_config.mode = c.pcan_mode;
    BuiltFrontend f(config);
    ASSERT_TRUE(f.ok());
    const NoiseReductionData& nr = f.data->noise_reduction;
    SCOPED_TRACE(::testing::Message() << c.min_signal_remaining << " mode " << c.pcan_mode);
    if (c.off) {
      EXPECT_EQ(nr.smoothing_bits, kNoiseReductionOff);
      // When off, the remaining constants are cleared too; these unsigned values are checked
      // together through their sum.
      EXPECT_EQ(nr.even_smoothing + nr.one_minus_even_smoothing + nr.min_signal_remaining +
                    nr.clamping + nr.odd_smoothing + nr.one_minus_odd_smoothing,
                0u);
      // The off state also reserves no estimate storage, so code that uses the estimate must check
      // for this case first.
      EXPECT_EQ(f.state->noise_estimate_count, 0);
      EXPECT_EQ(f.state->noise_estimate, nullptr);
    } else {
      EXPECT_EQ(nr.smoothing_bits, 3);
      // The conversion to Q14 truncates: 0.999 * 16384 is 16367.6 and is stored as 16367.
      EXPECT_EQ(nr.min_signal_remaining, static_cast<uint32_t>(c.min_signal_remaining * 16384));
      EXPECT_EQ(f.state->noise_estimate_count, 40);
    }
  }
}

// At 16 samples per ms a 7 ms ramp is 112 samples. A 1600-sample buffer holds 14.3 of them, so it
// grows to 15 * 112 = 1680 when gain control is enabled.
TEST(FrontendData, GainControlLengths) {
  struct Case {
    uint32_t enabled;
    int32_t ramp_ms;
    float buffer_ms;
    uint32_t buffer, ramp;
  };
  const Case cases[] = {
      {1, 10, 100.0f, 1600, 160},
      {1, 7, 100.0f, 1680, 112},   // rounded up to whole ramp steps
      {0, 7, 100.0f, 1600, 112},   // not rounded when off
      {1, 10, 99.9f, 1600, 160},   // whole ms: 99, then 1584 rounds up to 1600
  };
  for (const Case& c : cases) {
    FrontendConfig config = default_frontend_config();
    config.auto_gain_control_config.enabled = c.enabled;
    config.auto_gain_control_config.ramp_step_ms = c.ramp_ms;
    config.auto_gain_control_config.buffer_ms = c.buffer_ms;
    BuiltFrontend f(config);
    ASSERT_TRUE(f.ok());
    const AgcData& a = f.data->agc;
    // The level block stays at 1600 in each row, even where the delay buffer is rounded up to
    // 1680.
    EXPECT_EQ(a.block_length, 1600u);
    EXPECT_EQ(a.buffer_length, c.buffer) << c.ramp_ms << " " << c.buffer_ms;
    EXPECT_EQ(a.ramp_step, c.ramp);
    EXPECT_EQ(a.max_signal_gain, 15360u);  // 30.0 in Q9
    EXPECT_EQ(a.max_noise_gain, 5120u);
    EXPECT_EQ(a.max_snr, 10);
    // The lengths in the data are computed even when gain control is off, but the state then gets
    // an empty delay ring and a zero chunk length.
    EXPECT_EQ(f.state->agc_state.delay_ring.capacity, c.enabled ? c.buffer : 0u);
    EXPECT_EQ(f.state->agc_state.chunk_length, c.enabled ? c.buffer : 0u);
  }
}

// Modes 1 and 2 take strength and offset from the configuration, and mode 2 alone gets a table.
// Mode 3 still builds, but with its parameters cleared.
TEST(FrontendData, PcanModes) {
  for (uint32_t mode : {0u, 1u, 2u, 3u}) {
    FrontendConfig config = default_frontend_config();
    config.pcan_auto_gain_control_config.mode = mode;
    BuiltFrontend f(config);
    ASSERT_TRUE(f.ok());
    const PcanData& p = f.data->pcan;
    EXPECT_EQ(p.mode, mode);
    const bool uses = mode == 1 || mode == 2;
    EXPECT_EQ(p.strength, uses ? 0.95f : 0.0f) << mode;
    EXPECT_EQ(p.offset, uses ? 0.001f : 0.0f) << mode;
    EXPECT_EQ(p.table_size, mode == 2 ? kWideDynamicTableSize : 0) << mode;
    EXPECT_EQ(p.table != nullptr, mode == 2) << mode;
    // The shift is gain_bits minus 3 minus 12, so 21 gives 6. The 3 equals the
    // input_correction_bits of this 16 kHz setup.
    EXPECT_EQ(p.snr_shift, mode == 2 ? 21 - 3 - 12 : 0) << mode;
  }
}

// The stacked size is channels times the frames in the window: 40 * (3 + 1 + 1) = 200 from the
// configuration and 40 * (6 + 0 + 1) = 280 with the contexts overridden.
TEST(FrontendData, StackingAndOverrides) {
  FrontendConfig config = default_frontend_config();
  config.stacker_left_context = 3;
  config.stacker_right_context = 1;
  config.OBSOLETE_stacker_step = 3;
  BuiltFrontend own(config);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.data->left_context, 3);
  EXPECT_EQ(own.data->right_context, 1);
  EXPECT_EQ(own.data->stacker_step, 3u);
  EXPECT_EQ(own.data->stacked_size, 200);
  // An override of 0 for the right context replaces the configured 1, so zero counts as a real
  // value and not as "use the configuration".
  BuiltFrontend overridden(config, 16000, 0, 6, 0);
  ASSERT_TRUE(overridden.ok());
  EXPECT_EQ(overridden.data->left_context, 6);
  EXPECT_EQ(overridden.data->right_context, 0);
  EXPECT_EQ(overridden.data->stacked_size, 280);
}

// One row of the refusal table. The change is applied to a fresh default configuration, so a row
// lists just the fields that matter to it.
struct Refusal {
  const char* label;
  std::function<void(FrontendConfig*)> change;
  uint32_t sample_rate;
  std::string message;  // exact, or after '*' a regular expression (check lines)
};

TEST(FrontendData, RefusedConfigurations) {
  // Rows are chosen so that the intended check is the one that fires. A hop of 2001 ms at 16 kHz
  // is 32016 samples, within the sample bound, so the 2000 ms limit refuses it; 2000 ms at 48 kHz
  // passes that limit and fails the sample bound with 96000.
  const Refusal refusals[] = {
      {"hop of no sample", [](FrontendConfig* c) { c->frame_step_ms = 0; }, 16000,
       "*frontend/structs_alloc\\.cc:[0-9]+ CHECK_INT_GT\\(data->frame_step, 0\\)\ndata->frame_step=0\n0=0\n"},
      {"hop below half a sample", [](FrontendConfig* c) { c->frame_step_ms = 1; }, 400,
       "*frontend/structs_alloc\\.cc:[0-9]+ CHECK_INT_GT\\(data->frame_step, 0\\)\ndata->frame_step=0\n0=0\n"},
      {"hop above two seconds", [](FrontendConfig* c) { c->frame_step_ms = 2001; }, 16000,
       "Frontend frame_step_ms 2001 is above 2000 ms: the step energies would keep no hop.\n"},
      {"FFT below 64", [](FrontendConfig* c) { c->frame_size_ms = 2; }, 16000,
       "Frontend FFT of 32 samples is below 64: frame_size_ms 2 is too short at 16000 Hz.\n"},
      {"FFT above 32768", [](FrontendConfig* c) { c->frame_size_ms = 2100; }, 16000,
       "Frontend window of 33600 samples needs an FFT above 32768 samples.\n"},
      {"no channel", [](FrontendConfig* c) { c->filterbank_config.channels = 0; }, 16000,
       "Filterbank channels 0 must be at least 1.\n"},
      {"negative channels", [](FrontendConfig* c) { c->filterbank_config.channels = -4; }, 16000,
       "Filterbank channels -4 must be at least 1.\n"},
      // Sizes a file could blow up to gigabytes are refused before allocating.
      {"channels above the bound", [](FrontendConfig* c) { c->filterbank_config.channels = 54353; },
       16000, "FilterbankConfig.channels is 54353, above its bound of 1024 channels.\n"},
      {"stacked window above the bound", [](FrontendConfig* c) { c->stacker_right_context = 15104; },
       16000,
       "Frontend stacked window (channels x (stacker_left_context + stacker_right_context + 1)) is "
       "604200, above its bound of 262144 values.\n"},
      {"hop above the bound", [](FrontendConfig* c) { c->frame_step_ms = 2000; }, 48000,
       "Frontend hop (FrontendConfig.frame_step_ms at the sample rate) is 96000, above its bound "
       "of 32768 samples.\n"},
      {"gain-control delay above the bound",
       [](FrontendConfig* c) {
         // Gain control is enabled so that the delay is really needed: 10000 ms at 16 samples per
         // ms is 160000 samples.
         c->auto_gain_control_config.enabled = 1;
         c->auto_gain_control_config.buffer_ms = 10000.0f;
       },
       16000,
       "Gain control delay (AutoGainControlConfig.buffer_ms at the sample rate) is 160000, above "
       "its bound of 131072 samples.\n"},
      {"filterbank up to Nyquist", [](FrontendConfig* c) { c->filterbank_config.upper_band_limit = 8000.0f; },
       16000, "Filterbank end_index is above spectrum size.\n"},
      {"filterbank below bin 0",
       [](FrontendConfig* c) { c->filterbank_config.lower_band_limit = -100.0f; }, 16000,
       "Filterbank lower_band_limit -100 Hz lies below the first spectrum bin.\n"},
      {"filterbank above the spectrum",
       [](FrontendConfig* c) { c->filterbank_config.lower_band_limit = 9000.0f; }, 16000,
       "Filterbank lower_band_limit 9000 Hz lies above the last spectrum bin.\n"},
      {"filterbank far above the spectrum",
       [](FrontendConfig* c) { c->filterbank_config.lower_band_limit = 5.0e20f; }, 16000,
       "Filterbank lower_band_limit 5e+20 Hz lies above the last spectrum bin.\n"},
      {"negative context", [](FrontendConfig* c) { c->stacker_left_context = -2; }, 16000,
       "Frontend stacker contexts must not be negative (left -2, right 0).\n"},
      {"stacker step 0", [](FrontendConfig* c) { c->OBSOLETE_stacker_step = 0; }, 16000,
       "Frontend stacker step 0 must lie in [1, 1], the frames of a stacked window.\n"},
      {"stacker step beyond the window",
       [](FrontendConfig* c) { c->OBSOLETE_stacker_step = 3; c->stacker_left_context = 1; }, 16000,
       "Frontend stacker step 3 must lie in [1, 2], the frames of a stacked window.\n"},
      {"gain-control ramp of no sample",
       [](FrontendConfig* c) {
         c->auto_gain_control_config.enabled = 1;
         c->auto_gain_control_config.ramp_step_ms = 0;
       },
       16000, "Gain control ramp_step_ms 0 gives no sample between gain updates at 16000 Hz.\n"},
      {"gain-control ramp below a sample",
       [](FrontendConfig* c) {
         // One ms at 500 Hz is half a sample and yields zero, so the ramp length is truncated,
         // unlike the window length, which rounds 1102.5 up to 1103.
         c->auto_gain_control_config.enabled = 1;
         c->auto_gain_control_config.ramp_step_ms = 1;
         c->frame_step_ms = 200;
         // A 200 ms window at 500 Hz is 100 samples, enough for a 128-point FFT, and the limits
         // below stay under the 250 Hz Nyquist frequency. The default values would be refused
         // earlier with another message.
         c->frame_size_ms = 200;
         c->filterbank_config.lower_band_limit = 20.0f;
         c->filterbank_config.upper_band_limit = 200.0f;
       },
       500, "Gain control ramp_step_ms 1 gives no sample between gain updates at 500 Hz.\n"},
      {"gain-control negative ramp",
       [](FrontendConfig* c) {
         c->auto_gain_control_config.enabled = 1;
         c->auto_gain_control_config.ramp_step_ms = -10;
       },
       16000, "Gain control ramp_step_ms -10 gives no sample between gain updates at 16000 Hz.\n"},
      {"gain-control buffer below a sample, even when off",
       [](FrontendConfig* c) { c->auto_gain_control_config.buffer_ms = 0.5f; }, 16000, ""},
      {"smoothing bits beyond a shift",
       [](FrontendConfig* c) { c->spectral_subtraction_config.smoothing_bits = 32; }, 16000,
       "Noise reduction smoothing_bits 32 is above 31.\n"},
      {"PCAN without noise estimate",
       [](FrontendConfig* c) {
         // The value 65535 is accepted as a way to turn noise reduction off, although 32 is
         // refused as too large a shift. The conflict arises because PCAN needs the estimate.
         c->spectral_subtraction_config.smoothing_bits = 0xFFFF;
         c->pcan_auto_gain_control_config.mode = 1;
       },
       16000,
       "PCAN mode 1 needs the noise estimate, but smoothing_bits 65535 turns noise reduction "
       "off.\n"},
      {"PCAN negative SNR shift",
       [](FrontendConfig* c) {
         c->pcan_auto_gain_control_config.mode = 2;
         // The shift is 14 - 3 - 12 = -1, one below the lowest one allowed.
         c->pcan_auto_gain_control_config.gain_bits = 14;
       },
       16000, "PCAN gain_bits 14 gives an SNR shift of -1, outside [0, 63].\n"},
      {"PCAN table coefficient outside int16",
       [](FrontendConfig* c) {
         c->pcan_auto_gain_control_config.mode = 2;
         // The shift is 15 - 3 - 12 = 0, the lowest one allowed, so the build gets past that check
         // and reaches the table.
         c->pcan_auto_gain_control_config.gain_bits = 15;
         c->pcan_auto_gain_control_config.strength = -8.0f;
         c->pcan_auto_gain_control_config.offset = 0.0f;
         c->spectral_subtraction_config.smoothing_bits = 5;
       },
       16000, "*math/wide_dynamic_function_alloc\\.cc:[0-9]+ CHECK_INT_LE\\(a2, INT16_MAX\\)\na2=[0-9]+\nINT16_MAX=32767\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    FrontendConfig config = default_frontend_config();
    r.change(&config);
    StructArena arena = arena_init_heap();
    LogCapture log;
    // The two -1 arguments leave the stacker contexts to the configuration, which is why the rows
    // can change them there.
    EXPECT_EQ(frontend_data_build(&config, r.sample_rate, -1, -1, nullptr, &arena), nullptr);
    const std::string text = log.text();
    if (!r.message.empty() && r.message[0] == '*') {
      // The match must cover the whole log, not a part of it. The pattern leaves the source line
      // number open, so edits to the checked file do not break the row.
      EXPECT_TRUE(std::regex_match(text, std::regex(r.message.substr(1)))) << text;
    } else {
      // An empty expected text, as in the row with the 0.5 ms buffer, means that the build is
      // refused without logging anything.
      EXPECT_EQ(text, r.message);
    }
    // A refused build may already have allocated from the arena, so it is released on this path as
    // well.
    arena_free_all(&arena);
  }
}

// The data builds without trouble because the extra frames enter at the state. The ring needs 40 +
// 13107 * 40 = 524320 values; one frame fewer would give 524280 and fit.
TEST(FrontendState, FeatureRingAboveItsBoundIsRefused) {
  StructArena arena = arena_init_heap();
  FrontendConfig config = default_frontend_config();  // 40 channels, no context
  const FrontendData* data = frontend_data_build(&config, 16000, -1, -1, nullptr, &arena);
  ASSERT_NE(data, nullptr);
  LogCapture log;
  // 40 values of the stacked window and 13107 extra frames of 40 values.
  EXPECT_EQ(frontend_state_build(data, 13107, nullptr, &arena), nullptr);
  EXPECT_EQ(log.text(),
            "Frontend feature ring (stacked window + extra_frames x channels) is 524320, above "
            "its bound of 524288 values.\n");
  // Releases the data as well as whatever the refused state took, since both builds used this
  // arena.
  arena_free_all(&arena);
}

TEST(FrontendData, ValuesAcceptedAtTheEdges) {
  // A ramp step that does not divide the level block is accepted (the level
  // trackers then never update; only the clip guard acts).
  FrontendConfig c = default_frontend_config();
  c.auto_gain_control_config.enabled = 1;
  // At 16 kHz this is 112 samples, which goes into the 1600-sample level block about 14.3 times.
  c.auto_gain_control_config.ramp_step_ms = 7;
  // The longest hop allowed: 2000 ms is exactly at the time limit, and its 32000 samples lie under
  // the bound of 32768.
  c.frame_step_ms = 2000;
  c.frame_size_ms = 30;
  // The largest shift allowed for a 32-bit value; 32 is refused above.
  c.spectral_subtraction_config.smoothing_bits = 31;
  BuiltFrontend f(c);
  ASSERT_TRUE(f.ok());
  // At the longest hop the step energies keep a single entry, so a longer hop would leave the ring
  // empty.
  EXPECT_EQ(f.state->step_energies.capacity, 1u);
  EXPECT_EQ(f.data->frame_step, 32000);
  // No noise reduction through smoothing_bits 65535 with PCAN off.
  FrontendConfig off = default_frontend_config();
  // The same setting that is refused together with PCAN is valid here and leaves the state without
  // a noise estimate.
  off.spectral_subtraction_config.smoothing_bits = 0xFFFF;
  BuiltFrontend g(off);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.state->noise_estimate_count, 0);
}

}  // namespace
}  // namespace sonmira::testing
