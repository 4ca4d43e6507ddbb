// The relay attach exchange.
#include "brindlet_reach/relay.hpp"

#include <fmt/format.h>

#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"

namespace brindlet_reach {

// Returns a listed byte unchanged and 0 for any other, such as 10 or 120, so that a switch on the
// result sends unlisted kinds to its default branch.
std::uint8_t FrameKind::from_byte(std::uint8_t b) {
  if ((b >= 1 && b <= 9) || b == 12 || b == 14 || b == 16 || (b >= 112 && b <= 116) || b == 118 || b == 119 ||
      b == 126 || b == 127) {
    return b;
  }
  return 0;
}

}  // namespace brindlet_reach

namespace brindlet_reach::relay {

using brindlet_msp::JsonReader;
using brindlet_msp::JsonResult;

namespace {

// The order is part of the parser: read_attached chooses the member to fill by an entry's index
// here, so a field added or moved must be matched by its case there.
constexpr std::string_view attached_fields[] = {"v", "peer", "max_datagram", "budget_kbps", "transport", "address"};
constexpr brindlet_msp::RecordShape attached_shape{"RelayAttached", attached_fields, 0b11};
constexpr std::string_view transport_words[] = {"quic", "tcp"};

JsonResult<void> read_attached(JsonReader& r, RelayAttached& out) {
  return brindlet_msp::read_record(r, attached_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return brindlet_msp::read_json(r, out.v);
      case 1: return brindlet_msp::read_json(r, out.peer);
      case 2: return brindlet_msp::read_json(r, out.max_datagram);
      case 3: return brindlet_msp::read_json(r, out.budget_kbps);
      case 4:
        // An explicit null clears the transport. A word is read into a local first, so an
        // unrecognised one returns its error without touching out.transport.
        if (r.take_null()) {
          out.transport.reset();
          return {};
        } else {
          RelayTransport t{};
          auto res = brindlet_msp::read_enum(r, "RelayTransport", transport_words, t);
          if (res) out.transport = t;
          return res;
        }
      default: return brindlet_msp::read_json(r, out.address);
    }
  });
}

// "line L column C" of the reader's position (columns count from 1 at the
// character just read).
std::string position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

AttachError protocol(std::string text) { return AttachError{AttachError::Kind::Protocol, {}, {}, std::move(text)}; }

}  // namespace

// The writer and the direct string calls append to the same buffer, so each key must be followed
// at once by its value, and close must come before the text is used. An unset leg is left out
// altogether rather than written as null.
std::string RelayAsk::to_json() const {
  std::string out;
  brindlet_msp::ObjectWriter o(out);
  // The same version that attach demands of the relay's answer.
  o.field("v", std::uint8_t{1});
  o.key("slug");
  brindlet_msp::write_json_string(out, slug);
  o.key("role");
  brindlet_msp::write_json_string(out, role == RelayRole::Host ? "host" : "participant");
  o.key("token");
  brindlet_msp::write_json_string(out, token);
  if (leg) o.field("leg", *leg);
  o.close();
  return out;
}

std::expected<RelayAttached, std::string> RelayAttached::read(std::string_view text) {
  JsonReader r(text);
  RelayAttached out;
  auto res = read_attached(r, out);
  // Runs only when the record itself was read, so the first error is the one reported. The
  // reader's offset is then still where it stopped, which gives the position in the message.
  if (res) res = r.finish();
  if (!res) return std::unexpected(fmt::format("{} at {}", res.error().text(), position(text, r.offset())));
  return out;
}

std::string AttachError::message() const {
  switch (kind) {
    case Kind::Refused: return fmt::format("refused: {} {}", refuse.status, refuse.error);
    case Kind::Timeout: return "no host leg within 30 s";
    case Kind::Wire: return wire.message();
    case Kind::Protocol: return "protocol: " + text;
  }
  return text;
}

std::ostream& operator<<(std::ostream& os, const AttachError& e) { return os << e.message(); }

// Sends the ask, then reads control frames until one settles the matter: an answer, a refusal, a
// bye, the end of the stream, an error or the deadline. The channel and the ask are taken by
// reference and must outlive the coroutine.
boost::asio::awaitable<std::expected<RelayAttached, AttachError>> attach(wire::Framed& channel, const RelayAsk& ask,
                                                                         AttachOptions options) {
  // A local of the coroutine, so the bytes the span below points to stay in place while the write
  // is suspended.
  const std::string body = ask.to_json();
  auto sent = co_await wire::write_control(
      channel, kind_relay_ask, 0, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!sent) co_return std::unexpected(AttachError{AttachError::Kind::Wire, {}, sent.error(), {}});

  // Set once, after the ask has been written, and shared by every read below: skipped frames and
  // interim answers do not extend the wait, and the time spent sending is not counted.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  // A participant, or any ask that names a leg, may first get an answer without a peer and must
  // wait for another. For a host without a leg such an answer is already final.
  const bool interim_allowed = ask.leg.has_value() || ask.role == RelayRole::Participant;
  while (true) {
    auto got = co_await wire::read_control_until(channel, deadline);
    if (!got) co_return std::unexpected(AttachError{AttachError::Kind::Wire, {}, got.error(), {}});
    if (got->status == wire::Read::Status::TimedOut) {
      co_return std::unexpected(AttachError{AttachError::Kind::Timeout, {}, {}, {}});
    }
    if (got->status == wire::Read::Status::End) {
      co_return std::unexpected(protocol("the relay closed the leg before attaching it"));
    }
    const auto& frame = got->frame;
    const std::string_view text(reinterpret_cast<const char*>(frame.body.data()), frame.body.size());
    switch (FrameKind::from_byte(frame.kind)) {
      case kind_relay_attached: {
        auto answer = RelayAttached::read(text);
        if (!answer) co_return std::unexpected(protocol(std::move(answer.error())));
        // Checked before the peer, so an interim answer with another version ends the attach as
        // well.
        if (answer->v != 1) co_return std::unexpected(protocol(fmt::format("relay version {}", answer->v)));
        // Still waiting for the other side; the next answer has to arrive within the same
        // deadline.
        if (interim_allowed && !answer->peer) continue;
        co_return std::move(*answer);
      }
      case kind_refuse: {
        auto refuse = brindlet_msp::Refuse::deserialize(text);
        // A refusal that cannot be parsed is still a refusal, not a protocol error: it is reported
        // with status 0 and the word "refused".
        brindlet_msp::Refuse r = refuse ? std::move(*refuse) : brindlet_msp::Refuse{0, "refused", ""};
        co_return std::unexpected(AttachError{AttachError::Kind::Refused, std::move(r), {}, {}});
      }
      case kind_bye:
        co_return std::unexpected(protocol("the relay said bye"));
      default:
        // Reached by unlisted kinds, which from_byte turned into 0, and by listed ones that have
        // no place here. The sender's flag decides whether they are skipped; otherwise the error
        // shows the original byte in hexadecimal, not the 0.
        if (frame.flags & flag_ignorable) continue;
        co_return std::unexpected(protocol(fmt::format("unexpected message {:x} before RelayAttached", frame.kind)));
    }
  }
}

}  // namespace brindlet_reach::relay
