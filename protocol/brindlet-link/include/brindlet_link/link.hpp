// The host's link to the service's model: `Link::connect` opens a WebSocket to
// "{base}/api/v2/model" with the token as a bearer token and the subprotocol
// "msp-tcp.1", sends the Hello, reads until the join is complete and starts
// `Link::run`, the task that moves model records both ways until the link ends.
// Log target `brindlet_link`.
//
// Threads: both run on the caller's Asio runtime (the host's thread); the
// queues they hand out may be used from any thread.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <brindlet_msp/welcome.hpp>

#include "brindlet_link/error.hpp"
#include "brindlet_link/queue.hpp"
#include "brindlet_link/socket.hpp"

namespace brindlet_link {

inline constexpr std::string_view log_target = "brindlet_link";
inline constexpr std::string_view subprotocol = "msp-tcp.1";
inline constexpr std::string_view model_path = "/api/v2/model";

/// How `Link::connect` reaches the service.
struct ConnectOptions {
  /// Certificate authorities (DER) trusted for "wss://" besides the system's
  /// roots; none by default.
  std::vector<std::vector<std::uint8_t>> extra_roots;
};

/// The handle of a running link task. Dropping it does not stop the task.
class LinkTask {
 public:
  explicit LinkTask(std::shared_ptr<const std::atomic<bool>> ended) : ended_(std::move(ended)) {}
  /// Whether the task has ended.
  bool ended() const { return ended_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<const std::atomic<bool>> ended_;
};

struct Link {
  /// The Welcome the service sent during the join, as read.
  brindlet_msp::Welcome welcome;
  /// Records for the service. When every copy is gone the link closes.
  LinkOutbox outbox;
  /// Records from the service; ends once the link has ended.
  RecordReceiver inbound;
  LinkTask task;

  /// Opens the link. `base`: "ws://…" or "wss://…" (trailing "/" removed);
  /// `token`: the bearer token; `name`: the client name of the Hello. Must run
  /// on the runtime the link is to run on. No time limit of its own; dropping
  /// the operation drops the connection.
  ///
  /// A token holding a byte below 0x20 other than tab, or 0x7F, fails with
  /// Connect "failed to parse header value" before any traffic. The token is
  /// sent over "ws://" only when every address the name resolves to is a
  /// loopback address; otherwise Connect "refused: a bearer token is sent over
  /// plain ws only to this computer; use wss".
  static boost::asio::awaitable<std::expected<Link, LinkError>> connect(std::string base, std::string token,
                                                                        std::string name,
                                                                        ConnectOptions options = {});

  /// The running link over a joined socket: reads `early_frames` first, then
  /// moves records until the outbox ends, the service closes or fails, or a
  /// received frame fails (then one warning "model link: bad frame from the
  /// server error={}"). `ended` is set when it returns.
  static boost::asio::awaitable<void> run(std::shared_ptr<Socket> socket,
                                          std::vector<std::vector<std::uint8_t>> early_frames,
                                          std::uint16_t state_track, std::uint16_t commands_track,
                                          RecordSender inbound, RecordReceiver outbox,
                                          std::shared_ptr<std::atomic<bool>> ended);
};

}  // namespace brindlet_link
