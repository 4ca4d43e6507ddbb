// `net::connect`: one join attempt from the Player's side. It races the
// carriers (brindlet_reach/race.hpp) with the QUIC layer's arms, labels the
// winning path, runs the key exchange on a relay path, sends the attempt's
// `Hello` and waits for the host's `Welcome` or `Refuse`.
//
// On a door the `Hello` goes first, plain and without an identity: the door's
// TLS check already held the host's certificate against the pin. On a relay
// path the relay sits in the middle, so the Player first sends `KeyOffer`
// (plain), checks the `KeyAnswer` against the pin and the host's signature,
// seals the control channel, and sends the `Hello` sealed with an identity
// proof over the key transcript. On a link's relay path the pin is 16 hex
// digits (64 bits) and is the only check of the host.
//
// Secrets (the visit secret, the relay token, the session secret) never reach
// a `NetEnd` text or the trace; the ephemeral key and the transcript are wiped
// when the join ends.
//
// Threading: runs on the net thread's single-threaded runtime, as one awaitable.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brindlet_msp/hello.hpp"
#include "brindlet_msp/welcome.hpp"
#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/race.hpp"
#include "brindlet_player/loop_message.hpp"
#include "brindlet_reach/race.hpp"
#include "brindlet_reach/tls.hpp"

namespace brindlet_player::net {

template <class T>
using Task = boost::asio::awaitable<T>;
using Winner = brindlet_msp_quic::race::RaceWinner;

/// The waits of the join itself (the race's are in the race plan). Fields so
/// that tests can scale them; `notice_second` is how long one second of a
/// `pending` notice's `timeout_s` lasts.
struct JoinTimings {
  std::chrono::steady_clock::duration key_answer_wait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration welcome_wait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration pending_grace = std::chrono::seconds(5);
  std::chrono::steady_clock::duration notice_second = std::chrono::seconds(1);
};

/// What a join reads of the run's dial plan: the race plan (client identity,
/// doors paired with the pin, the relay target with its ticket as `token`),
/// the pin text, the `Hello` template.
struct JoinPlan {
  brindlet_reach::race::RacePlan race;
  std::string pin;
  brindlet_msp::Hello hello;
  JoinTimings timings;
};

/// A visit an earlier `Welcome` handed out. `secret` is a secret.
struct VisitToken {
  std::string id;
  std::string secret;
};

/// A control frame that came before the `Welcome` and belongs to the session
/// (kinds 4 `TrackConfig`, 6 `TrackRefused`, 16 `TrackClosed`).
struct EarlyFrame {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> body;
  bool operator==(const EarlyFrame&) const = default;
};

/// A successful join.
struct Joined {
  brindlet_msp::Welcome welcome;
  std::vector<EarlyFrame> early_frames;  ///< in arrival order
  /// The winning transport as the session uses it (sealed on a relay path);
  /// none only for a winner that carries a control channel alone (tests).
  std::shared_ptr<brindlet_msp_quic::Binding> connection;
  /// The winner itself: it owns the QUIC endpoint and socket, or the carrier.
  Winner winner;
  std::string via;  ///< "lan", "tailscale", "public", "relay", "relay-tcp"
};

/// What the join calls besides the wire: the race's attempts and the trace.
struct ConnectHooks {
  brindlet_reach::race::Arms<Winner> arms;
  /// Called with "quic_start", "quic_connected", "hello_sent", "welcome_received".
  std::function<void(std::string_view stage)> trace;
};

/// The real attempts (the QUIC layer's door, relay QUIC and relay WebSocket
/// arms) and the process's join trace.
ConnectHooks real_hooks();

/// Joins once. `visit` is the stored visit; `visit_status` asks how it stands
/// instead of joining with it. Everything is taken by value: the join runs on
/// after the statement that started it.
Task<std::expected<Joined, NetEnd>> connect(JoinPlan plan, std::optional<VisitToken> visit,
                                            bool visit_status, ConnectHooks hooks = real_hooks());

/// The route label of a winning path: "relay", "relay-tcp", or for a door its
/// host text read as an address: "lan" for private, loopback and link-local
/// ranges, "tailscale" for 100.64.0.0/10 and fd7a:115c:a1e0::/48, else (a name
/// too) "public".
std::string route_label(brindlet_reach::race::AttemptKind kind, std::string_view door_host);

/// The end a `Refuse` body gives: the message (or the error word when it is
/// empty), the word as detail, "host_ended", status 9 for 409, 2 for 426, 6 for
/// 503, else 5; an unreadable body: "refused", "refused", 5.
NetEnd end_from_refusal(std::span<const std::uint8_t> body);
NetEnd end_from_refusal(std::uint16_t status, std::string error, std::string message);

/// The end a close frame (kind 127) gives, from its first body byte: 1 and 2
/// "host_ended", 3 "kicked", 6 (the host is restarting) a lost connection with
/// status 8, which a renewal tries again; anything else "connection_lost".
NetEnd end_from_close(std::span<const std::uint8_t> body);

/// The `timeout_s` of a `pending` notice body; nothing for any other notice
/// or a body that does not read.
std::optional<std::uint16_t> pending_timeout(std::string_view body);

/// The race plan's relay as the QUIC layer's arms take it (a LAN address that
/// is no IP literal is left out).
brindlet_msp_quic::race::RelayInputs relay_inputs(const brindlet_reach::race::RelaySettings& relay);

}  // namespace brindlet_player::net
