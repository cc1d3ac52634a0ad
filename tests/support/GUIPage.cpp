/*
 * Plays the client against the GUI web server, from whole pages down to single bytes. GUIPage
 * hides a WebSocket stream that, once its handshake is done, is driven by a private I/O thread:
 * the test thread posts work to it and takes messages from a queue that the read loop fills.
 * RawConnection works on a blocking socket instead, building frames itself so that their headers
 * can lie, and ServerMessages turns the bytes it reads back into messages. TestGUIServer starts
 * the server on a thread and uses a probe message to learn when a page has become the connection
 * the server writes to. WithAccessToken supplies the token for the upgrade requests, while
 * MessageType lets the receiving side tell messages apart without decoding them.
 */
#include "tests/support/GUIPage.h"

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <msgpack.hpp>

#include "app/Channel.h"
#include "app/Record.h"
#include "app/WebApplication.h"

namespace zentrova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace zlib = boost::beast::zlib;
using tcp = boost::asio::ip::tcp;

namespace {

// Reads the top map's "Type" and stops there: a chart block or a statistic of many megabytes
// is not made into a tree to tell what it is.
struct TypeVisitor : msgpack::null_visitor {
  // Maps and arrays open around the current item: 0 outside, 1 directly inside the top container,
  // 2 or more in nested ones.
  int depth = 0;
  bool top_map = false;  // the message is a map
  bool at_key = false;   // a key of the top map is being read
  bool at_type = false;  // the value of its "Type" key is next
  bool found = false;
  std::string type;

  // For {"Type": "Probe"}, start_map makes depth 1, the key "Type" sets at_type, and the next
  // string, "Probe", is stored. Strings in nested containers, or in a top-level array, fall out at
  // the first test.
  bool visit_str(const char* v, uint32_t size) {
    if (depth != 1 || !top_map) return true;
    if (at_key) {
      at_type = std::string_view(v, size) == "Type";
    } else if (at_type) {
      type.assign(v, size);
      found = true;
      // Returning false makes the parser stop here; found tells this stop from the one in
      // end_map_value.
      return false;
    }
    return true;
  }
  bool start_map(uint32_t) {
    if (depth == 0) top_map = true;
    ++depth;
    return true;
  }
  bool end_map() {
    --depth;
    return true;
  }
  bool start_array(uint32_t) {
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  // A key inside a nested map starts at depth 2 or more, so it leaves at_key false and a nested
  // "Type" is not taken for the message's own.
  bool start_map_key() {
    at_key = depth == 1;
    if (at_key) at_type = false;
    return true;
  }
  bool end_map_key() {
    at_key = false;
    return true;
  }
  // A map or array given as the value has already been closed when this is called, so depth is
  // back at 1 and {"Type": [1]} is caught too.
  bool end_map_value() {
    // A "Type" that is no text leaves no type.
    if (depth == 1 && at_type) return false;
    return true;
  }
};

// Takes a numeric address, IPv4 or IPv6; "localhost" is the one name it understands, since nothing
// is resolved here.
bool Connect(asio::io_context& ioc, tcp::socket& s, const std::string& host, int port, int rcvbuf) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return false;
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  s.open(ep.protocol(), ec);
  if (ec) return false;
  // Set between open and connect, because TCP settles its window scaling during the connection
  // handshake.
  if (rcvbuf > 0) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf), ec);
  s.connect(ep, ec);
  (void)ioc;
  return !ec;
}

}  // namespace

std::string MessageType(std::string_view msgpack) {
  TypeVisitor v;
  std::size_t off = 0;
  (void)msgpack::parse(msgpack.data(), msgpack.size(), off, v);
  // The parse result says nothing useful, as a successful find also aborts the parse. A message
  // cut off after its "Type" pair therefore still gives its type.
  return v.found ? v.type : "";
}

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return v;
  return "";
}

// A failed connect, write or read returns the default reply with status 0. The read is started
// from the write's handler, and the calling thread runs both to their end.
HttpReply HttpRequestTo(const std::string& host, int port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpReply reply;
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  if (!Connect(ioc, stream.socket(), host, port, 0)) return reply;
  // Written by hand, so that targets such as "/../x" reach the server unchanged.
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  text += "\r\n";
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A reply to HEAD may announce a Content-Length without sending a body; the parser would
  // otherwise wait for those bytes until the time-out.
  parser.skip(method == "HEAD");
  bool ok = false;
  // Set once, so the write and the read share these five seconds; the connect above is not covered
  // by them.
  stream.expires_after(std::chrono::seconds(5));
  asio::async_write(stream, asio::buffer(text), [&](beast::error_code ec, std::size_t) {
    if (ec) return;
    http::async_read(stream, buf, parser, [&](beast::error_code ec2, std::size_t) { ok = !ec2; });
  });
  // Returns when no handler is left to run, so the locals captured by reference outlive their use.
  ioc.run();
  if (!ok) return reply;
  auto& res = parser.get();
  reply.status = res.result_int();
  for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply.body = res.body();
  return reply;
}

// "/ws" becomes "/ws?token=..." and "/ws?a=1" becomes "/ws?a=1&token=...", while "/ws?token="
// comes back unchanged.
std::string WithAccessToken(const std::string& target) {
  auto q = target.find('?');
  if (q != std::string::npos) {
    std::string_view query(target);
    query.remove_prefix(q + 1);
    while (!query.empty()) {
      std::string_view part = query.substr(0, query.find('&'));
      // The name is compared whole: a bare "token" without "=" counts as present, "tokens=1" does
      // not.
      if (part.substr(0, part.find('=')) == "token") return target;
      // Steps over the part and its "&". The last part has no "&", hence the min: for "a=1&b=2"
      // this removes 4 characters, then 3 rather than 4.
      query.remove_prefix(std::min(query.size(), part.size() + 1));
    }
  }
  return target + (q == std::string::npos ? "?" : "&") + "token=" + GUIAccessToken();
}

int UpgradeStatus(int port, const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& method, const std::string& target) {
  std::vector<std::pair<std::string, std::string>> all = {
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
  };
  // Names match in any letter case. An empty value removes a header already in the list; a name
  // not in the list is appended as given. Appended headers join the search, so a later entry of
  // the same name replaces the earlier one.
  for (const auto& [k, v] : headers) {
    bool replaced = false;
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (beast::iequals(it->first, k)) {
        if (v.empty()) {
          // Erasing invalidates the iterator, so the break below must follow without another step
          // of the loop.
          all.erase(it);
        } else {
          it->second = v;
        }
        replaced = true;
        break;
      }
    }
    if (!replaced) all.emplace_back(k, v);
  }
  return HttpRequestTo("127.0.0.1", port, method, WithAccessToken(target), all).status;
}

// The connection's state, shared by two threads. Once the thread runs, ws and buffer belong to it
// and other threads reach them through posted handlers; the queue, the atomics and close_reason
// under its mutex carry results back. ioc comes first because ws is built on it and must be
// destroyed before it.
struct GUIPage::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  Channel<std::pair<std::string, bool>> received{100000};
  // Set when a message is taken from the queue, not when it arrives, so it describes the message
  // the caller was last given.
  std::atomic<bool> last_binary{false};
  std::atomic<bool> ended{false};
  std::mutex close_mu;
  std::string close_reason;  // guarded by close_mu
  std::thread thread;
  // Keeps ioc.run() from returning while nothing is pending, as on a page that does not read; the
  // destructor releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // Reads one message, queues it and starts the next read from its own handler, so there is one
  // read at a time. The chain ends at the first error.
  void ReadNext() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        // The code stays none when the connection ended without a close frame, and close_reason
        // then stays empty.
        if (ws.reason().code != websocket::close_code::none) {
          std::lock_guard<std::mutex> lock(close_mu);
          close_reason = std::to_string(static_cast<int>(ws.reason().code)) + " " + std::string(ws.reason().reason.c_str());
        }
        // Set after close_reason, so that whoever sees Ended() return true also finds the reason
        // in place.
        ended = true;
        return;
      }
      auto d = buffer.cdata();
      received.TrySend({std::string(static_cast<const char*>(d.data()), d.size()), ws.got_binary()});
      // The next read appends to the buffer; without this, each message would begin with the bytes
      // of the one before.
      buffer.consume(buffer.size());
      ReadNext();
    });
  }

};

GUIPage::GUIPage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing the socket makes a pending read fail, which ends the read chain. The close is posted
// while the work guard still holds, so that run() is there to execute it; releasing the guard then
// lets run() return, and the join keeps Impl alive until the thread has finished with it.
GUIPage::~GUIPage() {
  if (!impl_) return;
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
  });
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<GUIPage> GUIPage::Open(int port, Options options) {
  auto impl = std::make_unique<Impl>();
  tcp::socket& s = beast::get_lowest_layer(impl->ws).socket();
  if (!Connect(impl->ioc, s, options.host, port, options.receive_buffer)) return nullptr;
  impl->ws.set_option(websocket::stream_base::decorator([origin = options.origin](websocket::request_type& req) {
    if (origin) req.set(http::field::origin, *origin);
  }));
  // An IPv6 address needs brackets in the Host header, or its colons would run into the port:
  // "::1" gives "[::1]:port".
  std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  bool ok = false;
  beast::get_lowest_layer(impl->ws).expires_after(std::chrono::seconds(5));
  impl->ws.async_handshake(host + ":" + std::to_string(port), WithAccessToken(options.target), [&](beast::error_code ec) { ok = !ec; });
  // The handshake runs on the calling thread, before the I/O thread exists, which is why ok can be
  // a local captured by reference.
  impl->ioc.run();
  if (!ok) return nullptr;
  // A context whose run() has returned for lack of work counts as stopped; without the restart the
  // I/O thread's run() would return at once.
  impl->ioc.restart();
  // No time-out from here: the page's own reads wait as long as the server lets them.
  beast::get_lowest_layer(impl->ws).expires_never();
  impl->ws.binary(true);
  // Zero lifts Beast's limit on the size of an incoming message.
  impl->ws.read_message_max(0);
  // Must be in place before the thread starts, or run() could find nothing to do and end, leaving
  // later posts unserved.
  impl->work.emplace(impl->ioc.get_executor());
  Impl* p = impl.get();
  // Without this first read the queue is never filled and Ended() stays false, whatever the server
  // does.
  if (options.read) asio::post(p->ioc, [p] { p->ReadNext(); });
  p->thread = std::thread([p] { p->ioc.run(); });
  return std::unique_ptr<GUIPage>(new GUIPage(std::move(impl)));
}

bool GUIPage::Send(std::string_view bytes, bool text) {
  // The bytes and the promise belong to the write, not to this call: a write still going when
  // the wait gives up (a large frame on a slow, instrumented run) must not read freed memory.
  auto copy = std::make_shared<std::string>(bytes);
  auto done = std::make_shared<std::promise<bool>>();
  auto f = done->get_future();
  Impl* p = impl_.get();
  asio::post(p->ioc, [p, copy, done, text] {
    p->ws.text(text);
    // The buffer points into *copy without owning it; the handler's capture keeps the string alive
    // until the write completes.
    p->ws.async_write(asio::buffer(*copy), [copy, done](beast::error_code ec, std::size_t) { done->set_value(!ec); });
  });
  // Giving up does not cancel the write, so false after 60 seconds does not prove that the frame
  // was not sent.
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return false;
  return f.get();
}

// The deadline is fixed once, so skipped messages use up the caller's time instead of renewing it.
// Past it, the loop goes on with a zero wait and ends when the queue hands out nothing.
std::optional<std::string> GUIPage::Receive(std::chrono::milliseconds timeout, bool with_ram) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    auto m = impl_->received.ReceiveFor(left);
    if (!m) return std::nullopt;
    std::string type = MessageType(m->first);
    if (type == "Probe" || (!with_ram && type == "InfoRAM")) continue;
    impl_->last_binary = m->second;
    return m->first;
  }
}

std::optional<std::string> GUIPage::ReceiveRaw(std::chrono::milliseconds timeout) {
  auto m = impl_->received.ReceiveFor(timeout);
  if (!m) return std::nullopt;
  impl_->last_binary = m->second;
  return m->first;
}

// Built on Receive, so "Probe" messages do not break the quiet either, and a message that does
// break it is taken off the queue and lost.
bool GUIPage::Quiet(std::chrono::milliseconds timeout) { return !Receive(timeout).has_value(); }

void GUIPage::Close(uint16_t code) {
  std::promise<void> done;
  asio::post(impl_->ioc, [&] {
    impl_->ws.async_close(websocket::close_reason(code), [&](beast::error_code) { done.set_value(); });
  });
  done.get_future().wait_for(std::chrono::seconds(10));
}

bool GUIPage::LastWasBinary() const { return impl_->last_binary; }
bool GUIPage::Ended() const { return impl_->ended; }
std::string GUIPage::CloseReason() const {
  std::lock_guard<std::mutex> lock(impl_->close_mu);
  return impl_->close_reason;
}

namespace {
// MessagePack written by hand: 0x81 opens a map of one pair, 0xa4 a string of four bytes and 0xa5
// one of five. The array also holds the literal's terminating zero, which must not be sent.
const char kProbe[] = "\x81\xa4Type\xa5Probe";
}  // namespace

RawConnection::RawConnection(int port, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Before connecting, so that the window offered to the server stays that small.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Stored only after connect succeeds, so fd_ >= 0 means connected, as Connected() assumes.
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Lingering switched on with a time of zero makes close drop unsent data and send a reset instead
// of an orderly end.
void RawConnection::Reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Keeps the destructor from closing the descriptor number again, when it may already belong to
  // another file.
  fd_ = -1;
}

bool RawConnection::Upgrade(bool deflate) {
  if (!Write("GET " + WithAccessToken("/ws") +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
             std::string(deflate ? "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n" : "") +
             "\r\n"))
    return false;
  std::string head;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Whatever follows the blank line is already WebSocket data and has to stay in the socket for
  // ReadSome or WaitClosed.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char c;  // byte by byte: nothing past the head is taken from the socket
    if (::recv(fd_, &c, 1, 0) != 1) return false;
    head.push_back(c);
  }
  // Header names may come in any letter case, so the search runs on a lowered copy.
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t ext = lower.find("\r\nsec-websocket-extensions:");
  // The match at ext begins with the line break before the header; searching from ext + 2 finds
  // the break that ends it. From ext itself the search would find the same break again and give an
  // empty line.
  deflated_ = ext != std::string::npos &&
              lower.substr(ext, lower.find("\r\n", ext + 2) - ext).find("permessage-deflate") != std::string::npos;
  return head.rfind("HTTP/1.1 101", 0) == 0;
}

bool RawConnection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConnection::SetSendBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

bool RawConnection::WriteUntilClosed(std::string_view piece, uint64_t max, std::chrono::milliseconds timeout,
                                     uint64_t* sent, const std::function<void()>& each) {
  *sent = 0;
  // piece must not be empty, since only sent bytes move this loop on. max is checked between whole
  // pieces: with pieces of 1000 and a max of 2500, 3000 bytes may go.
  while (*sent < max) {
    for (std::string_view rest = piece; !rest.empty();) {
      // MSG_DONTWAIT makes a full send buffer show up as EAGAIN, so that the wait happens in poll,
      // where it can time out. Each stall gets the full timeout anew.
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
        *sent += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (r == 0) return false;  // neither read nor closed
        // poll also wakes for an error or hang-up; the next send then reports it.
        continue;
      }
      return true;  // reset or closed
    }
    if (each) each();
  }
  return false;
}

// An empty *out with true means nothing came in time; with false it means the connection is over.
// max must be above zero, because a recv of zero bytes returns 0 and would pass for the end of the
// stream.
bool RawConnection::ReadSome(std::string* out, std::size_t max, std::chrono::milliseconds timeout) {
  out->clear();
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return true;
    if (r < 0) return false;
    out->resize(max);
    ssize_t n = ::recv(fd_, out->data(), max, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out->clear();
      return false;
    }
    out->resize(static_cast<size_t>(n));
    return true;
  }
}

bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  // One deadline for the whole wait: a server that keeps sending cannot stretch it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

std::string RawConnection::Frame(uint8_t opcode, bool fin, std::string_view payload,
                                 std::optional<uint64_t> claimed_length) {
  // A claimed length changes the header alone; the payload is still appended in full.
  const uint64_t len = claimed_length ? *claimed_length : payload.size();
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  // The second byte holds the mask bit and a length below 126, or 126 or 127 to announce 2 or 8
  // length bytes, highest first. A length of 5 gives 0x85; 300 gives 0xfe 0x01 0x2c.
  if (len < 126) {
    f.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    for (int i = 1; i >= 0; --i) f.push_back(static_cast<char>(len >> (8 * i)));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(len >> (8 * i)));
  }
  const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  f.append(reinterpret_cast<const char*>(mask), 4);
  // The receiver undoes this with the same XOR. The mask is constant, so equal arguments give
  // equal frames.
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

namespace {

// The empty block of a sync flush: it ends every compressed message and is left off the wire.
constexpr std::string_view kSyncTail("\x00\x00\xff\xff", 4);

// All of in through z with a sync flush, onto out; false on bad data.
bool Flate(zlib::deflate_stream& z, std::string_view in, std::string* out) {
  std::vector<char> chunk(std::size_t{64} << 10);
  zlib::z_params zs;
  zs.next_in = in.data();
  zs.avail_in = in.size();
  for (;;) {
    zs.next_out = chunk.data();
    zs.avail_out = chunk.size();
    beast::error_code ec;
    z.write(zs, zlib::Flush::sync, ec);
    const size_t got = chunk.size() - zs.avail_out;
    out->append(chunk.data(), got);
    // need_buffers means that no progress was possible in this round, not that the data is bad.
    if (ec && ec != zlib::error::need_buffers) return false;
    // A chunk filled to the last byte may hide more output, so finishing takes both used-up input
    // and room left over. The extra round may produce nothing and report need_buffers, and still
    // ends here as success.
    if (zs.avail_in == 0 && zs.avail_out != 0) return true;
    if (ec && got == 0) return false;  // no way on
  }
}

}  // namespace

std::string RawConnection::DeflatedFrame(std::string_view message) {
  zlib::deflate_stream z;
  z.reset(6, 15, 8, zlib::Strategy::normal);
  std::string out;
  (void)Flate(z, message, &out);
  // permessage-deflate has the receiver put these four bytes back before inflating.
  if (std::string_view(out).ends_with(kSyncTail)) out.resize(out.size() - kSyncTail.size());
  std::string f = Frame(2, true, out);
  // The first byte is not masked, so the bit can be added to the finished frame: 0x82 becomes
  // 0xc2.
  f[0] = static_cast<char>(f[0] | 0x40);  // RSV1: compressed
  return f;
}

// Keeps an incomplete frame in buf_ and an incomplete message in message_ between calls, so the
// bytes may be split at any point. Once ok_ is false no further messages come out.
std::vector<std::string> ServerMessages::Take(std::string_view bytes) {
  std::vector<std::string> out;
  buf_.append(bytes);
  size_t at = 0;
  while (ok_ && buf_.size() - at >= 2) {
    const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + at);
    uint64_t len = p[1] & 0x7f;
    size_t head = 2;
    // With 126 in the length field and 0x01 0x2c after it, the loop gives 1 * 256 + 44 = 300 and
    // the header is 4 bytes long.
    if (len >= 126) {
      const size_t width = len == 126 ? 2 : 8;
      if (buf_.size() - at < 2 + width) break;
      len = 0;
      for (size_t i = 0; i < width; ++i) len = (len << 8) | p[2 + i];
      head += width;
    }
    // The frame is not complete yet; at still points to its start, so the next call parses it
    // again from its header.
    if (buf_.size() - at < head + len) break;
    const uint8_t opcode = p[0] & 0x0f;
    const bool fin = (p[0] & 0x80) != 0;
    const std::string_view payload(buf_.data() + at + head, len);
    at += head + len;
    // Control frames may arrive between the fragments of a message, so they must leave message_
    // untouched.
    if (opcode >= 8) continue;
    // Opcode 0 continues the message under way; another data opcode starts a new one.
    if (opcode != 0) {
      message_.clear();
      if ((p[0] & 0x40) != 0) ok_ = false;  // compressed
    }
    if (!ok_) continue;
    message_.append(payload);
    if (!fin) continue;
    out.push_back(std::move(message_));
    message_.clear();
  }
  // Done after the loop because p and payload point into buf_.
  buf_.erase(0, at);
  return out;
}

TestGUIServer::TestGUIServer(std::function<void()> fill_handlers) {
  // Installed before the server is prepared. It empties the handler table first, so handlers from
  // an earlier test do not remain.
  SetMessageHandlersInit([fill = std::move(fill_handlers)] {
    MessageHandlers.clear();
    if (fill) fill();
  });
  listener_ = PreparationWebApplication();
  port_ = PortGUI.load();
  // The thread holds its own shared pointer to the listener, which keeps it alive for as long as
  // it is being served.
  thread_ = new std::thread([l = listener_] { StartWebApplication(l); });
}

// The listener is closed first so that the serving thread can finish; the hooks are reset after
// the join, when that thread no longer runs.
TestGUIServer::~TestGUIServer() {
  CloseWebApplication(listener_);
  thread_->join();
  delete thread_;
  SetMessageHandlersInit(nullptr);
  SetGUIPriceWithdrawal(nullptr);
  SetGUIServerLinkStatus(nullptr, nullptr);
  SetGUIWriteTimeout(std::chrono::seconds(30));
  SetGUIIdleTimeout(std::chrono::seconds(30));
  SetGUIConnectTaskHook(nullptr);
  SetGUIServerLogClock(nullptr);
}

// The page must be reading, or no probe can reach its queue. The deadline is checked before each
// probe, not while the queue is being emptied, so the call may last somewhat longer than timeout.
bool TestGUIServer::WaitCurrent(GUIPage& page, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (WebSocketWriteMessageGUI(std::string_view(kProbe, sizeof kProbe - 1))) {
      // The probe itself is skipped by Receive; look for it in the raw queue.
      auto m = page.ReceiveRaw(std::chrono::milliseconds(200));
      while (m) {
        if (MessageType(*m) == "Probe") return true;
        m = page.ReceiveRaw(std::chrono::milliseconds(200));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return false;
}

}  // namespace zentrova
