#pragma once
// Internal to this folder: shared by the perceptron's own source files and the cells built of
// perceptrons.

#include <span>

#include "app/Status.h"
#include "nn/NN_MLP.h"

namespace zentrova::nn_mlp_internal {

// Whether every array matches Struct (offsets, counts, lengths), so that a pass or an update
// stays within bounds. Logs and returns an error otherwise.
Status ShapeStatus(const NN_MLP_Struct& M);

// ForwardInto and Backward of a perceptron whose ShapeStatus is known to be ok: a cell checks
// each gate once per pass instead of at every step.
void ForwardShaped(NN_MLP_Struct& M, std::span<const double> in, std::span<double> out);
Status BackwardShaped(NN_MLP_Struct& M, std::span<const double> g);

}  // namespace zentrova::nn_mlp_internal
