// The peer of `sonmira decimate` in the whole-process comparison: a plain
// speexdsp resampler program, as a user would write one. It reads a mono
// 16-bit WAV in blocks of 4096 samples through libsndfile, resamples each
// block with speex_resampler_process_int at the given quality and writes
// the output as it comes.
//
// Usage: speex_resample_wav IN.wav OUT.wav RATE QUALITY
#include <sndfile.h>
#include <speex/speex_resampler.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: speex_resample_wav IN.wav OUT.wav RATE QUALITY\n");
    return 2;
  }
  SF_INFO in_info;
  memset(&in_info, 0, sizeof(in_info));
  SNDFILE* in = sf_open(argv[1], SFM_READ, &in_info);
  if (in == nullptr || in_info.channels != 1) {
    fprintf(stderr, "speex_resample_wav: cannot read %s as mono audio\n", argv[1]);
    return 1;
  }
  const int rate = atoi(argv[3]);
  const int quality = atoi(argv[4]);
  SF_INFO out_info;
  memset(&out_info, 0, sizeof(out_info));
  out_info.samplerate = rate;
  out_info.channels = 1;
  out_info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(argv[2], SFM_WRITE, &out_info);
  if (out == nullptr) {
    fprintf(stderr, "speex_resample_wav: cannot write %s\n", argv[2]);
    return 1;
  }
  int error = 0;
  SpeexResamplerState* resampler = speex_resampler_init(
      1, static_cast<spx_uint32_t>(in_info.samplerate), static_cast<spx_uint32_t>(rate), quality,
      &error);
  if (resampler == nullptr) return 1;
  speex_resampler_skip_zeros(resampler);
  constexpr int kBlock = 4096;
  std::vector<spx_int16_t> block(kBlock);
  std::vector<spx_int16_t> resampled(static_cast<size_t>(kBlock) * rate / in_info.samplerate + 64);
  for (;;) {
    const sf_count_t n = sf_read_short(in, block.data(), kBlock);
    if (n <= 0) break;
    spx_uint32_t taken = static_cast<spx_uint32_t>(n);
    spx_uint32_t made = static_cast<spx_uint32_t>(resampled.size());
    speex_resampler_process_int(resampler, 0, block.data(), &taken, resampled.data(), &made);
    sf_write_short(out, resampled.data(), made);
  }
  speex_resampler_destroy(resampler);
  sf_close(out);
  sf_close(in);
  return 0;
}
