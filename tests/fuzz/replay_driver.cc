// Stand-in for libFuzzer where the compiler has none: runs every file of the
// corpus folders given on the command line through LLVMFuzzerTestOneInput,
// then random mutations of them (byte changes, truncations, insertions) until
// -max_total_time seconds have passed or -runs mutated inputs have run
// (-runs=0: the corpus only). Not coverage-guided, but it runs the same
// target under the sanitizers. Other libFuzzer flags are ignored.
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(f);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10.0;
  long long max_runs = -1;
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strncmp(arg, "-max_total_time=", 16) == 0) {
      seconds = atof(arg + 16);
      continue;
    }
    if (strncmp(arg, "-runs=", 6) == 0) {
      max_runs = atoll(arg + 6);
      continue;
    }
    if (arg[0] == '-') continue;
    if (DIR* dir = opendir(arg)) {
      while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        corpus.push_back(read_file(std::string(arg) + "/" + entry->d_name));
      }
      closedir(dir);
    } else {
      corpus.push_back(read_file(arg));
    }
  }
  for (const auto& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
  if (corpus.empty()) corpus.push_back({});
  std::mt19937_64 random(12345);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end &&
         (max_runs < 0 || runs < static_cast<uint64_t>(max_runs))) {
    std::vector<uint8_t> input = corpus[random() % corpus.size()];
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      const uint64_t kind = random() % 4;
      if (input.empty() || kind == 3) {
        input.insert(input.begin() + (input.empty() ? 0 : random() % input.size()),
                     static_cast<uint8_t>(random()));
      } else if (kind == 2) {
        input.resize(random() % input.size());
      } else {
        input[random() % input.size()] = static_cast<uint8_t>(random());
      }
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++runs;
  }
  printf("replay driver: %zu corpus inputs, %llu mutated runs\n", corpus.size(),
         static_cast<unsigned long long>(runs));
  return 0;
}
