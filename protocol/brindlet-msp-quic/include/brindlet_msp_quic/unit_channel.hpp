// The hand-off of whole media units from a video sink in stream mode to the
// session's unit-stream task, which sends every unit on a stream of its own.
// Bounded to 8 units; the sink only ever tries (never waits), the task waits
// on the session's runtime. Either side may close it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "brindlet_msp_quic/ring.hpp"
#include "brindlet_msp_quic/signal.hpp"

namespace brindlet_msp_quic::sink {

/// One unit: the 12-byte stream unit header and its bytes, in ring memory.
struct StreamUnit {
  ring::SharedBytes bytes;
  std::uint64_t encoded_us = 0;
  std::uint32_t frame = 0;
  /// A keyframe: the receiver may drop what came before.
  bool new_generation = false;
};

/// See the file comment.
class UnitChannel {
 public:
  static constexpr std::size_t capacity = 8;
  enum class Put : std::uint8_t { Queued, Full, Closed };

  explicit UnitChannel(boost::asio::any_io_executor executor) : wake_(std::make_shared<Wakeup>(executor)) {}

  /// Any thread; never waits.
  Put try_send(StreamUnit unit);
  /// The next unit, or nothing once closed and empty. Runtime thread.
  boost::asio::awaitable<std::optional<StreamUnit>> recv();
  std::optional<StreamUnit> try_recv();
  /// Any thread. Units already queued can still be received.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<StreamUnit> units_;
  bool closed_ = false;
  std::shared_ptr<Wakeup> wake_;
};

}  // namespace brindlet_msp_quic::sink
