// Training rows: store names, input and target rows through the row store, the network's
// outputs over stored inputs, and the statistics check.

#include "training/NN_DataTrain_DB.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <openssl/evp.h>

#include "app/Channel.h"
#include "app/Log.h"
#include "app/Process.h"
#include "app/WorkerPool.h"
#include "training/NN.h"
#include "training/NN_GapHelpers.h"

namespace zentrova {

namespace {

std::atomic<int64_t> gWorkers{0};

// Target rows stored per transaction.
constexpr size_t kTargetBatch = 4096;

// Round half away from zero of a percentage.
int64_t Percent(double x) { return static_cast<int64_t>(std::llround(x)); }

std::string Sha256Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// Message from a generation worker to the collector.
struct DataChanStruct {
  int64_t i = -1;
  std::vector<int16_t> Data;
  std::string Action;  // "Load", "New", "Pass", "End"
};

struct Stat {
  double max = 0, min = 0, sum = 0, n = 0;
  void Add(double v) {
    max = std::max(max, v);
    min = std::min(min, v);
    sum += v;
    n += 1;
  }
  double Mean() const { return n != 0 ? sum / n : 0; }
};

void LogStat(const char* title, const Stat& s, double from, double to, bool in) {
  LOG("*    {}: Max = {}; Min = {}; Срд = {};  Кол = {}; ", title, TextV(s.max), TextV(s.min), TextV(s.Mean()),
      TextV(s.n));
  if (s.max > to || s.min < from) {
    if (in) LOG("ОШИБКА!!! InRangeFrom = {} InRangeTo = {}", TextV(from), TextV(to));
    else LOG("ОШИБКА!!! OutRangeFrom = {} OutRangeTo = {}", TextV(from), TextV(to));
  }
}

// The opening both row kinds share: the set's check and the store's name. Rows and flags are
// left empty; the caller gives them one slot and flag per candle.
zentrova::Status OpenRows(NNSetStruct& set, const char* kind, const std::string& symbol,
                          std::vector<std::vector<int16_t>>* rows, std::vector<bool>* flags, std::string* name) {
  rows->clear();
  flags->clear();
  zentrova::Status st = set.Validate();
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return st.Logged();
  }
  std::string text;
  set.GetSetName(kind, symbol, name, &text);
  return zentrova::Status::OK();
}

}  // namespace

std::vector<int16_t> ConvertF64toI16(std::span<const double> values) {
  std::vector<int16_t> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = ConvertF64toI16(values[i]);
  return out;
}

int64_t AllowedProcessors() {
  // The mask may name more processors than the default set holds: grow it until it fits.
  for (int count = CPU_SETSIZE; count <= (1 << 16); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(count);
    const int rc = sched_getaffinity(0, size, set);
    const int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max(1, n);
    if (errno != EINVAL) break;
  }
  return std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency()));
}

int64_t TrainingWorkers() {
  const int64_t n = gWorkers.load();
  if (n > 0) return n;
  return std::max<int64_t>(1, AllowedProcessors() - 2);
}

void SetTrainingWorkers(int64_t n) { gWorkers.store(n > 0 ? n : 0); }


void NNSetStruct::GetSetName(const std::string& kind, const std::string& symbol, std::string* name,
                             std::string* text) const {
  name->clear();
  text->clear();
  std::string& t = *text;
  if (kind == "In") {
    t += fmt::format("Symbol = {}; Capture = {}; Points = {};", symbol, In_Capture, In_Points);
    if (In_Volume) {
      t += fmt::format("VolumeGap = {}; VolumeKline = {};  ", TextV(In_VolumeGap), In_VolumeKline);
      t += fmt::format("VN Px = {}; Py = {}; ", TextV(In_VN.Px), TextV(In_VN.Py));
    }
    if (In_Time) t += fmt::format("TN Px = {}; Py = {}; ", TextV(In_TN.Px), TextV(In_TN.Py));
    t += fmt::format("InRange = {} {}; ", TextV(NN.InRangeFrom), TextV(NN.InRangeTo));
    t += fmt::format("PN Px = {}; Py = {}; ", TextV(In_PN.Px), TextV(In_PN.Py));
    if (NormalizationInLog) t += fmt::format("NormalizationInLog = {}; ", Bool(true));
    if (NormalizationInVolatility) t += fmt::format("NormalizationInVolatility = {}; ", Bool(true));
  } else if (kind == "Out") {
    t += fmt::format("Symbol = {}; ", symbol);
    for (const OutputStruct& o : Output) {
      t += fmt::format("Gap = {}; StopBuy = {}; ", TextV(o.Gap), TextV(o.StopBuy));
      t += fmt::format("StopSale = {}; InversePower = {}; ", TextV(o.StopSale), TextV(o.InversePower));
      t += fmt::format("Prediction = {}; ", Bool(o.Prediction));
      if (o.Prediction) {
        t += fmt::format("T_AbsMax = {}; ", TextV(o.T_AbsMax));
        t += fmt::format("P_Px = {}; P_Py = {}; ", TextV(o.P_Px), TextV(o.P_Py));
        t += fmt::format("T_Px = {}; T_Py = {}; ", TextV(o.T_Px), TextV(o.T_Py));
      }
    }
    t += fmt::format("OutRange =  {} {};", TextV(NN.OutRangeFrom), TextV(NN.OutRangeTo));
  } else {
    LOG("ОШИБКА!!! ");
    return;
  }
  *name = Sha256Hex(t);
}

namespace {

// The input rows of the candles lo .. hi as one generation gathers them, entry i - lo.
struct InputRange {
  int64_t lo = 0, hi = -1;
  std::vector<std::optional<std::vector<int16_t>>> stored;  // what the store held
  std::vector<std::vector<int16_t>> got;
  std::vector<char> have;
  std::vector<int64_t> fresh;  // candles whose rows were made here, to be stored
  bool cancelled = false;
  size_t count() const { return static_cast<size_t>(hi - lo + 1); }
};

// Everything of the range is held for the range alone: a slot per candle of a long history is
// megabytes of fresh pages, and faulting them in before the workers start would keep every
// worker waiting.
Status LoadStoredInputs(const std::string& name, InputRange* r) {
  (void)BDDataTrainLoadRange(name, r->lo, r->hi, &r->stored);  // always OK
  if (r->stored.size() != r->count()) {
    LOG("ОШИБКА!!! ");
    return Status::Error("Invalid data");
  }
  return Status::OK();
}

// Progress of a .. b over the rows loaded or made, and the stop of the job.
class InputProgress {
 public:
  InputProgress(NNSetStruct& set, const std::string& symbol, int64_t a, int64_t b, const std::string& job)
      : set_(set), symbol_(symbol), job_(job), span_(static_cast<double>(b - a + 1)) {}
  // One more row; false when the job has been told to stop.
  bool Row() {
    const int64_t p = Percent((static_cast<double>(handled_) * 100 + 100) / span_);
    ++handled_;
    if (p != last_) {
      set_.InfoSend("GeneratorIn", symbol_, static_cast<double>(p));
      last_ = p;
    }
    return job_.empty() || !ProcessCancelCheck(job_);
  }

 private:
  NNSetStruct& set_;
  const std::string& symbol_;
  const std::string& job_;
  const double span_;
  int64_t handled_ = 0, last_ = -1;
};

// Takes the stored rows, then the notices of the searches, until every search has ended or the
// job is stopped. made[k]: search k made its row.
void CollectInputs(InputProgress* progress, size_t searches, Channel<DataChanStruct>* results, InputRange* r) {
  for (size_t j = 0; j < r->count(); ++j) {
    if (!r->stored[j]) continue;
    r->got[j] = std::move(*r->stored[j]);
    r->have[j] = 1;
    if (!progress->Row()) {
      r->cancelled = true;
      return;
    }
  }
  for (size_t seen = 0; seen < searches; ++seen) {
    auto m = results->Receive();
    if (!m) return;
    if (m->Action == "New" && !progress->Row()) {
      r->cancelled = true;
      return;
    }
  }
}

// The searches of the candles without a stored row, in the window, on the job's workers while
// this thread gathers the rows and sizes the output. The rows kept are those of the searches
// whose increments are applied, a prefix in candle order, all of them unless the job was
// stopped; the set then keeps the gap state that prefix reached. The error: a worker's failure.
Status GenerateInputs(NNSetStruct& set, const std::vector<BDPriceStruct>& candles, const std::string& symbol,
                      int64_t a, int64_t b, const std::string& job, std::vector<std::vector<int16_t>>* rows,
                      std::vector<bool>* flags, InputRange* r) {
  NNGapState start;
  {
    ReaderLock lock(set.m);
    start = NNGapState{set.GapTarget, set.GapTargetDeviation};
  }
  r->got.assign(r->count(), {});
  r->have.assign(r->count(), 0);
  std::vector<int64_t> todo;
  for (int64_t i = r->lo; i <= r->hi; ++i)
    if (!r->stored[static_cast<size_t>(i - r->lo)]) todo.push_back(i);
  std::vector<char> made(todo.size(), 0);
  // Every window lies in the candles from the first search's capture to the range's end.
  const int64_t from = todo.empty() ? 0 : todo.front() - set.In_Capture;
  const std::span<const BDPriceStruct> span =
      todo.empty() ? std::span<const BDPriceStruct>()
                   : std::span(candles).subspan(static_cast<size_t>(from), static_cast<size_t>(todo.back() - from + 1));
  NNGapHelpers window(static_cast<int64_t>(todo.size()), kGapSearchWindow, start, span);
  Channel<DataChanStruct> results(100);
  // However the gathering ends, no worker stays blocked on a queue.
  WorkerPool workers([&] {
    results.Close();
    window.Close();
  });
  // Search k alone writes made[k] and the row of its candle; both are read after the join.
  Status st = workers.Start("DataInWorker", TrainingWorkers(), [&](int64_t) {
    std::vector<double> in;
    window.Work([&](int64_t k, NNGapState* own) {
      DataChanStruct msg;
      msg.i = todo[static_cast<size_t>(k)];
      const Status m = set.GetInFromPrice(candles, msg.i, symbol, &in, own, &window);
      if (m.ok()) {
        r->got[static_cast<size_t>(msg.i - r->lo)] = ConvertF64toI16(in);
        made[static_cast<size_t>(k)] = 1;
        msg.Action = "New";
      } else {
        LOG("ОШИБКА!!! {}", m.message());
        msg.Action = "Pass";
      }
      (void)results.Send(std::move(msg));  // closed: the gathering is over
    });
  });
  if (st.ok()) st = workers.Start("DataInSizing", [&] {
    rows->assign(candles.size(), {});
    flags->assign(candles.size(), false);
  });
  InputProgress progress(set, symbol, a, b, job);
  if (st.ok()) CollectInputs(&progress, todo.size(), &results, r);
  workers.Stop();
  const Status ended = workers.Join();
  if (st.ok()) st = ended;
  int64_t applied = 0;
  const NNGapState reached = window.Reached(&applied);
  for (size_t k = 0; k < todo.size(); ++k) {
    const size_t j = static_cast<size_t>(todo[k] - r->lo);
    if (made[k] && static_cast<int64_t>(k) < applied) {
      r->have[j] = 1;
      r->fresh.push_back(todo[k]);
    } else {
      std::vector<int16_t>().swap(r->got[j]);  // made past the prefix kept
    }
  }
  {
    WriterLock lock(set.m);
    set.GapTarget = reached.Target;
    set.GapTargetDeviation = reached.Deviation;
  }
  return st;
}

// The gathered rows into the output's slots of their candles, flagged.
void PlaceInputs(InputRange* r, std::vector<std::vector<int16_t>>* rows, std::vector<bool>* flags) {
  for (size_t j = 0; j < r->count(); ++j)
    if (r->have[j]) {
      (*rows)[static_cast<size_t>(r->lo) + j] = std::move(r->got[j]);
      (*flags)[static_cast<size_t>(r->lo) + j] = true;
    }
}

// Stores the rows made here, in candle order.
void SaveFreshInputs(const std::string& name, std::vector<int64_t>* fresh,
                     const std::vector<std::vector<int16_t>>& rows) {
  if (fresh->empty()) return;
  LOG("len(KeyPack)={}  ", fresh->size());
  std::sort(fresh->begin(), fresh->end());
  std::vector<std::vector<int16_t>> pack;
  pack.reserve(fresh->size());
  for (int64_t i : *fresh) pack.push_back(rows[static_cast<size_t>(i)]);
  Status s = BDDataTrainSave(name, *fresh, pack);
  if (!s.ok()) LOG("ОШИБКА!!! {}", s.message());
}

// Target rows on their way to the store, in batches of kTargetBatch. After a failed save
// nothing more is stored: what is not stored is made again on the next call, whole.
class TargetSaver {
 public:
  explicit TargetSaver(const std::string& name) : name_(name) {}
  void Add(int64_t i, std::vector<int16_t> row) {
    keys_.push_back(i);
    pack_.push_back(std::move(row));
  }
  size_t size() const { return keys_.size(); }
  // newestFirst: the rows came from the newest candle back, and are stored oldest first.
  void Save(bool newestFirst) {
    if (keys_.empty()) return;
    if (newestFirst) {
      std::reverse(keys_.begin(), keys_.end());
      std::reverse(pack_.begin(), pack_.end());
    }
    if (saving_) {
      Status s = BDDataTrainSave(name_, keys_, pack_);
      if (!s.ok()) LOG("ОШИБКА!!! {}", s.message());
      saving_ = s.ok();
    }
    keys_.clear();
    pack_.clear();
  }

 private:
  const std::string& name_;
  std::vector<int64_t> keys_;
  std::vector<std::vector<int16_t>> pack_;
  bool saving_ = true;
};

// The stored target rows of lo .. hi into the output, when every one of them is stored.
bool TakeStoredTargets(std::vector<std::optional<std::vector<int16_t>>>* stored, int64_t lo, int64_t hi,
                       std::vector<std::vector<int16_t>>* rows, std::vector<bool>* flags) {
  for (int64_t i = lo; i <= hi; ++i) {
    const size_t k = static_cast<size_t>(i);
    if (k >= stored->size() || !(*stored)[k]) return false;
  }
  for (int64_t i = lo; i <= hi; ++i) {
    const size_t k = static_cast<size_t>(i);
    (*rows)[k] = std::move(*(*stored)[k]);
    (*flags)[k] = true;
  }
  return true;
}

// Whether the targets can be made in one walk back from the newest candle: beyond the candles
// and the rows handed back, what that generation holds does not grow with the history.
bool TargetsStreamable(const NNSetStruct& set, int64_t n) {
  int64_t width = 0;
  for (const OutputStruct& g : set.Output) width += g.Prediction ? 6 : 2;
  return width == set.NN.NOut && set.OutputStreamable(n);
}

// The targets of lo .. hi made in that walk and stored in batches as they come.
Status StreamTargets(const NNSetStruct& set, const std::string& name, const std::vector<BDPriceStruct>& candles,
                     int64_t lo, int64_t hi, std::vector<std::vector<int16_t>>* rows, std::vector<bool>* flags) {
  TargetSaver saver(name);
  Status st = set.GeneratorOutputStream([&] { return CandleListReader(candles); }, lo, hi,
                                        [&](int64_t j, std::vector<int16_t> row) {
                                          const size_t m = static_cast<size_t>(j);
                                          (*rows)[m] = row;
                                          (*flags)[m] = true;
                                          saver.Add(j, std::move(row));
                                          if (saver.size() >= kTargetBatch) saver.Save(true);
                                        });
  if (!st.ok()) {  // not reached where the walk is possible
    rows->assign(candles.size(), {});
    flags->assign(candles.size(), false);
    LOG("ОШИБКА!!! {}", st.message());
    return st.Logged();
  }
  saver.Save(true);
  return Status::OK();
}

// Settings the walk could fail part-way with: the range's targets are made whole first, so
// that a failure stores nothing.
Status MakeTargetsWhole(const NNSetStruct& set, const std::string& name, const std::vector<BDPriceStruct>& candles,
                        int64_t lo, int64_t hi, std::vector<std::vector<int16_t>>* rows, std::vector<bool>* flags) {
  std::vector<std::vector<double>> targets;
  std::vector<bool> valid;
  Status st = set.GeneratorMultiOutputRange(candles, lo, hi, nullptr, &targets, &valid);
  if (!st.ok()) {
    if (!st.logged()) LOG("ОШИБКА!!! {}", st.message());
    return st.Logged();
  }
  TargetSaver saver(name);
  for (int64_t j = lo; j <= hi; ++j) {
    const size_t m = static_cast<size_t>(j), r = static_cast<size_t>(j - lo);
    if (r >= valid.size() || r >= targets.size() || !valid[r]) continue;
    std::vector<int16_t> row = ConvertF64toI16(targets[r]);
    std::vector<double>().swap(targets[r]);
    if (static_cast<int64_t>(row.size()) != set.NN.NOut) {
      LOG("ОШИБКА!!! {}", "Invalid data");
      LOG("len(Out) {}    NNSet.NN.NOut {}", row.size(), set.NN.NOut);
      return Status::Error("Invalid data").Logged();
    }
    (*rows)[m] = row;
    (*flags)[m] = true;
    saver.Add(j, std::move(row));
  }
  saver.Save(false);
  return Status::OK();
}

}  // namespace

Status NNSetStruct::GetDB_In(const std::vector<BDPriceStruct>& candles, const std::string& symbol, int64_t a,
                               int64_t b, const std::string& job, std::vector<std::vector<int16_t>>* rows,
                               std::vector<bool>* flags) {
  std::string name;
  zentrova::Status st = OpenRows(*this, "In", symbol, rows, flags, &name);
  if (!st.ok()) return st;
  const int64_t n = static_cast<int64_t>(candles.size());
  InputRange range;
  range.lo = std::max<int64_t>({a, In_Capture, 0});
  range.hi = std::min<int64_t>(b, n - 1);
  if (n == 0 || range.lo > range.hi) {
    rows->assign(candles.size(), {});
    flags->assign(candles.size(), false);
    DataTrainCheck(candles, *rows, *flags, "In");
    return zentrova::Status::OK();
  }
  st = LoadStoredInputs(name, &range);
  if (!st.ok()) return st;
  st = GenerateInputs(*this, candles, symbol, a, b, job, rows, flags, &range);
  if (!st.ok()) {
    // Rows of a part of the range would pass for all of it: none is handed back or stored.
    rows->assign(candles.size(), {});
    flags->assign(candles.size(), false);
    return st;
  }
  PlaceInputs(&range, rows, flags);
  // A stopped generation stores what it made, so that the next one makes only the rest.
  SaveFreshInputs(name, &range.fresh, *rows);
  if (range.cancelled) return zentrova::Status::Cancelled("Cancel");
  DataTrainCheck(candles, *rows, *flags, "In");
  return zentrova::Status::OK();
}

Status NNSetStruct::GetDB_Out(const std::vector<BDPriceStruct>& candles, const std::string& symbol, int64_t a,
                                int64_t b, std::vector<std::vector<int16_t>>* rows, std::vector<bool>* flags) {
  std::string name;
  zentrova::Status st = OpenRows(*this, "Out", symbol, rows, flags, &name);
  if (!st.ok()) return st;
  rows->assign(candles.size(), {});
  flags->assign(candles.size(), false);
  const int64_t n = static_cast<int64_t>(candles.size());
  const int64_t lo = std::max<int64_t>(a, 0), hi = std::min<int64_t>(b, n - 1);
  std::vector<std::optional<std::vector<int16_t>>> stored;
  if (n > 0 && lo <= hi) {
    (void)BDDataTrainLoad(name, lo, hi, n, &stored);
    if (static_cast<int64_t>(stored.size()) != n) LOG("ОШИБКА!!! len(BDData)={}  LenBDPrice={} ", stored.size(), n);
  }
  InfoSend("GeneratorOut", symbol, 0);
  // One missing row: the whole range is made again and stored.
  if (lo <= hi && !TakeStoredTargets(&stored, lo, hi, rows, flags)) {
    std::vector<std::optional<std::vector<int16_t>>>().swap(stored);
    st = TargetsStreamable(*this, n) ? StreamTargets(*this, name, candles, lo, hi, rows, flags)
                                     : MakeTargetsWhole(*this, name, candles, lo, hi, rows, flags);
    if (!st.ok()) return st;
  }
  InfoSend("GeneratorOut", symbol, 100);
  DataTrainCheck(candles, *rows, *flags, "Out");
  return zentrova::Status::OK();
}

Status NNSetStruct::GetOutNN(const std::vector<BDPriceStruct>& candles, const std::string& symbol, int64_t a,
                               int64_t b, const std::string& job, std::vector<std::vector<double>>* outputs,
                               std::vector<bool>* flags) {
  outputs->clear();
  std::vector<std::vector<int16_t>> rows;
  zentrova::Status st = GetDB_In(candles, symbol, a, b, job, &rows, flags);
  outputs->assign(flags->size(), {});
  if (!st.ok() && st.code() != zentrova::Status::Code::kCancelled) {
    if (!st.logged()) LOG("ОШИБКА!!! {}", st.message());
    return st.Logged();
  }
  int64_t count = 0;
  for (bool f : *flags) count += f;
  InfoSend("GetOutNN", symbol, 0);
  PreAllocateNN();

  int64_t nIn = 0, nOut = 0, nData = 0, nOut2 = 0;
  (void)Calc_NInNOut(&nIn, &nOut, &nData, &nOut2);  // Validate above has passed
  std::vector<double> in;
  int64_t done = 0, lastP = 0;
  for (size_t k = 0; k < flags->size(); ++k) {
    if (!(*flags)[k]) continue;
    const auto& row = rows[k];
    // A damaged stored row would feed the network a vector of the wrong width.
    if (static_cast<int64_t>(row.size()) != nData) {
      LOG("ОШИБКА!!! {}", "Invalid data");
      st = zentrova::Status::Error("Invalid data").Logged();
      break;
    }
    in.resize(row.size());
    for (size_t j = 0; j < row.size(); ++j) in[j] = row[j] / 30000.0;
    const NNSteps steps = NN.In_Type == "Time" ? ConvertIn_Fixed_to_Time(in) : NNSteps{};
    zentrova::Status f = NN.Forward(in, steps, &(*outputs)[k]);
    if (!f.ok()) {
      LOG("ОШИБКА!!! {}", f.message());
      st = f.Logged();
      break;
    }
    const int64_t p = Percent((static_cast<double>(done) * 100 + 100) / static_cast<double>(count));
    ++done;
    if (p != lastP) {
      InfoSend("GetOutNN", symbol, static_cast<double>(p));
      lastP = p;
    }
    if (!job.empty() && ProcessCancelCheck(job)) {
      st = zentrova::Status::Cancelled("Cancel");
      break;
    }
  }
  // After an early end the candles from the stop on have no output: they lose their flag, so
  // that no caller decodes a missing vector.
  for (size_t j = 0; j < flags->size(); ++j)
    if ((*flags)[j] && (*outputs)[j].empty()) (*flags)[j] = false;
  return st;
}

void NNSetStruct::DataTrainCheck(const std::vector<BDPriceStruct>& candles,
                                 const std::vector<std::vector<int16_t>>& rows, const std::vector<bool>& flags,
                                 const std::string& kind) const {
  (void)candles;
  LOG("* Статистика данных обучения  {}", kind);
  const size_t n = std::min(rows.size(), flags.size());
  if (kind == "In") {
    const size_t P = static_cast<size_t>(std::max<int64_t>(In_Points, 0));
    const size_t want = P * (1 + (In_Volume ? 1 : 0) + (In_Time ? 1 : 0));
    Stat price, volume, time;
    for (size_t i = 0; i < n; ++i) {
      if (!flags[i]) continue;
      const auto& r = rows[i];
      if (r.size() != want) LOG("ОШИБКА!!! Размер данных: len(Data[i]) = {}; N = {}", r.size(), want);
      // A short row gives only the blocks it holds.
      for (size_t j = 0; j < P && j < r.size(); ++j) price.Add(r[j] / 30000.0);
      size_t off = P;
      if (In_Volume) {
        for (size_t j = off; j < off + P && j < r.size(); ++j) volume.Add(r[j] / 30000.0);
        off += P;
      }
      if (In_Time)
        for (size_t j = off; j < off + P && j < r.size(); ++j) time.Add(r[j] / 30000.0);
    }
    LogStat("Цена", price, NN.InRangeFrom, NN.InRangeTo, true);
    if (In_Volume) LogStat("Объём", volume, NN.InRangeFrom, NN.InRangeTo, true);
    if (In_Time) LogStat("Время", time, NN.InRangeFrom, NN.InRangeTo, true);
  } else if (kind == "Out") {
    Stat bs, ss, bp, sp, bt, st;
    std::vector<double> v;
    std::vector<OutStruct> groups;
    for (size_t i = 0; i < n; ++i) {
      if (!flags[i]) continue;
      v.assign(rows[i].begin(), rows[i].end());
      for (double& x : v) x /= 30000.0;
      if (!OutSeparate(v, &groups).ok()) continue;
      for (size_t g = 0; g < groups.size() && g < Output.size(); ++g) {
        const OutStruct& o = groups[g];
        bs.Add(o.NB_Signal);
        ss.Add(o.NS_Signal);
        bp.Add(o.NB_Price);
        sp.Add(o.NS_Price);
        bt.Add(o.NB_Time);
        st.Add(o.NS_Time);
      }
    }
    const double f = NN.OutRangeFrom, t = NN.OutRangeTo;
    LogStat("Сигнал Покупка", bs, f, t, false);
    LogStat("Сигнал Продажа", ss, f, t, false);
    if (bp.n > 0) LogStat("Предсказание Покупка, Цена", bp, f, t, false);
    if (sp.n > 0) LogStat("Предсказание Продажа, Цена", sp, f, t, false);
    if (bt.n > 0) LogStat("Предсказание Покупка, Время", bt, f, t, false);
    if (st.n > 0) LogStat("Предсказание Продажа, Время", st, f, t, false);
  } else {
    LOG("ОШИБКА!!! ");
  }
}

}  // namespace zentrova
