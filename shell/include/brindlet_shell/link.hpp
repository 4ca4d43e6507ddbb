// The shell's link to its own host: one pinned QUIC join to the host's native
// door on this computer's loopback address, and the tasks that read what the
// host then sends on the joined connection.
//
// The link joins as the tray client with the shell's proof from the launch
// file. It has no key exchange and seals nothing: QUIC's TLS protects the
// connection, the pinned certificate names the host, the proof names the
// shell. Control frames travel plain on the control stream for the life of
// the connection.
//
// Threading: everything here runs on the one-thread runtime of the shell's
// model link (an `io_context` run by one thread); the join and the readers are
// awaitables on it. Nothing here writes a log line; no text handed back holds
// the launch file's secret, the nonce or the proof.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brindlet_msp/hello.hpp"
#include "brindlet_msp_quic/bounded_channel.hpp"
#include "brindlet_msp_quic/quic.hpp"
#include "brindlet_msp_quic/quic_streams.hpp"
#include "brindlet_reach/wire.hpp"
#include "brindlet_shell/door.hpp"

namespace brindlet_shell::link {

template <class T>
using Task = boost::asio::awaitable<T>;

/// The application protocol of the host's doors.
inline constexpr std::string_view alpn = "msp/2";
/// The TLS server name the link always sends; the pinned check ignores names.
inline constexpr std::string_view server_name = "ferrowind";
/// Room of the reader channel: while it holds this many items every reader waits.
inline constexpr std::size_t reader_channel_capacity = 64;
/// The largest unit a host stream may carry, in bytes.
inline constexpr std::size_t max_unit = 16'777'216;

/// The QUIC client settings of one join: the pinned server certificate (the
/// pin kept in lower case, 64 or 16 hex digits to match), ALPN "msp/2", the
/// server name "ferrowind" and the link's transport settings: idle time-out
/// 10 s, keep-alive 2 s, initial round trip 50 ms, 8 MiB per stream and 32 MiB
/// per connection receive windows, 10,000,000 bytes send window, datagram
/// buffers 4 MiB in and 2 MiB out, MTU 1232 rising by discovery up to 1452
/// (steps of 20, probes every 600 s, 60 s after a black hole), a crypto buffer
/// of 16 KiB, and streams the host may open: 0 bidirectional, 64 one-way at
/// once. Settings the QUIC library offers no knob for (the first packets'
/// size, the send window, the loss thresholds, the initial congestion window)
/// are the library's own, as on the host's native door. An error carries a
/// text; building cannot fail today.
std::expected<brindlet_msp_quic::quic::ClientOptions, std::string> quic_client_config(std::string_view pin);

/// The native door's socket address from `door`, checked before anything is
/// sent: "no native door", "native: " + the parser's text, "the native door is
/// not on this computer's loopback" (IPv4 127.0.0.0/8 and IPv6 ::1 only; an
/// IPv4-mapped address is refused), then "no native certificate".
std::expected<boost::asio::ip::udp::endpoint, std::string> native_address(const door::Door& door);

/// The shell's `Hello` with the proof texts: the tray client ("brindlet tray",
/// "brindlet-shell", "0.4.3", "linux"), auth kind "shell", the model and facts
/// families at version 1 and no media, a 1920x1080 display at 60 Hz, and the
/// tracks "model.state", "model.commands" and "facts".
brindlet_msp::Hello shell_hello(std::string instance, std::string nonce, std::string proof);

/// How the join takes one control frame while it waits for the `Welcome`.
enum class Answer : std::uint8_t {
  Skip,     ///< a `Notice`: read the next frame
  Welcome,  ///< the host's `Welcome`, read and of version 2
};
/// Judges one frame: `Skip`, `Welcome`, or the join's failure text ("refused: "
/// + the body as text, "unexpected message 0x.. before Welcome", the JSON
/// reader's text for a `Welcome` that does not read, "host speaks MSP " + v).
std::expected<Answer, std::string> judge_answer(const brindlet_reach::wire::ControlFrame& frame);

/// Where the session finds one track the host configured.
struct OpenTrack {
  std::uint16_t track = 0;
  std::uint8_t schema = 0;
};

/// A stream the session opened towards the host for one track.
struct TrackStream {
  std::unique_ptr<brindlet_reach::wire::SendStream> send;
  std::uint16_t next_sequence = 0;
};

/// A joined connection, handed to the link session. Dropping it closes the
/// connection (and its endpoint's socket).
struct JoinedLink {
  std::shared_ptr<brindlet_msp_quic::quic::Endpoint> endpoint;
  /// The connection's stream hub; the connection is `hub->connection()`.
  std::shared_ptr<brindlet_msp_quic::binding::QuicStreams> hub;
  std::int64_t control_stream = -1;
  /// The control stream, plain: its seal switch is off and stays off.
  std::shared_ptr<brindlet_reach::wire::Framed> control;
  /// The largest datagram payload when the join ended; 0 without datagrams.
  std::size_t max_datagram = 0;
  std::map<std::string, OpenTrack> open_tracks;
  std::map<std::uint16_t, TrackStream> streams;

  const std::shared_ptr<brindlet_msp_quic::quic::Connection>& connection() const { return hub->connection(); }
};

/// Lets the caller abandon a join that takes too long: closing `connection`,
/// set once the join has opened it, ends the join with a failure.
struct JoinHandle {
  std::shared_ptr<brindlet_msp_quic::quic::Connection> connection;
};

/// One join of the shell to its host's native door: the address and pin
/// checks, a client endpoint of the address's family ("0.0.0.0:0" or
/// "[::]:0"), the pinned handshake, the control stream, the `Hello` with a
/// fresh proof, and the answers up to the `Welcome`. The failure texts are
/// those of `native_address`, the operating system's, the QUIC layer's,
/// `door::shell_auth`'s reason, the control channel's, "closed before
/// Welcome" and those of `judge_answer`. Dropping the task drops what it
/// opened. The caller bounds it in time.
Task<std::expected<JoinedLink, std::string>> connect(const door::Door& door,
                                                    std::shared_ptr<JoinHandle> handle = nullptr);

/// One item of the reader channel.
struct ReaderItem {
  /// A control frame as read: kind, flags, body.
  struct Control {
    brindlet_reach::wire::ControlFrame frame;
  };
  /// One unit of a host stream, a record's bytes, not looked into.
  struct Record {
    std::vector<std::uint8_t> bytes;
  };
  std::variant<Control, Record> value;
};

using ReaderChannel = brindlet_msp_quic::BoundedChannel<ReaderItem>;

/// A new reader channel of `reader_channel_capacity` items on `executor`.
std::pair<ReaderChannel::Sender, ReaderChannel::Receiver> reader_channel(boost::asio::any_io_executor executor);

/// Reads control frames from `control` into `out`, waiting while the channel
/// is full; ends at the stream's end, at any error, or once the receiver is
/// gone. Reports nothing.
Task<void> control_reader(std::shared_ptr<brindlet_reach::wire::Framed> control, ReaderChannel::Sender out);

/// Takes every one-way stream the host opens and starts a `stream_reader` for
/// it (detached, with its own copy of `out`); ends once the connection gives
/// no more streams. Reports nothing.
Task<void> stream_acceptor(std::shared_ptr<brindlet_msp_quic::binding::QuicStreams> hub, ReaderChannel::Sender out);

/// Reads one host stream: its 4-byte header, then, when its kind is 6, units
/// of a u32 little-endian length and at most `max_unit` bytes, each sent as a
/// `Record` (waiting while the channel is full). Ends at the stream's end, on
/// any other kind (the stream is left unread), an over-long unit, an end
/// inside a unit, an error, or once the receiver is gone. Reports nothing.
Task<void> stream_reader(std::unique_ptr<brindlet_reach::wire::RecvStream> stream, ReaderChannel::Sender out);

}  // namespace brindlet_shell::link
