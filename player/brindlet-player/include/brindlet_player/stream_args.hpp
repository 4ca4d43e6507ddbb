// `StreamArgs`: the options of the `stream` subcommand once parsed, and the
// program's own readers of `--door`, `--resolution` and `--window-size`.
//
// The stream run receives a `StreamArgs` and nothing else from the command
// line. Checks that need the meaning of a value or more than one option (the
// form of a pin, a relay without a slug) are the stream run's, not made here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace brindlet_player {

/// `--codec`: the picture's codec the Player asks for.
enum class Codec { auto_, h264, hevc, av1 };
/// `--view`: how the picture fills the window.
enum class View { fit, fill };
/// `--present`: how decoded pictures reach the glass.
enum class PresentMode { lowest, balanced, smooth };
/// `--system-keys`: when system key chords go to the host.
enum class SystemKeysPolicy { controlling, full_screen, never };
/// `--let-go-with`: the single key that gives pointer and keyboard back.
enum class LetGoKey { default_, right_command, right_control, right_alt };

/// The command-line word of each value ("auto", "full-screen", "right-alt", ...).
std::string_view word(Codec value);
std::string_view word(View value);
std::string_view word(PresentMode value);
std::string_view word(SystemKeysPolicy value);
std::string_view word(LetGoKey value);

/// One `--door`: a host text (never resolved here) and a port from 1 to 65535.
struct Door {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Door&) const = default;
};

/// A width and a height, both above 0.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

/// An IP address with a port (`--relay-local`).
struct SocketAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

/// Reads "WxH" (a lower-case x; each side decimal digits with an optional
/// leading "+", unsigned 32-bit, above 0). Errors: "expected WxH, got {value}",
/// "bad width in {value}", "bad height in {value}", "resolution must be non-zero".
std::expected<Size, std::string> parse_size(std::string_view value);

/// Reads "host:port" or "[v6]:port" (split at the last colon; port decimal
/// digits with an optional "+", 1 to 65535). Errors: "expected host:port, got
/// {value}" (no colon, empty host, port 0, an unbracketed host with a colon),
/// "bad port in {value}".
std::expected<Door, std::string> parse_door(std::string_view value);

/// Reads "a.b.c.d:port" or "[v6]:port"; a host name is refused with "invalid
/// socket address syntax".
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view value);

/// The parsed `stream` options, one field per option in the order of the help
/// screen. Texts are valid UTF-8; paths are the argument's bytes, not looked up.
struct StreamArgs {
  std::string host;
  std::uint16_t msp_port = 0;
  std::vector<Door> doors;  ///< every `--door`, in command-line order
  std::filesystem::path identity_dir;
  std::optional<std::filesystem::path> server_cert;
  std::optional<std::string> cert_sha256;
  std::optional<std::string> pin;
  std::optional<std::string> relay;
  std::optional<SocketAddress> relay_local;
  std::optional<std::string> relay_ws;
  std::optional<std::string> slug;
  std::optional<std::string> relay_cert_sha256;
  /// A secret: it never goes into an event line, an error text or a log line.
  std::optional<std::string> ticket;
  std::optional<std::string> session;
  std::string name = "brindlet";
  std::optional<std::string> computer;
  std::optional<std::string> owner;
  std::optional<std::filesystem::path> evidence;
  std::uint32_t evidence_frames = 0;
  bool pill_pinned = false;
  std::optional<std::uint64_t> close_after_end_ms;
  bool test_window = false;
  std::optional<std::uint64_t> close_after_ms;
  std::optional<std::filesystem::path> clips_dir;
  Codec codec = Codec::auto_;
  bool fullscreen = false;
  bool windowed = false;
  View view = View::fit;
  PresentMode present = PresentMode::balanced;
  bool hdr = false;
  bool control_stdin = false;
  bool data_saver = false;
  std::optional<std::uint16_t> tier;
  std::optional<Size> resolution;
  std::optional<Size> window_size;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> bitrate;
  bool overlay = false;
  bool mic = false;
  std::optional<std::uint32_t> mic_tone;
  SystemKeysPolicy system_keys = SystemKeysPolicy::controlling;
  LetGoKey let_go_with = LetGoKey::default_;
  bool mute = false;
  std::optional<std::filesystem::path> latency_log;
  std::optional<std::filesystem::path> reports_dir;
};

}  // namespace brindlet_player
