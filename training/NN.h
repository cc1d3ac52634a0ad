#pragma once
// The NN set: one named network with everything needed to cut its inputs out of candles, build
// its targets, decode its outputs, choose its triggers and train it, plus its training state and
// the progress list of the job working on this copy. Stored whole as JSON in database "NN" under
// Name, sent whole to the page as MessagePack; both through the record declaration below.
//
// Sets are values: every request, job and the bot work on a copy of their own, used by one task
// at a time. The one exception: the worker tasks of input generation share one copy and adapt
// GapTarget and GapTargetDeviation, which only the lock m guards (see GetPointFromCutPrice).
// Every other field is read-only while a copy is shared.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "app/Record.h"
#include "app/RecordLock.h"
#include "app/Status.h"
#include "nn/NN_Join.h"
#include "storage/BDPrice.h"

namespace zentrova {

// A symbol with a time window: the candles with TimeStart <= OpenTime <= TimeEnd (Unix ms).
struct NNSetDataStruct {
  std::string Symbol;
  Fixed64 TimeStart;
  Fixed64 TimeEnd;
};
ZENTROVA_RECORD(NNSetDataStruct, Symbol, TimeStart, TimeEnd);

// One four-point Bezier curve and its chart series for the page.
struct NormalizationStruct {
  std::vector<double> Px, Py;  // control points, four each once fitted
  std::vector<double> Chart_DensityY, Chart_DensityX, Chart_NormY, Chart_NormX;
};
ZENTROVA_RECORD(NormalizationStruct, Px, Py, Chart_DensityY, Chart_DensityX, Chart_NormY, Chart_NormX);

// One output group: a buy and a sell signal, and with Prediction also price and time of the
// next full buy and sale. Fractions: 0.01 = 1 %.
struct OutputStruct {
  double Gap = 0;
  double StopBuy = 0;
  double StopSale = 0;
  double InversePower = 0;
  double Weight = 0;
  bool Prediction = false;
  double T_AbsMax = 0;  // candles; divisor of the time outputs
  std::vector<double> P_Px, P_Py;
  std::vector<double> T_Px, T_Py;
  std::vector<double> Chart_P_DensityY, Chart_T_DensityY, Chart_P_DensityX, Chart_T_DensityX;
  std::vector<double> Chart_P_NormY, Chart_T_NormY, Chart_P_NormX, Chart_T_NormX;
};
ZENTROVA_RECORD(OutputStruct, Gap, StopBuy, StopSale, InversePower, Weight, Prediction, T_AbsMax, P_Px, P_Py, T_Px,
                T_Py, Chart_P_DensityY, Chart_T_DensityY, Chart_P_DensityX, Chart_T_DensityX, Chart_P_NormY,
                Chart_T_NormY, Chart_P_NormX, Chart_T_NormX);

// The running error of one output family: Error holds flat (EpochCount, mean error) pairs.
struct ConvergenceStruct {
  std::vector<double> Error;
  double Sum = 0;
  double Count = 0;
};
ZENTROVA_RECORD(ConvergenceStruct, Error, Sum, Count);

// One progress value; (Name1, Name2) is unique within a set's Info.
struct NNSetInfoStruct {
  std::string Name1;
  std::string Name2;
  double Data = 0;
};
ZENTROVA_RECORD(NNSetInfoStruct, Name1, Name2, Data);

// One cell of the trigger matrix.
struct TradingSessionStruct {
  double TriggerBuy = 0;
  double TriggerSale = 0;
  double Income = 0;  // percent
  double NOrder = 0;
  int64_t NTS = 0;
};
ZENTROVA_RECORD(TradingSessionStruct, TriggerBuy, TriggerSale, Income, NOrder, NTS);

// Targets, or decoded outputs, of one output group at one candle.
struct OutStruct {
  double B_Signal = 0, B_Price = 0, B_Time = 0;
  double NB_Signal = 0, NB_Price = 0, NB_Time = 0;
  double S_Signal = 0, S_Price = 0, S_Time = 0;
  double NS_Signal = 0, NS_Price = 0, NS_Time = 0;
  bool Valid = false;
};
ZENTROVA_RECORD(OutStruct, B_Signal, B_Price, B_Time, NB_Signal, NB_Price, NB_Time, S_Signal, S_Price, S_Time,
                NS_Signal, NS_Price, NS_Time, Valid);

// Sampled statistics of the input features (before the Bezier mapping).
struct StatisticInStruct {
  double Range_Max = 0, Range_Min = 0, Range_Avg = 0, Range_N = 0;
  std::vector<double> Range_All;
  double Amplitude_Max = 0, Amplitude_Min = 0, Amplitude_Avg = 0, Amplitude_N = 0;
  std::vector<double> Amplitude_All;
  std::vector<double> Volume_All;
};
ZENTROVA_RECORD(StatisticInStruct, Range_Max, Range_Min, Range_Avg, Range_N, Range_All, Amplitude_Max,
                Amplitude_Min, Amplitude_Avg, Amplitude_N, Amplitude_All, Volume_All);

// Candles by their index in a symbol's history, for the target walk: each reader keeps its own
// stretch of them at hand, so that readers at different places do not evict each other's.
class CandleReader {
 public:
  virtual ~CandleReader() = default;
  virtual int64_t size() const = 0;
  // The candle at index i (0 <= i < size()); the reference holds until the next call.
  virtual const BDPriceStruct& at(int64_t i) = 0;
};
using CandleReaders = std::function<std::unique_ptr<CandleReader>()>;

// A reader over a candle list in memory, which must outlive it.
std::unique_ptr<CandleReader> CandleListReader(const std::vector<BDPriceStruct>& candles);

class NNGapHelpers;

// The lock of a set's adaptive gap state.
using NNSetLock = RecordLock;

// A gap state of one task's own: GapTarget and GapTargetDeviation as one run of searches in
// candle order adapts them, apart from the set's shared pair. A search that adapts it also
// leaves the gap of its best list in Gap and sets Adapted, so that a schedule can add the same
// increment to another state.
struct NNGapState {
  double Target = 0;
  double Deviation = 0;
  double Gap = 0;
  bool Adapted = false;
};

// The state after a search that found gap c, started from T0 and D0: the increment added to
// *target and *deviation as they stand, then the floors.
void AddGapIncrement(double* target, double* deviation, double c, double T0, double D0);

// How a training run goes; the program's runs take the defaults.
struct NNRunOptions {
  bool triggerSearch = true;  // the trigger search after the lessons; else the triggers are kept
};

struct NNSetStruct {
  double Version = 0;
  std::string Name;
  std::string Status;  // "Train", "Test" or empty; first part of the progress ID
  std::vector<NNSetDataStruct> DataTrain;
  Fixed64 TimeTrain;          // ms, over all runs
  int64_t AutoSaveTime = 0;   // minutes; <= 0 off
  int64_t AutoSaveEpoch = 0;  // epochs; <= 0 off
  NNStruct NN;
  std::vector<OutputStruct> Output;
  int64_t In_Capture = 0;  // candles of one input window
  int64_t In_Points = 0;   // points per input block = time steps
  double GapTarget GUARDED_BY(m) = 0;
  double GapTargetDeviation GUARDED_BY(m) = 0;
  bool In_Volume = false;
  double In_VolumeGap = 0;
  int64_t In_VolumeKline = 0;
  std::map<std::string, double> VolumeBaseAvg;
  bool In_Time = false;
  bool NormalizationInAuto = false;
  bool NormalizationOutAuto = false;
  bool NormalizationInNeed = false;
  bool NormalizationOutNeed = false;
  int64_t Normalization_NSamples = 0;
  bool NormalizationInLog = false;
  bool NormalizationInVolatility = false;
  int64_t NChartPoint = 0;
  NormalizationStruct In_PN, In_VN, In_TN;
  std::string TriggerAlgorithm;
  bool TriggerFullInterval = false;
  std::vector<NNSetDataStruct> TriggerInterval;
  int64_t TriggerTSMatrixSize = 0;
  int64_t TriggerTSBestSi = 0;
  int64_t TriggerTSBestBi = 0;
  double TriggerTSRadius = 0;
  std::optional<std::vector<std::vector<TradingSessionStruct>>> TriggerTSMatrix;  // null until searched
  double TriggerSetBuy = 0;
  double TriggerSetSale = 0;
  double TriggerBuy = 0;
  double TriggerSale = 0;
  std::optional<std::map<std::string, ConvergenceStruct>> Convergence;  // null after a reset
  int64_t Epoch = 0;
  int64_t SubEpochShow = 0;
  int64_t LessonCount = 0;
  double EpochCount = 0;
  int64_t NumberLessonsInEpoch = 0;
  double OutRangeFrom = 0;
  double OutRangeTo = 0;
  NNSetDataStruct Test;
  NNSetDataStruct DataStatistic;
  std::string Description;
  int64_t StatisticIn_NSamples = 0;
  std::optional<std::vector<NNSetInfoStruct>> Info;  // null until the first InfoSend
  mutable NNSetLock m;  // guards GapTarget and GapTargetDeviation only

  // NIn for NN.In_Type, NOut, the flat input length and NOut again (nn/NN_Join.h).
  zentrova::Status Calc_NInNOut(int64_t* nIn, int64_t* nOut, int64_t* nInFixed, int64_t* nOut2) const {
    return NNSetSizes(*this, nIn, nOut, nInFixed, nOut2);
  }

  // Refuses sizes that would make a job allocate without bound or index out of range: a set
  // from the page or from a damaged record. Changes nothing; the error names the field.
  // Whether the statistic of samples samples over candles candles fits kNNMaxStatisticValues
  // beside held values already taken; the error says how many it would hold.
  zentrova::Status StatisticFits(int64_t candles, int64_t samples, int64_t held = 0) const;
  zentrova::Status Validate() const;
  // Validate without its ranges' symbols: for a reader of the set that takes no range from it
  // (the bot), whose start must not hang on the exchange's list of pairs.
  zentrova::Status ValidateBounds() const;
  // Whether every input curve the rows pass through has its four control points: without one no
  // row can be made, so a run, a test or the bot would learn or trade on nothing. The error
  // names the curves to fit first.
  zentrova::Status InputCurvesReady() const;

  // The stored candles of one of the set's ranges. The symbol reaches the file system only
  // through the storage layer's name check: anything but an exchange symbol is refused.
  zentrova::Status LoadRange(const NNSetDataStruct& range, std::vector<BDPriceStruct>* candles) const;

  // ---- Set-level network operations (training/NN_Join.cpp) ----
  zentrova::Status InitDefault();
  void PreAllocateNN();

  // ---- Bezier curves and input scaling (training/NN_Normalization.cpp) ----
  // Chart series of a curve: n x values 0, Px3/NChartPoint, ... and their mapped y values; two
  // empty lists (and a log line) when a control-point list does not hold four points.
  void BezierChart(const std::vector<double>& Px, const std::vector<double>& Py, int64_t n, std::vector<double>* x,
                   std::vector<double>* y) const;
  // Relative change of every price against the last one (ln(p/r) with NormalizationInLog). A
  // zero price gives 0 and "ОШИБКА!!!  "; a zero reference "Invalid data" with zeros; fewer
  // than two prices "Invalid data" and an empty list.
  zentrova::Status NormalizationPriceInputs(const std::vector<double>& prices, std::vector<double>* out) const;
  // Every value divided by max(σ, 1e-8), σ the root mean square of ln(High/Low) over the
  // candles with both prices above 0. "Invalid data" for empty lists or no usable candle.
  zentrova::Status NormalizationVolatility(const std::vector<double>& values, std::span<const BDPriceStruct> candles,
                                   std::vector<double>* out) const;
  // volume_i / VolumeBaseAvg[symbol] for all but the last; all 0 when the table holds no
  // entry that can divide (absent, 0, negative or not finite: no signal rather than NaN).
  std::vector<double> NormalizationVolumeInput(const std::vector<double>& volumes, const std::string& symbol) const;
  // time_i / In_Capture for all but the last.
  std::vector<double> NormalizationTimeInput(const std::vector<double>& times, int64_t unused = 0) const;
  // The divisor of the volume block for symbol, or 0 when the set holds none that can divide.
  double VolumeDivisor(const std::string& symbol) const;

  // ---- Extremum points (training/NN_Tools.cpp) ----
  // The gap search over one window (oldest first): In_Points + 1 points whose gaps follow a
  // Bezier curve searched per window; adapts GapTarget and GapTargetDeviation under m. Volumes
  // are filled only with In_Volume, times only with In_Time. A window shorter than In_Capture
  // gives empty lists and no error. Safe to run on one shared set from many tasks. With own,
  // the search starts from and adapts that state instead of the set's (no lock taken). With
  // helpers, idle ones take part in the search; the result is the same without them.
  zentrova::Status GetPointFromCutPrice(std::span<const BDPriceStruct> window, std::vector<double>* points,
                                std::vector<double>* volumes, std::vector<double>* times,
                                std::vector<int64_t>* index, NNGapState* own = nullptr,
                                NNGapHelpers* helpers = nullptr);
  // In_Points + 1 gaps rising from just above 0.0005 toward g along the curve of shape a.
  std::vector<double> GapCurve(double a, double g) const;
  // Span flag, position flag and score of a point list (window positions, oldest first).
  void PointSetQuality(const std::vector<int64_t>& index, int* spanFlag, int* positionFlag, double* score) const;
  // Base volume traded around every point; the error is always empty but for positions
  // outside the window ("Invalid data").
  zentrova::Status VolumePoint(std::span<const BDPriceStruct> window, const std::vector<double>& points,
                       const std::vector<int64_t>& index, std::vector<double>* volumes) const;
  // Element k: the last index minus index k.
  std::vector<double> TimePoint(const std::vector<int64_t>& index) const;

  // ---- Input vectors and input statistics (training/NN_ToolsInput.cpp) ----
  // The input vector of candle i: the window of In_Capture + 1 candles ending with it. Errors
  // "No capture", the gap search's, "No data". own and helpers as for GetPointFromCutPrice.
  zentrova::Status GetInFromPrice(const std::vector<BDPriceStruct>& candles, int64_t i, const std::string& symbol,
                          std::vector<double>* in, NNGapState* own = nullptr, NNGapHelpers* helpers = nullptr);
  // The input vector of a window's points: price block, then volume and time blocks when on.
  zentrova::Status GetInFromPoint(const std::vector<double>& points, const std::vector<double>& volumes,
                          const std::vector<double>& times, const std::string& symbol,
                          std::span<const BDPriceStruct> window, std::vector<double>* in) const;
  // The flat vector as In_Points steps of (price, volume, time) values.
  std::vector<std::vector<double>> ConvertIn_Fixed_to_Time(const std::vector<double>& flat) const;
  // Input statistics over about samples windows, computed by TrainingWorkers() workers. Every
  // failure is logged here: the caller returns it without logging.
  zentrova::Status StatisticIn(const std::vector<BDPriceStruct>& candles, int64_t samples, const std::string& symbol,
                       StatisticInStruct* stat);

  // ---- Targets and output decoding (training/NN_ToolsOutput.cpp) ----
  // Buy and sell targets of one group for every candle (signals and Valid only).
  zentrova::Status SignalGenerator(const std::vector<BDPriceStruct>& candles, double Gap, double StopBuy, double StopSale,
                           double InversePower, std::vector<OutStruct>* out) const;
  // Fills price and time of the next full buy and sale into the valid records, in place.
  zentrova::Status PredictionFromSignal(const std::vector<BDPriceStruct>& candles, std::vector<OutStruct>* out) const;
  // The records of group k for every candle.
  zentrova::Status PreOutput(const std::vector<BDPriceStruct>& candles, size_t k, std::vector<OutStruct>* out) const;
  // Per candle the records of all groups, the target vector and whether it is complete. A group
  // with Prediction whose curves lack four points fails the whole range with "Invalid data".
  zentrova::Status GeneratorMultiOutput(const std::vector<BDPriceStruct>& candles, std::vector<std::vector<OutStruct>>* out,
                                std::vector<std::vector<double>>* targets, std::vector<bool>* valid) const;
  // The same for the candles a .. b alone (element i − a), without the records when out is null:
  // beyond the candles, what it holds is one group's records of the whole history at a time
  // and the targets of the range.
  zentrova::Status GeneratorMultiOutputRange(const std::vector<BDPriceStruct>& candles, int64_t a, int64_t b,
                                     std::vector<std::vector<OutStruct>>* out,
                                     std::vector<std::vector<double>>* targets, std::vector<bool>* valid) const;
  // The target rows of the candles a .. b, the same as those of GeneratorMultiOutputRange, made in
  // one walk from the newest candle to a: row(i, row) gets each candle that has one, newest
  // first. Besides what its readers hold (it opens one, and one more per group, each walking
  // back once; the zig-zag's twice), it holds the current row and the few zig-zag points of
  // the legs over the current candle. It cannot fail where
  // OutputStreamable holds; elsewhere its failures would come part-way through.
  bool OutputStreamable(int64_t candles) const;
  zentrova::Status GeneratorOutputStream(const CandleReaders& open, int64_t a, int64_t b,
                                         const std::function<void(int64_t, std::vector<int16_t>)>& row) const;
  // The same walk with the targets as GeneratorMultiOutputRange makes them: target(i, vector,
  // valid) gets every candle of a .. b, newest first, the vector holding the targets of the
  // groups whose record is valid there.
  zentrova::Status GeneratorTargetStream(
      const CandleReaders& open, int64_t a, int64_t b,
      const std::function<void(int64_t, const std::vector<double>&, bool)>& target) const;
  // The targets of GeneratorMultiOutput for the candles a .. b alone, bit for bit, in lists of
  // one element per candle (empty and not valid outside a .. b). Made by the walk where
  // OutputStreamable holds, so that a short range of a long history costs memory for the
  // range; on an error the targets made so far are kept.
  zentrova::Status GeneratorRangeTargets(const std::vector<BDPriceStruct>& candles, int64_t a, int64_t b,
                                         std::vector<std::vector<double>>* targets, std::vector<bool>* valid) const;
  // Raw outputs of every flagged vector by group; a flagged vector shorter than the output
  // size is refused with "Invalid data".
  zentrova::Status OutSeparateS(const std::vector<std::vector<double>>& vectors, const std::vector<bool>& flags,
                        std::vector<std::vector<OutStruct>>* out) const;
  zentrova::Status OutSeparate(const std::vector<double>& vector, std::vector<OutStruct>* out) const;
  // Decoded records and the weighted buy and sell signal of every flagged candle. Where the
  // weights sum to 0 or the network's output range is empty the signals are 0 (no signal).
  zentrova::Status OutDecodeS(const std::vector<std::vector<double>>& vectors, const std::vector<bool>& flags,
                      const std::vector<BDPriceStruct>& candles, std::vector<double>* buy, std::vector<double>* sell,
                      std::vector<std::vector<OutStruct>>* out) const;
  zentrova::Status OutDecode(const std::vector<double>& vector, const BDPriceStruct& candle, double* buy, double* sell,
                     std::vector<OutStruct>* out) const;
  // Chart segments [time, price, predicted time, predicted price] of the groups with Prediction.
  void OutToPrediction(const std::vector<OutStruct>& records, const BDPriceStruct& candle, std::vector<double>* buy,
                       std::vector<double>* sell) const;

  // ---- Training rows (training/NN_DataTrain_DB.cpp) ----
  // Rows are 16-bit integers (value × 30000); rows and flags hold one slot per candle, a flag
  // set exactly where a row of the right kind was loaded or made. job names the caller's entry
  // in the cancel registry ("TraineNN" + Name for a training run, "TestingNN" + Name for a
  // test); an empty job is never stopped. A stopped call returns kCancelled.
  //
  // The row store's name (64 lowercase hex digits of SHA-256) and the settings text it digests;
  // kind "In" or "Out", anything else two empty texts.
  void GetSetName(const std::string& kind, const std::string& symbol, std::string* name, std::string* text) const;
  // Input rows of the candles a .. b: stored ones loaded, missing ones generated
  // and stored, unless the job was stopped. The gap searches run in one pass in candle order,
  // each from the state the searches before it left, starting from the set's state; the other
  // TrainingWorkers() - 1 tasks take each search's curve shapes apart. So the rows are those
  // of one task whatever the number of tasks. The set then keeps the state the pass reached.
  // A failing task ends the call with its error ("<task>: <what>"), unlogged, no row handed
  // back or stored. A refused set is logged here and comes back marked as logged.
  zentrova::Status GetDB_In(const std::vector<BDPriceStruct>& candles, const std::string& symbol, int64_t a, int64_t b,
                    const std::string& job, std::vector<std::vector<int16_t>>* rows, std::vector<bool>* flags);
  // Target rows of the candles a .. b: all regenerated and stored when one is missing. A
  // failure is logged here and comes back marked as logged.
  zentrova::Status GetDB_Out(const std::vector<BDPriceStruct>& candles, const std::string& symbol, int64_t a, int64_t b,
                     std::vector<std::vector<int16_t>>* rows, std::vector<bool>* flags);
  // The network's output for every candle with an input row. After an early end (a failure or
  // a stop) only candles that got an output keep their flag. A failure is logged here, once,
  // and comes back marked as logged.
  zentrova::Status GetOutNN(const std::vector<BDPriceStruct>& candles, const std::string& symbol, int64_t a, int64_t b,
                    const std::string& job, std::vector<std::vector<double>>* outputs, std::vector<bool>* flags);
  // Logs the value ranges of the flagged rows of kind "In" or "Out".
  void DataTrainCheck(const std::vector<BDPriceStruct>& candles, const std::vector<std::vector<int16_t>>& rows,
                      const std::vector<bool>& flags, const std::string& kind) const;

  // ---- Convergence and training indicators (training/NN_DataTrain.cpp) ----
  // After one lesson: adds its errors to the families of Convergence, draws a chart point
  // about SubEpochShow times per epoch, counts the lesson, runs the time auto-save when
  // autoSave is set (the count-th of the run) and every 10000 lessons sends the perceptrons'
  // indicators. Allocates nothing but at chart points and indicator lessons. "NN Type" for an
  // unknown kind (after the counters are updated).
  zentrova::Status TrainEndLesson(std::span<const double> target, std::span<const double> output, bool autoSave,
                          int64_t count);

  // ---- Training run (training/NN_Train.cpp) ----
  // The whole run on this copy: staging, the lesson loop, the saves, the trigger search and the
  // completion entry. OK after a completed or cancelled run; completion is reported only once
  // the saves have succeeded, and a run whose weights are not finite stores nothing. An error
  // logged on the way comes back marked as logged.
  zentrova::Status Start(NNRunOptions options = {});
  // Staging of every range's rows and the lesson loop; OK at the end, on a cancellation and
  // with Epoch 0. No staging file outlives it, nor any of its tasks.
  zentrova::Status Train();
  // The batch size and learning rate of the epoch that begins.
  void TrainStartEpoch();
  // The epoch auto-save; loopStartMs on the run's clock, epoch counted from 1 in this run.
  void TrainEndEpoch(int64_t loopStartMs, int64_t epoch);
  // ---- Trigger search (training/NN_TriggerSearch.cpp) ----
  // Sets TriggerBuy and TriggerSale by TriggerAlgorithm: "Manual" copies the user's levels;
  // "TradingSession" replays the network's signals over TriggerInterval on the N × N grid of
  // levels and takes the best cell. The matrix, best cell and levels change together, and only
  // when the search ran to its end: a search stopped through "TraineNN" + Name returns OK and
  // a failed one its error, both leaving the set as it was. A failure logged here as
  // "ОШИБКА!!! " + its message comes back marked as logged; the others (an unknown algorithm,
  // outputs that do not match the candles) are logged here in other words, or not at all.
  zentrova::Status GetTrigger();
  // The N × N cells of one interval; rows are computed across TrainingWorkers() tasks, each
  // cell exactly as one StatisticOut replay. A stop ends it after the current row (later rows
  // zero). *status: a task's failure, the cells then all zero.
  std::vector<std::vector<TradingSessionStruct>> TradingSessionAnalysisTrigger(
      const std::vector<BDPriceStruct>& candles, const std::vector<double>& buy, const std::string& symbol,
      const std::vector<double>& sell, const std::vector<bool>& valid, zentrova::Status* status = nullptr);
  // The chosen row and column of a summed matrix; (0, 0) when no cell scores above 0.
  void SearchBestTrigger_TradingSession(const std::vector<std::vector<TradingSessionStruct>>& M, int64_t* bi,
                                        int64_t* si) const;

  // ---- Automatic normalisation fitting (training/NN_AutoFit.cpp) ----
  // Fits In_PN (and In_TN, In_VN when on) from input statistics of every DataTrain symbol.
  zentrova::Status NormalizationInputsAutoSet();
  // Fits T_AbsMax and, for groups with Prediction, the price and time curves from the targets.
  zentrova::Status NormalizationOutputsAutoSet();
  // The grid curve closest to the empirical distribution of s (ascending, >= 0); two empty
  // lists for an empty s. Always ends; see training/NN_AutoFit.cpp for degenerate lists.
  void CalculateBestBezierFit(const std::vector<double>& s, std::vector<double>* Px, std::vector<double>* Py) const;
  // Replaces values by their magnitudes sorted ascending (NaN last) and returns them without the
  // NaNs and the largest trunc(fraction × count) of the rest.
  std::vector<double> GetClippingAbs(std::vector<double>* values, double fraction) const;
  // Histogram of s (ascending, >= 0) in n bins: positions and heights (fullest bin 1).
  void DensityChart(const std::vector<double>& s, int64_t n, std::vector<double>* x, std::vector<double>* y) const;

  // ---- Persistence and progress ----
  // Saves a copy named Name + "_r" with TimeTrain = trainTime, sends it and refreshes the list.
  void AutoSaveNN(int64_t trainTime);
  // Upserts (Name1, Name2) in Info and sends the whole list as "InfoGUI" Status + Name.
  void InfoSend(const std::string& Name1, const std::string& Name2, double Data);
  // Clears the training state and draws fresh weights (LessonCount, NumberLessonsInEpoch and
  // Info stay).
  zentrova::Status ResetTrain();
};
ZENTROVA_RECORD(NNSetStruct, Version, Name, Status, DataTrain, TimeTrain, AutoSaveTime, AutoSaveEpoch, NN, Output,
                In_Capture, In_Points, GapTarget, GapTargetDeviation, In_Volume, In_VolumeGap, In_VolumeKline,
                VolumeBaseAvg, In_Time, NormalizationInAuto, NormalizationOutAuto, NormalizationInNeed,
                NormalizationOutNeed, Normalization_NSamples, NormalizationInLog, NormalizationInVolatility,
                NChartPoint, In_PN, In_VN, In_TN, TriggerAlgorithm, TriggerFullInterval, TriggerInterval,
                TriggerTSMatrixSize, TriggerTSBestSi, TriggerTSBestBi, TriggerTSRadius, TriggerTSMatrix,
                TriggerSetBuy, TriggerSetSale, TriggerBuy, TriggerSale, Convergence, Epoch, SubEpochShow,
                LessonCount, EpochCount, NumberLessonsInEpoch, OutRangeFrom, OutRangeTo, Test, DataStatistic,
                Description, StatisticIn_NSamples, Info);

// "NNLoad_R": one whole set to the page.
struct NNLoad_R_Struct {
  std::string Type = "NNLoad_R";
  NNSetStruct NNSet;
};
ZENTROVA_RECORD(NNLoad_R_Struct, Type, NNSet);

// The price from which a purchase and a sale at price gain exactly stop after both fees.
// "Division by 0" for a stop of -1.
Status GetPmin(double price, double fee, double stop, double* pmin);

// Bounds of Validate. Everything a set carries to the page is bounded, so that the largest set
// Validate admits, grown by its runs, still fits one GUI message (kGUIFrameMax, 48 MiB):
// the trigger matrix (about 87 bytes a cell), the charts of the curves, the kept convergence
// history, the lists and texts, and the network with its optimiser state and buffers.
inline constexpr int64_t kNNMaxCapture = 1000000;     // In_Capture
inline constexpr int64_t kNNMaxPoints = 1000;         // In_Points
inline constexpr int64_t kNNMaxCount = 1000;          // points of a curve chart
inline constexpr int64_t kNNMaxMatrix = 300;          // TriggerTSMatrixSize
inline constexpr int64_t kNNMaxSamples = 1000000;     // SubEpochShow
// Values of one input statistic (its windows times their points, of every input series; over
// every range of a fit): a statistic travels to the page in one message.
inline constexpr int64_t kNNMaxStatisticValues = 4000000;
inline constexpr double kNNMaxOutRange = 1e100;       // |OutRangeFrom|, |OutRangeTo|
inline constexpr int64_t kNNMaxLayer = 100000;        // neurons of one layer
inline constexpr int64_t kNNMaxOutputGroups = 50;
inline constexpr int64_t kNNMaxRanges = 100;          // DataTrain, TriggerInterval
inline constexpr int64_t kNNMaxSymbols = 100;         // VolumeBaseAvg
inline constexpr int64_t kNNMaxText = 65536;          // Description, bytes
inline constexpr int64_t kNNMaxName = 256;            // a set's name, bytes
inline constexpr int64_t kNNMaxConvergence = 10000;   // kept chart points of one convergence family
inline constexpr int64_t kNNMaxInfo = 1000;           // progress values in Info
// The network as it travels: every perceptron's weights, neurons and layers with their
// optimiser state, and the step buffers of the recurrent kinds; about 530,000 weights of a
// wide perceptron.
inline constexpr int64_t kNNMaxNetworkBytes = int64_t{32} << 20;

// The values a set may carry in a message, every number, text, list, table and key counted: the
// network's numbers, the trigger matrix (a map of five fields a cell), and the curves, charts,
// convergence history, lists and field names beside them. A decode meets no more.
inline constexpr uint64_t kNNMaxValues =
    kNNMaxNetworkBytes / 8 + kNNMaxMatrix * kNNMaxMatrix * 11 + 2000000;

// The lists a decode refuses beyond their bounds as it reads them, before it builds anything.
ZENTROVA_MAX_ENTRIES(NNSetStruct, DataTrain, kNNMaxRanges);
ZENTROVA_MAX_ENTRIES(NNSetStruct, TriggerInterval, kNNMaxRanges);
ZENTROVA_MAX_ENTRIES(NNSetStruct, Output, kNNMaxOutputGroups);
ZENTROVA_MAX_ENTRIES(NNSetStruct, VolumeBaseAvg, kNNMaxSymbols);
ZENTROVA_MAX_ENTRIES_2D(NNSetStruct, TriggerTSMatrix, kNNMaxMatrix, kNNMaxMatrix);
ZENTROVA_MAX_ENTRIES(NNSetStruct, Info, kNNMaxInfo);

// The bytes the network of set takes in a message once built and trained: an upper estimate
// from the layer sizes and In_Points alone.
int64_t NNNetworkBytes(const NNSetStruct& set);

// A set's name where it enters: 1 to kNNMaxName bytes of UTF-8 without control characters or
// line and paragraph separators. The error names the rule broken.
Status CheckNNSetName(const std::string& name);

// The start of the error a training run returns when a save at its end failed (the store's
// message follows): after the run, the set with its trained weights; after the trigger search,
// the set with its triggers (the first save then stands).
inline constexpr char kNNRunNotStored[] = "NN set run not stored: ";
inline constexpr char kNNTriggersNotStored[] = "NN set triggers not stored: ";

// How a new set is made; the program's sets take the defaults.
struct NNSetNewOptions {
  bool fitInputs = true;  // fit the input curves (VolumeBaseAvg, In_PN, In_VN, In_TN); else left empty
  Status* stored = nullptr;  // where given: the save's result (untouched when nothing was saved)
};

// Builds a set with the default settings from the newest stored "ETHUSDT" candle and saves it
// under name; without such a candle (or on a failed check or fit) nothing is saved.
NNSetStruct NNSetNew(const std::string& name, NNSetNewOptions options = {});

// Loads name from database "NN" into a fresh set; Info and Status come back empty.
Status LoadNN(const std::string& name, NNSetStruct* set);

// Merges a set edited on the page into the stored one (see training/NN_Join.cpp). Deletes
// nothing: a rename is finished by SaveNN with the old name.
Status EqualNN(NNSetStruct* edited, NNSetStruct* stored);

// Stores set under its Name; when oldName differs, deletes oldName only after that save
// succeeded, so a failed save keeps the set under its old name. Refuses a set that fails
// Validate, storing nothing.
Status SaveNN(const NNSetStruct& set, const std::string& oldName = {});

}  // namespace zentrova
