// Reader of the serialized network description. The schema lives in the
// header as data; this file only gives the typed entry point, so that every
// data-file reader reaches networks the same way.
#include "sonmira/nn/neural_net_config.h"

namespace sonmira {

NeuralNetConfig* neural_net_config_read(StructReader* reader, NeuralNetConfig* storage, int* ok,
                                        StructArena* arena) {
  return struct_read_as<NeuralNetConfig>(kNeuralNetConfigDescription, reader, storage, ok, arena);
}

}  // namespace sonmira
