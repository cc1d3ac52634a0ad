#pragma once
// The exchange's WebSocket stream at "/ws" on a FakeExchange's TLS server: SUBSCRIBE,
// UNSUBSCRIBE and LIST_SUBSCRIPTIONS per connection, kline events for subscribed symbols, and
// faults on demand. Every method may be called from the test thread while connections run.
//
// Each connection is served by the fake server's connection thread alone (reads, replies,
// pushed events and faults), so nothing here needs the client to cooperate; commands from the
// test are picked up within a few milliseconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/FakeExchange.h"

namespace zentrova {

struct StreamRequest {
  int conn = 0;          // 1 for the first connection accepted, and so on
  std::string text;      // the frame as received
  std::string method;    // "" when the frame was no request
  std::vector<std::string> params;
  bool params_null = false;
  int64_t id = -1;
  std::chrono::steady_clock::time_point at;
};

class FakeStream {
 public:
  // How the fake answers a request.
  struct Reply {
    enum Kind {
      kNormal,       // {"result":null,"id":N} (LIST: the connection's stream names)
      kOmit,         // no reply at all
      kEmptyResult,  // {"result":[],"id":N}: a refusal (nothing subscribed)
      kError,        // {"error":{"code":2,"msg":"Invalid request"},"id":N} (nothing subscribed)
    } kind = kNormal;
    int delay_ms = 0;  // the reply comes this long after the request
  };

  // Routes "/ws" of ex's server to this fake; ex must outlive it. The destructor ends every
  // connection this fake serves and returns once none runs any more.
  explicit FakeStream(FakeExchange& ex);
  ~FakeStream();
  FakeStream(const FakeStream&) = delete;
  FakeStream& operator=(const FakeStream&) = delete;

  // The stream endpoint for app/Endpoints.h (same host, port and CA as the REST API).
  HttpEndpoint Endpoint() const;

  void SetReply(const std::string& method, Reply reply);
  // Refuses every upgrade (503) until Accept(true).
  void Accept(bool accept);

  // A kline event for symbol, values from FakeExchange::CandleValues(open_time), event time
  // from the fake's server clock, to every connection that subscribed the symbol's stream.
  // Returns how many connections it went to.
  int PushKline(const std::string& symbol, int64_t open_time, bool closed);
  // Any text frame, to the newest connection; false when there is none.
  bool PushRaw(const std::string& text);
  // A ping with this payload, from the server, to the newest connection.
  bool PushPing(const std::string& payload);

  // Faults on the newest live connection; false when there is none.
  bool DropTcp();
  bool SendClose();
  // Keeps reading and answering, but every pong it would send is left out.
  bool StopPongs();
  // Stops reading from the connection (what it sends still goes out), so the program's
  // writes back up behind a full socket; until the connection ends.
  bool StallReads();

  // Connections accepted so far, and those still open.
  int Accepted() const;
  int Open() const;
  // Waits until at least n connections were accepted.
  bool WaitAccepted(int n, std::chrono::milliseconds timeout) const;
  // The stream names subscribed on the newest live connection.
  std::set<std::string> Subscribed() const;
  // Waits until the newest live connection has exactly these subscriptions.
  bool WaitSubscribed(const std::set<std::string>& streams, std::chrono::milliseconds timeout) const;
  // Every frame received, in order.
  std::vector<StreamRequest> Requests() const;
  // Runs on the connection's thread for every request as it is read.
  void OnRequest(std::function<void(const StreamRequest&)> fn);

  // The kline event text that PushKline sends (for tests that feed the handler directly).
  static std::string KlineText(const std::string& symbol, int64_t open_time, bool closed, int64_t event_time);

  struct Conn;  // one accepted connection; defined in FakeStream.cpp
  struct Gate;  // the connections inside Serve; outlives the fake (FakeStream.cpp)

 private:
  void Serve(FakeConn conn, boost::beast::http::request<boost::beast::http::string_body> req);
  std::shared_ptr<Conn> Newest() const;

  FakeExchange& ex_;
  // Shared with the route's handler, which a connection thread may have copied before the
  // destructor replaced it: the handler looks at the gate before it touches this fake.
  std::shared_ptr<Gate> gate_;
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  bool accept_ = true;
  int accepted_ = 0;
  std::vector<std::shared_ptr<Conn>> open_;
  std::vector<StreamRequest> requests_;
  std::function<void(const StreamRequest&)> on_request_;
};

}  // namespace zentrova
