#pragma once
// Internal to the GUI link (app/WebApplication*.cpp): one accepted GUI WebSocket connection.
//
// Every operation on the stream runs on the connection's strand; the public methods may be
// called from any thread. Write blocks its caller until the frame is out, failed or timed out;
// the others return at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/Status.h"

class GUISocket : public std::enable_shared_from_this<GUISocket> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  // How a read loop ended.
  struct ReadEnd {
    std::string error;        // the read error's text
    bool going_away = false;  // the page closed with code 1001 and no reason
  };
  // Gets each incoming message; returns false to stop reading (the connection stays open).
  using FrameFn = std::function<bool(const std::shared_ptr<GUISocket>& self, std::vector<uint8_t> frame)>;
  // Called once when reading fails.
  using EndFn = std::function<void(const std::shared_ptr<GUISocket>& self, const ReadEnd& end)>;

  // stream's executor must be a strand of its own.
  explicit GUISocket(boost::beast::tcp_stream&& stream);
  GUISocket(const GUISocket&) = delete;
  GUISocket& operator=(const GUISocket&) = delete;

  Stream& stream() { return ws_; }

  // Sends one binary frame. When it is not out within timeout the connection is closed and
  // the result is a time-out error.
  Status Write(std::string_view bytes, std::chrono::milliseconds timeout);
  // Closes the TCP connection at once, without a closing handshake. Later calls do nothing.
  void Close();
  bool IsOpen() const { return !closed_.load(); }
  // Starts the read loop (on the strand).
  void StartReading(FrameFn on_frame, EndFn on_end);

  // On the strand (or with no I/O thread running): the work of Close.
  void CloseNow();

 private:
  void ReadNext();

  Stream ws_;
  boost::beast::flat_buffer buffer_;
  FrameFn on_frame_;
  EndFn on_end_;
  std::atomic<bool> closed_{false};
};
