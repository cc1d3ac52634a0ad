#pragma once
// The networks written in plain Eigen that the benchmarks measure against: the perceptron, and
// the GRU and LSTM cells over perceptron gates. Each takes its weights from the network it is
// the peer of, so that both sides start equal; each lesson is forward, backward and a momentum
// step v = v*mu + g, w -= rate*v, g = 0. With clipping on, the gradient is first clipped to the
// network's ClipGradMaxNorm (the perceptron's as a whole, a cell's gate by gate), as the
// network itself does.
//
// Header-only so that each benchmark compiles it with its own instruction set.

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <vector>

#include "nn/NN_GRU.h"
#include "nn/NN_LSTM.h"
#include "nn/NN_MLP.h"

namespace zentrova::eigen_peers {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vec = Eigen::VectorXd;

inline double Sigm(double z) { return 1 / (std::exp(-z) + 1); }

// The perceptron: LeakyReLU hidden layers, Tanh output, summed squared error.
struct EigenMLP {
  std::vector<RowMat> W, gW, vW;
  std::vector<Vec> b, gb, vb, y, d;
  double k = 0.01, rate = 0.01, mu = 0.1, clip = 0;

  EigenMLP(const NN_MLP_Struct& M, bool clipGrad) {
    const size_t L = M.Struct.size();
    W.resize(L), gW.resize(L), vW.resize(L), b.resize(L), gb.resize(L), vb.resize(L), y.resize(L), d.resize(L);
    for (size_t i = 0; i < L; ++i) {
      y[i] = Vec::Zero(M.Struct[i]);
      d[i] = Vec::Zero(M.Struct[i]);
      if (i == 0) continue;
      const int64_t n = M.Struct[i], m = M.Struct[i - 1];
      W[i] = Eigen::Map<const RowMat>(M.A_W.data() + M.A_Li[i - 1], n, m);
      gW[i] = RowMat::Zero(n, m);
      vW[i] = RowMat::Zero(n, m);
      b[i] = Eigen::Map<const Vec>(M.N_B.data() + M.N_Li[i], n);
      gb[i] = Vec::Zero(n);
      vb[i] = Vec::Zero(n);
    }
    k = M.LeakyReLU_k;
    rate = M.RateMomentum;
    mu = M.MomentumMomentum;
    if (clipGrad) clip = M.ClipGradMaxNorm;
  }

  void Lesson(const Vec& x, const Vec& t) {
    const size_t L = W.size();
    y[0] = x;
    for (size_t i = 1; i < L; ++i) {
      y[i] = b[i];
      y[i].noalias() += W[i] * y[i - 1];
      if (i + 1 < L)
        y[i] = (y[i].array() > 0).select(y[i], y[i] * k);
      else
        y[i] = y[i].array().tanh();
    }
    d[L - 1] = 2 * (y[L - 1] - t);
    for (size_t i = L - 1; i >= 1; --i) {
      if (i + 1 < L)
        d[i] = (y[i].array() > 0).select(d[i], d[i] * k);
      else
        d[i].array() *= 1 - y[i].array().square();
      gb[i] += d[i];
      d[i - 1].noalias() = W[i].transpose() * d[i];
      gW[i].noalias() += d[i] * y[i - 1].transpose();
    }
    if (clip > 0) {
      double s = 0;
      for (size_t i = 1; i < L; ++i) s += gW[i].squaredNorm() + gb[i].squaredNorm();
      const double norm = std::sqrt(s);
      if (norm > clip)
        for (size_t i = 1; i < L; ++i) gW[i] *= clip / norm, gb[i] *= clip / norm;
    }
    for (size_t i = 1; i < L; ++i) {
      vW[i] = vW[i] * mu + gW[i];
      W[i] -= rate * vW[i];
      gW[i].setZero();
      vb[i] = vb[i] * mu + gb[i];
      b[i] -= rate * vb[i];
      gb[i].setZero();
    }
  }
};

// One perceptron gate [m, n] of a cell: weights, bias, their gradient sums and momentum state.
struct EigenGate {
  RowMat W, gW, vW;
  Vec b, gb, vb;
  double clip = 0;
  EigenGate(const NN_MLP_Struct& g, bool clipGrad) {
    const int64_t n = g.Struct[1], m = g.Struct[0];
    W = Eigen::Map<const RowMat>(g.A_W.data(), n, m);
    b = Eigen::Map<const Vec>(g.N_B.data() + g.N_Li[1], n);
    gW = RowMat::Zero(n, m);
    vW = RowMat::Zero(n, m);
    gb = Vec::Zero(n);
    vb = Vec::Zero(n);
    if (clipGrad) clip = g.ClipGradMaxNorm;
  }
  // d: the gradient at the pre-activation; in: the gate's input; din receives W^T d.
  void Back(const Vec& d, const Vec& in, Vec* din) {
    gb += d;
    gW.noalias() += d * in.transpose();
    din->noalias() = W.transpose() * d;
  }
  void Update(double rate, double mu) {
    if (clip > 0) {
      const double norm = std::sqrt(gW.squaredNorm() + gb.squaredNorm());
      if (norm > clip) gW *= clip / norm, gb *= clip / norm;
    }
    vW = vW * mu + gW;
    W -= rate * vW;
    gW.setZero();
    vb = vb * mu + gb;
    b -= rate * vb;
    gb.setZero();
  }
};

// The GRU cell of NN_GRU_Struct over `steps` time steps, same gates, same order.
struct EigenGRU {
  int64_t k, n, T;
  EigenGate r, z, c;
  std::vector<Vec> in, in2, R, Z, C, H;
  Vec dh, dz, dc, dr, dinz, dinc, dinr;
  EigenGRU(const NN_GRU_Struct& g, int64_t steps, bool clipGrad)
      : k(g.NIn), n(g.NOut), T(steps), r(g.MLPr, clipGrad), z(g.MLPz, clipGrad), c(g.MLPh, clipGrad) {
    in.assign(T, Vec::Zero(k + n));
    in2 = in;
    R.assign(T, Vec::Zero(n));
    Z = C = R;
    H.assign(T + 1, Vec::Zero(n));
    dh = dz = dc = dr = Vec::Zero(n);
    dinz = dinc = dinr = Vec::Zero(k + n);
  }
  const Vec& Forward(const std::vector<Vec>& x) {
    H[0].setZero();
    for (int64_t t = 0; t < T; ++t) {
      in[t] << x[t], H[t];
      R[t] = (r.b + r.W * in[t]).unaryExpr(&Sigm);
      Z[t] = (z.b + z.W * in[t]).unaryExpr(&Sigm);
      in2[t] << x[t], R[t].cwiseProduct(H[t]);
      C[t] = (c.b + c.W * in2[t]).array().tanh();
      H[t + 1] = (1 - Z[t].array()) * H[t].array() + Z[t].array() * C[t].array();
    }
    return H[T];
  }
  void Lesson(const std::vector<Vec>& x, const Vec& target, double rate, double mu) {
    dh = 2 * (Forward(x) - target);
    for (int64_t t = T - 1; t >= 0; --t) {
      dz = ((C[t] - H[t]).array() * dh.array() * Z[t].array() * (1 - Z[t].array())).matrix();
      z.Back(dz, in[t], &dinz);
      dc = (dh.array() * Z[t].array() * (1 - C[t].array().square())).matrix();
      c.Back(dc, in2[t], &dinc);
      dr = (dinc.tail(n).array() * H[t].array() * R[t].array() * (1 - R[t].array())).matrix();
      r.Back(dr, in[t], &dinr);
      dh = ((1 - Z[t].array()) * dh.array() + dinz.tail(n).array() + dinc.tail(n).array() * R[t].array() +
            dinr.tail(n).array())
               .matrix();
    }
    z.Update(rate, mu);
    r.Update(rate, mu);
    c.Update(rate, mu);
  }
};

// The LSTM cell of NN_LSTM_Struct over `steps` time steps.
struct EigenLSTM {
  int64_t k, n, T;
  EigenGate gi, gf, go, gc;
  std::vector<Vec> in, I, F, O, G, C, H;
  Vec dh, dcar, dct, d, dino, dinf, dini, ding;
  EigenLSTM(const NN_LSTM_Struct& l, int64_t steps, bool clipGrad)
      : k(l.NIn),
        n(l.NOut),
        T(steps),
        gi(l.MLPi, clipGrad),
        gf(l.MLPf, clipGrad),
        go(l.MLPo, clipGrad),
        gc(l.MLPc, clipGrad) {
    in.assign(T, Vec::Zero(k + n));
    I.assign(T, Vec::Zero(n));
    F = O = G = I;
    C.assign(T + 1, Vec::Zero(n));
    H = C;
    dh = dcar = dct = d = Vec::Zero(n);
    dino = dinf = dini = ding = Vec::Zero(k + n);
  }
  const Vec& Forward(const std::vector<Vec>& x) {
    H[0].setZero();
    C[0].setZero();
    for (int64_t t = 0; t < T; ++t) {
      in[t] << x[t], H[t];
      I[t] = (gi.b + gi.W * in[t]).unaryExpr(&Sigm);
      F[t] = (gf.b + gf.W * in[t]).unaryExpr(&Sigm);
      O[t] = (go.b + go.W * in[t]).unaryExpr(&Sigm);
      G[t] = (gc.b + gc.W * in[t]).array().tanh();
      C[t + 1] = F[t].cwiseProduct(C[t]) + I[t].cwiseProduct(G[t]);
      H[t + 1] = C[t + 1].array().tanh() * O[t].array();
    }
    return H[T];
  }
  void Lesson(const std::vector<Vec>& x, const Vec& target, double rate, double mu) {
    dh = 2 * (Forward(x) - target);
    dcar.setZero();
    for (int64_t t = T - 1; t >= 0; --t) {
      const auto th = C[t + 1].array().tanh();
      d = (th * dh.array() * O[t].array() * (1 - O[t].array())).matrix();
      go.Back(d, in[t], &dino);
      dct = ((1 - th.square()) * (dh.array() * O[t].array()) + dcar.array()).matrix();
      d = (dct.array() * C[t].array() * F[t].array() * (1 - F[t].array())).matrix();
      gf.Back(d, in[t], &dinf);
      d = (dct.array() * G[t].array() * I[t].array() * (1 - I[t].array())).matrix();
      gi.Back(d, in[t], &dini);
      d = (dct.array() * I[t].array() * (1 - G[t].array().square())).matrix();
      gc.Back(d, in[t], &ding);
      dh = dino.tail(n) + dinf.tail(n) + dini.tail(n) + ding.tail(n);
      dcar = dct.cwiseProduct(F[t]);
    }
    gi.Update(rate, mu);
    gf.Update(rate, mu);
    go.Update(rate, mu);
    gc.Update(rate, mu);
  }
};

}  // namespace zentrova::eigen_peers
