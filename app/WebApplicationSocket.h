#pragma once
// Internal to the GUI link (app/WebApplication*.cpp): one accepted GUI WebSocket connection.
//
// Every operation on the stream runs on the connection's strand; the public methods may be
// called from any thread and return at once, but for Send while the queue is full.
//
// Outgoing frames queue and go out one after another, so that a sender never waits for the
// page to read. A page that reads slowly only makes the queue longer: while a chart block waits
// there, a newer block of the same series that covers all of its points takes its place, since
// the page would replace those points anyway. A connection is dropped only when the page takes
// none of the bytes of a pending frame for the whole write time-out.
//
// The queue has two lanes. Frames of more than kBulkFrame bytes (chart histories, statistics,
// whole NN sets) wait in the bulk lane; the others go out before the next bulk frame, so that an
// answer, a progress line or a bot message waits for at most the one bulk frame being written.
// A small frame waits behind the bulk ones still when its sender, or its chart series, has a
// bulk frame waiting: every sender's frames, and every series' blocks, keep their order.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/Status.h"
#include "app/WebApplication.h"
#include "app/WebApplicationEnvelope.h"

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

  // Bytes of queued frames beyond which Send waits for the page to take some: about what the
  // system's socket buffers hold, so that a page that lags behind holds its senders back rather
  // than fall ever further behind them.
  // Each lane has this bound of its own, so that a small frame never waits for bulk ones to drain.
  static constexpr std::size_t kQueueMax = std::size_t{1} << 20;
  // Frames above this size go in the bulk lane: the system's socket buffers take such a frame
  // in a moment.
  static constexpr std::size_t kBulkFrame = std::size_t{256} << 10;
  // The system's send buffer of the connection: enough for the loopback's pace.
  static constexpr int kSystemSendBuffer = 256 << 10;

  // Queues one binary frame. When kQueueMax bytes already wait in its lane, waits until the
  // page has taken some or the connection has ended. An error only when the connection is closed. A frame
  // that then fails to go out (a write error, or the page took none of its bytes for timeout)
  // closes the connection and is reported once, on the strand, to the GUI connection, which
  // logs it and disconnects; frames dropped because the connection was closed otherwise are not.
  Status Send(std::string bytes, std::chrono::milliseconds timeout);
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
  // On the strand: the next queued frame out, or nothing while one is out or none waits.
  void WriteNext();
  // On the strand, while a frame is out: closes the connection once the peer has taken no byte
  // and no frame has gone out for the time-out.
  void ArmWatch();
  // Drops the queue and wakes waiting senders (after closed_ is set).
  void DropQueue();

  struct Outgoing {
    std::string bytes;
    std::optional<ChartBlockSpan> chart;
    uint64_t sender;  // SenderId() of the thread that sent it
  };
  enum Lane { kSmallLane = 0, kBulkLane = 1 };
  struct Queued {
    Lane lane;
    std::list<Outgoing>::iterator it;
  };
  // The lane out goes in (under queue_mu_).
  Lane LaneFor(const Outgoing& out) const;
  // Takes a queued frame out of its lane and the books (under queue_mu_), not out of charts_.
  void Unqueue(Lane lane, std::list<Outgoing>::iterator it);

  Stream ws_;
  boost::beast::flat_buffer buffer_;
  FrameFn on_frame_;
  EndFn on_end_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> replaced_{false};
  bool paused_ = false;  // strand only
  std::shared_ptr<void> token_;  // strand only

  std::mutex queue_mu_;  // guards the fields below; innermost, never held across a wait for I/O
  std::condition_variable room_;
  std::list<Outgoing> lanes_[2];  // waiting to go out, oldest first, by Lane
  std::size_t lane_bytes_[2] = {0, 0};
  // The queued chart blocks of each series, oldest first.
  std::unordered_map<std::string, std::vector<Queued>> charts_;
  // How many frames each sender has waiting in the bulk lane.
  std::unordered_map<uint64_t, int> bulk_senders_;
  bool writing_ = false;  // a frame is out (or its write is posted)
  std::chrono::milliseconds timeout_{30000};

  // Strand only.
  boost::asio::steady_timer watch_;
  std::string current_;  // the frame being written
  bool in_flight_ = false;
  uint64_t generation_ = 0;  // frames started so far
  bool watching_ = false;
  std::chrono::milliseconds watch_timeout_{30000};
  uint64_t watch_generation_ = 0;  // generation_ and the peer's acknowledged bytes at the last progress
  uint64_t watch_acked_ = 0;
  std::chrono::steady_clock::time_point progress_at_;
};

// Bytes of the connection's outgoing data the peer has acknowledged so far; false when the
// system does not tell.
bool SocketBytesAcked(int fd, uint64_t* out);

}  // namespace zentrova
