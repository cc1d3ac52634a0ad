// The training run: every range's rows staged in files of the working folder, read back into two
// flat arrays, then turned into lessons by worker tasks while the run's own task trains the
// network; auto-saves, cancellation and the saves at the end.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/Channel.h"
#include "app/Clock.h"
#include "app/Log.h"
#include "app/Mutex.h"
#include "app/Process.h"
#include "app/WorkerPool.h"
#include "nn/Random.h"
#include "storage/BD.h"
#include "training/NN.h"
#include "training/NN_DataTrain_DB.h"

namespace zentrova {

namespace {

std::atomic<ClockSource*> gClock{nullptr};

// Staging files of the runs of this process; the sweep of a run's start passes them over.
Mutex gStagingMu;
std::set<std::string> gStaging GUARDED_BY(gStagingMu);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TrainingClock().MonotonicNow().time_since_epoch())
      .count();
}

zentrova::Status Errno(const std::string& what) { return zentrova::Status::Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// "In_<i>_<digits>" or "Out_<i>_<digits>".
bool IsStagingName(const std::string& n) {
  size_t p = 0;
  if (n.rfind("In_", 0) == 0) p = 3;
  else if (n.rfind("Out_", 0) == 0) p = 4;
  else return false;
  auto digits = [&](size_t* at) {
    const size_t from = *at;
    while (*at < n.size() && n[*at] >= '0' && n[*at] <= '9') ++*at;
    return *at > from;
  };
  if (!digits(&p) || p >= n.size() || n[p] != '_') return false;
  ++p;
  return digits(&p) && p == n.size();
}

// Leftovers of a run that was killed: staging files of this user in the working folder that no
// run of this process holds.
void SweepStaging() {
  std::error_code ec;
  std::vector<std::string> gone;
  for (const auto& e : std::filesystem::directory_iterator(".", ec)) {
    const std::string n = e.path().filename().string();
    if (!IsStagingName(n)) continue;
    struct stat st {};
    if (::lstat(n.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    gone.push_back(n);
  }
  MutexLock lock(gStagingMu);
  for (const std::string& n : gone)
    if (!gStaging.count(n)) (void)::unlink(n.c_str());  // a link goes, never what it points at
}

// One staging file: created new and owner-only, written through a buffer, read back once.
class StagingFile {
 public:
  StagingFile() = default;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile() { Remove(); }

  zentrova::Status Create(const char* kind, size_t range) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string n = fmt::format("{}_{}_{}", kind, range, rng() % 10000000000ULL);
      {
        MutexLock lock(gStagingMu);
        if (!gStaging.insert(n).second) continue;
      }
      fd_ = ::open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        name_ = n;
        return zentrova::Status::OK();
      }
      const int e = errno;
      {
        MutexLock lock(gStagingMu);
        gStaging.erase(n);
      }
      errno = e;
      if (e != EEXIST) return Errno("open " + n);
    }
    return zentrova::Status::Error(fmt::format("open {}_{}_: no free name", kind, range));
  }

  zentrova::Status Append(const std::vector<int16_t>& row) {
    for (int16_t v : row) {
      if (buf_.size() + 2 > kBuffer) {
        zentrova::Status st = Flush();
        if (!st.ok()) return st;
      }
      const uint16_t u = static_cast<uint16_t>(v);
      buf_.push_back(static_cast<unsigned char>(u & 0xff));
      buf_.push_back(static_cast<unsigned char>(u >> 8));
    }
    return zentrova::Status::OK();
  }

  zentrova::Status Flush() {
    size_t done = 0;
    while (done < buf_.size()) {
      const ssize_t w = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Errno("write " + name_);
      done += static_cast<size_t>(w);
    }
    buf_.clear();
    return zentrova::Status::OK();
  }

  zentrova::Status Rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return Errno("seek " + name_);
    return zentrova::Status::OK();
  }

  // Appends the file's values to *out through a 4096-byte buffer, in chunks of 4096 values.
  zentrova::Status ReadInto(std::vector<int16_t>* out) {
    unsigned char buf[4096];
    int16_t chunk[4096];
    size_t nChunk = 0;
    int carry = -1;  // a low byte whose high byte comes with the next read
    for (;;) {
      const ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Errno("read " + name_);
      if (r == 0) break;
      for (ssize_t i = 0; i < r; ++i) {
        if (carry < 0) {
          carry = buf[i];
          continue;
        }
        chunk[nChunk++] = static_cast<int16_t>(static_cast<uint16_t>(carry | (buf[i] << 8)));
        carry = -1;
        if (nChunk == 4096) {
          out->insert(out->end(), chunk, chunk + nChunk);
          nChunk = 0;
        }
      }
    }
    out->insert(out->end(), chunk, chunk + nChunk);
    if (carry >= 0) return zentrova::Status::Error("read " + name_ + ": unexpected EOF");
    return zentrova::Status::OK();
  }

  // Closes and deletes; errors are ignored, a second call does nothing.
  void Remove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (name_.empty()) return;
    (void)::unlink(name_.c_str());
    MutexLock lock(gStagingMu);
    gStaging.erase(name_);
    name_.clear();
  }

 private:
  static constexpr size_t kBuffer = 1 << 16;
  int fd_ = -1;
  std::string name_;
  std::vector<unsigned char> buf_;
};

// One lesson as the workers prepare it.
struct TrainChanStruct {
  std::vector<double> inF;  // "Fixed" kinds
  NNSteps inT;              // "Time" kinds
  std::vector<double> out;
  std::string action;  // "EndLesson", "EndTrain"
};

// Indices and lessons go between the tasks in groups, so that a lesson costs a share of a
// thread switch rather than one. The queues hold kQueue / kGroup groups: still at most kQueue
// indices and kQueue lessons waiting. A group holds consecutive indices of one epoch's order.
constexpr size_t kGroup = 50;
constexpr size_t kQueue = 100;
static_assert(kQueue % kGroup == 0);
constexpr size_t kQueueGroups = kQueue / kGroup;

struct IndexGroup {
  std::array<int64_t, kGroup> b;
  size_t n = 0;
};

struct LessonGroup {
  std::array<TrainChanStruct, kGroup> rec;
  size_t n = 0;
};

// Groups a worker fills in turn. The lesson queue holds at most kQueueGroups and the run's task
// one more, all in the order each worker sent them, so a group that comes round again has been
// taken and dealt with: its buffers are reused and no lesson allocates.
constexpr size_t kRing = kQueueGroups + 2;

// One channel per worker; Close closes them all.
template <class T>
class Queues {
 public:
  Queues(int64_t n, size_t capacity) {
    for (int64_t k = 0; k < n; ++k) q_.push_back(std::make_unique<Channel<T>>(capacity));
  }
  Channel<T>& operator[](int64_t k) { return *q_[static_cast<size_t>(k)]; }
  void Close() {
    for (auto& c : q_) c->Close();
  }

 private:
  std::vector<std::unique_ptr<Channel<T>>> q_;
};

}  // namespace

ClockSource& TrainingClock() {
  ClockSource* c = gClock.load();
  return c ? *c : RealClock();
}

void SetTrainingClock(ClockSource* clock) { gClock.store(clock); }

Status NNSetStruct::Start(NNRunOptions options) {
  LOG("Старт. Обучение НС {}", Name);
  Status = "Train";
  // On every way out, after the saves below (which thus carry "Train").
  struct ClearStatus {
    std::string& s;
    ~ClearStatus() { s.clear(); }
  } clearStatus{Status};
  Info.emplace();
  const std::string job = "TraineNN" + Name;
  ProcessStart(job);
  LessonCount = 0;
  if (!Convergence) Convergence.emplace();
  for (const char* key : {"Average", "Buy", "Sale", "Prediction_Price", "Prediction_Time", "Decoder"}) {
    ConvergenceStruct& c = (*Convergence)[key];
    c.Sum = 0;
    c.Count = 0;
  }

  zentrova::Status st = Validate();
  // Refused before any search: no row could be made.
  if (st.ok()) st = InputCurvesReady();
  if (st.ok()) {
    const int64_t t0 = NowMs();
    try {
      st = Train();
    } catch (const std::exception& e) {
      st = zentrova::Status::Error(e.what());
    }
    if (st.ok()) TimeTrain += NowMs() - t0;
  }
  if (!st.ok()) {
    if (!st.logged()) LOG("ОШИБКА!!! {}", st.message());
    return st.Logged();
  }
  // Weights that are not finite would replace the last good stored set with a broken one.
  st = NN.CheckValueNN();
  if (!st.ok()) return st;
  st = DBSave("NN", Name, *this);
  if (!st.ok()) {
    // The trained weights live only in this copy, which ends with the run: the page is told
    // they are lost and the set stays as stored before the run.
    LOG("ОШИБКА!!! {}", st.message());
    return st.WithMessage(kNNRunNotStored + st.message()).Logged();
  }
  if (ProcessCancelCheck(job)) {
    InfoSend("TrainCancel", "", 0);
    InfoSend("TrainCompleted", "", 0);
    return zentrova::Status::OK();
  }
  if (options.triggerSearch) {
    st = GetTrigger();
    if (!st.ok()) {
      if (!st.logged()) LOG("ОШИБКА!!! {}", st.message());
      return st.Logged();
    }
    st = DBSave("NN", Name, *this);
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return st.WithMessage(kNNTriggersNotStored + st.message()).Logged();
    }
  }
  if (ProcessCancelCheck(job)) {
    InfoSend("TrainCancel", "", 0);
    InfoSend("TrainCompleted", "", 0);
  } else {
    InfoSend("TrainCompleted", "", 0);
    LOG("Стоп. Обучение НС {}", Name);
  }
  return zentrova::Status::OK();
}

namespace {

const char kNoRows[] = "NN set DataTrain ranges give no row";
const char kNoLesson[] = "NN set run ended with no lesson";

// The staging files of the ranges staged so far. RemoveTempFiles on every way out of Train:
// In files first, then Out files.
struct StagingFiles {
  StagingFiles() = default;
  StagingFiles(const StagingFiles&) = delete;
  StagingFiles& operator=(const StagingFiles&) = delete;
  ~StagingFiles() {
    for (auto& f : in) f->Remove();
    for (auto& f : out) f->Remove();
  }
  std::vector<std::unique_ptr<StagingFile>> in, out;
};

// The lengths of a run's rows (Calc_NInNOut).
struct RowSizes {
  int64_t nIn = 0, nOut = 0, nDataIn = 0, nDataOut = 0;
};

// Appends the usable candles' rows of [first, last] to the range's files, counting them in
// NumberLessonsInEpoch; a row of the wrong length is logged and skipped.
Status AppendUsableRows(NNSetStruct& s, const RowSizes& z, int64_t first, int64_t last,
                        const std::vector<std::vector<int16_t>>& inRows, const std::vector<bool>& inFlags,
                        const std::vector<std::vector<int16_t>>& outRows, const std::vector<bool>& outFlags,
                        StagingFile* inFile, StagingFile* outFile) {
  const size_t n = std::min({inRows.size(), outRows.size(), inFlags.size(), outFlags.size()});
  for (size_t k = static_cast<size_t>(first); k <= static_cast<size_t>(last) && k < n; ++k) {
    if (!inFlags[k] || !outFlags[k]) continue;
    if (static_cast<int64_t>(outRows[k].size()) != z.nDataOut) {
      LOG("ОШИБКА!!! Выходные данные неверного размера i = {}  NDataOut = {}  len(out) = {}", k, z.nDataOut,
          outRows[k].size());
      continue;
    }
    if (static_cast<int64_t>(inRows[k].size()) != z.nDataIn) {
      LOG("ОШИБКА!!! Входные данные неверного размера i = {}  NDataIn = {}  len(in) = {}", k, z.nDataIn,
          inRows[k].size());
      continue;
    }
    zentrova::Status st = outFile->Append(outRows[k]);
    if (st.ok()) st = inFile->Append(inRows[k]);
    if (!st.ok()) return st;
    ++s.NumberLessonsInEpoch;
  }
  zentrova::Status st = outFile->Flush();
  if (st.ok()) st = inFile->Flush();
  return st;
}

// Stages range r: its candles' rows made or loaded, the usable ones written to a new Out and In
// file. *stopped: the generation of the input rows was stopped, nothing staged.
Status StageRange(NNSetStruct& s, size_t r, const RowSizes& z, const std::string& job, StagingFiles* files,
                  bool* stopped) {
  const NNSetDataStruct range = s.DataTrain[r];
  std::vector<BDPriceStruct> candles;
  zentrova::Status st = BDPriceLoad(range.Symbol, 0, INT64_MAX, &candles);
  if (!st.ok()) return st;
  auto byTime = [](const BDPriceStruct& c, int64_t t) { return c.OpenTime < t; };
  const int64_t first =
      std::lower_bound(candles.begin(), candles.end(), int64_t{range.TimeStart}, byTime) - candles.begin();
  const int64_t last = std::upper_bound(candles.begin(), candles.end(), int64_t{range.TimeEnd},
                                        [](int64_t t, const BDPriceStruct& c) { return t < c.OpenTime; }) -
                       candles.begin() - 1;
  if (first > last) return zentrova::Status::OK();
  std::vector<std::vector<int16_t>> inRows, outRows;
  std::vector<bool> inFlags, outFlags;
  st = s.GetDB_In(candles, range.Symbol, first, last, job, &inRows, &inFlags);
  if (st.code() == zentrova::Status::Code::kCancelled) {
    *stopped = true;
    return zentrova::Status::OK();
  }
  if (!st.ok()) return st;
  st = s.GetDB_Out(candles, range.Symbol, first, last, &outRows, &outFlags);
  if (!st.ok()) return st;

  files->out.push_back(std::make_unique<StagingFile>());
  st = files->out.back()->Create("Out", r);
  if (st.ok()) {
    files->in.push_back(std::make_unique<StagingFile>());
    st = files->in.back()->Create("In", r);
  }
  if (!st.ok()) return st;
  return AppendUsableRows(s, z, first, last, inRows, inFlags, outRows, outFlags, files->in.back().get(),
                          files->out.back().get());
}

// Stages every range in order. A stopped generation leaves the rest of staging: the lesson loop
// stops at its first poll.
Status StageRanges(NNSetStruct& s, const RowSizes& z, const std::string& job, StagingFiles* files) {
  for (size_t r = 0; r < s.DataTrain.size(); ++r) {
    bool stopped = false;
    zentrova::Status st = StageRange(s, r, z, job, files, &stopped);
    if (!st.ok() || stopped) return st;
  }
  return zentrova::Status::OK();
}

// Reads every range's files back into the two flat arrays, In file then Out file, and removes
// each pair once read.
Status ReadStaged(StagingFiles* files, int64_t lessons, const RowSizes& z, std::vector<int16_t>* In,
                  std::vector<int16_t>* Out) {
  In->reserve(static_cast<size_t>(lessons * z.nDataIn));
  Out->reserve(static_cast<size_t>(lessons * z.nDataOut));
  for (size_t r = 0; r < files->in.size(); ++r) {
    StagingFile& inFile = *files->in[r];
    StagingFile& outFile = *files->out[r];
    zentrova::Status st = inFile.Rewind();
    if (st.ok()) st = inFile.ReadInto(In);
    if (st.ok()) st = outFile.Rewind();
    if (st.ok()) st = outFile.ReadInto(Out);
    if (!st.ok()) return st;
    inFile.Remove();
    outFile.Remove();
  }
  return zentrova::Status::OK();
}

// The lesson tasks of one run and what they share. The staged arrays are read-only while the
// tasks run; the index list is the feeder's alone.
class LessonTasks {
 public:
  LessonTasks(const NNSetStruct& s, const RowSizes& z, const std::vector<int16_t>& In, const std::vector<int16_t>& Out,
              std::vector<int64_t>* lessonIndex)
      : in_(In),
        out_(Out),
        z_(z),
        time_(s.NN.In_Type == "Time"),
        F_(static_cast<size_t>(1 + (s.In_Volume ? 1 : 0) + (s.In_Time ? 1 : 0))),
        S_(static_cast<size_t>(z.nDataIn) / F_),
        epochs_(s.Epoch),
        workers_(TrainingWorkers()),
        lessonIndex_(*lessonIndex),
        indices_(workers_, kQueueGroups),
        lessons_(workers_, kQueueGroups),
        rings_(static_cast<size_t>(workers_)) {
    for (auto& ring : rings_) ring.resize(kRing);
    endTrain_.rec[0].action = "EndTrain";
    endTrain_.n = 1;
  }

  int64_t workers() const { return workers_; }

  // Releases every task waiting on a queue; they stop.
  void Close() {
    indices_.Close();
    lessons_.Close();
  }

  // TrainWorker w: the lessons of the index groups of its queue, in its ring's groups, until the
  // queue is closed and empty.
  void PrepareLessons(int64_t w) {
    std::vector<LessonGroup>& ring = rings_[static_cast<size_t>(w)];
    size_t slot = 0;
    while (auto g = indices_[w].Receive()) {
      LessonGroup& group = ring[slot];
      slot = (slot + 1) % kRing;
      for (size_t i = 0; i < g->n; ++i) PrepareLesson(g->b[i], &group.rec[i]);
      group.n = g->n;
      if (!lessons_[w].Send(&group)) break;
    }
  }

  // LessonFeeder: every epoch's indices, then "EndTrain" once every worker has ended.
  void FeedLessons(WorkerPool& workers) {
    const int64_t sent = SendEpochs();
    indices_.Close();
    workers.Join().IgnoreError();  // the run's task reads the failure from the pool
    (void)lessons_[sent % workers_].Send(&endTrain_);
  }

  // The group after taken others, in the feeder's order; nullopt once the queues are closed.
  std::optional<LessonGroup*> Next(int64_t taken) { return lessons_[taken % workers_].Receive(); }

 private:
  void PrepareLesson(int64_t b, TrainChanStruct* rec) const {
    const int16_t* out = out_.data() + b * z_.nDataOut;
    const int16_t* in = in_.data() + b * z_.nDataIn;
    rec->out.resize(static_cast<size_t>(z_.nDataOut));
    for (int64_t j = 0; j < z_.nDataOut; ++j) rec->out[static_cast<size_t>(j)] = out[j] / 30000.0;
    if (time_) {
      // The layout of ConvertIn_Fixed_to_Time, written into the record's own steps.
      rec->inT.resize(S_);
      for (size_t s = 0; s < S_; ++s) {
        rec->inT[s].resize(F_);
        for (size_t j = 0; j < F_; ++j) rec->inT[s][j] = in[s + S_ * j] / 30000.0;
      }
    } else {
      rec->inF.resize(static_cast<size_t>(z_.nDataIn));
      for (int64_t j = 0; j < z_.nDataIn; ++j) rec->inF[static_cast<size_t>(j)] = in[j] / 30000.0;
    }
    rec->action = "EndLesson";
  }

  // Each epoch shuffles the index list and sends it in groups to the workers in turn, so that
  // the lessons are trained in this order whatever the number of workers. The number of groups
  // sent; fewer when the queues were closed.
  int64_t SendEpochs() {
    const size_t n = lessonIndex_.size();
    IndexGroup g;
    int64_t sent = 0;
    for (int64_t e = 1; e <= epochs_; ++e) {
      for (size_t i = n; i > 1; --i) {
        const size_t j = std::min(i - 1, static_cast<size_t>(RandomUniform() * static_cast<double>(i)));
        std::swap(lessonIndex_[i - 1], lessonIndex_[j]);
      }
      for (size_t k = 0; k < n; ++k) {
        g.b[g.n++] = lessonIndex_[k];
        if (g.n < kGroup && k + 1 < n) continue;
        if (!indices_[sent % workers_].Send(g)) return sent;
        ++sent;
        g.n = 0;
      }
    }
    return sent;
  }

  const std::vector<int16_t>& in_;
  const std::vector<int16_t>& out_;
  const RowSizes z_;
  const bool time_;
  const size_t F_, S_;
  const int64_t epochs_;
  const int64_t workers_;
  std::vector<int64_t>& lessonIndex_;
  Queues<IndexGroup> indices_;
  Queues<LessonGroup*> lessons_;
  // The workers' groups outlive the workers: the run's task takes the last of them after the
  // workers have ended.
  std::vector<std::vector<LessonGroup>> rings_;
  LessonGroup endTrain_;
};

// The lesson loop's counters and one lesson on the run's own task: the network, the statistics,
// the auto-saves, the progress and the epoch hooks.
class LessonLoop {
 public:
  explicit LessonLoop(NNSetStruct& s)
      : s_(s),
        loopStart_(NowMs()),
        timer_(loopStart_),
        total_(static_cast<double>(s.NumberLessonsInEpoch) * static_cast<double>(s.Epoch)) {}

  Status Apply(const TrainChanStruct& rec, std::vector<double>* output) {
    if (position_ == 0) s_.TrainStartEpoch();
    zentrova::Status st = s_.NN.Train(rec.inF, rec.inT, rec.out, output);
    if (!st.ok()) return st;
    bool autoSave = false;
    if (s_.AutoSaveTime > 0) {
      const int64_t now = NowMs();
      if (static_cast<double>(now - timer_) / 60000.0 >= static_cast<double>(s_.AutoSaveTime)) {
        timer_ = now;
        ++timeSaves_;
        autoSave = true;
      }
    }
    (void)s_.TrainEndLesson(rec.out, *output, autoSave, autoSave ? timeSaves_ : 0);
    const int64_t p = static_cast<int64_t>(std::llround(static_cast<double>(s_.LessonCount) * 100 / total_));
    if (p != lastP_) {
      s_.InfoSend("TrainProgress", "", static_cast<double>(p));
      lastP_ = p;
    }
    if (position_ + 1 == s_.NumberLessonsInEpoch) {
      ++epochNumber_;
      s_.TrainEndEpoch(loopStart_, epochNumber_);
      position_ = 0;
    } else {
      ++position_;
    }
    return zentrova::Status::OK();
  }

 private:
  NNSetStruct& s_;
  const int64_t loopStart_;
  int64_t timer_, timeSaves_ = 0, lastP_ = 0, position_ = 0, epochNumber_ = 0;
  const double total_;
};

// Steps 11 to 13 of a run: the lesson tasks started and the lessons applied until the last
// epoch, a stop, or a failure of the network or of a task. The tasks end before it returns.
Status RunLessons(NNSetStruct& s, const RowSizes& z, const std::vector<int16_t>& In, const std::vector<int16_t>& Out,
                  std::vector<int64_t>* lessonIndex, const std::string& job) {
  LessonLoop loop(s);
  LessonTasks tasks(s, z, In, Out, lessonIndex);
  WorkerPool workers([&] { tasks.Close(); });
  WorkerPool feeder([&] { tasks.Close(); });
  zentrova::Status st = workers.Start("TrainWorker", tasks.workers(), [&](int64_t w) { tasks.PrepareLessons(w); });
  if (st.ok()) st = feeder.Start("LessonFeeder", [&] { tasks.FeedLessons(workers); });
  if (!st.ok()) return st;

  std::vector<double> output;
  output.reserve(static_cast<size_t>(z.nOut));
  for (int64_t taken = 0;; ++taken) {
    if (ProcessCancelCheck(job)) return zentrova::Status::OK();
    std::optional<LessonGroup*> m = tasks.Next(taken);
    if (!m || (*m)->rec[0].action == "EndTrain") return workers.failed() ? workers.status() : feeder.status();
    const LessonGroup& group = **m;
    for (size_t i = 0; i < group.n; ++i) {
      if (i > 0 && ProcessCancelCheck(job)) return zentrova::Status::OK();
      st = loop.Apply(group.rec[i], &output);
      if (!st.ok()) return st;
    }
  }
}

}  // namespace

// Errors are returned; Start logs those that were not logged where they arose.
Status NNSetStruct::Train() {
  SweepStaging();
  if (Epoch == 0) {
    LOG("   Отмена обучения НС {}. Количество эпох = 0.", Name);
    return zentrova::Status::OK();
  }
  RowSizes z;
  zentrova::Status st = Calc_NInNOut(&z.nIn, &z.nOut, &z.nDataIn, &z.nDataOut);
  if (!st.ok()) return st;
  const std::string job = "TraineNN" + Name;

  NumberLessonsInEpoch = 0;
  StagingFiles files;
  st = StageRanges(*this, z, job, &files);
  if (!st.ok()) return st;
  std::vector<int16_t> In, Out;
  // A run without a row would end as if it had trained, with triggers chosen on nothing.
  if (NumberLessonsInEpoch == 0 && !ProcessCancelCheck(job)) return zentrova::Status::Error(kNoRows);
  st = ReadStaged(&files, NumberLessonsInEpoch, z, &In, &Out);
  if (!st.ok()) return st;
  const int64_t rowsIn = static_cast<int64_t>(In.size()) / z.nDataIn;
  const int64_t rowsOut = static_cast<int64_t>(Out.size()) / z.nDataOut;
  if (rowsIn != rowsOut) LOG("ОШИБКА!!! len(In)/NDataIn = {}  len(Out)/NDataOut = {}", rowsIn, rowsOut);
  // Workers read only rows that both arrays hold.
  const int64_t usable = std::min({rowsIn, rowsOut, NumberLessonsInEpoch});

  std::vector<int64_t> lessonIndex(static_cast<size_t>(usable));
  for (int64_t i = 0; i < usable; ++i) lessonIndex[static_cast<size_t>(i)] = i;
  InfoSend("TrainProgress", "", 0);

  PreAllocateNN();
  st = RunLessons(*this, z, In, Out, &lessonIndex, job);
  if (st.ok() && LessonCount == 0 && !ProcessCancelCheck(job)) return zentrova::Status::Error(kNoLesson);
  return st;
}

void NNSetStruct::TrainStartEpoch() {
  int64_t batch = 0;
  zentrova::Status st = NN.SetBatchExpression(EpochCount, &batch);
  if (!st.ok()) LOG("ОШИБКА!!! SetBatchExpression: {}", st.message());
  st = NN.SetRateExpression(batch);
  if (!st.ok()) LOG("ОШИБКА!!! SetRateExpression: {}", st.message());
}

void NNSetStruct::TrainEndEpoch(int64_t loopStartMs, int64_t epoch) {
  if (AutoSaveEpoch > 0 && epoch % AutoSaveEpoch == 0) AutoSaveNN(TimeTrain + (NowMs() - loopStartMs));
}

}  // namespace zentrova
