#pragma once
// Internal to the GUI link (app/WebApplication*.cpp): one accepted GUI WebSocket connection.
//
// Every operation on the stream runs on the connection's strand; the public methods may be
// called from any thread. Write blocks its caller until the frame is out, failed or timed out;
// the others return at once. Writes do not queue: one Write at a time per socket (the GUI
// connection lock orders them), since the stream takes a second frame only after the first.

#include <atomic>
#include <cstddef>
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
#include "app/WebApplication.h"

namespace zentrova {

class GUISocket : public std::enable_shared_from_this<GUISocket> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  // What the read loop does after a message.
  enum class ReadOn {
    kNext,   // reads the next message
    kStop,   // stops reading (the connection stays open)
    kPause,  // waits for ResumeReading
  };

  // How a read loop ended.
  struct ReadEnd {
    std::string error;        // the read error's text
    bool going_away = false;  // the page closed with code 1001 and no reason
  };
  // Gets each incoming message, on the strand.
  using FrameFn = std::function<ReadOn(const std::shared_ptr<GUISocket>& self, std::vector<uint8_t> frame)>;
  // Called once when reading fails.
  using EndFn = std::function<void(const std::shared_ptr<GUISocket>& self, const ReadEnd& end)>;

  // stream's executor must be a strand of its own.
  explicit GUISocket(boost::beast::tcp_stream&& stream);
  GUISocket(const GUISocket&) = delete;
  GUISocket& operator=(const GUISocket&) = delete;

  Stream& stream() { return ws_; }

  // Sends one binary frame; the caller makes sure no other Write of this socket is under way.
  // When it is not out within timeout the connection is closed and the result is a time-out
  // error.
  Status Write(std::string_view bytes, std::chrono::milliseconds timeout);
  // Closes the TCP connection at once, without a closing handshake. Later calls do nothing.
  void Close();
  // Closes with a close frame of code 1008 saying that a newer connection took over; the
  // connection ends when the peer answers, or at once after a few seconds without an answer.
  // Its read loop then ends without a log line.
  void CloseReplaced();
  bool Replaced() const { return replaced_.load(); }
  bool IsOpen() const { return !closed_.load(); }
  // Starts the read loop (on the strand).
  void StartReading(FrameFn on_frame, EndFn on_end);
  // Reads on after a message answered with kPause; does nothing otherwise.
  void ResumeReading();

  // On the strand (or with no I/O thread running): the work of Close.
  void CloseNow();
  // Keeps token until the connection is closed (the server's count of open connections).
  void HoldWhileOpen(std::shared_ptr<void> token) { token_ = std::move(token); }

 private:
  void ReadNext();

  Stream ws_;
  boost::beast::flat_buffer buffer_;
  FrameFn on_frame_;
  EndFn on_end_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> replaced_{false};
  bool paused_ = false;  // strand only
  std::shared_ptr<void> token_;  // strand only
};

}  // namespace zentrova
