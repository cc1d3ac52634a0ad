// The GRU's passes over single-layer gates (see NN_Gate.h). This file is built without the
// loop vectoriser and without turning loops into library calls: at gate sizes of a few neurons a
// loop runs two or three times, and the checks and calls that those add cost more than the loop.

#include <algorithm>

#include "nn/Assembly.h"
#include "nn/NN_GRU.h"
#include "nn/NN_Gate.h"

namespace zentrova::nn_gate {

namespace {

void CopyN(const double* from, size_t n, double* to) {
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// The passes of a cell whose three gates take the single-layer path, each value computed as
// ForwardSteps and BackwardSteps compute it and every buffer left as they leave it. The gates
// work on the step snapshots in place: a snapshot holds the gate's neurons of its step, input
// first, so the gate input is written there and nothing is exchanged or copied per step; the
// scratch vectors of the record get the last step's values once, at the end.
template <class F>
void GateForwardSteps(NN_GRU_Struct& g, const Gate& r, const Gate& z, const Gate& c, const NNSteps& steps) {
  const size_t T = g.Int.size();
  const size_t k = static_cast<size_t>(g.NIn), n = static_cast<size_t>(g.NOut), m = k + n;
  std::fill(g.Ht[0].begin(), g.Ht[0].end(), 0.0);
  for (size_t t = 1; t <= T; ++t) {
    const std::vector<double>& xv = steps[t - 1];
    std::vector<double>& in = g.Int[t - 1];
    if (in.size() == k) CopyN(xv.data(), k, in.data());
    else in.assign(xv.begin(), xv.end());
    const double* x = xv.data();
    const double* hp = g.Ht[t - 1].data();
    double* nr = g.OutRt[t - 1].data();
    double* nz = g.OutZt[t - 1].data();
    double* nc = g.OutHt[t - 1].data();
    for (size_t j = 0; j < k; ++j) nr[j] = nz[j] = nc[j] = x[j];
    for (size_t j = 0; j < n; ++j) nr[k + j] = nz[k + j] = hp[j];
    double* rt = g.Rt[t - 1].data();
    double* zt = g.Zt[t - 1].data();
    double* ct = g.Hct[t - 1].data();
    Forward<F>(r, nr, rt);
    Forward<F>(z, nz, zt);
    for (size_t j = 0; j < n; ++j) nc[k + j] = rt[j] * hp[j];
    Forward<F>(c, nc, ct);
    double* h = g.Ht[t].data();
    for (size_t j = 0; j < n; ++j) h[j] = (1 - zt[j]) * hp[j] + zt[j] * ct[j];
  }
  if (T > 0) {
    CopyN(g.OutRt[T - 1].data(), m, g.InputRZ.data());
    CopyN(g.OutHt[T - 1].data(), m, g.InputHct.data());
    CopyN(g.OutHt[T - 1].data() + k, n, g.Rt_h0.data());
    g.MLPr.SetOutNeuron(g.OutRt[T - 1]);
    g.MLPz.SetOutNeuron(g.OutZt[T - 1]);
    g.MLPh.SetOutNeuron(g.OutHt[T - 1]);
  }
}

template <class F>
void GateBackwardSteps(NN_GRU_Struct& g, const Gate& r, const Gate& z, const Gate& c, std::span<double> dh) {
  const size_t k = static_cast<size_t>(g.NIn), n = static_cast<size_t>(g.NOut), m = k + n;
  // The gates' input gradients of a step, read where the passes leave them (N_Grad).
  const double* gz = g.MLPz.N_Grad.data() + k;
  const double* gc = g.MLPh.N_Grad.data() + k;
  const double* gr = g.MLPr.N_Grad.data() + k;
  double* dz = g.Grad_z_t.data();
  double* dc = g.Grad_hc_t.data();
  double* dr = g.Grad_r_t.data();
  for (size_t t = g.Int.size(); t >= 1; --t) {
    const double* zt = g.Zt[t - 1].data();
    const double* rt = g.Rt[t - 1].data();
    const double* ct = g.Hct[t - 1].data();
    const double* hp = g.Ht[t - 1].data();
    for (size_t j = 0; j < n; ++j) dz[j] = (ct[j] - hp[j]) * dh[j];
    Backward<F>(z, g.OutZt[t - 1].data(), dz);
    for (size_t j = 0; j < n; ++j) dc[j] = dh[j] * zt[j];
    Backward<F>(c, g.OutHt[t - 1].data(), dc);
    for (size_t j = 0; j < n; ++j) dr[j] = gc[j] * hp[j];
    Backward<F>(r, g.OutRt[t - 1].data(), dr);
    for (size_t j = 0; j < n; ++j) dh[j] = (1 - zt[j]) * dh[j] + gz[j] + gc[j] * rt[j] + gr[j];
  }
  if (!g.Int.empty()) {
    CopyN(g.MLPz.N_Grad.data(), m, g.Grad_in_z.data());
    CopyN(g.MLPh.N_Grad.data(), m, g.Grad_in_h.data());
    CopyN(g.MLPr.N_Grad.data(), m, g.Grad_in_r.data());
    g.MLPz.SetOutNeuron(g.OutZt[0]);
    g.MLPh.SetOutNeuron(g.OutHt[0]);
    g.MLPr.SetOutNeuron(g.OutRt[0]);
  }
}

// The same passes built for AVX2+FMA: everything they call is inlined into them, so the
// multiply-adds are the processor's own and the small loops need no calls.
#define ZV_CELL_AVX2 __attribute__((target("avx2,fma"), flatten))

ZV_CELL_AVX2 void GateForwardStepsAvx2(NN_GRU_Struct& g, const Gate& r, const Gate& z, const Gate& c,
                                       const NNSteps& steps) {
  GateForwardSteps<FmaAvx2>(g, r, z, c, steps);
}

ZV_CELL_AVX2 void GateBackwardStepsAvx2(NN_GRU_Struct& g, const Gate& r, const Gate& z, const Gate& c,
                                        std::span<double> dh) {
  GateBackwardSteps<FmaAvx2>(g, r, z, c, dh);
}

#undef ZV_CELL_AVX2

// Whether the three gates take the single-layer path.
bool SingleGates(NN_GRU_Struct& g, Gate* r, Gate* z, Gate* c) {
  return Single(g.MLPr, r) && Single(g.MLPz, z) && Single(g.MLPh, c);
}

}  // namespace

bool GRUForwardSteps(NN_GRU_Struct& g, const NNSteps& steps) {
  Gate r, z, c;
  if (!SingleGates(g, &r, &z, &c)) return false;
  if (AssemblyAvx2()) GateForwardStepsAvx2(g, r, z, c, steps);
  else GateForwardSteps<FmaPortable>(g, r, z, c, steps);
  return true;
}

bool GRUBackwardSteps(NN_GRU_Struct& g, std::span<double> dh) {
  Gate r, z, c;
  if (!SingleGates(g, &r, &z, &c)) return false;
  if (AssemblyAvx2()) GateBackwardStepsAvx2(g, r, z, c, dh);
  else GateBackwardSteps<FmaPortable>(g, r, z, c, dh);
  return true;
}

}  // namespace zentrova::nn_gate
