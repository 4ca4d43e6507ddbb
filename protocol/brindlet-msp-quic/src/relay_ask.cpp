// The idle leg's ask and answer, and the decision on an ask.
#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "brindlet_msp/json_reader.hpp"
#include "brindlet_msp_quic/relay_leg.hpp"

namespace brindlet_msp_quic::relay_leg {

using brindlet_msp::JsonReader;
using brindlet_msp::JsonResult;

namespace {

// Reads the relay's ask for a new leg, decides on it and writes the answer. RelayLegAsk::parse
// turns the JSON body into an ask or nothing, decide checks its address, takes a place at the
// HandshakeGate and consults the optional visit check, and RelayLegAnswer::to_json gives the
// reply. The permit in a positive decision must stay with the leg that is then opened, since it
// holds the gate place. The address parser and the datagram limit are plain helpers without state.
JsonResult<RelayTransport> read_transport(JsonReader& r) {
  auto word = r.read_string();
  if (!word) return std::unexpected(word.error());
  // The match is exact, so "QUIC" in capitals is an unknown variant.
  if (*word == "quic") return RelayTransport::Quic;
  if (*word == "tcp") return RelayTransport::Tcp;
  return std::unexpected(r.error(brindlet_msp::JsonError::Kind::UnknownVariant, "transport"));
}

// Reads field `index` (0 v, 1 leg, 2 token, 3 address, 4 transport).
JsonResult<void> read_field(JsonReader& r, int index, RelayLegAsk& ask) {
  switch (index) {
    case 0: {
      // The reader is given the upper bound, so the narrowing cast below loses nothing; the u32
      // field works the same way.
      auto v = r.read_uint(255, "u8");
      if (!v) return std::unexpected(v.error());
      ask.v = static_cast<std::uint8_t>(*v);
      return {};
    }
    case 1: {
      auto v = r.read_uint(UINT32_MAX, "u32");
      if (!v) return std::unexpected(v.error());
      ask.leg = static_cast<std::uint32_t>(*v);
      return {};
    }
    case 2:
    case 3: {
      auto s = r.read_string();
      if (!s) return std::unexpected(s.error());
      (index == 2 ? ask.token : ask.address) = std::string(*s);
      return {};
    }
    default: {
      auto t = read_transport(r);
      if (!t) return std::unexpected(t.error());
      ask.transport = *t;
      return {};
    }
  }
}

// Accepts an ask either as an array in field order or as an object with named keys. In both shapes
// the first four fields are required and transport may be left out, in which case the ask keeps
// its default.
JsonResult<RelayLegAsk> read_ask(std::string_view text) {
  JsonReader r(text);
  RelayLegAsk ask;
  const auto missing = [&] { return r.error(brindlet_msp::JsonError::Kind::MissingField, "field"); };
  if (r.peek() == JsonReader::Next::Array) {
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    int index = 0;
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // Five elements have indexes 0 to 4, so a sixth is refused before it is read; the check
      // after the loop refuses fewer than four.
      if (index > 4) return std::unexpected(r.error(brindlet_msp::JsonError::Kind::InvalidLength, "length"));
      if (auto f = read_field(r, index, ask); !f) return std::unexpected(f.error());
      ++index;
    }
    if (index < 4) return std::unexpected(r.error(brindlet_msp::JsonError::Kind::InvalidLength, "length"));
  } else {
    if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
    static constexpr std::string_view names[] = {"v", "leg", "token", "address", "transport"};
    unsigned seen = 0;
    for (;;) {
      std::string_view key;
      auto more = r.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      int index = -1;
      for (int i = 0; i < 5; ++i) {
        if (key == names[i]) index = i;
      }
      // Unknown keys are skipped with their values, so an ask with additional fields still parses.
      if (index < 0) {
        if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
        continue;
      }
      // One bit per field: after "v" and "token" seen is 0b101, and a second "token" finds bit 2
      // set and is refused.
      if (seen & (1u << index)) return std::unexpected(r.error(brindlet_msp::JsonError::Kind::DuplicateField, "dup"));
      seen |= 1u << index;
      if (auto f = read_field(r, index, ask); !f) return std::unexpected(f.error());
    }
    // 0xf covers v, leg, token and address; bit 4, transport, is not asked for.
    if ((seen & 0xf) != 0xf) return std::unexpected(missing());
  }
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return ask;
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::optional<RelayLegAsk> RelayLegAsk::parse(std::span<const std::uint8_t> body) {
  auto ask = read_ask({reinterpret_cast<const char*>(body.data()), body.size()});
  // The reason for a failed parse is lost here; the supervisor drops such a frame without an
  // answer.
  if (!ask) return std::nullopt;
  return std::move(*ask);
}

// The code is written for a refusal only: leg 7 gives {"v":1,"leg":7,"ok":true}, or
// {"v":1,"leg":7,"ok":false,"code":"busy"}.
std::string RelayLegAnswer::to_json() const {
  std::string out = fmt::format("{{\"v\":1,\"leg\":{},\"ok\":{}", leg, ok ? "true" : "false");
  if (!ok) {
    out += ",\"code\":";
    append_json_string(out, code);
  }
  out += '}';
  return out;
}

// Takes literal addresses only and looks up no names. "[::1]:443" has its "]:" at index 4, so the
// host is "::1" and the port "443".
std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6 needs brackets
  }
  std::uint16_t number = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole port text must be digits that fit 16 bits: "443x", "65536" and an empty port are all
  // refused.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size()) return std::nullopt;
  boost::system::error_code bad;
  const auto address = boost::asio::ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  if (text.starts_with('[') != address.is_v6()) return std::nullopt;
  return boost::asio::ip::udp::endpoint(address, number);
}

// Without a relay limit 1200 applies: a transport limit of 1452 gives 1200, and one of 0 stays 0.
std::size_t session_max_datagram(std::size_t transport_limit, std::optional<std::uint16_t> relay_limit) {
  return std::min<std::size_t>(transport_limit, relay_limit.value_or(1200));
}

AskDecision decide(const RelayLegAsk& ask, HandshakeGate& gate, const VisitCheck& check) {
  AskDecision d;
  d.answer.leg = ask.leg;
  const auto address = parse_socket_address(ask.address);
  if (!address) {
    d.answer.code = "busy";
    return d;
  }
  // The place is taken before the visit check runs, so a full gate answers "busy" without calling
  // it.
  auto permit = gate.enter(address->address());
  if (!permit) {
    d.answer.code = "busy";
    return d;
  }
  if (check) {
    if (auto code = check(ask.token, ask.address)) {
      d.answer.code = std::move(*code);
      return d;  // the permit is given back here
    }
  }
  d.answer.ok = true;
  d.permit = std::move(permit);
  return d;
}

}  // namespace brindlet_msp_quic::relay_leg
