// The page server: plain HTTP/1.1 on TCP for the browsers that watch this host.
//
// One request per connection, then the connection is closed. It serves the files
// of the page folder, /offer.json (how to reach the WebTransport door), clips by
// their share link (/clip/{id}.mp4, with byte ranges) and redirects for "/" and
// view links. Nobody is checked: every peer that reaches the port gets the same
// answers. Log events carry the target "page".
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace brindlet_app_host::page {

/// The WebTransport door's current certificate, as the offer names it.
struct DoorCertificate {
  /// SHA-256 of the certificate, 64 lowercase hexadecimal characters.
  std::string sha256_hex;
  /// End of its validity, seconds since the Unix epoch.
  std::uint64_t not_after = 0;
};

/// The door's certificate record, shared between the door (the only writer,
/// when it renews its certificate) and the page server (a reader). Readers see
/// the hash and `not_after` of one and the same certificate.
class DoorCertificateRecord {
 public:
  explicit DoorCertificateRecord(DoorCertificate current) : current_(std::move(current)) {}

  /// A copy of the current pair, taken under the read lock.
  DoorCertificate read() const {
    std::shared_lock lock(mutex_);
    return current_;
  }

  /// Replaces the pair (the door, after renewing its certificate).
  void replace(DoorCertificate next) {
    std::unique_lock lock(mutex_);
    current_ = std::move(next);
  }

 private:
  mutable std::shared_mutex mutex_;
  DoorCertificate current_;
};

/// A peer's socket address: the address as text ("192.0.2.1", "::1") and port.
struct PeerAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool is_v6 = false;
};

/// The whole MP4 file of a clip, shared read-only with the clips service.
using ClipBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// What the host program hands to the page server.
struct PageState {
  /// Folder whose files are served.
  std::filesystem::path page_folder;
  /// Prefix of view links ("{service}/h/{slug}"); absent when unknown.
  std::optional<std::string> view_base;
  /// The WebTransport door's certificate record.
  std::shared_ptr<const DoorCertificateRecord> door_certificate;
  /// Given a link text and the peer's address: the arrival object of the offer
  /// (the host program's `arrival`). Called on the runtime thread; must not block
  /// for long.
  std::function<nlohmann::json(std::string_view link, const PeerAddress& peer)> arrival;
  /// Given a link id: the clip shared under it, or nothing when unknown or
  /// expired (the host program's `clip_for_link`).
  std::function<ClipBytes(std::string_view link_id)> clip_by_link;
  /// The problem-report upload address, when reports are on.
  std::function<std::optional<std::string>()> reports_address;
  /// The port of the WebTransport door.
  std::uint16_t webtransport_port = 0;
};

/// Bounds of the connections: time, progress and how many are open at once.
struct ServeLimits {
  /// The whole request head must arrive within this time of the connection's start.
  std::chrono::milliseconds head_deadline{5000};
  /// While an answer is being written, the peer must take (acknowledge) at
  /// least `min_progress` bytes of it, or its whole rest when that is less, in
  /// every period of this length counted from the start of the answer;
  /// otherwise the connection is dropped with a reset, which also frees what
  /// the system still buffered for the peer. So a peer that stops reading, or
  /// reads a few bytes now and then, cannot hold a connection for long. With
  /// the defaults the least rate kept is 64 KiB per 30 s, about 2.2 kB/s.
  std::chrono::milliseconds write_stall{30000};
  /// See `write_stall`.
  std::size_t min_progress = 64 * 1024;
  /// After the answer, what the peer still sends is read and dropped for at most
  /// this long, so that closing never resets the connection under an answer the
  /// peer has not read yet.
  std::chrono::milliseconds linger{2000};
  /// At most this many connections are open at once. A connection accepted
  /// beyond it closes the oldest one that is idle (still waiting for its request
  /// head, or lingering after its answer), or, with a reset, the oldest of all
  /// when none is idle. Each connection holds at most two descriptors (its socket and the
  /// page file it sends) and one piece of a page file (64 KiB) in memory.
  std::size_t max_connections = 256;
};

class PageServer;

/// Starts the listener task on `runtime` and returns at once with the handle
/// that ends it.
///
/// `listener_fd` is a listening TCP socket (bound, listening); the task takes it
/// over. Connections are answered on `runtime`'s thread; page files are opened
/// and read, a piece at a time, on `blocking`. Both must outlive the task, which
/// lives until it is stopped, the listener fails for good or `runtime` is
/// stopped and destroyed. An accept that fails for lack of descriptors or
/// memory pauses the listener briefly and accepting goes on; a listener that
/// cannot be registered is logged and ends the task.
std::shared_ptr<PageServer> serve(boost::asio::io_context& runtime, boost::asio::thread_pool& blocking,
                                  int listener_fd, PageState state, ServeLimits limits = {});

/// A running page server. Dropping the handle leaves the server running.
class PageServer {
 public:
  struct Parts;
  explicit PageServer(std::shared_ptr<Parts> parts) : parts_(std::move(parts)) {}

  /// Ends the server, on `runtime`'s thread: the listener is closed, so its port
  /// refuses connections from then on, and every open connection is closed at
  /// once (an answer being written is cut short). A second call does nothing.
  void stop();

 private:
  std::shared_ptr<Parts> parts_;
};

}  // namespace brindlet_app_host::page
