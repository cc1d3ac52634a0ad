#pragma once
// The loopback exchange driven by text lines, for the programs the page and journey tests start
// (their scripts speak to them over standard input and output):
//   klines <symbol> <minutes>      one-minute candles of symbol up to now       -> "ok"
//   keys <api> <secret>            the signed API takes this key pair only      -> "ok"
//   orders                         orders placed through the API -> "orders id:side:status,..."
//   clock <ms>                     the server clock set that far from the local one -> "ok"
//   kline <symbol> <open ms> 0|1   a kline event on the stream -> "kline <connections reached>"

#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "tests/support/FakeExchange.h"
#include "tests/support/FakeStream.h"

namespace zentrova {

// The reply to cmd (its arguments read from in), or nothing when cmd is none of the above.
// Without a stream "kline" is answered with an error.
std::optional<std::string> ExchangeCommand(FakeExchange& ex, FakeStream* stream, const std::string& cmd,
                                           std::istream& in);

// Calls each with every non-empty line read from standard input, until its end. Plain reads: a
// thread blocked inside stdio's stdin would hold the stream lock that a final fflush(nullptr)
// waits for.
void ForEachInputLine(const std::function<void(const std::string&)>& each);

// line on standard output as one whole line (line breaks inside it made spaces); safe to call
// from any thread.
void SayLine(const std::string& line);

}  // namespace zentrova
