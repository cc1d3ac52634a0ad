// Peak resident memory of decoding one "NNSave" frame as the handler decodes it, each in a
// child process of its own (forked before anything large is made), beside the frame's size:
// the largest frame the bounds admit (a set with every bound at its limit and the widest
// perceptron), and frames of millions of empty elements (empty maps in Info or under an unknown
// key, zeros in a weight list), some refused, some refused only after their analysis.
//
//   gui nnsave_peak_rss case=<what> frame_bytes=<n> admitted=<0|1> held_mb=<m> peak_rss_mb=<m>
//       decode_mb=<peak - held> ratio=<decode bytes / frame bytes> ms=<t> [refused=<why>]
//
// held_mb is the child's resident memory with the frame built, before the decode; decode_mb what
// the decode added at its peak.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app/Record.h"
#include "app/Tools.h"
#include "gui/Messages.h"
#include "training/NN.h"

namespace zentrova {

namespace {

// kB of a /proc/self/status field.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n + 1));
  return -1;
}

void Fill(std::vector<double>* v, size_t n, std::mt19937_64* rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  v->resize(n);
  for (double& x : *v) x = u(*rng) + 1e-7;
}

// The set with every size its bounds admit at the bound, every value a full double, every text
// at its length, and the widest perceptron the network's bound admits, built and trained.
NNSetStruct LargestSet() {
  std::mt19937_64 rng(3);
  NNSetStruct s;
  s.Name = "S";
  s.In_Points = 4;
  s.In_Capture = 50;
  s.Output.resize(1);
  s.TriggerTSMatrixSize = s.Normalization_NSamples = s.NChartPoint = s.Epoch = 10;
  s.StatisticIn_NSamples = s.SubEpochShow = 10;
  s.DataTrain = s.TriggerInterval = {{"ETHUSDT", 0, 1}};
  s.Test = s.DataStatistic = {"ETHUSDT", 1, 2};
  (void)s.NN.SetType("MLP");
  (void)s.InitDefault();
  (void)s.NN.Read_Range();
  (void)s.NN.Read_NInNOut();
  s.Name.assign(256, 'N');
  s.Description.assign(kNNMaxText, 'd');
  s.Status.assign(256, 's');
  s.TriggerAlgorithm.assign(256, 't');
  s.In_Points = kNNMaxPoints;
  s.In_Capture = kNNMaxCapture;
  s.In_Volume = s.In_Time = true;
  s.TriggerTSMatrixSize = kNNMaxMatrix;
  s.NChartPoint = s.Normalization_NSamples = kNNMaxCount;
  std::uniform_real_distribution<double> u(-100, 100);
  s.TriggerTSMatrix.emplace(kNNMaxMatrix, std::vector<TradingSessionStruct>(kNNMaxMatrix));
  for (auto& row : *s.TriggerTSMatrix)
    for (auto& c : row) c = {u(rng), u(rng), u(rng), u(rng), std::numeric_limits<int64_t>::max()};
  s.Output.resize(kNNMaxOutputGroups);
  for (OutputStruct& o : s.Output) {
    o.Prediction = true;
    for (auto* v : {&o.P_Px, &o.P_Py, &o.T_Px, &o.T_Py, &o.Chart_P_DensityY, &o.Chart_T_DensityY, &o.Chart_P_DensityX,
                    &o.Chart_T_DensityX, &o.Chart_P_NormY, &o.Chart_T_NormY, &o.Chart_P_NormX, &o.Chart_T_NormX})
      Fill(v, kNNMaxCount, &rng);
  }
  for (NormalizationStruct* c : {&s.In_PN, &s.In_VN, &s.In_TN})
    for (auto* v : {&c->Px, &c->Py, &c->Chart_DensityX, &c->Chart_DensityY, &c->Chart_NormX, &c->Chart_NormY})
      Fill(v, kNNMaxCount, &rng);
  auto& families = s.Convergence.emplace();
  for (int f = 0; f < 8; ++f) Fill(&families[std::string(63, 'a' + f)].Error, 2 * kNNMaxConvergence, &rng);
  s.Info.emplace();
  for (int i = 0; i < kNNMaxInfo; ++i) s.Info->push_back({std::string(255, 'a') + std::to_string(i % 10), std::string(256, 'b'), 1.5});
  s.DataTrain.assign(kNNMaxRanges, {std::string(20, 'E'), std::numeric_limits<int64_t>::min(), -1});
  s.TriggerInterval = s.DataTrain;
  for (int i = 0; i < kNNMaxSymbols; ++i) s.VolumeBaseAvg[std::string(60, 'S') + std::to_string(1000 + i)] = 1.25;
  auto wide = [](NNSetStruct* t, int64_t h) { t->NN.MLP.Struct = {3 * kNNMaxPoints, h, 2 * 3 * kNNMaxOutputGroups}; };
  int64_t lo = 1, hi = kNNMaxLayer;
  while (lo < hi) {
    const int64_t mid = (lo + hi + 1) / 2;
    NNSetStruct t = s;
    wide(&t, mid);
    if (t.Validate().ok()) lo = mid;
    else hi = mid - 1;
  }
  wide(&s, lo);
  if (Status st = s.Validate(); !st.ok()) std::printf("gui the largest set is refused: %s\n", st.message().c_str());
  NN_MLP_Struct* m = &s.NN.MLP;
  m->SetStruct(std::vector<int64_t>(m->Struct));
  (void)m->InitWeightBias();
  const size_t A = static_cast<size_t>(m->A_len), N = static_cast<size_t>(m->N_len), L = m->Struct.size();
  for (auto* v : {&m->A_W, &m->A_GradSum, &m->A_v, &m->A_m, &m->A_n, &m->A_GradSumPrev, &m->A_W_Old}) Fill(v, A, &rng);
  for (auto* v : {&m->N_B, &m->N_Out, &m->N_Grad, &m->N_GradSum, &m->N_v, &m->N_m, &m->N_n, &m->N_GradSumPrev})
    Fill(v, N, &rng);
  Fill(&m->UpdateWeightEMA, L, &rng);
  m->Activation.assign(L, std::string(64, 'a'));
  for (auto* t : {&m->Name, &m->Optimization, &m->RateExpression, &m->BatchExpression}) t->assign(256, 'x');
  return s;
}

std::string Str(const std::string& s) {
  std::string out = "\xdb";
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(s.size() >> (8 * i)));
  return out + s;
}
std::string Many(uint32_t n, char v) {
  std::string a = "\xdd";
  for (int i = 3; i >= 0; --i) a.push_back(static_cast<char>(n >> (8 * i)));
  a.append(n, v);
  return a;
}

// Runs make and the decode in a child; prints its line.
void Case(const char* what, const std::function<std::string()>& make) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string frame = make();
    const long held = StatusKb("VmRSS:");
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";  // the peak from here on
    }
    NNSaveRequest req;
    const auto t0 = std::chrono::steady_clock::now();
    const Status st = DebugDecode(frame, &req);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const long peak = StatusKb("VmHWM:");
    const double decode_mb = static_cast<double>(peak - held) / 1024.0;
    std::printf("gui nnsave_peak_rss case=%s frame_bytes=%zu admitted=%d held_mb=%.0f peak_rss_mb=%.0f decode_mb=%.0f "
                "ratio=%.2f ms=%.0f%s%s\n",
                what, frame.size(), st.ok() ? 1 : 0, static_cast<double>(held) / 1024.0,
                static_cast<double>(peak) / 1024.0, decode_mb,
                decode_mb * 1024.0 * 1024.0 / static_cast<double>(frame.size()), ms, st.ok() ? "" : " refused=",
                st.ok() ? "" : st.message().substr(0, 100).c_str());
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) std::printf("gui nnsave_peak_rss case=%s ended by signal %d\n", what, WTERMSIG(status));
}

}  // namespace

}  // namespace zentrova

int main() {
  using namespace zentrova;
  Case("largest_admitted", [] {
    NNSaveRequest req;
    req.NNSet = LargestSet();
    req.OldName = req.NNSet.Name;
    std::string frame;
    (void)EncodeMsgpack(req, &frame);
    return frame;
  });
  // The page's frame: a map of Type, OldName and the set.
  const auto set = [](const std::string& body) {
    return std::string("\x83") + Str("Type") + Str("NNSave") + Str("OldName") + Str("junk") + Str("NNSet") + body;
  };
  Case("info_40M_empty_maps", [&] { return set("\x82" + Str("Name") + Str("junk") + Str("Info") + Many(40000000, '\x80')); });
  Case("info_4M_empty_maps", [&] { return set("\x82" + Str("Name") + Str("junk") + Str("Info") + Many(4000000, '\x80')); });
  Case("weights_40M_zeros", [&] {
    return set("\x81" + Str("NN") + "\x81" + Str("MLP") + "\x81" + Str("A_W") + Many(40000000, '\0'));
  });
  Case("weights_6M_zeros", [&] {
    return set("\x81" + Str("NN") + "\x81" + Str("MLP") + "\x81" + Str("A_W") + Many(6000000, '\0'));
  });
  // Within every bound: empty maps under a key the set does not have.
  Case("unknown_7M_empty_maps", [&] { return set("\x82" + Str("Name") + Str("junk") + Str("X") + Many(7000000, '\x80')); });
  // Refused after the weights were read: a float where the layer sizes are integers.
  Case("weights_6M_zeros_float_struct", [&] {
    return set("\x81" + Str("NN") + "\x81" + Str("MLP") + "\x82" + Str("A_W") + Many(6000000, '\0') + Str("Struct") +
               "\x91\xcb" + std::string("\x3f\xf8\0\0\0\0\0\0", 8));
  });
  // The same with a key the set holds twice, whose generic value keeps the last one in the first one's place.
  Case("weights_6M_zeros_float_struct_repeated_key", [&] {
    return set("\x83" + Str("NN") + "\x81" + Str("MLP") + "\x82" + Str("A_W") + Many(6000000, '\0') + Str("Struct") +
               "\x91\xcb" + std::string("\x3f\xf8\0\0\0\0\0\0", 8) + Str("Name") + Str("a") + Str("Name") + Str("b"));
  });
  return 0;
}
