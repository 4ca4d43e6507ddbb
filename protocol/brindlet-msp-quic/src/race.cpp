// The Player's race arms.
#include "brindlet_msp_quic/race.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brindlet_msp_quic/pem.hpp"
#include "brindlet_msp_quic/relay_client.hpp"
#include "dial.hpp"
#include "relay_race.hpp"

namespace brindlet_msp_quic::race {

namespace asio = boost::asio;
namespace wire = brindlet_reach::wire;
namespace relay = brindlet_reach::relay;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Time from start to now, never below zero.
std::chrono::nanoseconds since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return d < Clock::duration::zero() ? std::chrono::nanoseconds::zero()
                                     : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

// Any private key encoding OpenSSL reads (PKCS#8, PKCS#1, SEC1), as PKCS#8,
// the one form every TLS and signing path of ours takes.
std::optional<std::vector<std::uint8_t>> pkcs8(std::span<const std::uint8_t> der) {
  // d2i_AutoPrivateKey moves the pointer it is given past the bytes it read, so it gets a local
  // one.
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return std::nullopt;
  // The PKCS#8 structure is separate from the key, which is why key can be freed before info is
  // even tested; both outcomes then leave nothing to release.
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  EVP_PKEY_free(key);
  if (info == nullptr) return std::nullopt;
  // A null pointer tells OpenSSL to allocate the output itself. That buffer belongs to this
  // function and has to go back through OpenSSL's own free.
  unsigned char* out = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(out, out + len);
  // The buffer holds the private key in plain form, so it is wiped as it is freed. The returned
  // vector is another plain copy, now in the caller's hands.
  OPENSSL_clear_free(out, static_cast<std::size_t>(len));
  return bytes;
}

// Empties d into a winner that has no relay part; attempt adds that afterwards, while door_arm
// returns the winner as it is. The ready time is taken at this call, so whatever the caller did
// since start counts towards it: name lookup and waits for a door, the attach for a relay.
RaceWinner quic_winner(dial::Dialed d, const udp::endpoint& remote, Clock::time_point start) {
  RaceWinner a;
  a.endpoint = std::move(d.endpoint);
  a.hub = std::move(d.hub);
  a.control_stream = d.stream;
  a.control = std::move(d.channel);
  a.remote = dial::endpoint_text(remote);
  a.max_datagram = d.max_datagram;
  a.ready_time = since(start);
  return a;
}

// The QUIC attempts and the WebSocket arm ask with the same slug, role and token, so the request
// does not depend on which path carries it.
relay::RelayAsk participant(const RelayInputs& r) {
  return relay::RelayAsk{r.slug, relay::RelayRole::Participant, r.token, std::nullopt};
}

// A relay attempt that lost while it still runs is stopped by closing its
// endpoint: its handshake or attach then fails at once, and the relay sees
// the participant leave instead of a second one waiting for the host.
struct Abandon {
  // Closing the endpoint is not enough by itself: the loss may be declared before there is an
  // endpoint, or just after the dial has succeeded. The flag keeps the verdict until attempt looks
  // at it.
  bool abandoned = false;
  // Null until attempt has opened its socket; now() then only sets the flag.
  std::shared_ptr<quic::Endpoint> endpoint;
  void now() {
    abandoned = true;
    if (endpoint) endpoint->close();
  }
};

// One try at one relay address: open a socket, dial, then attach over the control channel. abandon
// is null when no rival attempt runs. The arguments are taken by value because the coroutine keeps
// using them across its suspensions. Errors before the attach are plain text; a failed attach
// keeps its own error, which is what lets refused() tell a relay's refusal from a broken path.
Task<std::expected<RaceWinner, ArmError>> attempt(udp::endpoint target, RelayInputs relay,
                                               std::shared_ptr<Abandon> abandon) {
  const auto start = Clock::now();
  // context() returns only the base class, so the cast holds just as long as the coroutine is run
  // on an io_context; on another kind of executor it would be undefined behaviour.
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  auto endpoint = tls::client_endpoint(io, target.address().is_v6());
  if (!endpoint) co_return std::unexpected(ArmError::text(endpoint.error()));
  // The handle must be stored before the dial, which takes the endpoint by move; otherwise a loser
  // could not be closed during its handshake.
  if (abandon) abandon->endpoint = *endpoint;
  // The relay arms never present the client certificate.
  auto options = quic_client_config(relay.pin, relay_alpn, std::nullopt, target.address());
  if (!options) co_return std::unexpected(ArmError::text(options.error()));
  // The name comes from the relay's host even when target is its LAN address. Only without a host
  // does the address text stand in.
  dial::name_server(*options, relay.quic_host.value_or(target.address().to_string()), literal_server_name);
  auto dialed = co_await dial::connect(std::move(*endpoint), target, std::move(*options));
  if (!dialed) co_return std::unexpected(ArmError::text(dialed.error()));
  // Tested between dial and attach, so that a loser whose handshake had already finished does not
  // go on to send its ask.
  if (abandon && abandon->abandoned) co_return std::unexpected(ArmError::text("abandoned"));
  auto attached = co_await relay::attach(*dialed->channel, participant(relay));
  if (!attached) co_return std::unexpected(ArmError::attach_failed(std::move(attached.error())));
  // Built only after the attach, because the attach still needs the channel that moves into the
  // winner here.
  RaceWinner a = quic_winner(std::move(*dialed), target, start);
  a.relay = std::move(*attached);
  co_return a;
}

}  // namespace

// Null for a winner without a hub, such as the one relay_ws_arm builds, so callers have to test
// the result.
std::shared_ptr<quic::Connection> RaceWinner::connection() const { return hub ? hub->connection() : nullptr; }

// True only when the relay answered the attach with a refusal. The race treats that as final,
// while a failed dial still leaves the other address a chance.
bool ArmError::refused() const { return kind == Kind::Attach && attach.kind == relay::AttachError::Kind::Refused; }

std::string ArmError::fmt() const { return kind == Kind::Attach ? attach.message() : message; }

// A refusal is written as colon-separated fields without the prefix, so it reads the same from
// either relay arm. Other errors name their arm: with the prefix "relay quic: ", the error "timed
// out" becomes "relay quic: timed out".
std::string ArmError::race_text(std::string_view prefix) const {
  if (refused()) {
    return fmt::format("refused:{}:{}:{}", attach.refuse.status, attach.refuse.error, attach.refuse.message);
  }
  return fmt::format("{}{}", prefix, fmt());
}

Task<std::expected<udp::endpoint, std::string>> resolve(std::string host, std::uint16_t port) {
  co_return co_await dial::resolve(std::move(host), port);
}

std::string server_name_for(std::string_view host, std::string_view literal_name) {
  if (host.starts_with('[') || dial::literal(host)) return std::string(literal_name);
  return std::string(host);
}

// Shared by the door and relay arms, which differ in ALPN, pin and identity. It fails only when an
// identity is given whose key cannot be read or whose chain is empty; without an identity no
// client certificate is set.
std::expected<quic::ClientOptions, std::string> quic_client_config(
    const std::optional<std::string>& pin, std::string_view alpn,
    const std::optional<brindlet_reach::tls::ClientIdentity>& identity,
    const std::optional<asio::ip::address>& peer) {
  quic::ClientOptions options;
  options.alpn = std::string(alpn);
  options.pin = pin;
  if (identity) {
    auto key = pkcs8(identity->key);
    if (!key || identity->chain.empty()) return std::unexpected(std::string("the client key cannot be read"));
    options.client_identity = Identity{identity->chain, PrivateKeyDer{std::move(*key), KeyEncoding::Pkcs8}};
  }
  // The relay legs' settings are the Player's too; without a peer address the
  // bound is the one outside the shared address space.
  options.transport = relay_leg::client_transport(peer.value_or(asio::ip::address(asio::ip::address_v4::any())));
  return options;
}

// Opens a stream on a connection that already exists and frames both of its directions as the
// control channel. hub must not be null.
std::expected<OpenedControl, std::string> open_control(const std::shared_ptr<binding::QuicStreams>& hub) {
  const auto& connection = hub->connection();
  auto stream = connection->open_stream(true, 0);
  if (!stream) return std::unexpected(fmt::format("the connection is closed: {}", stream.error()));
  OpenedControl out;
  out.stream = *stream;
  out.control = std::make_shared<wire::Framed>(hub->send(*stream), hub->recv(*stream));
  out.control->keep_connection(hub);
  // A largest payload of 0 means that no datagram can be sent, and max_datagram is then left as it
  // was constructed.
  if (const std::size_t largest = connection->max_datagram_payload(); largest > 0) out.max_datagram = largest;
  return out;
}

// Dials a door until it answers, repeating only when the door turned the handshake away for being
// full; other failures end the arm at once. stopped may be empty. The patience limits run from
// start, which lies before the name lookup, so a slow lookup uses up part of them.
Task<std::expected<RaceWinner, std::string>> door_arm(Door door, std::string label,
                                                   std::optional<brindlet_reach::tls::ClientIdentity> identity,
                                                   std::function<bool()> stopped, DoorPatience patience) {
  const auto start = Clock::now();
  // The captured reference stays valid across every co_await because label lives in this
  // coroutine's frame.
  auto fail = [&label](const std::string& text) { return std::unexpected(fmt::format("{}: {}", label, text)); };
  auto remote = co_await resolve(door.host, door.port);
  if (!remote) co_return fail(remote.error());
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  auto wait = std::chrono::duration_cast<Clock::duration>(patience.first_wait);
  for (;;) {
    // connect takes the endpoint and the options by move, so each round has to build both anew.
    auto endpoint = tls::client_endpoint(io, remote->address().is_v6());
    if (!endpoint) co_return fail(endpoint.error());
    auto options = quic_client_config(door.pin, door_alpn, identity, remote->address());
    if (!options) co_return fail(options.error());
    dial::name_server(*options, door.host, literal_server_name);
    // Declared inside the loop so that a close from an earlier round cannot be mistaken for this
    // one's. If the dial fails and leaves it empty, the failure does not count as a full door and
    // the arm ends.
    std::optional<quic::CloseInfo> closed;
    auto dialed = co_await dial::connect(std::move(*endpoint), *remote, std::move(*options), &closed);
    if (dialed) co_return quic_winner(std::move(*dialed), *remote, start);
    // A wrong pin would be just as wrong on the next try. The fixed text lets it be told apart
    // from other dial errors.
    if (closed && closed->pin_refused) co_return fail(std::string(door_pin_mismatch));
    // Refused before the handshake: the door holds as many handshakes as it
    // takes, and one of them ends or gives way soon.
    const bool full = closed && closed->kind == quic::CloseInfo::Kind::Transport && closed->code == 0x2 &&
                      !closed->after_handshake;
    // The coming wait is counted before it is slept. With a total of 10 s, a wait of 1 s and 9.2 s
    // gone, 10.2 s is past the limit, so the arm fails now and not after a useless sleep.
    if (!full || (stopped && stopped()) || Clock::now() + wait >= start + patience.total) {
      co_return fail(dialed.error());
    }
    asio::steady_timer timer(io, wait);
    boost::system::error_code ec;
    // The timer's error goes into ec and is not thrown, so a cancelled wait simply resumes here
    // and meets the stop test below.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped && stopped()) co_return fail(dialed.error());
    // The wait doubles up to the limit: a first wait of 100 ms with a longest of 1 s gives 100,
    // 200, 400, 800, 1000, 1000 ms.
    wait = std::min<Clock::duration>(wait * 2, patience.longest_wait);
  }
}

// A lone attempt has no rival to lose to, hence no Abandon.
Task<std::expected<RaceWinner, ArmError>> relay_quic_attempt(udp::endpoint target, RelayInputs relay) {
  co_return co_await attempt(target, std::move(relay), nullptr);
}

// Settles which addresses to try, then runs one attempt or races two, and turns the structured
// error into race text at the end. A relay without a QUIC host is an error even when a LAN address
// is known.
Task<std::expected<RaceWinner, std::string>> relay_quic_arm(RelayInputs relay) {
  constexpr std::string_view prefix = "relay quic: ";
  using Attempt = std::expected<RaceWinner, ArmError>;
  auto text = [prefix](const Attempt& r) -> std::expected<RaceWinner, std::string> {
    return std::unexpected(r.error().race_text(prefix));
  };
  if (!relay.quic_host) co_return std::unexpected(fmt::format("{}no relay QUIC address", prefix));
  auto public_address = co_await resolve(*relay.quic_host, relay.quic_port);
  std::optional<udp::endpoint> only;
  // Without a LAN address, a failed lookup is fatal. With one, a failed lookup leaves the LAN
  // address alone, and two equal addresses are dialled once. In the remaining case only stays
  // empty, which means that both are raced.
  if (!relay.lan) {
    if (!public_address) co_return std::unexpected(fmt::format("{}{}", prefix, public_address.error()));
    only = *public_address;
  } else if (!public_address) {
    only = *relay.lan;
  } else if (dial::same_address(*relay.lan, *public_address)) {
    only = *public_address;
  }
  Attempt result;
  if (only) {
    result = co_await relay_quic_attempt(*only, relay);
  } else {
    // A success or a refusal from the first to end decides; another failure
    // leaves it to the second attempt.
    auto drop_public = std::make_shared<Abandon>();
    auto drop_lan = std::make_shared<Abandon>();
    // The index follows the argument order of first_decisive below: 0 is the public attempt, 1 the
    // LAN one. Swapping the attempts without changing this would close the winner.
    std::function<void(int)> drop = [drop_public, drop_lan](int loser) { (loser == 0 ? drop_public : drop_lan)->now(); };
    result = co_await relay_leg::detail::first_decisive(
        attempt(*public_address, relay, drop_public), attempt(*relay.lan, relay, drop_lan),
        [](const Attempt& r) { return r.has_value() || r.error().refused(); }, std::move(drop));
  }
  if (!result) co_return text(result);
  co_return std::move(*result);
}

// Reaches the same attach over a WebSocket. The winner carries a carrier in place of an endpoint
// and hub, so its connection() is null.
Task<std::expected<RaceWinner, std::string>> relay_ws_arm(RelayInputs relay) {
  constexpr std::string_view prefix = "relay tcp: ";
  const auto start = Clock::now();
  if (!relay.ws_url) co_return std::unexpected(fmt::format("{}no relay WebSocket", prefix));
  brindlet_reach::ws::ConnectOptions connect_options;
  connect_options.tls13_only = true;
  auto carrier = co_await brindlet_reach::ws::Carrier::connect(*relay.ws_url, relay.pin, connect_options);
  if (!carrier) co_return std::unexpected(fmt::format("{}{}", prefix, carrier.error().message()));
  auto control = std::make_shared<wire::Framed>(*carrier);
  auto attached = co_await relay::attach(*control, participant(relay));
  if (!attached) co_return std::unexpected(ArmError::attach_failed(std::move(attached.error())).race_text(prefix));
  RaceWinner a;
  // Moved only now, because the control channel was built from the carrier first.
  a.carrier = std::move(*carrier);
  a.control = std::move(control);
  a.remote = *relay.ws_url;
  a.relay = std::move(*attached);
  a.ready_time = since(start);
  co_return a;
}

// Returns false with the channel untouched when no seal can be made from the secret; the caller
// must not go on as if it were sealed.
bool install_seal(wire::Framed& control, const brindlet_msp::SessionSecret& secret) {
  std::shared_ptr<brindlet_msp::SessionSeal> seal = brindlet_msp::SessionSeal::create_client(secret);
  if (!seal) return false;
  // The seal goes in before sealing is switched on, so the channel is never in sealed mode without
  // one.
  control.install_seal(std::move(seal));
  control.set_sealed(true);
  return true;
}

// Turns a DER identity into a signing one by way of PEM. The first certificate of the chain is
// taken as the one that belongs to the key. An empty chain or an unreadable key gives nullopt.
std::optional<brindlet_msp::SigningIdentity> signing_identity(const brindlet_reach::tls::ClientIdentity& identity) {
  if (identity.chain.empty()) return std::nullopt;
  auto key = pkcs8(identity.key);
  if (!key) return std::nullopt;
  std::string key_pem = pem::write_block("PRIVATE KEY", *key);
  auto signing = brindlet_msp::SigningIdentity::from_pem(pem::write_block("CERTIFICATE", identity.chain.front()), key_pem);
  // The key exists here twice in plain form, as PEM text and as PKCS#8 bytes; both are wiped
  // whether or not from_pem succeeded. OPENSSL_cleanse is used because a compiler may drop a plain
  // memset on memory about to be freed.
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  OPENSSL_cleanse(key->data(), key->size());
  return signing;
}

// The signing identity is rebuilt from the raw key on each call and is not kept. Both reasons for
// its absence, a bad key and a bad certificate, end in the same CannotSign error.
std::expected<brindlet_msp::IdentityProof, brindlet_msp::KeyExchangeError> identity_proof(
    const brindlet_reach::tls::ClientIdentity& identity, std::span<const std::uint8_t> message) {
  auto signing = signing_identity(identity);
  if (!signing) {
    return std::unexpected(brindlet_msp::KeyExchangeError{brindlet_msp::KeyExchangeError::Kind::CannotSign, 0,
                                                          "the key cannot be read or does not fit the certificate"});
  }
  return brindlet_msp::make_identity_proof(*signing, message);
}

}  // namespace brindlet_msp_quic::race

namespace brindlet_msp_quic::tls {

std::expected<std::shared_ptr<quic::Endpoint>, std::string> client_endpoint(boost::asio::io_context& io, bool ipv6) {
  // The buffers are raised where the system lets them; a viewer with smaller
  // ones still watches (a door, which serves many, refuses to start instead).
  return dial::client_endpoint(io, ipv6, server::BufferRule::BestEffort);
}

}  // namespace brindlet_msp_quic::tls
