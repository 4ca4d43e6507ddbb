// The shell's pinned join to its host's native door and the link's readers.
#include "brindlet_shell/link.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "brindlet_link/frame_kind.hpp"
#include "brindlet_model/utf8.hpp"
#include "brindlet_msp/welcome.hpp"
#include "brindlet_msp_quic/race.hpp"
#include "brindlet_msp_quic/signal.hpp"

namespace brindlet_shell::link {

namespace asio = boost::asio;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
namespace msp = brindlet_msp;
using asio::ip::udp;

namespace {

// connect sends the hello kind; judge_answer tells the other three apart, and a kind outside them
// fails the join.
constexpr std::uint8_t kind_hello = 1;
constexpr std::uint8_t kind_welcome = 2;
constexpr std::uint8_t kind_notice = 14;
constexpr std::uint8_t kind_refuse = 126;

// A missing key and a value that is not text both give the empty string, so connect can build its
// Hello without a failure path here.
std::string text_at(const nlohmann::json& auth, const char* key) {
  const auto it = auth.find(key);
  return it != auth.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<mq::quic::ClientOptions, std::string> quic_client_config(std::string_view pin) {
  mq::quic::ClientOptions options;
  options.alpn = std::string(alpn);
  options.server_name = std::string(server_name);
  std::string lower(pin);
  // Folding the case makes "AB" and "ab" the same pin. The lambda takes unsigned char because
  // tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  options.pin = std::move(lower);
  auto& t = options.transport;
  // A keep-alive every 2 s against a 10 s idle limit lets several in a row get lost before a quiet
  // link counts as dead; keep the second well below the first.
  t.idle_timeout = std::chrono::milliseconds(10'000);
  t.keep_alive = std::chrono::seconds(2);
  t.initial_rtt = std::chrono::milliseconds(50);
  // The connection's window is four times a stream's (4 x 8,388,608 = 33,554,432), so one stream
  // whose data is not being read cannot use up the credit of the others.
  t.stream_receive_window = 8'388'608;
  t.connection_receive_window = 33'554'432;
  t.send_window = 10'000'000;
  t.datagram_receive_buffer = 4'194'304;
  t.datagram_send_buffer = 2'097'152;
  t.initial_mtu = 1232;
  // Always 1452, also towards 100.64.0.0/10: the door is on this computer.
  t.mtu_upper_bound = 1452;
  t.mtu_min_change = 20;
  t.mtu_probe_interval = std::chrono::seconds(600);
  t.mtu_black_hole_cooldown = std::chrono::seconds(60);
  // These limit what the host may open: no two-way stream, and at most 64 one-way streams at a
  // time, which stream_acceptor takes. The control stream is opened from this side and does not
  // count here.
  t.max_bidi_streams = 0;
  t.max_uni_streams = 64;
  t.crypto_buffer = 16'384;
  return options;
}

std::expected<udp::endpoint, std::string> native_address(const door::Door& door) {
  if (!door.native) return std::unexpected(std::string("no native door"));
  // "a.b.c.d:port" or "[v6]:port", the port a decimal u16.
  const std::string& text = *door.native;
  // The last colon is the one before the port, since a v6 host has colons of its own: "[::1]:4433"
  // splits into "[::1]" and "4433", and the brackets go next.
  const auto colon = text.rfind(':');
  auto bad = [](std::string why) { return std::unexpected(fmt::format("native: {}", why)); };
  if (colon == std::string::npos) return bad("invalid socket address syntax");
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // At most five digits reach stoul, so it can neither throw nor overflow; "99999" passes here and
  // is refused by the range check below.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return bad("invalid socket address syntax");
  }
  const unsigned long port = std::stoul(port_text);
  if (port > 65535) return bad("invalid socket address syntax");
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec || address.is_v6() != bracketed) return bad("invalid socket address syntax");
  // For v4 the whole 127.x.x.x range counts as loopback, for v6 only ::1, so a v4-mapped loopback
  // address is refused.
  const bool loopback = address.is_v4() ? address.to_v4().to_bytes()[0] == 127
                                        : address.to_v6() == asio::ip::address_v6::loopback();
  if (!loopback) return std::unexpected(std::string("the native door is not on this computer's loopback"));
  // connect reads the certificate hash without another check and relies on this one.
  if (!door.native_cert_sha256) return std::unexpected(std::string("no native certificate"));
  return udp::endpoint(address, static_cast<std::uint16_t>(port));
}

msp::Hello shell_hello(std::string instance, std::string nonce, std::string proof) {
  msp::Hello h;
  h.client = {"brindlet tray", "brindlet-shell", "0.4.3", "linux", std::nullopt};
  h.auth.value = msp::AuthShell{std::move(instance), std::move(nonce), std::move(proof)};
  h.caps.max_datagram = 1200;
  h.caps.tracks = {msp::TrackCap::current("model"), msp::TrackCap::current("facts")};
  h.display = {1920, 1080, 60.0f, false};
  // The host's configurations of the two model tracks are what Session::flush waits for: it looks
  // them up under these same names, so a name changed here must change there too.
  h.subscribe = {msp::Subscribe::track_named("model.state"), msp::Subscribe::track_named("model.commands"),
                 msp::Subscribe::track_named("facts")};
  return h;
}

// Sorts one frame that came before the join was settled: Skip means read the next, Welcome means
// joined, and an error's text becomes the reason connect fails. A refusal's body is decoded
// lossily, so bytes that are not UTF-8 still give a readable reason.
std::expected<Answer, std::string> judge_answer(const wire::ControlFrame& frame) {
  const std::string_view body(reinterpret_cast<const char*>(frame.body.data()), frame.body.size());
  switch (brindlet_link::FrameKind::from_byte(frame.kind)) {
    case kind_notice: return Answer::Skip;
    case kind_refuse: return std::unexpected(fmt::format("refused: {}", brindlet_model::utf8::lossy(body)));
    case kind_welcome: {
      auto welcome = msp::Welcome::deserialize(body);
      if (!welcome) return std::unexpected(welcome.error().text());
      if (welcome->v != 2) return std::unexpected(fmt::format("host speaks MSP {}", welcome->v));
      return Answer::Welcome;
    }
    default: return std::unexpected(fmt::format("unexpected message 0x{:x} before Welcome", frame.kind));
  }
}

// Joins in a fixed order: check the address, connect, wait for the handshake, open the control
// stream, send Hello, then read until the Welcome. A failure at one of these steps ends the
// coroutine with its text, and no half-joined link is returned.
Task<std::expected<JoinedLink, std::string>> connect(const door::Door& door, std::shared_ptr<JoinHandle> handle) {
  using Result = std::expected<JoinedLink, std::string>;
  auto remote = native_address(door);
  if (!remote) co_return Result(std::unexpect, std::move(remote.error()));

  auto executor = co_await asio::this_coro::executor;
  // The cast is unchecked, so this coroutine must run on an io_context's executor.
  auto& io = static_cast<asio::io_context&>(executor.context());
  auto endpoint = mq::tls::client_endpoint(io, remote->address().is_v6());
  if (!endpoint) co_return Result(std::unexpect, std::move(endpoint.error()));
  auto options = quic_client_config(*door.native_cert_sha256);
  if (!options) co_return Result(std::unexpect, std::move(options.error()));

  auto connection = (*endpoint)->connect(*remote, std::move(*options));
  if (!connection) co_return Result(std::unexpect, std::move(connection.error()));
  // Handed out before the first wait, so the holder of the handle can reach the connection while
  // the join is still under way.
  if (handle) handle->connection = *connection;
  auto settled = std::make_shared<mq::Signal>();
  mq::quic::ConnectionHandlers others;
  others.on_handshake = [settled] { settled->raise(); };
  others.on_close = [settled](const mq::quic::CloseInfo&) { settled->raise(); };
  auto hub = mq::binding::QuicStreams::attach(*connection, std::move(others));
  // The connection was started before the handlers were attached, so an event may already have
  // passed; without this look the wait below could last forever.
  if ((*connection)->handshake_complete() || (*connection)->closed()) settled->raise();
  co_await settled->wait();
  // The signal tells only that the handshake finished or the connection closed, not which, and a
  // finished handshake may have been followed by a close.
  if (!(*connection)->handshake_complete() || hub->closed()) {
    co_return Result(std::unexpect, hub->close_text().empty() ? std::string("the handshake failed") : hub->close_text());
  }

  auto opened = mq::race::open_control(hub);
  if (!opened) co_return Result(std::unexpect, std::move(opened.error()));
  JoinedLink link;
  link.endpoint = std::move(*endpoint);
  link.hub = hub;
  link.control_stream = opened->stream;
  link.control = std::move(opened->control);
  link.control->set_sealed(false);
  link.max_datagram = opened->max_datagram.value_or(0);

  auto auth = door::shell_auth(door);
  if (!auth) co_return Result(std::unexpect, std::move(auth.error().reason));
  const msp::Hello hello = shell_hello(text_at(*auth, "instance"), text_at(*auth, "nonce"), text_at(*auth, "proof"));
  const std::string body = hello.serialize();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  auto written = co_await wire::write_control(*link.control, kind_hello, 0, bytes);
  if (!written) co_return Result(std::unexpect, written.error().message());

  // Notices may come ahead of the Welcome and are passed over; an empty read means the host ended
  // the control stream first.
  for (;;) {
    auto read = co_await wire::read_control(*link.control);
    if (!read) co_return Result(std::unexpect, read.error().message());
    if (!*read) co_return Result(std::unexpect, std::string("closed before Welcome"));
    auto judged = judge_answer(**read);
    if (!judged) co_return Result(std::unexpect, std::move(judged.error()));
    if (*judged == Answer::Welcome) break;
  }
  co_return Result(std::move(link));
}

Task<void> stream_acceptor(std::shared_ptr<mq::binding::QuicStreams> hub, ReaderChannel::Sender out) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await hub->accept_uni();
    if (!stream) co_return;
    // Once its reader has ended (a stream of another kind at once) the stream
    // is forgotten: what still arrives on it is dropped, not kept.
    auto read = [](std::shared_ptr<mq::binding::QuicStreams> hub, std::int64_t id,
                   ReaderChannel::Sender out) -> Task<void> {
      co_await stream_reader(hub->recv(id), std::move(out));
      hub->forget(id);
    };
    // The hub, the id and a copy of the sender go in as arguments because the coroutine keeps its
    // arguments in its own frame, whereas captures would die with the lambda at the end of this
    // turn.
    asio::co_spawn(executor, read(hub, *stream, out), asio::detached);
  }
}

}  // namespace brindlet_shell::link
