#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Cipher.h"
#include "app/Endpoints.h"
#include "tests/support/LogCapture.h"

namespace {

// A one-reply-per-connection plain HTTP server on 127.0.0.1.
class LoopbackHttp {
 public:
  LoopbackHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  void SetBody(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    body_ = std::move(body);
  }
  std::vector<std::string> RequestLines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string body;
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(req.substr(0, req.find("\r\n")));
        body = body_;
      }
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string body_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

class ScopedIPLookup {
 public:
  explicit ScopedIPLookup(uint16_t port) : saved_(GetEndpoints()) {
    Endpoints e = saved_;
    e.ip_lookup = HttpEndpoint{"http", "127.0.0.1", port, ""};
    SetEndpoints(e);
  }
  ~ScopedIPLookup() { SetEndpoints(saved_); }

 private:
  Endpoints saved_;
};

}  // namespace

TEST(GetExternalIP, ReadsQueryOfTheLookupReply) {
  LoopbackHttp server;
  ScopedIPLookup lookup(server.port());
  struct Case {
    const char* body;
    const char* ip;
  };
  for (Case c : {Case{R"({"status":"success","country":"X","query":"203.0.113.7","as":"AS1"})", "203.0.113.7"},
                 Case{R"({"QUERY":"198.51.100.1"})", "198.51.100.1"},
                 Case{R"({"Query":"2001:db8::1","status":"success"})", "2001:db8::1"}}) {
    server.SetBody(c.body);
    std::string ip = "stale";
    Status s = GetExternalIP(&ip);
    EXPECT_TRUE(s.ok()) << c.body << ": " << s.message();
    EXPECT_EQ(ip, c.ip);
  }
  ASSERT_FALSE(server.RequestLines().empty());
  EXPECT_EQ(server.RequestLines()[0], "GET /json/ HTTP/1.1");
}

TEST(GetExternalIP, AReplyWithoutAnAddressIsAFailedLookup) {
  LoopbackHttp server;
  ScopedIPLookup lookup(server.port());
  for (const char* body : {"<html>502 Bad Gateway</html>", "", R"({"status":"fail","message":"quota"})",
                           R"({"query":5})", R"({"query":""})", R"({"query":null})", R"(["203.0.113.7"])",
                           R"("203.0.113.7")"}) {
    LogCapture log;
    server.SetBody(body);
    std::string ip = "stale";
    EXPECT_FALSE(GetExternalIP(&ip).ok()) << body;
    EXPECT_EQ(ip, "") << body;
    EXPECT_TRUE(log.Contains("ОШИБКА!!! (")) << body;
  }
}

TEST(GetExternalIP, NoServiceIsAnError) {
  uint16_t port;
  {
    LoopbackHttp gone;
    port = gone.port();
  }
  ScopedIPLookup lookup(port);
  LogCapture log;
  std::string ip = "stale";
  EXPECT_FALSE(GetExternalIP(&ip).ok());
  EXPECT_EQ(ip, "");
  EXPECT_TRUE(log.Contains("ОШИБКА!!! ("));
}
