// Operator resolver and the hotword/speaker-id operator table.
#include "sonmira/tflite/op_resolver.h"

#include <cstring>

#include "sonmira/tflite/format.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/svdf_3d.h"

namespace sonmira::tflite {

// A zero count makes the resolver empty. Registrations are held by pointer and not freed, so
// resetting a resolver that is in use simply drops its entries.
void op_resolver_init(OpResolver* resolver) { memset(resolver, 0, sizeof(*resolver)); }

// Appends an entry for the inclusive version range. A full table or a null registration returns
// false and leaves the resolver unchanged. Existing entries for the same code are not looked for:
// lookups search from the end, so a later entry wins where ranges overlap.
bool op_resolver_add_builtin(OpResolver* resolver, int32_t code, const Registration* registration,
                             int32_t min_version, int32_t max_version) {
  if (resolver->count >= kOpResolverCapacity || registration == nullptr) return false;
  OpResolverEntry* e = &resolver->entries[resolver->count++];
  memset(e, 0, sizeof(*e));
  e->builtin_code = code;
  e->min_version = min_version;
  e->max_version = max_version;
  e->registration = registration;
  return true;
}

bool op_resolver_add_custom(OpResolver* resolver, const char* name,
                            const Registration* registration, int32_t min_version,
                            int32_t max_version) {
  if (resolver->count >= kOpResolverCapacity || registration == nullptr) return false;
  const size_t length = strlen(name);
  // A name as long as kCustomNameCapacity is refused too, because the terminator needs a byte of
  // its own.
  if (length >= static_cast<size_t>(kCustomNameCapacity)) return false;
  OpResolverEntry* e = &resolver->entries[resolver->count++];
  memset(e, 0, sizeof(*e));
  e->builtin_code = kBuiltinCustom;
  // Copies the terminator as well. The entry has its own copy, so the caller's string may go away
  // afterwards.
  memcpy(e->custom_name, name, length + 1);
  e->min_version = min_version;
  e->max_version = max_version;
  e->registration = registration;
  return true;
}

const Registration* op_resolver_find_builtin(const OpResolver* resolver, int32_t code,
                                             int32_t version) {
  // Custom entries share this code and differ only by name, so a match by code alone could return
  // the wrong operator.
  if (code == kBuiltinCustom) return nullptr;
  // Runs from the newest entry to the oldest, which lets a later registration override an earlier
  // one. Both ends of the range count: an entry for 1 to 9 accepts version 9 but not 10.
  for (int32_t i = resolver->count - 1; i >= 0; --i) {
    const OpResolverEntry& e = resolver->entries[i];
    if (e.builtin_code == code && version >= e.min_version && version <= e.max_version) {
      return e.registration;
    }
  }
  return nullptr;
}

const Registration* op_resolver_find_custom(const OpResolver* resolver, const char* name,
                                            int32_t version) {
  for (int32_t i = resolver->count - 1; i >= 0; --i) {
    const OpResolverEntry& e = resolver->entries[i];
    // The name must match exactly, including case. Testing the code first keeps builtin entries,
    // whose name is empty, out of the comparison.
    if (e.builtin_code == kBuiltinCustom && strcmp(e.custom_name, name) == 0 &&
        version >= e.min_version && version <= e.max_version) {
      return e.registration;
    }
  }
  return nullptr;
}

// Clears the resolver first, so operators added earlier are lost and extra ones must be added
// afterwards. The 23 registrations below need kOpResolverCapacity to be at least that large.
void op_resolver_init_hotword_speaker_id(OpResolver* resolver) {
  op_resolver_init(resolver);
  op_resolver_add_builtin(resolver, kBuiltinQuantize, register_quantize(), 1, 1);
  // Only version 2 is accepted. A model that asks for version 1 fails in read_operator, with ";
  // registered versions: 2" in the message.
  op_resolver_add_builtin(resolver, kBuiltinDequantize, register_dequantize(), 2, 2);
  op_resolver_add_builtin(resolver, kBuiltinFullyConnected, register_fully_connected(), 1, 9);
  op_resolver_add_builtin(resolver, kBuiltinLstm, register_lstm(), 1, 4);
  op_resolver_add_builtin(resolver, kBuiltinSoftmax, register_softmax(), 1, 2);
  op_resolver_add_builtin(resolver, kBuiltinSvdf, register_svdf(), 1, 4);
  // Found through op_resolver_find_custom, so this string has to equal the custom code stored in
  // the model.
  op_resolver_add_custom(resolver, "Svdf3D", register_svdf_3d(), 1, 1);
  op_resolver_add_builtin(resolver, kBuiltinConcatenation, register_concatenation(), 1, 1);
  op_resolver_add_builtin(resolver, kBuiltinReshape, register_reshape(), 1, 4);
  op_resolver_add_builtin(resolver, kBuiltinLogistic, register_logistic(), 1, 4);
  op_resolver_add_builtin(resolver, kBuiltinStridedSlice, register_strided_slice(), 1, 4);
  op_resolver_add_builtin(resolver, kBuiltinMul, register_mul(), 1, 4);
  op_resolver_add_builtin(resolver, kBuiltinSum, register_sum(), 1, 4);
  op_resolver_add_builtin(resolver, kBuiltinAdd, register_add(), 1, 4);
  op_resolver_add_builtin(resolver, kBuiltinSub, register_sub(), 1, 4);
  op_resolver_add_builtin(resolver, kBuiltinRelu, register_relu(), 1, 4);
  op_resolver_add_builtin(resolver, kBuiltinTanh, register_tanh(), 1, 4);
  op_resolver_add_builtin(resolver, kBuiltinSplit, register_split(), 1, 4);
  op_resolver_add_builtin(resolver, kBuiltinDepthwiseConv2d, register_depthwise_conv_2d(), 1, 6);
  op_resolver_add_builtin(resolver, kBuiltinConv2d, register_conv_2d(), 1, 5);
  op_resolver_add_builtin(resolver, kBuiltinUnpack, register_unpack(), 1, 4);
  op_resolver_add_builtin(resolver, kBuiltinPad, register_pad(), 1, 1);
  op_resolver_add_builtin(resolver, kBuiltinMaxPool2d, register_max_pool_2d(), 1, 1);
}

}  // namespace sonmira::tflite
