// Svdf3D: the multi-channel SVDF custom operator. The input's feature vector
// is split into channel_num equal slices, each running its own SVDF (own
// feature and time weights, shared rank and activation) over one variable
// activation-state tensor. Float and hybrid (int8 feature and time weights)
// evaluation.
#pragma once

#include "sonmira/tflite/kernel_api.h"

namespace sonmira::tflite {

// The registration of "Svdf3D" version 1 (a static record).
const Registration* register_svdf_3d();

}  // namespace sonmira::tflite
