// web_backend: the program's start-up in a folder of its own against the loopback exchange,
// driven line by line on standard input, for the page, window and start-up time tests.
//   web_backend <folder> [--candles N] [--symbol S] [--rest-port P --ca F --ip-port Q] [--link-check-ms T]
//               [--disk-faults 1]
// The folder becomes the working folder; --candles stores N one-minute candles of S
// (BTCUSDT) ending now before the start. --rest-port, --ca and --ip-port reach an exchange and
// IP lookup served by another process (journey_exchange) instead of the loopback ones here, whose
// commands below then answer "error no exchange here"; --link-check-ms sets the silence after
// which the exchange link is checked again; --disk-faults puts db/ behind a disk the command
// "disk" can fail.
// The loopback exchange's stream is served too, so the exchange link comes up. Standard output
// carries "log <line>" for every log line, "token <secret>" (the GUI socket's access secret) and
// "port <n>" once the GUI server serves, and one answer line per command:
//   script <Type> [<hex frame> ...]  requests of Type no longer reach their handler; each
//                                    gets the frames as replies    -> "ok"
//   price-from-store                 "Price" requests answer with the stored candles -> "ok"
//   chart-whole <symbol>             the stored candles of symbol sent to the page as one
//                                    "Price" block, never in pieces  -> "chart-whole 1|0"
//   close-answer                     "BeforeClose_R" stores its CloseApp in the close state -> "ok"
//   send <hex frame>                 one frame to the page           -> "sent 1|0"
//   requests                         request types received so far   -> "requests T1,T2,..."
//   finished                         request types whose handling has ended, in the order
//                                    it ended                        -> "finished T1,T2,..."
//   training <name>|-                the training list: one name or empty -> "ok" (no run behind it:
//                                    empty it before the program ends, or the close waits for it)
//   bot 1|0                          the bot's work flag             -> "ok"
//   closeapp                         the close state                 -> "closeapp <state>"
//   close                            a close request to the window   -> "ok"
//   eval <script>                    script run in the window's page -> "eval <result>"
//   snapshot <path>                  PNG of the window's page        -> "snapshot 1|0"
//   kline <symbol> <open ms> 0|1     a kline event (open|closed) on the exchange's stream
//                                    -> "kline <connections reached>"
//   wave <symbol> <minutes>          the newest stored candles of symbol redrawn as a wave that
//                                    swings 10% every two hours, for trading signals -> "ok|error"
// The loopback exchange:
//   exchange-klines <symbol> <minutes>  one-minute candles of symbol up to now -> "ok"
//   exchange-keys <api> <secret>     the signed API takes this key pair only -> "ok"
//   exchange-filled <symbol> <side> <price> <qty>  a filled order in the history -> "filled <id>"
//   exchange-orders                  orders placed through the API  -> "orders id:side:status,..."
//   exchange-clock <ms>              the exchange's clock set that far from the local one -> "ok"
//   candles <symbol> <count>         count one-minute candles of symbol ending now stored
//                                    -> "candles ok"
// The store (what the program's own saves would refuse can be written here):
//   record <db> <key> <json>         the text stored as the record -> "ok"|"error <why>"
//   disk full|read-only|healthy      with --disk-faults, db/ fails as a full disk or a read-only
//                                    mount does, or works again      -> "ok"|"error <why>"
// Stored NN sets:
//   nn-set <name> [<minutes>|whole]  a small untrained set of ETHUSDT stored; with minutes, its
//                                    training range is the newest that many stored candles (drawn
//                                    as a wave), its window and targets fit their swings and its
//                                    triggers are set by hand; with "whole" its ranges span the
//                                    whole stored history
//                                    -> "nn-set ok"|"nn-set error <why>"
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Clock.h"
#include "app/Endpoints.h"
#include "app/Log.h"
#include "app/Record.h"
#include "app/WebApplication.h"
#include "app/Zentrova.h"
#include "exchange/LWebSocket.h"
#include "gui/WebApplication.h"
#include "storage/BD.h"
#include "storage/BDPrice.h"
#include "tests/support/DiskFaultEnv.h"
#include "tests/support/ExchangeCommands.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/FakeIP.h"
#include "tests/support/FakeStream.h"
#include "training/NN.h"
#include "trading/Engine.h"
#include "window/DesktopWindow.h"

namespace zentrova {

namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct Control {
  std::mutex mu;
  std::vector<std::string> requests;
  std::vector<std::string> finished;
  std::map<std::string, std::vector<std::string>> scripts;  // type -> reply frames
  bool price_from_store = false;
  bool close_answer = false;
};

Control& TheControl() {
  static Control* c = new Control();
  return *c;
}

struct TypeOnly {
  std::string Type;
};
struct PriceRequest {
  std::string Symbol;
  std::string Action;
};

}  // namespace

ZENTROVA_RECORD(TypeOnly, Type);
ZENTROVA_RECORD(PriceRequest, Symbol, Action);

namespace {

void SendStoredPrice(const std::vector<uint8_t>& frame) {
  PriceRequest req;
  if (!DecodeMsgpack(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), &req).ok()) return;
  if (req.Action != "SUBSCRIBE") return;
  std::vector<BDPriceStruct> candles;
  if (!BDPriceLoad(req.Symbol, 0, INT64_MAX, &candles).ok() || candles.empty()) return;
  std::vector<double> data = BDPriceToDataGUI(candles, candles.front().OpenTime, candles.back().OpenTime, "Kline");
  SendDataForChartGUI("Price", req.Symbol, "", "time", req.Symbol, "Kline", data).IgnoreError();
}

// The stored candles of symbol as one "Price" block, as long as it is: the page's reference for
// the same history sent in pieces.
bool SendWholeChart(const std::string& symbol) {
  std::vector<BDPriceStruct> candles;
  if (!BDPriceLoad(symbol, 0, INT64_MAX, &candles).ok() || candles.empty()) return false;
  DataForChartStruct m;
  m.Name1 = "Price";
  m.Name2 = symbol;
  m.Yunit = symbol;
  m.Xunit = "time";
  m.Info = "Kline";
  m.Data = BDPriceToDataGUI(candles, candles.front().OpenTime, candles.back().OpenTime, "Kline");
  return WebSocketWriteMessageGUI_JSON(m);
}

// Puts a recorder in front of every handler; run before the server serves.
void WrapHandlers() {
  for (auto& [type, handler] : MessageHandlers) {
    MessageHandlerFunc real = handler;
    std::string name = type;
    handler = [real, name](const std::vector<uint8_t>& frame) {
      Control& c = TheControl();
      std::vector<std::string> replies;
      bool scripted = false, price = false, close = false;
      {
        std::lock_guard<std::mutex> lock(c.mu);
        if (!frame.empty()) c.requests.push_back(name);
        auto it = c.scripts.find(name);
        if (it != c.scripts.end()) {
          scripted = true;
          replies = it->second;
        }
        price = name == "Price" && c.price_from_store;
        close = name == "BeforeClose_R" && c.close_answer;
      }
      // Counted however the handling ends, a throw included.
      struct Finished {
        Control& c;
        const std::string& name;
        bool counts;
        ~Finished() {
          if (!counts) return;
          std::lock_guard<std::mutex> lock(c.mu);
          c.finished.push_back(name);
        }
      } finished{c, name, !frame.empty()};
      if (price) {
        SendStoredPrice(frame);
      } else if (scripted && !close) {
        for (const std::string& r : replies) WebSocketWriteMessageGUI(r);
      } else {
        real(frame);
      }
    };
  }
}

void StoreCandles(const std::string& symbol, int64_t count) {
  const int64_t minute = 60000;
  const int64_t end = (std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() /
                       minute) *
                      minute;
  std::vector<BDPriceStruct> candles;
  candles.reserve(static_cast<size_t>(count));
  double price = 30000;
  for (int64_t i = 0; i < count; ++i) {
    BDPriceStruct c;
    c.OpenTime = Fixed64{end - (count - i) * minute};
    c.OpenPrice = price;
    price += ((i * 7919) % 21 - 10) * 0.5;
    c.ClosePrice = price;
    c.HighPrice = std::max(c.OpenPrice, c.ClosePrice) + 2;
    c.LowPrice = std::min(c.OpenPrice, c.ClosePrice) - 2;
    c.VolumeBase = 1 + (i % 13);
    candles.push_back(c);
  }
  Status st = BDPriceSave(symbol, candles);
  if (!st.ok()) {
    std::fprintf(stderr, "candles not stored: %s\n", st.message().c_str());
    std::exit(2);
  }
}

// Stored candles with swings wide enough for buy and sale signals after fees.
bool WaveCommand(const std::string& cmd, std::istringstream& in) {
  if (cmd != "wave") return false;
  std::string symbol;
  int64_t minutes = 0;
  in >> symbol >> minutes;
  std::vector<BDPriceStruct> candles;
  Status st = BDPriceLoad(symbol, 0, INT64_MAX, &candles);
  if (!st.ok() || minutes <= 0) {
    SayLine("error " + (st.ok() ? std::string("minutes") : st.message()));
    return true;
  }
  // The whole history is stored again, as the program stores it: a save of the newest candles
  // alone would add packs beside the ones that already hold them.
  const size_t from = candles.size() > static_cast<size_t>(minutes) ? candles.size() - static_cast<size_t>(minutes) : 0;
  for (size_t i = 0; from + i < candles.size(); ++i) {
    BDPriceStruct& c = candles[from + i];
    c.OpenPrice = 30000 * (1 + 0.05 * std::sin(static_cast<double>(i) * 2 * M_PI / 120));
    c.ClosePrice = 30000 * (1 + 0.05 * std::sin(static_cast<double>(i + 1) * 2 * M_PI / 120));
    c.HighPrice = std::max(c.OpenPrice, c.ClosePrice) + 2;
    c.LowPrice = std::min(c.OpenPrice, c.ClosePrice) - 2;
  }
  st = BDPriceSave(symbol, candles);
  SayLine(st.ok() ? "ok" : "error " + st.message());
  return true;
}

// The exchange's live stream, for the chart's live candle.
FakeStream* g_stream = nullptr;

FakeExchange* g_exchange = nullptr;

// The stream's "kline", and the exchange's commands, named with "exchange-" before them.
bool ExchangeLine(const std::string& cmd, std::istringstream& in) {
  if (cmd != "kline" && cmd.rfind("exchange-", 0) != 0) return false;
  if (!g_exchange) {
    SayLine("error no exchange here");
    return true;
  }
  if (cmd == "exchange-filled") {
    const int64_t now = FakeNowMs();
    std::string symbol, side, price, qty;
    in >> symbol >> side >> price >> qty;
    SayLine("filled " + std::to_string(g_exchange->AddFilledOrder(symbol, side, price, qty, now - 3600000)));
  } else if (std::optional<std::string> reply =
                 ExchangeCommand(*g_exchange, g_stream, cmd == "kline" ? cmd : cmd.substr(9), in)) {
    SayLine(*reply);
  } else {
    return false;
  }
  return true;
}

DiskFaultEnv* g_disk = nullptr;

bool StoreLine(const std::string& cmd, std::istringstream& in) {
  if (cmd == "record") {
    std::string db, key, json;
    in >> db >> key;
    std::getline(in >> std::ws, json);
    Status st = DBSaveJson(db, key, json);
    SayLine(st.ok() ? "ok" : "error " + st.message());
  } else if (cmd == "disk") {
    std::string mode;
    in >> mode;
    if (!g_disk) {
      SayLine("error no --disk-faults");
    } else if (mode == "full" || mode == "read-only" || mode == "healthy") {
      if (mode == "full") g_disk->Full();
      if (mode == "read-only") g_disk->ReadOnly();
      if (mode == "healthy") g_disk->Healthy();
      SayLine("ok");
    } else {
      SayLine("error mode " + mode);
    }
  } else {
    return false;
  }
  return true;
}

// A set the bot can run at once: four points over the last 50 minutes, untrained weights.
bool NNSetCommand(const std::string& cmd, std::istringstream& in) {
  if (cmd != "nn-set") return false;
  NNSetStruct s;
  std::string span;
  in >> s.Name >> span;
  int64_t minutes = 0;
  if (span != "whole" && !span.empty()) minutes = std::strtoll(span.c_str(), nullptr, 10);
  s.In_Points = 4;
  s.In_Capture = 50;
  s.Output.resize(1);
  s.Output[0].Weight = 1;
  s.Output[0].StopBuy = s.Output[0].StopSale = 0.03;
  s.Output[0].InversePower = 1;
  s.TriggerTSMatrixSize = s.Normalization_NSamples = s.NChartPoint = s.Epoch = 10;
  s.StatisticIn_NSamples = s.SubEpochShow = 10;
  s.DataTrain = s.TriggerInterval = {{"ETHUSDT", 0, 1}};
  s.Test = s.DataStatistic = {"ETHUSDT", 1, 2};
  std::vector<BDPriceStruct> candles;
  if (minutes > 0 && BDPriceLoad("ETHUSDT", 0, INT64_MAX, &candles).ok() && !candles.empty()) {
    const size_t from = candles.size() > static_cast<size_t>(minutes) ? candles.size() - static_cast<size_t>(minutes) : 0;
    s.DataTrain[0].TimeStart = candles[from].OpenTime;
    s.DataTrain[0].TimeEnd = candles.back().OpenTime;
    s.TriggerAlgorithm = "Manual";  // a run ends without a search
    // Inputs and targets on the swings of candles drawn as a wave.
    s.In_Capture = 300;
    s.In_Points = 3;
    s.Output[0].Gap = 0.0001;
    s.Output[0].StopBuy = s.Output[0].StopSale = 0;
  } else if (span == "whole") {
    const int64_t end = 4102444800000;  // 2100-01-01: past every stored candle
    s.DataTrain = s.TriggerInterval = {{"ETHUSDT", 0, end}};
    s.Test = s.DataStatistic = {"ETHUSDT", 0, end};
  }
  s.In_PN.Px = {0, 0.05, 0.1, 0.2};
  s.In_PN.Py = {0, 0.25, 0.5, 1};
  s.OutRangeFrom = -100;
  s.OutRangeTo = 100;
  Status st = s.NN.SetType("MLP");
  if (st.ok()) st = s.InitDefault();
  if (st.ok()) st = s.NN.Read_Range();
  if (st.ok()) st = s.NN.Read_NInNOut();
  if (st.ok()) st = SaveNN(s);
  SayLine(st.ok() ? "nn-set ok" : "nn-set error " + st.message());
  return true;
}

void Command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  Control& c = TheControl();
  if (cmd == "script") {
    std::string type, hex;
    in >> type;
    std::vector<std::string> frames;
    while (in >> hex) frames.push_back(FromHex(hex));
    std::lock_guard<std::mutex> lock(c.mu);
    c.scripts[type] = frames;
    SayLine("ok");
  } else if (cmd == "price-from-store") {
    std::lock_guard<std::mutex> lock(c.mu);
    c.price_from_store = true;
    SayLine("ok");
  } else if (cmd == "chart-whole") {
    std::string symbol;
    in >> symbol;
    SayLine(std::string("chart-whole ") + (SendWholeChart(symbol) ? "1" : "0"));
  } else if (cmd == "close-answer") {
    std::lock_guard<std::mutex> lock(c.mu);
    c.close_answer = true;
    SayLine("ok");
  } else if (cmd == "send") {
    std::string hex;
    in >> hex;
    SayLine(std::string("sent ") + (WebSocketWriteMessageGUI(FromHex(hex)) ? "1" : "0"));
  } else if (cmd == "requests") {
    std::string all;
    {
      std::lock_guard<std::mutex> lock(c.mu);
      for (const std::string& r : c.requests) all += (all.empty() ? "" : ",") + r;
    }
    SayLine("requests " + all);
  } else if (cmd == "finished") {
    std::string all;
    {
      std::lock_guard<std::mutex> lock(c.mu);
      for (const std::string& r : c.finished) all += (all.empty() ? "" : ",") + r;
    }
    SayLine("finished " + all);
  } else if (cmd == "training") {
    std::string name;
    in >> name;
    std::unique_lock<BDRWMutex> lock(DBMutex);
    TrainingNNList.clear();
    if (name != "-") TrainingNNList.push_back(name);
    SayLine("ok");
  } else if (cmd == "bot-weighs") {
    // The stored bot record weighs the named set (or none with "-").
    std::string name;
    in >> name;
    BotStruct bot = BotLoadOrDefault();
    bot.NNWeight.clear();
    if (name != "-") bot.NNWeight[name] = 1;
    SayLine(bot.SaveChecked().ok() ? "ok" : "error");
  } else if (cmd == "bot") {
    std::string v;
    in >> v;
    BotWorkSet(v == "1");
    SayLine("ok");
  } else if (cmd == "closeapp") {
    SayLine("closeapp " + CloseAppAnswer());
  } else if (cmd == "close") {
    // Said first: a close granted at once may end the program before a later line is written.
    SayLine("ok");
    DesktopWindowRequestClose();
  } else if (cmd == "eval") {
    std::string script = line.size() > 5 ? line.substr(5) : "";
    DesktopWindowEvaluate(script, [](std::string r) { SayLine("eval " + r); });
  } else if (cmd == "snapshot") {
    std::string path;
    in >> path;
    DesktopWindowSnapshot(path, [](bool ok) { SayLine(std::string("snapshot ") + (ok ? "1" : "0")); });
  } else if (cmd == "candles") {
    std::string symbol;
    int64_t count = 0;
    in >> symbol >> count;
    StoreCandles(symbol, count);
    SayLine("candles ok");
  } else if (ExchangeLine(cmd, in)) {
  } else if (StoreLine(cmd, in)) {
  } else if (NNSetCommand(cmd, in)) {
  } else if (!WaveCommand(cmd, in)) {
    SayLine("error unknown command " + cmd);
  }
}

}  // namespace

}  // namespace zentrova

int main(int argc, char** argv) {
  using namespace zentrova;
  if (argc < 2) return 2;
  BlockCloseSignals();
  std::filesystem::path folder = std::filesystem::absolute(argv[1]);
  int64_t candles = 0;
  std::string symbol = "BTCUSDT";
  int rest_port = 0, ip_port = 0, link_check_ms = 0;
  bool disk_faults = false;
  std::string ca;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--candles") candles = std::atoll(argv[i + 1]);
    if (a == "--symbol") symbol = argv[i + 1];
    if (a == "--rest-port") rest_port = std::atoi(argv[i + 1]);
    if (a == "--ca") ca = argv[i + 1];
    if (a == "--ip-port") ip_port = std::atoi(argv[i + 1]);
    if (a == "--link-check-ms") link_check_ms = std::atoi(argv[i + 1]);
    if (a == "--disk-faults") disk_faults = std::atoi(argv[i + 1]) != 0;
  }
  std::filesystem::create_directories(folder);
  std::filesystem::current_path(folder);

  Endpoints e = GetEndpoints();
  if (rest_port > 0) {
    e.rest = HttpEndpoint{"https", "localhost", static_cast<uint16_t>(rest_port), ca};
    e.stream = e.rest;
    e.ip_lookup = HttpEndpoint{"http", "127.0.0.1", static_cast<uint16_t>(ip_port), ""};
  } else {
    static FakeExchange* exchange = new FakeExchange(folder / "ca");
    static FakeIP* ip = new FakeIP();
    g_exchange = exchange;
    g_stream = new FakeStream(*exchange);
    e.rest = HttpEndpoint{"https", "localhost", exchange->port(), exchange->ca_file()};
    e.stream = g_stream->Endpoint();
    e.ip_lookup = HttpEndpoint{"http", "127.0.0.1", ip->port(), ""};
  }
  SetEndpoints(e);
  if (link_check_ms > 0) {
    LinkTimings t = GetLinkTimings();
    t.check_period_ms = link_check_ms;
    SetLinkTimings(t);
  }

  if (candles > 0) StoreCandles(symbol, candles);
  // Installed before any other thread works on files, and never taken away: the process ends
  // with it in place.
  if (disk_faults) {
    g_disk = new DiskFaultEnv("db/");
    static ScopedEnv* installed = new ScopedEnv(g_disk);
    (void)installed;
  }

  LogSetObserver([](const std::string& line) {
    if (line.find("Запущен слушатель для GUI по адрессу") != std::string::npos) WrapHandlers();
    SayLine("log " + line);
    if (line.find("Запуск сервер для GUI по адрессу") != std::string::npos) {
      SayLine("token " + GUIAccessToken());
      SayLine("port " + std::to_string(PortGUI.load()));
    }
  });

  std::thread([] { ForEachInputLine(Command); }).detach();

  std::string program = (folder / "zentrova").string();
  std::vector<char*> args{program.data(), nullptr};
  return ZentrovaMain(1, args.data());
}
