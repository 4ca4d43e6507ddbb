// The control channel: `ControlFrame`s (u16 length L = 2..16384 counting what
// follows, kind, flags, L - 2 bytes of body) read and written over a QUIC
// bidirectional stream or over a carrier's primary stream, plain or — once the
// owner has installed a session's seal and turned the sealed switch on — sealed
// (kind 0x74, see brindlet_msp/seal.hpp). When the owner is done it takes the
// stream back with the bytes already read past the last frame.
//
// Limits: a plain body of at most 16382 bytes, a sealed body of at most 16356;
// reads from a QUIC stream of at most 4096 bytes at a time.
//
// Threads: the channel runs on its transport's single-threaded runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brindlet_msp/seal.hpp"
#include "brindlet_reach/ws.hpp"

namespace brindlet_reach::wire {

template <class T>
using Task = boost::asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t max_length = 16384;
inline constexpr std::size_t max_plain_body = 16382;
inline constexpr std::size_t max_sealed_body = 16356;
inline constexpr std::size_t quic_read_size = 4096;

// The channel's failures.
struct Error {
  enum class Kind : std::uint8_t {
    Closed,    // "the connection is closed: {text}" (the transport's own text)
    Protocol,  // "protocol: {text}" ("invalid control len: < 2", "message too large: {n} bytes")
    Seal,      // "sealed data refused: {SealError text}"
    Io,        // the error's own text
  };
  Kind kind = Kind::Io;
  std::string text;  // Closed, Protocol, Io
  brindlet_msp::SealError seal{};

  static Error closed(std::string t) { return {Kind::Closed, std::move(t), {}}; }
  static Error protocol(std::string t) { return {Kind::Protocol, std::move(t), {}}; }
  static Error sealed(brindlet_msp::SealError e) { return {Kind::Seal, {}, e}; }
  static Error io(std::string t) { return {Kind::Io, std::move(t), {}}; }

  std::string message() const;
  bool operator==(const Error&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

// One control frame as read or to be written (the inner one when sealed).
struct ControlFrame {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::vector<std::uint8_t> body;
  bool operator==(const ControlFrame&) const = default;
};

// What one read from a stream gives.
struct StreamRead {
  enum class Status : std::uint8_t { Data, End, TimedOut, Failed };
  Status status = Status::End;
  std::size_t size = 0;  // Data: bytes placed at the start of the buffer
  std::string error;     // Failed: the stream's own text
};

// The receiving side of a QUIC bidirectional stream, as the QUIC layer offers it.
class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Reads up to out.size() bytes; gives up at `deadline` (TimedOut, nothing consumed).
  virtual Task<StreamRead> read(std::span<std::uint8_t> out, Clock::time_point deadline) = 0;
};

// The sending side of a QUIC bidirectional stream.
class SendStream {
 public:
  virtual ~SendStream() = default;
  // Writes all of `bytes`; a failure is the stream's own text.
  virtual Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// A seal slot shared with the session that fills it.
template <class Half>
struct SealSlot {
  std::mutex mutex;
  std::shared_ptr<Half> seal;  // empty until the session installs it
};

// The control channel.
class Framed {
 public:
  // Over a QUIC bidirectional stream.
  Framed(std::unique_ptr<SendStream> send, std::unique_ptr<RecvStream> recv);
  // Over a carrier's primary stream.
  explicit Framed(std::shared_ptr<ws::Carrier> carrier);
  ~Framed();
  Framed(const Framed&) = delete;
  Framed& operator=(const Framed&) = delete;

  // The seal slots, shared with the session.
  const std::shared_ptr<SealSlot<brindlet_msp::SealSender>>& sending_seal() const { return sending_; }
  const std::shared_ptr<SealSlot<brindlet_msp::SealReceiver>>& receiving_seal() const { return receiving_; }
  // Fills both slots from one session seal (keeping it alive).
  void install_seal(std::shared_ptr<brindlet_msp::SessionSeal> seal);
  // The sealed switch; on while a slot is empty is a programming error.
  void set_sealed(bool on) { sealed_.store(on, std::memory_order_release); }
  bool sealed() const { return sealed_.load(std::memory_order_acquire); }

  // Connection objects the owner keeps with a QUIC channel.
  void keep_connection(std::shared_ptr<void> connection);

  // Over QUIC: the streams, the bytes read but not yet consumed and the kept
  // connection objects. Nothing over a carrier (the channel is then left as it was).
  struct QuicParts {
    std::unique_ptr<SendStream> send;
    std::unique_ptr<RecvStream> recv;
    std::vector<std::uint8_t> unread;
    std::shared_ptr<void> connection;
  };
  std::optional<QuicParts> into_parts() &&;

  // Over a carrier: the carrier and the bytes read but not yet consumed.
  struct CarrierParts {
    std::shared_ptr<ws::Carrier> carrier;
    std::vector<std::uint8_t> unread;
  };
  std::optional<CarrierParts> into_carrier_parts() &&;

  // The reader and writer state (defined with the module's code).
  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<SealSlot<brindlet_msp::SealSender>> sending_;
  std::shared_ptr<SealSlot<brindlet_msp::SealReceiver>> receiving_;
  std::atomic<bool> sealed_{false};
};

// The next frame; nothing at the end of the stream (bytes of an incomplete frame
// are then dropped). One read runs at a time.
Task<std::expected<std::optional<ControlFrame>, Error>> read_control(Framed& channel);

// The same, giving up at `deadline`.
struct Read {
  enum class Status : std::uint8_t { Frame, End, TimedOut };
  Status status = Status::End;
  ControlFrame frame;
};
Task<std::expected<Read, Error>> read_control_until(Framed& channel, Clock::time_point deadline);

// A frame as it lies in the channel: kind, flags and a view of its body (on a
// sealed channel, of the opened message in the channel's own buffer). The view
// stays valid until the next read or take on the channel.
struct FrameView {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::span<const std::uint8_t> body;
};

// The next frame when the channel already holds all of it: handed out without
// waiting, without a coroutine and without copying the body. Nothing when the
// buffered bytes make no whole frame, or while a `read_control` is running (its
// frame comes first). Errors are exactly `read_control`'s for the same bytes:
// after a length error nothing is consumed, after a seal error the frame is.
// A reader drains what is buffered with this, then waits with `read_control`.
std::expected<std::optional<FrameView>, Error> take_buffered(Framed& channel);

// Writes one frame, sealed when the switch is on. Over a carrier writes are not
// serialised: the owner writes control frames from one task.
Task<std::expected<void, Error>> write_control(Framed& channel, std::uint8_t kind, std::uint8_t flags,
                                               std::span<const std::uint8_t> body);

}  // namespace brindlet_reach::wire
