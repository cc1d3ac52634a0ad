#pragma once
// Internal to this folder: shared by the perceptron's own source files only.

#include "app/Status.h"
#include "nn/NN_MLP.h"

namespace nn_mlp_internal {

// Whether every array matches Struct (offsets, counts, lengths), so that a pass or an update
// stays within bounds. Logs and returns an error otherwise.
Status ShapeStatus(const NN_MLP_Struct& M);

}  // namespace nn_mlp_internal
