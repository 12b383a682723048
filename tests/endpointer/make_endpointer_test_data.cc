// Writes the endpointer data files and the audio scene the JUnit tests read,
// with the builders the C++ tests use (one description of every schema).
// Run by the build: make_endpointer_test_data <output folder>.
//
//   endpointer_energy.data   the end-to-end file (energy network, contexts 0,
//                            stacker step 1), sealed model id
//   endpointer_context.data  right context 2, stacker step 1, a 10-byte model
//                            id (not verified)
//   endpointer_step3.data    left context 2, stacker step 3, no model id
//   endpointer_step2.data    the end-to-end file with left context 1 and
//                            stacker step 2 (windows of 20 ms)
//   endpointer_utf8_id.data  the end-to-end file sealed with a model name of
//                            non-ASCII UTF-8 and one malformed byte
//   endpointer_scene.pcm     the speech-like scene, 16 kHz, 16-bit little-endian
//   endpointer_scene.txt     its speech boundaries in ms and the model name
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "endpointer/endpointer_testing.h"

namespace {

// "modèle-" U+1F600 "-" and a byte that begins no UTF-8 sequence.
constexpr char kUtf8ModelName[] = "mod\xC3\xA8le-\xF0\x9F\x98\x80-\xFF";

bool write_file(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    perror(path.c_str());
    return false;
  }
  const bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  return write_file(path, bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sonmira::testing;
  if (argc != 2) {
    fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  mkdir(dir.c_str(), 0755);

  const EndpointerFileOptions energy = scene_endpointer_options();

  EndpointerFileOptions context;
  context.right_context = 2;
  context.model_id.reset();
  sonmira::StructEncoder context_file = endpointer_file_encoder(context);
  const char short_id[10] = "ctx-model";  // nine characters and the zero
  context_file.set_blob("model_id", short_id, sizeof(short_id));

  EndpointerFileOptions step3;
  step3.left_context = 2;
  step3.stacker_step = 3;

  EndpointerFileOptions step2 = scene_endpointer_options();
  step2.left_context = 1;
  step2.stacker_step = 2;

  EndpointerFileOptions utf8_id = scene_endpointer_options();
  utf8_id.model_id = kUtf8ModelName;

  const std::vector<AudioSegment> scene = endpointer_test_scene();
  const std::vector<int16_t> audio = speech_like_audio(scene, 16000);
  std::string text = "boundaries_ms";
  for (int64_t t : speech_boundaries_ms(scene)) {
    text += ' ';
    text += std::to_string(t);
  }
  text += "\nmodel_name " + std::string(kSceneModelName) + "\n";

  const bool ok = write_bytes(dir + "/endpointer_energy.data", endpointer_file_bytes(energy)) &&
                  write_bytes(dir + "/endpointer_context.data", context_file.encode()) &&
                  write_bytes(dir + "/endpointer_step3.data", endpointer_file_bytes(step3)) &&
                  write_bytes(dir + "/endpointer_step2.data", endpointer_file_bytes(step2)) &&
                  write_bytes(dir + "/endpointer_utf8_id.data", endpointer_file_bytes(utf8_id)) &&
                  write_file(dir + "/endpointer_scene.pcm", audio.data(),
                             audio.size() * sizeof(int16_t)) &&
                  write_file(dir + "/endpointer_scene.txt", text.data(), text.size());
  return ok ? 0 : 1;
}
