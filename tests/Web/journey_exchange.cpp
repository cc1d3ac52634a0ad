// journey_exchange: the loopback exchange (REST, stream) and IP lookup in a process of their own,
// so that the account and the orders outlive a restart of the program under test.
//   journey_exchange <folder for the CA files>
// Prints "endpoints <rest port> <CA file> <IP lookup port>" once it serves, then answers one line
// per command read on standard input:
//   klines <symbol> <minutes>        one-minute candles of symbol up to now          -> "ok"
//   keys <api> <secret>              the signed API takes this key pair only         -> "ok"
//   account <asset>=<free> ...       the account's balances, nothing locked          -> "ok"
//   balances                         -> "balances <asset>:<free>:<locked>,..."
//   orders                           orders placed through the API -> "orders id:side:status,..."
//   script-order <step> ...          the next placement rests and then takes these steps, one per
//                                    "advance": "fill:<qty>" (part), "fill" (the rest), "cancel" -> "ok"
//   advance <order id>               the order's next step                           -> "advance 1|0"
//   kline <symbol> <open ms> 0|1     a kline event on the stream   -> "kline <connections reached>"
//   stream-accept 0|1                the stream takes new connections or refuses them -> "ok"
//   stream-drop                      the newest stream connection cut                -> "dropped 1|0"
// Ends at the end of standard input.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/ExchangeCommands.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/FakeIP.h"
#include "tests/support/FakeStream.h"

namespace zentrova {

namespace {

void Command(FakeExchange& ex, FakeStream& stream, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (std::optional<std::string> reply = ExchangeCommand(ex, &stream, cmd, in)) {
    SayLine(*reply);
  } else if (cmd == "account") {
    FakeExchange::Account a = ex.account();
    a.balances.clear();
    std::string item;
    while (in >> item) {
      size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      a.balances.push_back({item.substr(0, eq), item.substr(eq + 1), "0.00000000"});
    }
    ex.SetAccount(a);
    SayLine("ok");
  } else if (cmd == "balances") {
    std::string all;
    for (const FakeExchange::Balance& b : ex.account().balances)
      all += (all.empty() ? "" : ",") + b.asset + ":" + b.free + ":" + b.locked;
    SayLine("balances " + all);
  } else if (cmd == "script-order") {
    FakeExchange::OrderScript script;
    std::string step;
    while (in >> step) {
      FakeExchange::OrderStep s;
      if (step == "cancel") {
        s.kind = FakeExchange::OrderStep::Kind::kCancel;
      } else if (step.rfind("fill:", 0) == 0) {
        s.qty = step.substr(5);
      }
      script.later.push_back(s);
    }
    ex.ScriptNextOrder(script);
    SayLine("ok");
  } else if (cmd == "advance") {
    int64_t id = 0;
    in >> id;
    SayLine(std::string("advance ") + (ex.AdvanceOrder(id) ? "1" : "0"));
  } else if (cmd == "stream-accept") {
    int on = 1;
    in >> on;
    stream.Accept(on != 0);
    SayLine("ok");
  } else if (cmd == "stream-drop") {
    SayLine(std::string("dropped ") + (stream.DropTcp() ? "1" : "0"));
  } else {
    SayLine("error unknown command " + cmd);
  }
}

}  // namespace

}  // namespace zentrova

int main(int argc, char** argv) {
  using namespace zentrova;
  if (argc < 2) return 2;
  FakeExchange ex{std::filesystem::path(argv[1])};
  FakeStream stream(ex);
  FakeIP ip;
  SayLine("endpoints " + std::to_string(ex.port()) + " " + ex.ca_file() + " " + std::to_string(ip.port()));
  ForEachInputLine([&](const std::string& line) { Command(ex, stream, line); });
  return 0;
}
