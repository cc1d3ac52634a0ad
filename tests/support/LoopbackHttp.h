#pragma once
// A minimal plain HTTP server on 127.0.0.1: every connection gets one 200 reply carrying the
// body set last, then is closed. It keeps each request's first line, so a test can see what
// was asked and whether anything was asked at all.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentrova {

class LoopbackHttp {
 public:
  LoopbackHttp();
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  uint16_t port() const { return port_; }
  void SetBody(std::string body);
  // "GET /path HTTP/1.1", one per connection served, in order.
  std::vector<std::string> RequestLines();

 private:
  void Serve();

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string body_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace zentrova
