#pragma once
// Loopback stand-ins for the outside services, for tests and the fake_exchange tool.
//
// FakeHttpServer: an HTTP/1.1 server on 127.0.0.1 (TLS or plain) that answers from a route
// table of handlers, keyed by method and path. Each connection runs on a thread of its own, so
// a handler may block (a stall) without holding up others. Handlers may be added while the
// server runs. Stop() (also run by the destructor) unblocks every connection and joins it.
//
// FakeExchange: the exchange's REST API over TLS with a certificate of a TestCA made at start:
// "/api/v3/time", "/api/v3/ping" and "/api/v3/exchangeInfo", with a controllable clock and
// injectable faults. Later routes (signed REST, the stream) are added through server().Route /
// server().RouteUpgrade.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "app/Http.h"
#include "tests/support/TestCA.h"

namespace zentrova {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // after '?', undecoded
  std::map<std::string, std::string> params;  // query members, percent-decoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // the connection it came on, numbered from 1 in the order accepted
  std::chrono::steady_clock::time_point received{};  // when its last byte was read
};

struct FakeResponse {
  int status = 200;
  std::string content_type = "application/json;charset=UTF-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Hold the connection without answering until the server stops or ReleaseStalls().
  bool stall = false;
  // Close the connection without answering.
  bool drop = false;
  // When set, these bytes go out as the whole reply (a broken one, say) and the connection
  // waits for its next request; with drop, it is closed after them.
  std::string raw{};
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

// An accepted connection handed over whole (a WebSocket upgrade): exactly one stream is set.
// The handler runs on the connection's thread and returns when it is done with it; it should
// return soon after stopping() becomes true (Stop() also shuts the socket down).
struct FakeConn {
  boost::beast::ssl_stream<boost::beast::tcp_stream>* tls = nullptr;
  boost::beast::tcp_stream* plain = nullptr;
  std::function<bool()> stopping;
};
using FakeUpgradeHandler =
    std::function<void(FakeConn conn, boost::beast::http::request<boost::beast::http::string_body> req)>;

class FakeHttpServer {
 public:
  struct Options {
    bool tls = false;
    std::string cert_file;  // PEM chain, leaf first
    std::string key_file;
    uint16_t port = 0;      // 0: any free port
  };

  explicit FakeHttpServer(Options options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const { return port_; }
  bool tls() const { return options_.tls; }

  void Route(const std::string& method, const std::string& path, FakeHandler handler);
  // Requests for path that ask for an upgrade ("Upgrade" header) go to handler.
  void RouteUpgrade(const std::string& path, FakeUpgradeHandler handler);

  // Requests received per path (routed or not).
  int Hits(const std::string& path) const;
  std::vector<FakeRequest> Requests() const;
  // Connections accepted so far, and of those (TLS) the ones that resumed an earlier session.
  int Connections() const { return connections_.load(); }
  int ResumedSessions() const { return resumed_.load(); }

  // Each reply says "Connection: close"; the server then waits for the client to close the
  // connection, and a request sent on it anyway is received (and counted) but not answered.
  void SetCloseAfterEachReply(bool on) { close_after_reply_ = on; }
  // The next n requests that arrive on a connection which has already served one are received
  // (and counted) and their connection is closed unanswered: a server's idle time-out crossing
  // a request on its way.
  void DropNextReusedRequests(int n = 1) { drop_reused_ = n; }
  // Closes every connection that waits for its next request, as a server's idle time-out does.
  void CloseIdleConnections();

  // Lets every stalled connection go (it is then closed without an answer).
  void ReleaseStalls();
  void Stop();

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(Conn* conn);
  template <typename Stream>
  void ServeHttp(Stream& stream, Conn* conn, FakeConn whole);
  FakeResponse Dispatch(const FakeRequest& req);
  void WaitStall();

  Options options_;
  uint16_t port_ = 0;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::atomic<int> connections_{0};
  std::atomic<int> resumed_{0};
  std::atomic<bool> close_after_reply_{false};
  std::atomic<int> drop_reused_{0};

  mutable std::mutex mu_;  // guards everything below
  std::map<std::pair<std::string, std::string>, FakeHandler> routes_;
  std::map<std::string, FakeUpgradeHandler> upgrades_;
  std::map<std::string, int> hits_;
  std::vector<FakeRequest> requests_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::condition_variable stall_cv_;
  uint64_t stall_epoch_ = 0;
};

class FakeExchange {
 public:
  enum class Fault {
    kNone,
    kHtml5xx,       // a 502 with an HTML page
    kErrorObject,   // a 400 with the exchange's error object {"code":..,"msg":..}
    kNoServerTime,  // a JSON object without "serverTime" (for /api/v3/time)
    kNoSymbols,     // exchange information without "symbols"
    kStall,         // no answer at all
    kDrop,          // the connection closed without an answer
    kCutBody,       // the reply's head and half its body, then the connection closed
    kTooMany,       // a 429 (-1003) with the Retry-After of SetRetryAfter
    kBanned,        // a 418 (-1003, the address banned) with the Retry-After of SetRetryAfter
  };
  // The Retry-After value (seconds, sent as given) of kTooMany and kBanned; "" leaves it out.
  void SetRetryAfter(std::string value);
  // Every reply (of every route and fault) carries "X-MBX-USED-WEIGHT-1M: <value>"; "" (the
  // default) leaves the header out.
  void SetUsedWeight(std::string value);

  // The one-minute history "/api/v3/klines" serves for a symbol; candle values come from
  // CandleValues(open time), so every run sees the same history.
  struct Klines {
    int64_t first_open = 0;          // the symbol's first candle (a whole minute)
    int64_t last_open = -1;          // the newest candle; -1: the server clock's current minute
    std::set<int64_t> holes{};       // open times never sent
    std::set<int64_t> duplicates{};  // open times sent twice in a row
    bool disorder = false;           // the first two candles of every page swapped
    bool ignore_start = false;       // every page from first_open on, whatever was asked
    int64_t bad_row_open = -1;       // this candle's element 3 is a number, not a text
  };
  void SetKlines(const std::string& symbol, Klines klines);
  // The klines route's reply to req (without its fault), for a test's own route around it.
  FakeResponse KlinesReply(const FakeRequest& req);

  // The signed API: every request must carry api_key in "X-MBX-APIKEY", end in
  // "&signature=<HMAC-SHA256(secret, the bytes before it)>" and hold a timestamp inside its
  // recvWindow by the server clock; otherwise it is answered as the exchange does (-2014,
  // -2015, -1022, -1021). Served: the account, the key's restrictions, LIMIT orders (placed,
  // queried, cancelled), "/api/v3/allOrders" and "/api/v3/myTrades" with symbol, orderId /
  // fromId, startTime, endTime (at most 24 h apart) and limit (default 500, at most 1000):
  // with startTime or an id the oldest matching rows come first, without them the newest
  // `limit` rows, oldest first.
  void EnableSignedApi(const std::string& api_key, const std::string& secret);
  // Queries that passed verification, in the order received (the bytes before "&signature=").
  std::vector<std::string> SignedQueries() const;
  // Every reply of the signed API passes through filter (when set) before it goes out, after
  // the request was served: a test may rewrite, replace or delay it (the filter runs on the
  // connection's thread and may block). An empty function removes it.
  using ReplyFilter = std::function<void(const FakeRequest& req, FakeResponse& reply)>;
  void SetSignedReplyFilter(ReplyFilter filter);

  // The account the signed API keeps. Amounts are decimal texts as the exchange sends them (a
  // test may put any text there); placing, filling and ending orders move them, and each change
  // sets the account's update time to the server time.
  struct Balance {
    std::string asset, free, locked;
  };
  struct Account {
    int64_t maker = 10, taker = 10, buyer = 0, seller = 0;  // units of 1/10000
    bool can_trade = true, can_withdraw = false, can_deposit = true;
    std::string account_type = "SPOT";
    std::vector<std::string> permissions{"SPOT"};
    std::vector<Balance> balances{{"BTC", "0.50000000", "0.00000000"}, {"USDT", "1000.00000000", "0.00000000"}};
  };
  void SetAccount(Account account);
  Account account() const;
  int64_t AccountUpdateTime() const;

  // What happens to a placed LIMIT order. A placement locks what the order may spend (BUY:
  // price x quantity of the quote asset, SELL: the quantity of the base asset) and is refused
  // with -2010 when the free amount is short. A fill pays the commission (taker rate at
  // placement, maker rate later) in the asset received; an order that ends unlocks the rest.
  struct OrderStep {
    enum class Kind { kFill, kExpire, kCancel };
    Kind kind = Kind::kFill;
    std::string qty{};    // kFill: the base quantity traded; "" = all that is left
    std::string price{};  // kFill: the trade price; "" = the order's own (a better one may be given)
  };
  struct OrderScript {
    int reject_code = 0;  // refuse the placement with this exchange error; nothing is kept
    std::string reject_msg{};
    std::vector<OrderStep> at_placement{};  // run before the reply, whose "fills" list them
    std::vector<OrderStep> later{};         // run one at a time by AdvanceOrder
  };
  // A placement may carry newClientOrderId (a second one with the same id is refused with
  // -2010); a query or cancel may name the order by origClientOrderId instead of orderId.
  // Queued: each placement takes the next script; with none queued an order rests as NEW.
  void ScriptNextOrder(OrderScript script);
  // Drops the scripts no placement has taken.
  void ClearScripts();
  // Runs the order's next later step; false when none is left or the order has ended.
  bool AdvanceOrder(int64_t order_id);
  // The exchange forgets a working order that has traded nothing: its lock is given back and
  // every request naming it is answered "Order does not exist.". False for any other order.
  bool ForgetOrder(int64_t order_id);
  // A FILLED order made at time, in `fills` equal trades at that time, outside the account's
  // balances: history for the list requests. Returns its order id.
  int64_t AddFilledOrder(const std::string& symbol, const std::string& side, const std::string& price,
                         const std::string& qty, int64_t time, int fills = 1);
  // Every order placed through the API (not seeded history), by placement.
  struct PlacedOrder {
    int64_t id = 0;
    std::string client_id, side, status;
  };
  std::vector<PlacedOrder> PlacedOrders() const;
  // The order's status word ("" for an unknown id).
  std::string OrderStatus(int64_t order_id) const;

  struct Order;  // a placed or seeded order (FakeExchange.cpp)
  struct Trade;  // one fill of an order

  // Open, high, low, close and volume of the candle opening at open_time.
  static std::array<double, 5> CandleValues(int64_t open_time);

  // Makes its CA and certificate under dir (created when missing).
  explicit FakeExchange(const std::filesystem::path& dir, uint16_t port = 0);
  ~FakeExchange();

  uint16_t port() const { return server_->port(); }
  const std::string& ca_file() const { return ca_.ca_file(); }
  // https://localhost:port with the fake's CA as the only trusted root.
  HttpEndpoint RestEndpoint() const;

  // The server clock: reads ms now and runs on with the local monotonic clock.
  void SetServerTime(int64_t ms);
  int64_t ServerTime() const;

  void SetFault(const std::string& path, Fault fault);
  // The fault, from the request after the next `passing` ones on (a fetch cut in its middle).
  void SetFaultAfter(const std::string& path, Fault fault, int passing);
  // Replaces the exchange-information reply (a JSON text; serverTime is not added).
  void SetExchangeInfoBody(std::string body);
  // The default reply: a few symbols with the filters the exchange sends, the current server time.
  std::string DefaultExchangeInfoBody() const;

  int Hits(const std::string& path) const { return server_->Hits(path); }
  FakeHttpServer& server() { return *server_; }
  void Stop() { server_->Stop(); }

 private:
  FakeResponse Faulted(const std::string& path, FakeResponse normal) const;
  FakeResponse FaultedReply(const std::string& path, FakeResponse normal, const std::string& retry) const;
  // Empty when the request passes; otherwise the exchange's error reply.
  bool VerifySigned(const FakeRequest& req, FakeResponse* error);
  FakeResponse SignedReply(const FakeRequest& req);
  std::string api_key_, secret_;
  std::vector<std::string> signed_queries_;
  ReplyFilter reply_filter_;  // under mu_
  // Under mu_: account, orders and trades.
  void FillLocked(Order& o, const OrderStep& step, bool taker, std::vector<int64_t>* trade_ids);
  void EndLocked(Order& o, const char* status, int64_t time);
  bool RunStepLocked(Order& o, const OrderStep& step, bool taker, std::vector<int64_t>* trade_ids);
  void AdjustLocked(const std::string& asset, int64_t free_delta, int64_t locked_delta);
  int64_t NowLocked() const;
  int64_t FreeLocked(const std::string& asset) const;
  FakeResponse ListReply(const FakeRequest& req);
  FakeResponse OrderReply(const FakeRequest& req);

  Account account_;
  int64_t account_update_time_ = 0;
  std::vector<OrderScript> scripts_;
  std::vector<std::unique_ptr<Order>> orders_;  // by placement
  std::vector<std::unique_ptr<Trade>> trades_;
  int64_t next_order_id_ = 1000;
  int64_t next_trade_id_ = 5000;

  TestCA ca_;
  mutable std::mutex mu_;  // guards the clock, faults, the body override and the signed API's state
  int64_t time_base_ms_ = 0;
  std::chrono::steady_clock::time_point time_set_at_;
  std::map<std::string, Fault> faults_;
  mutable std::map<std::string, int> passing_;  // requests of a path still answered before its fault
  std::string retry_after_ = "30";
  std::string used_weight_;
  std::string exchange_info_body_;
  std::map<std::string, Klines> klines_;
  std::unique_ptr<FakeHttpServer> server_;
};

// Returns the local wall clock in Unix ms.
int64_t FakeNowMs();

}  // namespace zentrova
