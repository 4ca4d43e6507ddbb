/*
 * Joins a host: races the possible paths, sends a Hello on the winner and waits for the Welcome.
 * connect drives the whole run; on a path that is not a door it first calls exchange_keys, which
 * checks the host's answer, seals the control channel and returns the identity proof that the
 * Hello then carries. Failures at each stage become a NetEnd with a reason word, a text and a
 * status number. The paths are opened through the hooks, for which real_hooks supplies the QUIC
 * layer's arms.
 */
#include "brindlet_player/net/connect.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "brindlet_msp/json_reader.hpp"
#include "brindlet_msp/key_exchange.hpp"
#include "brindlet_msp/refuse.hpp"
#include "brindlet_msp_quic/join_trace.hpp"
#include "brindlet_msp_quic/race.hpp"
#include "brindlet_player/hello_parts.hpp"
#include "brindlet_reach/wire.hpp"

namespace brindlet_player::net {

namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;
namespace race = brindlet_reach::race;
namespace wire = brindlet_reach::wire;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kind_hello = 1;
constexpr std::uint8_t kind_welcome = 2;
constexpr std::uint8_t kind_track_config = 4;
constexpr std::uint8_t kind_track_refused = 6;
constexpr std::uint8_t kind_notice = 14;
constexpr std::uint8_t kind_track_closed = 16;
constexpr std::uint8_t kind_key_offer = 0x72;
constexpr std::uint8_t kind_key_answer = 0x73;
constexpr std::uint8_t kind_refuse = 0x7e;
constexpr std::uint8_t kind_close = 0x7f;
// A frame with this flag may be passed over by a reader that does not expect it. exchange_keys
// skips such frames and fails on other unexpected kinds.
constexpr std::uint8_t flag_skippable = 0x80;

// The callers here keep to one scheme for status: 3 for the client's identity, 4 for no path or no
// answer in time, 5 for a failed check of the host, 7 for a broken protocol step and 8 for a
// connection that closed or failed.
NetEnd lost(std::string message, std::uint8_t status) {
  return NetEnd{"connection_lost", std::move(message), std::nullopt, status};
}

// Only a view, with no copy: the string has to outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view text_of(const std::vector<std::uint8_t>& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// Wipes a buffer that held key material before it goes.
struct Wipe {
  // Held by reference, so the buffer has to outlive this object; the destructor then covers each
  // way out of the scope, an early co_return included.
  std::vector<std::uint8_t>& bytes;
  ~Wipe() {
    // A plain memset just before the memory is freed may be optimised away; OPENSSL_cleanse is
    // not.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// A hub is preferred to a carrier, and a winner with neither gives null. A negative control_stream
// means there is none, and an unknown datagram size is passed as 0.
std::shared_ptr<mq::Binding> binding_of(const Winner& w) {
  std::shared_ptr<mq::binding::Link> link;
  if (w.hub) {
    link = mq::binding::quic_link(w.hub, w.control_stream >= 0 ? std::optional(w.control_stream) : std::nullopt,
                                  w.endpoint);
  } else if (w.carrier) {
    link = mq::binding::carrier_link(w.carrier);
  }
  if (!link) return nullptr;
  return std::make_shared<mq::Binding>(std::move(link), w.control, mq::DatagramPrefix{}, w.max_datagram.value_or(0));
}

using Joining = std::expected<Joined, NetEnd>;

// The key exchange of a relay path, from the offer to the sealed channel;
// gives the identity proof for the `Hello`.
Task<std::expected<msp::IdentityProof, NetEnd>> exchange_keys(const JoinPlan& plan, wire::Framed& control) {
  using Result = std::expected<msp::IdentityProof, NetEnd>;
  auto kx = msp::ClientKeyExchange::start();
  if (!kx) co_return Result(std::unexpect, lost("key agreement failed: no randomness", 7));
  // The JSON is a temporary that bytes_of only views. It lives until this full expression ends,
  // the co_await included; splitting the line without keeping the string would leave the span
  // dangling.
  if (auto sent = co_await wire::write_control(control, kind_key_offer, 0, bytes_of(kx->offer().to_json())); !sent) {
    co_return Result(std::unexpect, lost(sent.error().message(), 8));
  }
  auto deadline = Clock::now() + plan.timings.key_answer_wait;
  wire::ControlFrame answer_frame;
  for (;;) {
    auto read = co_await wire::read_control_until(control, deadline);
    if (!read) co_return Result(std::unexpect, lost(read.error().message(), 8));
    if (read->status == wire::Read::Status::TimedOut) {
      co_return Result(std::unexpect, lost("the host did not answer the key offer", 4));
    }
    if (read->status == wire::Read::Status::End) co_return Result(std::unexpect, lost("closed before the key answer", 8));
    const auto& f = read->frame;
    if (f.kind == kind_key_answer) {
      // Moved out because read ends with this pass of the loop, and f refers into it.
      answer_frame = std::move(read->frame);
      break;
    }
    if (f.kind == kind_refuse) co_return Result(std::unexpect, end_from_refusal(f.body));
    if (f.flags & flag_skippable) {
      // Each skippable frame starts the full wait anew, so the limit is on silence and not on the
      // total time.
      deadline = Clock::now() + plan.timings.key_answer_wait;
      continue;
    }
    co_return Result(std::unexpect, lost(fmt::format("unexpected message {:#x} before the key answer", f.kind), 7));
  }
  auto answer = msp::KeyAnswer::deserialize(text_of(answer_frame.body));
  if (!answer) co_return Result(std::unexpect, lost(fmt::format("key answer: {}", answer.error().text()), 7));
  const std::string slug = plan.race.relay ? plan.race.relay->slug : std::string();
  const std::string& pin = plan.pin;
  // The callback checks the DER bytes it is handed against the plan's pin. It holds pin by
  // reference into plan, which the awaiting caller has to keep alive.
  auto agreed = kx->finish(
      *answer, [&pin](std::span<const std::uint8_t> der) { return brindlet_reach::tls::pin_matches(pin, der); },
      bytes_of(slug));
  if (!agreed) {
    co_return Result(std::unexpect,
                     lost(fmt::format("the host's key answer failed the check: {}", agreed.error().message()), 5));
  }
  // Declared after agreed, so it is destroyed first, while the transcript it wipes still exists.
  Wipe wipe{agreed->transcript};
  if (!plan.race.identity) co_return Result(std::unexpect, lost("identity proof: the client identity is missing", 3));
  auto proof = mq::race::identity_proof(*plan.race.identity, agreed->transcript);
  if (!proof) co_return Result(std::unexpect, lost(fmt::format("identity proof: {}", proof.error().message()), 3));
  // The seal has to be in place before this returns, because the caller's next write on this
  // channel is the Hello.
  if (!mq::race::install_seal(control, agreed->secret)) {
    co_return Result(std::unexpect, lost("key agreement failed: the seal could not be made", 7));
  }
  co_return std::move(*proof);
}

}  // namespace

// Status 409 gives exit 9, 426 gives 2, 503 gives 6, and any other status keeps 5.
NetEnd end_from_refusal(std::uint16_t status, std::string error, std::string message) {
  std::uint8_t exit = 5;
  if (status == 409) exit = 9;
  if (status == 426) exit = 2;
  if (status == 503) exit = 6;
  // Braced values are built left to right, so error is copied as the text, when there is no
  // message, before it is moved into the detail.
  return NetEnd{"host_ended", message.empty() ? error : std::move(message), std::move(error), exit};
}

NetEnd end_from_refusal(std::span<const std::uint8_t> body) {
  auto refuse = msp::Refuse::deserialize({reinterpret_cast<const char*>(body.data()), body.size()});
  // A refusal whose body cannot be read still counts as the host's refusal, not as a lost
  // connection.
  if (!refuse) return NetEnd{"host_ended", "refused", "refused", 5};
  return end_from_refusal(refuse->status, std::move(refuse->error), std::move(refuse->message));
}

// Only the first byte counts. An empty body is taken as code 0, which like any code not handled
// below stays a lost connection with status 8.
NetEnd end_from_close(std::span<const std::uint8_t> body) {
  const int code = body.empty() ? 0 : body[0];
  NetEnd end{"connection_lost", "the host closed the session", std::nullopt, 8};
  if (code == 1 || code == 2) end = {"host_ended", end.message, std::nullopt, 5};
  // A host that restarts while the join is under way comes back on the same
  // door: a renewal tries again, as it does when a joined session hears this.
  if (code == 6) end = lost("the host is restarting", 8);
  if (code == 3) end = {"kicked", end.message, std::nullopt, 5};
  return end;
}

// Gives the wait in seconds, and only for a well-formed object whose type is "pending". Malformed
// input, another type or no timeout_s all give nothing, so the caller leaves its deadline alone.
std::optional<std::uint16_t> pending_timeout(std::string_view body) {
  msp::JsonReader r(body);
  if (!r.begin_object()) return std::nullopt;
  std::optional<std::string> type;
  std::optional<std::uint16_t> timeout;
  for (;;) {
    std::string_view key;
    auto more = r.next_key(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (key == "type") {
      auto t = r.read_string();
      if (!t) return std::nullopt;
      type = std::string(*t);
    } else if (key == "timeout_s") {
      // The limit passed here is the largest 16-bit value, so the narrowing cast below loses
      // nothing.
      auto t = r.read_uint(0xffff, "u16");
      if (!t) return std::nullopt;
      timeout = static_cast<std::uint16_t>(*t);
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  // Checked after the loop because the keys may come in any order. An absent type also compares
  // unequal and ends here.
  if (type != "pending") return std::nullopt;
  return timeout;
}

mq::race::RelayInputs relay_inputs(const race::RelaySettings& relay) {
  mq::race::RelayInputs in;
  if (relay.quic) {
    in.quic_host = relay.quic->host;
    in.quic_port = relay.quic->port;
  }
  if (relay.lan) {
    boost::system::error_code ec;
    // Takes only a literal IP address and resolves no names. With the error code it does not
    // throw; a host it cannot parse just leaves the LAN endpoint unset.
    auto address = boost::asio::ip::make_address(relay.lan->host, ec);
    if (!ec) in.lan = boost::asio::ip::udp::endpoint(address, relay.lan->port);
  }
  in.ws_url = relay.ws_url;
  in.pin = relay.cert_sha256;
  in.slug = relay.slug;
  in.token = relay.token;
  return in;
}

ConnectHooks real_hooks() {
  ConnectHooks h;
  // The QUIC layer's arms close what they opened when their result is dropped,
  // which is what the race does with an aborted attempt's result. A door arm
  // tries a full door again until the race is over.
  h.arms.door = [](race::RaceDoor door, std::string label, std::optional<brindlet_reach::tls::ClientIdentity> identity,
                   std::shared_ptr<race::Abort> abort) {
    // The lambda holds its own reference to the abort, so the arm can poll it for as long as it
    // runs; a null abort counts as not fired.
    return mq::race::door_arm(mq::race::Door{door.host, door.pin, door.port}, std::move(label), std::move(identity),
                              [abort] { return abort && abort->fired(); });
  };
  h.arms.relay_quic = [](race::RelaySettings relay, std::shared_ptr<race::Abort>) {
    return mq::race::relay_quic_arm(relay_inputs(relay));
  };
  h.arms.relay_ws = [](race::RelaySettings relay, std::shared_ptr<race::Abort>) {
    return mq::race::relay_ws_arm(relay_inputs(relay));
  };
  h.trace = [](std::string_view stage) { mq::join_trace(stage); };
  return h;
}

// The plan, visit and hooks are taken by value so that they live in the coroutine's frame across
// every suspension, even if the caller's originals are gone.
Task<std::expected<Joined, NetEnd>> connect(JoinPlan plan, std::optional<VisitToken> visit,
                                            bool visit_status, ConnectHooks hooks) {
  auto trace = [&hooks](std::string_view stage) {
    if (hooks.trace) hooks.trace(stage);
  };
  trace("quic_start");
  // A copy, because the race consumes it with its changed token while exchange_keys later reads
  // the relay and the identity from the untouched plan.
  race::RacePlan race_plan = plan.race;
  // A visit replaces the relay's token: id "abc" becomes "visit:abc", or "visit-status:abc" when
  // the join only asks how the visit stands.
  if (visit && race_plan.relay) {
    race_plan.relay->token = fmt::format("{}:{}", visit_status ? "visit-status" : "visit", visit->id);
  }
  auto won = co_await race::run<Winner>(std::move(race_plan), hooks.arms);
  if (!won) {
    auto& e = won.error();
    switch (e.kind) {
      case race::RaceError::Kind::NothingToTry:
        co_return Joining(std::unexpect, lost("no door and no relay to try", 4));
      case race::RaceError::Kind::NoAnswer: {
        std::string message = fmt::format("no path after {}: {}", race::format_elapsed(e.elapsed), e.message);
        // No path, and a door answered as another computer than the pin
        // names: the link points at a different computer now, which the
        // viewer can only mend with a new link.
        if (e.message.find(mq::race::door_pin_mismatch) != std::string::npos) {
          co_return Joining(std::unexpect, NetEnd{"host_ended", std::move(message), "changed_identity", 5});
        }
        co_return Joining(std::unexpect, lost(std::move(message), 4));
      }
      // Leaves the switch for the return below it, which only a refusal reaches.
      case race::RaceError::Kind::Refused:
        break;
    }
    co_return Joining(std::unexpect, end_from_refusal(e.status, std::move(e.error), std::move(e.message)));
  }
  Joined joined{{}, {}, nullptr, std::move(won->winner), route_label(won->attempt.kind, won->attempt.door.host)};
  trace("quic_connected");
  if (!joined.winner.control) co_return Joining(std::unexpect, lost("the winning path has no control channel", 7));
  wire::Framed& control = *joined.winner.control;

  AttemptChanges changes;
  if (visit) changes.visit = msp::AuthVisit{visit->id, visit->secret};
  changes.visit_status = visit_status;
  changes.over_websocket = won->attempt.kind == race::AttemptKind::RelayWs;
  // For a door the identity is handed to the arm that opens it. Any other path proves it in the
  // Hello, so the key exchange has to finish before the Hello is put together.
  if (won->attempt.kind != race::AttemptKind::Door) {
    auto proof = co_await exchange_keys(plan, control);
    if (!proof) co_return Joining(std::unexpect, std::move(proof.error()));
    changes.identity = std::move(*proof);
  }
  const std::string hello = hello_for_attempt(plan.hello, changes).serialize();
  if (auto sent = co_await wire::write_control(control, kind_hello, 0, bytes_of(hello)); !sent) {
    co_return Joining(std::unexpect, lost(sent.error().message(), 8));
  }
  trace("hello_sent");

  // One deadline covers the whole wait: unlike in the key exchange, other frames do not extend it,
  // except a pending notice.
  auto deadline = Clock::now() + plan.timings.welcome_wait;
  for (;;) {
    auto read = co_await wire::read_control_until(control, deadline);
    if (!read) co_return Joining(std::unexpect, lost(read.error().message(), 8));
    if (read->status == wire::Read::Status::TimedOut) {
      co_return Joining(std::unexpect, lost("the host did not answer the hello", 4));
    }
    if (read->status == wire::Read::Status::End) co_return Joining(std::unexpect, lost("the host closed the connection", 8));
    auto& f = read->frame;
    // Handled ahead of the switch because a break in there would leave only the switch, not the
    // loop.
    if (f.kind == kind_welcome) {
      auto welcome = msp::Welcome::deserialize(text_of(f.body));
      if (!welcome) co_return Joining(std::unexpect, lost(fmt::format("welcome: {}", welcome.error().text()), 7));
      joined.welcome = std::move(*welcome);
      break;
    }
    switch (f.kind) {
      case kind_track_config:
      case kind_track_refused:
      case kind_track_closed:
        // Track frames can overtake the Welcome. They are kept in order of arrival and handed over
        // with the result, so the session can still act on them.
        joined.early_frames.push_back({f.kind, std::move(f.body)});
        break;
      case kind_notice:
        if (auto wait = pending_timeout(text_of(f.body))) {
          // Counts from now and replaces the old deadline: a timeout_s of 60 allows 60 times
          // notice_second plus the grace, and 0 leaves only the grace.
          deadline = Clock::now() + *wait * plan.timings.notice_second + plan.timings.pending_grace;
        }
        break;
      case kind_refuse:
        co_return Joining(std::unexpect, end_from_refusal(f.body));
      case kind_close:
        co_return Joining(std::unexpect, end_from_close(f.body));
      default:
        break;  // anything else before the Welcome is dropped
    }
  }
  trace("welcome_received");

  // Only the first track of the "model" family is judged. A host that lists none gets through.
  for (const auto& track : joined.welcome.caps.tracks) {
    if (track.family != "model") continue;
    if (track.version == 0) {
      co_return Joining(std::unexpect,
                        NetEnd{"host_ended", "the host speaks an older model than this Player", "host_too_old", 5});
    }
    break;
  }
  // Made only once the Welcome has been accepted, so a failed join never creates a binding.
  joined.connection = binding_of(joined.winner);
  co_return joined;
}

}  // namespace brindlet_player::net
