/*
 * Listens on a loopback socket and answers connections one at a time on a background thread, from
 * the constructor until the destructor. The test's thread and the serving thread share the body
 * and the recorded request lines under one mutex, so SetBody affects replies not yet prepared.
 */
#include "tests/support/LoopbackHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace zentrova {

LoopbackHttp::LoopbackHttp() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 8);
  // The port in a was zero, so the system chose a free one; it is read back here.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

LoopbackHttp::~LoopbackHttp() {
  stop_ = true;
  // Joined before the close, so the thread never polls a closed descriptor.
  thread_.join();
  ::close(fd_);
}

void LoopbackHttp::SetBody(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  body_ = std::move(body);
}

std::vector<std::string> LoopbackHttp::RequestLines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void LoopbackHttp::Serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit lets an idle loop notice stop_.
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
      // Recorded before the reply, so a client holding its answer finds its line in RequestLines.
      lines_.push_back(req.substr(0, req.find("\r\n")));
      body = body_;
    }
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(c, resp.data(), resp.size());
    ::close(c);
  }
}

}  // namespace zentrova
