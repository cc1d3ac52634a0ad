/*
 * Turns one text command into calls on the loopback exchange or stream and returns the reply text,
 * beside the line reader and line writer a driving program needs around it. Arguments are taken
 * from the stream the caller passes in, so the command word must have been read from it first. An
 * unknown command yields an empty optional, which leaves the caller free to try commands of its
 * own.
 */
#include "tests/support/ExchangeCommands.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace zentrova {

std::optional<std::string> ExchangeCommand(FakeExchange& ex, FakeStream* stream, const std::string& cmd,
                                           std::istream& in) {
  if (cmd == "klines") {
    std::string symbol;
    int64_t minutes = 0;
    in >> symbol >> minutes;
    FakeExchange::Klines k;
    // The clock is cut to a whole minute before subtracting: at 125000 ms with minutes 1, (2 - 1)
    // * 60000 gives 60000.
    k.first_open = (FakeNowMs() / 60000 - minutes) * 60000;
    ex.SetKlines(symbol, k);
    return "ok";
  }
  if (cmd == "keys") {
    std::string api, secret;
    in >> api >> secret;
    ex.EnableSignedApi(api, secret);
    return "ok";
  }
  if (cmd == "clock") {
    int64_t offset = 0;
    in >> offset;
    // The offset counts from the local clock, not from the exchange's present time, so repeated
    // commands do not add up.
    ex.SetServerTime(FakeNowMs() + offset);
    return "ok";
  }
  if (cmd == "orders") {
    std::string all;
    for (const FakeExchange::PlacedOrder& o : ex.PlacedOrders())
      all += (all.empty() ? "" : ",") + std::to_string(o.id) + ":" + o.side + ":" + ex.OrderStatus(o.id);
    return "orders " + all;
  }
  if (cmd == "kline") {
    if (stream == nullptr) return "error no exchange here";
    std::string symbol;
    int64_t open = 0;
    int closed = 0;
    in >> symbol >> open >> closed;
    return "kline " + std::to_string(stream->PushKline(symbol, open, closed != 0));
  }
  return std::nullopt;
}

void ForEachInputLine(const std::function<void(const std::string&)>& each) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    // End of input and a read error both end the loop; text after the last newline is dropped.
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty()) each(line);
    }
  }
}

void SayLine(const std::string& line) {
  static std::mutex mu;
  std::string one = line;
  while (!one.empty() && (one.back() == '\n' || one.back() == '\r')) one.pop_back();
  for (char& c : one)
    if (c == '\n' || c == '\r') c = ' ';
  std::lock_guard<std::mutex> lock(mu);
  // Text and newline go out under one lock, so lines of two threads cannot mix.
  std::fwrite(one.data(), 1, one.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace zentrova
