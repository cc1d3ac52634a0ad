// MessagePack of a chart block of 1,000,000 candles ("Kline", 5 numbers each) through the
// records, side by side with a plain msgpack-cxx loop over the same doubles.
//
//   app msgpack_chart_encode zentrova=<ns> plain=<ns> ratio=<z/p>
//   app msgpack_chart_decode zentrova=<ns> plain=<ns> ratio=<z/p>
//
// A stored record (JSON) with a table of 20,000 and of 200,000 keys, and one with a generic value
// of as many members, decoded; the ratio of the two times is ~10 when decoding is linear.
//
//   app record_json_table keys=20000 ms=<t> keys=200000 ms=<t> ratio=<t200k/t20k>
//   app record_json_generic keys=20000 ms=<t> keys=200000 ms=<t> ratio=<t200k/t20k>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "app/Record.h"

namespace zentrova {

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

struct BenchTableStruct {
  std::map<std::string, int64_t> Table;
};
ZENTROVA_RECORD(BenchTableStruct, Table);

struct BenchGenericStruct {
  AnyValue Value;
};
ZENTROVA_RECORD(BenchGenericStruct, Value);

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
    EncodeMsgpack(c, &out).IgnoreError();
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
    EncodeMsgpack(Chart(), &out).IgnoreError();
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

// Best of three decodes of text into a fresh V, in ms.
template <class V>
double DecodeMs(const std::string& text) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    V v;
    auto t0 = std::chrono::steady_clock::now();
    Status st = DecodeJson(std::string_view(text), &v);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!st.ok()) std::printf("decode failed: %s\n", st.message().c_str());
    best = std::min(best, ms);
  }
  return best;
}

// {"Table":{"k0000000":0,...}} or {"Value":{...}}: keys with the same long prefix, as stored
// symbol or order tables have, so that comparing two keys is not settled by their first byte.
std::string RecordText(const char* field, int keys) {
  std::string s = std::string("{\"") + field + "\":{";
  char key[32];
  for (int i = 0; i < keys; ++i) {
    std::snprintf(key, sizeof key, "%s\"SYMBOL%08d\":%d", i ? "," : "", i, i);
    s += key;
  }
  return s + "}}";
}

template <class V>
void RecordLine(const char* what, const char* field) {
  const double small = DecodeMs<V>(RecordText(field, 20000));
  const double large = DecodeMs<V>(RecordText(field, 200000));
  std::printf("app %s keys=20000 ms=%.1f keys=200000 ms=%.1f ratio=%.1f\n", what, small, large,
              small > 0 ? large / small : 0.0);
}

void Summary(const Collector& c, const char* what, const char* z, const char* p) {
  double zn = c.Ns(z), pn = c.Ns(p);
  std::printf("app %s zentrova=%.0f plain=%.0f ratio=%.3f\n", what, zn, pn, pn > 0 ? zn / pn : 0.0);
}

}  // namespace

}  // namespace zentrova

int main(int argc, char** argv) {
  using namespace zentrova;
  benchmark::Initialize(&argc, argv);
  Chart();
  Encoded();
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");  // the console reporter leaves a colour reset at the start of the next line
  Summary(reporter, "msgpack_chart_encode", "BM_EncodeZentrova", "BM_EncodePlain");
  Summary(reporter, "msgpack_chart_decode", "BM_DecodeZentrova", "BM_DecodePlain");
  RecordLine<BenchTableStruct>("record_json_table", "Table");
  RecordLine<BenchGenericStruct>("record_json_generic", "Value");
  benchmark::Shutdown();
  return 0;
}
