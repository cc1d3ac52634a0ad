// MessagePack of a chart block of 1,000,000 candles ("Kline", 5 numbers each) through the
// records, side by side with a plain msgpack-cxx loop over the same doubles.
//
//   app msgpack_chart_encode zentrova=<ns> plain=<ns> ratio=<z/p>
//   app msgpack_chart_decode zentrova=<ns> plain=<ns> ratio=<z/p>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "app/Record.h"

struct BenchChartStruct {
  std::string Type;
  std::string Name1;
  std::string Name2;
  std::string Name3;
  std::string Yunit;
  std::string Xunit;
  std::string Info;
  std::vector<double> Data;
};
ZENTROVA_RECORD(BenchChartStruct, Type, Name1, Name2, Name3, Yunit, Xunit, Info, Data);

namespace {

constexpr size_t kCandles = 1000000;

const BenchChartStruct& Chart() {
  static const BenchChartStruct c = [] {
    BenchChartStruct r{"DataForChart_R", "BTCUSDT", "Price", "", "USDT", "Time", "Kline", {}};
    r.Data.reserve(kCandles * 5);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> step(-50, 50);
    double price = 30000;
    for (size_t i = 0; i < kCandles; ++i) {
      double open = price, close = price + step(rng);
      r.Data.push_back(1.6e12 + 60000.0 * static_cast<double>(i));
      r.Data.push_back(open);
      r.Data.push_back(std::max(open, close) + 3.25);
      r.Data.push_back(std::min(open, close) - 1.5);
      r.Data.push_back(close);
      price = close;
    }
    return r;
  }();
  return c;
}

void PlainPack(const BenchChartStruct& c, msgpack::sbuffer* sb) {
  msgpack::packer<msgpack::sbuffer> pk(*sb);
  pk.pack_map(8);
  const std::pair<const char*, const std::string*> texts[] = {{"Type", &c.Type},   {"Name1", &c.Name1}, {"Name2", &c.Name2},
                                                             {"Name3", &c.Name3}, {"Yunit", &c.Yunit}, {"Xunit", &c.Xunit},
                                                             {"Info", &c.Info}};
  for (const auto& [k, v] : texts) {
    pk.pack(k);
    pk.pack(*v);
  }
  pk.pack("Data");
  pk.pack_array(static_cast<uint32_t>(c.Data.size()));
  for (double d : c.Data) pk.pack_double(d);
}

void BM_EncodeZentrova(benchmark::State& state) {
  const auto& c = Chart();
  for (auto _ : state) {
    std::string out;
    EncodeMsgpack(c, &out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_EncodePlain(benchmark::State& state) {
  const auto& c = Chart();
  for (auto _ : state) {
    msgpack::sbuffer sb;
    PlainPack(c, &sb);
    benchmark::DoNotOptimize(sb.data());
  }
}

const std::string& Encoded() {
  static const std::string s = [] {
    std::string out;
    EncodeMsgpack(Chart(), &out);
    return out;
  }();
  return s;
}

void BM_DecodeZentrova(benchmark::State& state) {
  const std::string& in = Encoded();
  for (auto _ : state) {
    BenchChartStruct c;
    Status st = DecodeMsgpack(in, &c);
    if (!st.ok() || c.Data.size() != kCandles * 5) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(c.Data.data());
  }
}

void BM_DecodePlain(benchmark::State& state) {
  const std::string& in = Encoded();
  for (auto _ : state) {
    msgpack::object_handle oh = msgpack::unpack(in.data(), in.size());
    const msgpack::object& o = oh.get();
    BenchChartStruct c;
    for (uint32_t i = 0; i < o.via.map.size; ++i) {
      const auto& kv = o.via.map.ptr[i];
      std::string key = kv.key.as<std::string>();
      if (key == "Data") kv.val.convert(c.Data);
      else if (key == "Type") kv.val.convert(c.Type);
      else if (key == "Info") kv.val.convert(c.Info);
    }
    if (c.Data.size() != kCandles * 5) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(c.Data.data());
  }
}

BENCHMARK(BM_EncodeZentrova)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_EncodePlain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodeZentrova)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodePlain)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each benchmark's time per iteration in nanoseconds for the summary lines.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0)
        ns_[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  double Ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

void Summary(const Collector& c, const char* what, const char* z, const char* p) {
  double zn = c.Ns(z), pn = c.Ns(p);
  std::printf("app %s zentrova=%.0f plain=%.0f ratio=%.3f\n", what, zn, pn, pn > 0 ? zn / pn : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Chart();
  Encoded();
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");  // the console reporter leaves a colour reset at the start of the next line
  Summary(reporter, "msgpack_chart_encode", "BM_EncodeZentrova", "BM_EncodePlain");
  Summary(reporter, "msgpack_chart_decode", "BM_DecodeZentrova", "BM_DecodePlain");
  benchmark::Shutdown();
  return 0;
}
