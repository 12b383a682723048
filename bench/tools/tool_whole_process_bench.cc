// Whole-process CPU time of `sonmira decimate` against a plain speexdsp
// resampler program (speex_resample_wav, quality 3, 4096-sample blocks) on
// the same 600 s mono 16-bit WAV at 16 kHz, converted to 8 kHz: user and
// system time of each process (the least of five runs), side by side, and
// their ratio. This is what a user's `time` shows: file I/O, system calls
// and process start included, not just the engine.
//
// Usage: bench_tool_whole_process [SECONDS] (default 600)
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct CpuTime {
  double user_ms;
  double system_ms;
  double total() const { return user_ms + system_ms; }
};

// Runs the program and returns its CPU time; exits on failure.
CpuTime run(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fprintf(stderr, "bench: %s failed\n", args[0].c_str());
    exit(1);
  }
  return CpuTime{usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3,
                 usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3};
}

CpuTime best_of(int runs, const std::vector<std::string>& args) {
  CpuTime best = run(args);
  for (int i = 1; i < runs; ++i) {
    const CpuTime t = run(args);
    if (t.total() < best.total()) best = t;
  }
  return best;
}

// A speech-like test signal: noise bursts shaped by a slow syllable rhythm.
bool write_input(const std::string& path, int seconds) {
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  std::vector<short> block(16000);
  uint32_t state = 12345;
  for (int s = 0; s < seconds; ++s) {
    for (int i = 0; i < 16000; ++i) {
      state = state * 1664525u + 1013904223u;
      const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * (s * 16000 + i) / 16000.0);
      block[i] = static_cast<short>((static_cast<int32_t>(state >> 16) - 32768) * envelope / 3);
    }
    sf_write_short(f, block.data(), 16000);
  }
  sf_close(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 600;
  char folder[] = "/tmp/sonmira-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string dir = folder;
  const std::string input = dir + "/in16k.wav";
  if (!write_input(input, seconds)) return 1;
  const CpuTime speex = best_of(5, {SONMIRA_SPEEX_PROGRAM, input, dir + "/speex8k.wav", "8000", "3"});
  const CpuTime tool =
      best_of(5, {SONMIRA_TOOL_PROGRAM, "decimate", input, dir + "/sonmira8k.wav", "--rate", "8000"});
  printf("whole process, %d s at 16000 -> 8000 Hz, CPU ms (least of 5 runs)\n", seconds);
  printf("  %-36s user %8.1f  system %8.1f  total %8.1f\n", "speexdsp program (quality 3, 4096)",
         speex.user_ms, speex.system_ms, speex.total());
  printf("  %-36s user %8.1f  system %8.1f  total %8.1f\n", "sonmira decimate", tool.user_ms,
         tool.system_ms, tool.total());
  printf("  sonmira / speexdsp: %.2f of its CPU time (%.1fx less)\n",
         tool.total() / speex.total(), speex.total() / tool.total());
  unlink((dir + "/speex8k.wav").c_str());
  unlink((dir + "/sonmira8k.wav").c_str());
  unlink(input.c_str());
  rmdir(folder);
  return 0;
}
