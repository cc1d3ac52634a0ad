#pragma once
// The public IP-lookup service on loopback: plain HTTP, GET "/json/" answers a JSON object whose
// "query" is the address set with SetIP.

#include <mutex>
#include <string>

#include "app/Http.h"
#include "tests/support/FakeExchange.h"

namespace zentrova {

class FakeIP {
 public:
  explicit FakeIP(uint16_t port = 0);
  uint16_t port() const { return server_.port(); }
  // http://127.0.0.1:port
  HttpEndpoint Endpoint() const { return HttpEndpoint{"http", "127.0.0.1", port(), ""}; }
  void SetIP(std::string ip);
  int Hits() const { return server_.Hits("/json/"); }
  FakeHttpServer& server() { return server_; }

 private:
  mutable std::mutex mu_;
  std::string ip_ = "203.0.113.7";
  FakeHttpServer server_;
};

}  // namespace zentrova
