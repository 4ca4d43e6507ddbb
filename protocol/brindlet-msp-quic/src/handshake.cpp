// The join handshake, step by step; every way out is one `return` below.
#include "brindlet_msp_quic/handshake.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brindlet_media/clock.hpp"
#include "brindlet_msp/notice.hpp"
#include "brindlet_msp_quic/join_parts.hpp"
#include "brindlet_msp_quic/key_agreement.hpp"
#include "brindlet_msp_quic/negotiate.hpp"

namespace brindlet_msp_quic::server {

namespace wire = brindlet_reach::wire;
using brindlet_msp::Refuse;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kind_hello = 0x01;
constexpr std::uint8_t kind_key_offer = 0x72;

std::string_view text_of(const std::vector<std::uint8_t>& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

brindlet_msp::PermissionsJson permissions_of(std::uint32_t bits) {
  return {(bits & permission_gamepad) != 0, (bits & permission_keyboard) != 0, (bits & permission_mouse) != 0,
          (bits & permission_keyboard_as_controller) != 0};
}

// Writes the close frame with code 4, then closes the link with code 4.
wire::Task<void> close_with_frame(Binding& binding, std::string_view reason) {
  const auto frame = close_frame(4);
  (void)co_await write_control(*binding.control(), frame);
  close(*binding.link(), 4, reason);
}

// The whole admission: the `Acceptor`'s answer and, when pending, the `Notice`
// and the wait. A refusal is returned for the caller to send; a failure text
// when the `Notice` cannot be written.
struct Decided {
  std::variant<Admitted, Refuse, Failed> value;
};

// Both references must stay valid across the awaits; handshake keeps in and request in its own
// coroutine frame until this returns.
wire::Task<Decided> admit(HandshakeInput& in, const JoinRequest& request) {
  JoinOutcome outcome = in.acceptor->admit(request);
  if (auto* a = std::get_if<Admitted>(&outcome)) co_return Decided{std::move(*a)};
  if (auto* r = std::get_if<Refuse>(&outcome)) co_return Decided{std::move(*r)};
  auto pending = std::get<Pending>(std::move(outcome));
  brindlet_msp::Notice notice{brindlet_msp::NoticePending{
      static_cast<std::uint16_t>(pending_notice_seconds(pending.limit))}};
  auto frame = notice.serialize();
  if (!frame) co_return Decided{Failed{frame.error().message()}};
  auto written = co_await write_control(*in.binding->control(), *frame);
  if (!written) co_return Decided{Failed{written.error()}};
  // The wait counts from the moment the Notice was written.
  const auto wait = pending_wait(pending.limit) / std::max<std::uint32_t>(in.waits.pending_divisor, 1);
  // With no answer object there is nothing to wait for, and the client gets the timeout refusal at
  // once.
  auto answer = pending.answer ? co_await pending.answer->wait(Clock::now() + wait) : std::nullopt;
  if (!answer) co_return Decided{Refuse::admission_timeout()};
  if (auto* a = std::get_if<Admitted>(&*answer)) co_return Decided{std::move(*a)};
  co_return Decided{std::get<Refuse>(std::move(*answer))};
}

}  // namespace

Refuse refusal(std::uint16_t status, std::string_view error, std::string_view message) {
  return Refuse{status, std::string(error), std::string(message)};
}

void close(binding::Link& link, std::uint64_t code, std::string_view reason) { link.close(code, reason); }

// Takes a serialised frame apart again, because wire::write_control wants the two header bytes and
// the body separately. The caller must keep the bytes alive until the await ends, since frame is
// only a view.
wire::Task<std::expected<void, std::string>> write_control(wire::Framed& channel,
                                                           std::span<const std::uint8_t> frame) {
  using brindlet_msp::SealError;
  const std::size_t length = frame.size() >= 2 ? brindlet_msp::load_u16(frame.data()) : 0;
  // The length field counts the two bytes after it plus the body, so a 10-byte body has length 12
  // in a 14-byte frame. Below 2, length - 2 would wrap around; above size - 2, the announced body
  // would run past the end. Bytes after the announced length are not sent.
  if (frame.size() < 4 || length < 2 || length > wire::max_length || length + 2 > frame.size()) {
    co_return std::unexpected(SealError::of(SealError::Kind::ControlMalformed).message());
  }
  auto written = co_await wire::write_control(channel, frame[2], frame[3], frame.subspan(4, length - 2));
  if (written) co_return std::expected<void, std::string>{};
  const auto& e = written.error();
  co_return std::unexpected(e.kind == wire::Error::Kind::Seal ? e.seal.message() : e.text);
}

// Sends the refusal, finishes the control channel, then waits until the link is closed or linger
// runs out, whichever comes first. refuse is taken by value so that it lives through the awaits.
wire::Task<void> send_refuse(Refuse refuse, Binding& binding, std::chrono::nanoseconds linger) {
  auto link = binding.link();
  if (auto frame = refuse.to_frame()) (void)co_await write_control(*binding.control(), *frame);
  co_await link->finish_control(std::chrono::milliseconds(0));
  // Give the client the time to read the refusal and close first.
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, Clock::now() + linger);
  // The watcher gets the timer weakly: if linger ends first, it may still be waiting on the link
  // after this coroutine has dropped the timer, and then has nothing to cancel.
  std::weak_ptr<boost::asio::steady_timer> weak = timer;
  boost::asio::co_spawn(ex, [link, weak]() -> wire::Task<void> {
    co_await link->closed();
    if (auto t = weak.lock()) t->cancel();
  }, boost::asio::detached);
  boost::system::error_code ec;
  // Cancellation arrives in ec instead of as an exception, so both ways of waking go on to the
  // close.
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  close(*link, refuse.status, refuse.error);
}

// Returns Failed when the exchange itself broke, Refused once send_refuse has run, and a
// JoinedSession after the Welcome was written. The input is taken by value, so the binding, reader
// and rate live across the awaits and can be moved out at the end.
wire::Task<HandshakeOutcome> handshake(HandshakeInput in) {
  Binding& b = *in.binding;
  binding::Link& link = *b.link();
  const DoorConfig& config = *in.config;

  // 1. The first frame.
  if (!in.first_frame) {
    close(link, 4, "protocol error");
    co_return Failed{in.first_frame.error()};
  }
  // This can be empty without an error; a direct connection then fails at step 8, and a relayed
  // one is refused before that.
  std::optional<wire::ControlFrame> candidate = std::move(*in.first_frame);

  // 2-7. A key offer, answered and followed by the sealed Hello; or none.
  std::vector<std::uint8_t> transcript;
  bool sealed = false;
  if (candidate && candidate->kind == kind_key_offer) {
    auto host = signing_identity(config.identity);
    if (!host) {
      close(link, 4, "key offer refused");
      co_return Failed{"KeyOffer refused: " + host.error()};
    }
    const std::vector<std::uint8_t> no_binding;
    auto answered = co_await answer_offer(in.reader, candidate->body, *host,
                                          in.relay_leg ? in.relay_leg->binding : no_binding);
    if (!answered) {
      if (answered.error().close) close(link, answered.error().code, answered.error().reason);
      co_return Failed{answered.error().text};
    }
    // Kept for step 11, where an identity proof is checked against it.
    transcript = std::move(*answered);
    sealed = true;
    // The deadline starts when the key answer is done, so time spent on the key exchange does not
    // count against the Hello.
    auto next = co_await in.reader.read_frame_until(Clock::now() + in.waits.hello);
    if (!next) {
      close(link, 4, "protocol error");
      co_return Failed{next.error()};
    }
    if (next->status == wire::Read::Status::TimedOut) {
      close(link, 5, "no hello");
      co_return Failed{"no sealed Hello within 5 s of the key answer"};
    }
    // The key offer is used up. If the read ended with neither a frame nor a timeout, candidate
    // stays empty and step 8 fails.
    candidate.reset();
    if (next->status == wire::Read::Status::Frame) candidate = std::move(next->frame);
  } else if (in.relay_leg) {
    // A relayed client that did not open with a key offer is refused here, so past this point a
    // relay leg implies a sealed stream.
    co_await send_refuse(Refuse::sealed_path(), b, in.waits.refuse_linger);
    co_return Refused{};
  }

  // 8-9. The Hello.
  if (!candidate || candidate->kind != kind_hello) {
    co_await close_with_frame(b, "expected hello");
    co_return Failed{"first message is not Hello"};
  }
  auto parsed = brindlet_msp::Hello::deserialize(text_of(candidate->body));
  if (!parsed) {
    co_await close_with_frame(b, "bad hello");
    co_return Failed{"bad Hello: " + parsed.error().text()};
  }
  brindlet_msp::Hello hello = std::move(*parsed);

  // 10. Versions.
  if (auto mismatch = check_versions(hello, config.caps)) {
    co_await send_refuse(Refuse::version_mismatch(*mismatch), b, in.waits.refuse_linger);
    co_return Refused{};
  }

  // 11. Identity: the TLS certificate only on a plain stream; on a sealed one
  // only a proof over this session's transcript.
  std::optional<std::string> identity;
  if (!sealed) {
    identity = in.tls_client_fingerprint;
  } else if (hello.identity) {
    // A failed proof is refused, while a sealed Hello with no proof goes on with an empty identity
    // and leaves the decision to admission. The TLS fingerprint is not used as a fallback.
    auto proven = verify_identity(*hello.identity, transcript);
    if (!proven) {
      co_await send_refuse(proven.error(), b, in.waits.refuse_linger);
      co_return Refused{};
    }
    identity = std::move(*proven);
  }

  // 12-13. Capabilities and media mode.
  auto negotiated = brindlet_msp::Caps::negotiate(config.caps, hello.caps);
  if (!negotiated) {
    co_await send_refuse(Refuse::nothing_in_common(), b, in.waits.refuse_linger);
    co_return Refused{};
  }
  // Clamped before narrowing: a limit of 70,000 cast directly would become 4,464.
  const auto link_datagram = static_cast<std::uint16_t>(std::min<std::size_t>(b.max_datagram(), 65535));
  auto media = choose_media(*negotiated, link_datagram, link.kind() == binding::Link::Kind::Carrier, hello.caps,
                            config.caps);
  if (!media) {
    co_await send_refuse(Refuse::no_usable_media_mode(), b, in.waits.refuse_linger);
    co_return Refused{};
  }

  // 14. Admission.
  const std::optional<std::string> relay_address = in.relay_leg ? in.relay_leg->address : std::nullopt;
  // Built after versions, identity, capabilities and media mode have passed, so the Acceptor is
  // not asked about a client that could not join anyway.
  const JoinRequest request{link.peer(), hello,       *negotiated,   identity,
                            in.origin,   relay_address, b.webtransport(), in.relay_leg.has_value(),
                            sealed};
  auto decided = co_await admit(in, request);
  if (auto* failed = std::get_if<Failed>(&decided.value)) co_return std::move(*failed);
  if (auto* refused = std::get_if<Refuse>(&decided.value)) {
    co_await send_refuse(std::move(*refused), b, in.waits.refuse_linger);
    co_return Refused{};
  }
  Admitted admitted = std::get<Admitted>(std::move(decided.value));

  // 15. Welcome.
  brindlet_msp::Caps caps = std::move(*negotiated);
  // mic stays on only if both negotiation and admission allow it; offer_tracks below gets this
  // narrowed value.
  caps.mic = caps.mic && admitted.mic;
  // Stream mode announces 0. Otherwise the smallest limit wins: 1,200, 1,350 and 1,100 give 1,100.
  const std::uint16_t max_datagram =
      *media == brindlet_msp::MediaMode::stream
          ? 0
          : std::min({link_datagram, config.max_datagram, caps.max_datagram});
  // Tracks from the admission replace the configured ones as a whole. offers is a reference, so
  // admitted.tracks must stay in place until offer_tracks has run.
  const auto& offers = admitted.tracks ? *admitted.tracks : config.tracks;
  const std::uint64_t session_id = next_session_id();
  brindlet_msp::Welcome welcome;
  welcome.session_id = session_id_text(session_id);
  welcome.host_name = config.host_name;
  welcome.host_version = config.host_version;
  welcome.role = admitted.role;
  welcome.permissions = permissions_of(admitted.permissions);
  welcome.tracks = offer_tracks(offers, caps, caps.mic);
  // Moved only now, because max_datagram and the tracks are worked out from caps.
  welcome.caps = std::move(caps);
  welcome.media = *media;
  welcome.max_datagram = max_datagram;
  welcome.host_us = brindlet_media::now_us();
  welcome.visit = std::move(admitted.visit);
  auto frame = welcome.serialize();
  if (!frame) co_return Failed{frame.error().message()};
  // Written before the hand-over, so the Welcome precedes whatever the joined session sends on the
  // control channel.
  auto written = co_await write_control(*b.control(), *frame);
  if (!written) co_return Failed{written.error()};

  // 16. Hand-over.
  JoinedSession joined{session_id,
                       in.binding,
                       std::move(in.reader),
                       sealed,
                       std::move(hello),
                       std::move(welcome),
                       std::move(identity),
                       std::move(in.relay_leg),
                       std::move(in.rate),
                       admitted.session_number,
                       config.limits};
  co_return joined;
}

}  // namespace brindlet_msp_quic::server
