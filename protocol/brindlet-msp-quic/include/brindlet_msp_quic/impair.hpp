// Network impairment for measurements: what the host's doors send can be rate
// limited behind a bounded queue, delayed with jitter, dropped independently or
// in bursts (a Gilbert–Elliott model) and stalled periodically. What the host
// receives is never touched.
//
// The impairment text (the host's `--impair` value) is a comma-separated list of
// key=value items, or "zarove:<scenario>" naming one of the ready-made specs:
//   rate=40mbit | 500kbit | 1500    bits per second (0 behaves as no rate)
//   queue=20ms  delay=4  jitter=2ms durations in milliseconds ("ms" optional)
//   loss=1%     burst=4             loss probability, mean loss-run length
//   gemodel=p%/r%                   burst loss from its two transition chances
//   stall=500/100                   every 500 ms the link stalls for the last 100
// Each door opened with impairment sends through its own `ImpairedSocket`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brindlet_msp_quic/datagram_socket.hpp"

namespace brindlet_msp_quic {

namespace quic {
class Endpoint;
}

/// One parsed impairment description; the defaults impair nothing.
struct ImpairSpecs {
  std::optional<std::uint64_t> rate;  ///< bits per second; present even when 0 ("rate=0")
  std::chrono::nanoseconds delay{0};
  std::chrono::nanoseconds jitter{0};
  std::chrono::nanoseconds queue{std::chrono::milliseconds(50)};
  std::chrono::nanoseconds stall_period{0};
  std::optional<std::chrono::nanoseconds> stall_length;
  double loss = 0;   ///< a probability, not clamped here
  double burst = 0;  ///< mean length of a loss run, in datagrams

  bool operator==(const ImpairSpecs&) const = default;
};

namespace impair {

/// Parses an impairment text or "zarove:<scenario>". Errors (exact texts): "unknown zarove
/// scenario {name}", "expected key=value: {item}", "bad rate {v}", "bad
/// percentage {v}", "bad burst {v}", "bad duration {v}", "stall=period/length:
/// {v}", "gemodel=p%/r%: {v}", "gemodel needs p, r > 0: {v}", "unknown
/// impairment {key}", "stall needs a rate".
std::expected<ImpairSpecs, std::string> parse_specs(std::string_view text);

/// Milliseconds, with any number of trailing "ms" (5, 5ms and 2.5ms); no other
/// unit. Negative, non-finite and absurdly long values (over 10^9 ms) fail too.
/// Error: "bad duration {text}".
std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text);

/// Makes `endpoint` send through an `ImpairedSocket` with `specs` (a door
/// opened with impairment calls this right after opening).
void impair_endpoint(boost::asio::io_context& io, quic::Endpoint& endpoint, const ImpairSpecs& specs);

}  // namespace impair

/// The simulated link: decides for each outgoing datagram whether it is lost,
/// when it leaves the rate limiter and when it arrives. Pure state; the caller
/// supplies the time, so tests can drive it with made-up instants. Its random
/// sequence starts from one fixed seed: the same specs and times give the same
/// decisions in every run.
class ImpairLine {
 public:
  using Clock = std::chrono::steady_clock;

  /// What becomes of one datagram.
  struct Decision {
    enum class Kind {
      Lost,     ///< dropped by the loss model
      Dropped,  ///< dropped because the rate limiter's queue is full
      Deliver,  ///< sent at `delivery` (at once when not later than now)
    };
    Kind kind = Kind::Deliver;
    Clock::time_point delivery{};
  };

  /// A line created at `epoch` (the origin of the stall cycle).
  ImpairLine(ImpairSpecs specs, Clock::time_point epoch);

  /// Whether the specs impair nothing at all: no loss, delay, jitter or rate
  /// item. Such datagrams need no decision.
  bool passthrough() const { return passthrough_; }

  /// Decides for a datagram of `size` bytes offered at `now`.
  Decision offer(Clock::time_point now, std::size_t size);

  /// The rate limiter's queue capacity in bytes: rate/8 × queue, at least 3000
  /// (0 without a rate).
  std::uint64_t capacity() const { return capacity_; }
  /// Bytes accepted by the rate limiter that have not departed at the last offer.
  std::uint64_t queued_bytes() const { return queued_bytes_; }

  const ImpairSpecs& specs() const { return specs_; }

 private:
  double draw();

  struct InFlight {
    Clock::time_point departure;
    std::size_t size;
  };
  ImpairSpecs specs_;
  bool passthrough_;
  std::uint64_t capacity_ = 0;
  std::deque<InFlight> in_flight_;
  std::uint64_t queued_bytes_ = 0;
  Clock::time_point next_free_;
  Clock::time_point epoch_;
  std::uint64_t random_;
  bool bad_ = false;
};

/// A `DatagramSocket` that passes what is sent through an `ImpairLine` before
/// the inner socket: lost and queue-dropped datagrams are reported as sent (the
/// QUIC layer's loss detection finds out), datagrams due later are copied and
/// held by a delay timer on the socket's `io_context`, which sends them in
/// order of delivery time (ties in sending order). A segmented send is one
/// decision per segment.
///
/// Make it on the `io_context` thread that runs the endpoint; like the inner
/// socket it is used on that thread only. Held datagrams are discarded when the
/// socket goes.
class ImpairedSocket final : public DatagramSocket {
 public:
  /// Wraps `inner` with a line built from `specs`, created now.
  static std::shared_ptr<ImpairedSocket> make(boost::asio::io_context& io, std::shared_ptr<DatagramSocket> inner,
                                              ImpairSpecs specs);
  ~ImpairedSocket() override;

  SendStatus send(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                  std::size_t segment) override;
  void wait_writable(std::function<void(bool)> handler) override;

  /// Datagrams held for later delivery now.
  std::size_t held() const;

  struct State;

 private:
  explicit ImpairedSocket(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace brindlet_msp_quic
