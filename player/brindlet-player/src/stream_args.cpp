/*
 * Converts command-line words to enum values and back, and parses sizes and addresses. One table
 * per enum serves the printer, the parser and the list of accepted words, so a new value needs an
 * entry in its table and nothing else here. Bad input comes back as nullopt or an error text, not
 * as an exception.
 */
#include <array>
#include <utility>

#include <fmt/format.h>

#include "brindlet_player/stream_args.hpp"
#include "option_values.hpp"

namespace brindlet_player {
namespace {

// N must match the number of entries. If it were larger, the array would end in a zero value
// paired with an empty word, and value_of would accept empty text as that value.
template <class E, std::size_t N>
using Words = std::array<std::pair<E, std::string_view>, N>;

constexpr Words<Codec, 4> codec_words{{{Codec::auto_, "auto"}, {Codec::h264, "h264"}, {Codec::hevc, "hevc"},
                                        {Codec::av1, "av1"}}};
constexpr Words<View, 2> view_words{{{View::fit, "fit"}, {View::fill, "fill"}}};
constexpr Words<PresentMode, 3> present_words{
    {{PresentMode::lowest, "lowest"}, {PresentMode::balanced, "balanced"}, {PresentMode::smooth, "smooth"}}};
constexpr Words<SystemKeysPolicy, 3> system_keys_words{{{SystemKeysPolicy::controlling, "controlling"},
                                                         {SystemKeysPolicy::full_screen, "full-screen"},
                                                         {SystemKeysPolicy::never, "never"}}};
constexpr Words<LetGoKey, 4> let_go_words{{{LetGoKey::default_, "default"},
                                            {LetGoKey::right_command, "right-command"},
                                            {LetGoKey::right_control, "right-control"},
                                            {LetGoKey::right_alt, "right-alt"}}};

// A value missing from the table gives an empty view. The views point at string literals, so
// callers may keep them.
template <class E, std::size_t N>
std::string_view word_of(const Words<E, N>& words, E value) {
  for (const auto& [v, w] : words) {
    if (v == value) return w;
  }
  return {};
}

// The match is exact and case-sensitive: "fit" is found, "Fit" gives nullopt.
template <class E, std::size_t N>
std::optional<E> value_of(const Words<E, N>& words, std::string_view word) {
  for (const auto& [v, w] : words) {
    if (w == word) return v;
  }
  return std::nullopt;
}

template <class E, std::size_t N>
std::vector<std::string> all_words(const Words<E, N>& words) {
  std::vector<std::string> out;
  for (const auto& [v, w] : words) out.emplace_back(w);
  return out;
}

}  // namespace

std::string_view word(Codec value) { return word_of(codec_words, value); }
std::string_view word(View value) { return word_of(view_words, value); }
std::string_view word(PresentMode value) { return word_of(present_words, value); }
std::string_view word(SystemKeysPolicy value) { return word_of(system_keys_words, value); }
std::string_view word(LetGoKey value) { return word_of(let_go_words, value); }

namespace option_values {
std::optional<Codec> codec(std::string_view word) { return value_of(codec_words, word); }
std::optional<View> view(std::string_view word) { return value_of(view_words, word); }
std::optional<PresentMode> present_mode(std::string_view word) { return value_of(present_words, word); }
std::optional<SystemKeysPolicy> system_keys(std::string_view word) { return value_of(system_keys_words, word); }
std::optional<LetGoKey> let_go_key(std::string_view word) { return value_of(let_go_words, word); }
template <>
std::vector<std::string> words<Codec>() { return all_words(codec_words); }
template <>
std::vector<std::string> words<View>() { return all_words(view_words); }
template <>
std::vector<std::string> words<PresentMode>() { return all_words(present_words); }
template <>
std::vector<std::string> words<SystemKeysPolicy>() { return all_words(system_keys_words); }
template <>
std::vector<std::string> words<LetGoKey>() { return all_words(let_go_words); }
}  // namespace option_values

std::expected<Size, std::string> parse_size(std::string_view value) {
  // Splits at the first x, lower case only: "1280x720" gives 1280 and 720, while in "1280x720x2"
  // the height parser is handed "720x2".
  const std::size_t x = value.find('x');
  if (x == std::string_view::npos) return std::unexpected(fmt::format("expected WxH, got {}", value));
  const auto width = option_values::decimal<std::uint32_t>(value.substr(0, x));
  if (!width) return std::unexpected(fmt::format("bad width in {}", value));
  const auto height = option_values::decimal<std::uint32_t>(value.substr(x + 1));
  if (!height) return std::unexpected(fmt::format("bad height in {}", value));
  if (*width == 0 || *height == 0) return std::unexpected(std::string("resolution must be non-zero"));
  return Size{*width, *height};
}

std::expected<Door, std::string> parse_door(std::string_view value) {
  const auto malformed = [&] { return std::unexpected(fmt::format("expected host:port, got {}", value)); };
  // The last colon separates the port, since a bracketed IPv6 host has colons of its own:
  // "[::1]:443" splits at index 5 into "[::1]" and "443", and the brackets are then removed.
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return malformed();
  std::string_view host = value.substr(0, colon);
  const bool bracketed = value.starts_with('[');
  if (bracketed && host.size() > 1 && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const auto port = option_values::decimal<std::uint16_t>(value.substr(colon + 1));
  if (!port) return std::unexpected(fmt::format("bad port in {}", value));
  // Empty brackets end up here too: "[]:443" leaves no host once they are stripped. Port 0 is
  // refused as it names no port to connect to.
  if (host.empty() || *port == 0) return malformed();
  // Without brackets a host with colons is ambiguous: "::1:443" could be an address with a port or
  // an address alone.
  if (!bracketed && host.find(':') != std::string_view::npos) return malformed();
  return Door{std::string(host), *port};
}

// Unlike parse_door this takes numeric addresses only, and port 0 is accepted. Brackets decide the
// family: with them the host must be IPv6, without them IPv4, so an unbracketed IPv6 address is
// refused. Every refusal gives the same text.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view value) {
  const auto refused = [] { return std::unexpected(std::string("invalid socket address syntax")); };
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return refused();
  std::string_view host = value.substr(0, colon);
  // The size test leaves "[]" as it is, and the IPv4 parser then refuses it.
  const bool bracketed = host.starts_with('[') && host.ends_with(']') && host.size() > 2;
  if (bracketed) host = host.substr(1, host.size() - 2);
  // Only decimal digits: the standard syntax has no sign in front of a port.
  const std::string_view port_text = value.substr(colon + 1);
  if (port_text.starts_with('+')) return refused();
  const auto port = option_values::decimal<std::uint16_t>(port_text);
  if (!port) return refused();
  // The error-code overloads report bad text through ec instead of throwing.
  boost::system::error_code ec;
  SocketAddress out;
  if (bracketed) {
    out.address = boost::asio::ip::make_address_v6(std::string(host), ec);
  } else {
    out.address = boost::asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return refused();
  out.port = *port;
  return out;
}

}  // namespace brindlet_player
