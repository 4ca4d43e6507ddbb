#include "brindlet_player/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "brindlet_model/utf8.hpp"
#include "option_values.hpp"

namespace brindlet_player {
namespace {

constexpr const char* about = "Ferrowind Player";
constexpr const char* identity_about =
    "Create (or report) this install's client identity; prints `{\"event\":\"identity\",\"cert\":\"<path>\"}`";
constexpr const char* stream_about =
    "Connect to a host and stream until `quit` on stdin, the window closes or the host ends the session";

// What an option's value is and how it is read.
enum class Kind { text, path, flag, u16, u32, u64, door, size, socket, codec, view, present, system_keys, let_go };

struct OptionDef {
  const char* name;
  const char* value_name;
  Kind kind;
  const char* help;
  const char* default_word = nullptr;  // shown in the help and read like a given word
  const char* env = nullptr;           // read when the option is absent
};

// The `stream` options in the order of the help screen and of `StreamArgs`.
constexpr std::array<OptionDef, 45> stream_options{{
    {"--host", "HOST", Kind::text,
     "The computer's address (IP literal or DNS name): a link's door host, or where a pass says"},
    {"--msp-port", "MSP_PORT", Kind::u16, "Its native door (MSP over QUIC): a link's door port"},
    {"--door", "DOORS", Kind::door,
     "Another door of the same computer, `host:port` (`[v6]:port`), repeatable: its other addresses a pass names "
     "(another of its networks, its Tailscale address). Every door is raced at once with `--host`/`--msp-port` "
     "before the relay; the first to complete its handshake under the pin wins"},
    {"--identity-dir", "IDENTITY_DIR", Kind::path, "Directory holding this install's client certificate and key"},
    {"--server-cert", "SERVER_CERT", Kind::path, "PEM file of the host certificate to pin"},
    {"--cert-sha256", "CERT_SHA256", Kind::text, "SHA-256 (hex) of the host certificate to pin"},
    {"--pin", "PIN", Kind::text,
     "A link's pin: the first 16 hex of the computer's certificate hash (its identity fingerprint)"},
    {"--relay", "RELAY", Kind::text,
     "The relay's QUIC endpoint (`host:port`) a pass names (or a link's server page): raced a little after the "
     "doors, sealed end to end against the computer's pin"},
    {"--relay-local", "RELAY_LOCAL", Kind::socket,
     "Optional LAN address of the same relay (`ip:port`, `LINK_RELAY_LOCAL`), raced alongside `--relay` and "
     "verified against `--relay`'s certificate name"},
    {"--relay-ws", "RELAY_WS", Kind::text,
     "The relay's WebSocket for the TCP binding (`wss://\u2026/api/v2/relay/<slug>`), tried last (UDP blocked)"},
    {"--slug", "SLUG", Kind::text, "The computer's slug at the server (its relay session name)"},
    {"--relay-cert-sha256", "RELAY_CERT_SHA256", Kind::text,
     "SHA-256 (hex) of a test relay's self-signed certificate; a real relay is trusted by its name"},
    {"--ticket", "TICKET", Kind::text,
     "The proof presented at `Hello`: a server pass (`pp1.\u2026`) or a link's token (`<id>.<pin>.<secret>`). From "
     "the environment; an argument is readable by every user of the computer",
     nullptr, "BRINDLET_TICKET"},
    {"--session", "SESSION", Kind::text,
     "One window per session: a second launch with the same key brings the open window to the front"},
    {"--name", "NAME", Kind::text, "My name, shown to the computer's owner", "brindlet"},
    {"--computer", "COMPUTER", Kind::text,
     "The computer's name, shown until it answers (\"Connecting to OFFICE-MAC\")"},
    {"--owner", "OWNER", Kind::text, "Its owner's name, shown until it answers"},
    {"--evidence", "EVIDENCE", Kind::path,
     "Evidence runs only: never show the window; draw each picture with the overlay off-screen and write "
     "`frame-<n>.png` (about one a second and one per overlay change), `stats.jsonl`, pre-mute `audio.wav` and "
     "`audio-packets.csv` here. Received cursor records emit `cursor` events on stdout; host cursor images are "
     "included in the overlay"},
    {"--evidence-frames", "EVIDENCE_FRAMES", Kind::u32,
     "Quality proofs only: save this many hardware-decoded frames beside --evidence (macOS)", "0"},
    {"--pill-pinned", nullptr, Kind::flag,
     "Measurement runs only: keep the pill on the picture (it never steps away)"},
    {"--close-after-end-ms", "CLOSE_AFTER_END_MS", Kind::u64,
     "After the session ended, close by itself after this many milliseconds (default: the ended screen stays "
     "until Close)"},
    {"--test-window", nullptr, Kind::flag,
     "Test and measurement runs only: a window that stays out of the way of the person at the computer \u2014 "
     "titled \"brindlet test \u2014 player, closes by itself\", at the bottom-right of the main display, shown "
     "without taking the focus and (Windows) at the bottom of the window order; 480 \u00d7 300 unless "
     "`--window-size` says otherwise"},
    {"--close-after-ms", "CLOSE_AFTER_MS", Kind::u64,
     "Close by itself after this many milliseconds, whatever the session is doing (test and measurement runs)"},
    {"--clips-dir", "CLIPS_DIR", Kind::path,
     "Where clips I am given are saved (default: `brindlet` in the videos folder)"},
    {"--codec", "CODEC", Kind::codec, "", "auto"},
    {"--fullscreen", nullptr, Kind::flag, ""},
    {"--windowed", nullptr, Kind::flag, ""},
    {"--view", "VIEW", Kind::view, "", "fit"},
    {"--present", "PRESENT", Kind::present,
     "Presentation: `lowest` (no V-sync, present on decode), `balanced` (V-sync, newest wins), `smooth` (paced)\n"
     "Possible values:\n"
     "- lowest: No V-sync wait, no pacing: each frame is presented the moment it is decoded (tearing where the "
     "platform tears; macOS windows do not)\n"
     "- balanced: V-sync on, newest frame wins\n"
     "- smooth: V-sync on, frames held to the stream's cadence",
     "balanced"},
    {"--hdr", nullptr, Kind::flag,
     "Ask for HDR10 (needs a 10-bit decoder and a display presenting HDR; refused with `unsupported_hdr` "
     "otherwise)"},
    {"--control-stdin", nullptr, Kind::flag,
     "Read control commands (`view fit|fill`, `quit`, `input \u2026`, `mark \u2026`, `press \u2026`, and the "
     "window's own events: `window focus|blur|move|rel|press|release|key|host-cursor`, see events) from stdin and "
     "write JSON events (`control` among them) to stdout"},
    {"--data-saver", nullptr, Kind::flag, "Cap at the 720-line tier, \u2264 60 fps and a lower bitrate"},
    {"--tier", "TIER", Kind::u16,
     "At most this many lines tall (Settings \u203a Watching \u203a Resolution): the computer sends the rung of its "
     "picture within that height, never more than it sends \u2014 2160, 1440, 1080, 720 or 540"},
    {"--resolution", "RESOLUTION", Kind::size, "Fixed resolution `WxH`"},
    {"--window-size", "WINDOW_SIZE", Kind::size,
     "The window's initial size in points `WxH` (default: the stream's resolution, fitted to the screen). The "
     "stream is scaled into it; a measurement can keep a small window on a desktop in use"},
    {"--fps", "FPS", Kind::u32, "Fixed frame rate (0 = the display's refresh rate)"},
    {"--bitrate", "BITRATE", Kind::u32,
     "The most this Player takes, kbit/s (Settings \u203a Watching \u203a Bandwidth): the computer sends the rung of "
     "its picture within it"},
    {"--overlay", nullptr, Kind::flag, "Show the stats overlay"},
    {"--mic", nullptr, Kind::flag,
     "Send my microphone as soon as my row offers it (my own computer with Talk through on). Elsewhere the "
     "overlay's Microphone is not shown and nothing is sent"},
    {"--mic-tone", "MIC_TONE", Kind::u32,
     "Runs only: my microphone is a synthetic tone at this frequency (Hz) in 200 ms bursts starting at every whole "
     "second of this computer's UTC \u2014 no device is opened and the OS is never asked (voice). With `--mic` it is "
     "sent as soon as my row offers it"},
    {"--system-keys", "SYSTEM_KEYS", Kind::system_keys,
     "Settings \u203a Watching \u203a Send system keys to the host\n"
     "Possible values:\n"
     "- controlling: While I control (my own computer: a guest's system keys are the host's to refuse)\n"
     "- full-screen: Only while I control in full screen\n"
     "- never",
     "controlling"},
    {"--let-go-with", "LET_GO_WITH", Kind::let_go,
     "The single key that gives the pointer and keyboard back to this computer", "default"},
    {"--mute", nullptr, Kind::flag,
     "Play the stream's audio silently (decoded, timed and counted as usual): a measurement on a PC whose own "
     "sound is being streamed must not play it back into the room \u2014 the host would capture it again"},
    {"--latency-log", "LATENCY_LOG", Kind::path,
     "Write one CSV line per presented frame (capture \u2192 glass by stage, the Brindlet Player's `--latency-log` "
     "format; see `latency`). Measurement only"},
    {"--reports-dir", "REPORTS_DIR", Kind::path,
     "This install's problem reports folder (the app passes it): a join that fails, a crash, a connection that "
     "keeps dropping are reported there. Without it nothing is reported (a test run)",
     nullptr, "BRINDLET_REPORTS_DIR"},
}};

constexpr std::array<const char*, 3> required_options{"--host", "--msp-port", "--identity-dir"};
constexpr std::array<std::pair<const char*, const char*>, 4> conflicts{{{"--fullscreen", "--windowed"},
                                                                       {"--test-window", "--fullscreen"},
                                                                       {"--window-size", "--fullscreen"},
                                                                       {"--tier", "--resolution"}}};
constexpr const char* hidden_option = "--mic-tone";

const OptionDef* find_def(std::string_view name) {
  for (const auto& def : stream_options) {
    if (name == def.name) return &def;
  }
  return nullptr;
}

template <class T>
std::string number_check(const std::string& text) {
  if (option_values::decimal<T>(text)) return {};
  return fmt::format("{} is not a number from 0 to {}", text, std::numeric_limits<T>::max());
}

template <class Reader>
std::string reader_check(const std::string& text, Reader read) {
  auto value = read(text);
  return value ? std::string() : value.error();
}

// The check of one value of `kind`; the empty text when it is good. A text's
// refusal never repeats the value: it may be the ticket.
std::string check_value(Kind kind, const std::string& text) {
  switch (kind) {
    case Kind::text:
      return brindlet_model::utf8::valid(text) ? std::string() : std::string("the value is not valid UTF-8");
    case Kind::path:
    case Kind::flag:
    case Kind::codec:  // the enumerations are checked by the parser's word list
    case Kind::view:
    case Kind::present:
    case Kind::system_keys:
    case Kind::let_go:
      return {};
    case Kind::u16:
      return number_check<std::uint16_t>(text);
    case Kind::u32:
      return number_check<std::uint32_t>(text);
    case Kind::u64:
      return number_check<std::uint64_t>(text);
    case Kind::door:
      return reader_check(text, parse_door);
    case Kind::size:
      return reader_check(text, parse_size);
    case Kind::socket:
      return reader_check(text, parse_socket_address);
  }
  return {};
}

std::vector<std::string> words_of(Kind kind) {
  switch (kind) {
    case Kind::codec:
      return option_values::words<Codec>();
    case Kind::view:
      return option_values::words<View>();
    case Kind::present:
      return option_values::words<PresentMode>();
    case Kind::system_keys:
      return option_values::words<SystemKeysPolicy>();
    case Kind::let_go:
      return option_values::words<LetGoKey>();
    default:
      return {};
  }
}

/// CLI11 keeps an option's exclusions and needs in sets ordered by address,
/// so its help would list them in another order from one parser to the next
/// (and from one build to another). This formatter lists them by name.
class StableFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string text = CLI::Formatter::make_option_opts(opt);
    // The needs and then the exclusions close the text: cut it where the
    // first of them begins and write them again.
    const std::string needs = " " + get_label("Needs") + ":";
    const std::string excludes = " " + get_label("Excludes") + ":";
    std::size_t cut = opt->get_needs().empty() ? std::string::npos : text.rfind(needs);
    if (cut == std::string::npos && !opt->get_excludes().empty()) cut = text.rfind(excludes);
    if (cut == std::string::npos) return text;
    text.resize(cut);
    append_names(text, needs, opt->get_needs());
    append_names(text, excludes, opt->get_excludes());
    return text;
  }

 private:
  static void append_names(std::string& text, const std::string& head, const std::set<CLI::Option*>& options) {
    if (options.empty()) return;
    std::vector<std::string> names;
    for (const CLI::Option* option : options) names.push_back(option->get_name());
    std::sort(names.begin(), names.end());
    text += head;
    for (const std::string& name : names) text += " " + name;
  }
};

struct Parser {
  CLI::App app{about, "brindlet-player"};
  CLI::App* identity = nullptr;
  CLI::App* stream = nullptr;
  CLI::App* help = nullptr;
  std::string identity_dir;
  std::string help_topic;
  // One stored value per option (map nodes never move, so the parser may hold
  // references into them); `--door` keeps each of its values.
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> doors;

  Parser() {
    // Before the subcommands, which take their parent's formatter.
    app.formatter(std::make_shared<StableFormatter>());
    app.set_version_flag("-V,--version", fmt::format("brindlet-player {}", player_version));
    app.require_subcommand(1);

    identity = app.add_subcommand("identity", identity_about);
    identity->add_option("--identity-dir", identity_dir, find_def("--identity-dir")->help)->type_name("IDENTITY_DIR")->required();

    stream = app.add_subcommand("stream", stream_about);
    for (const auto& def : stream_options) add_stream_option(def);
    for (const char* name : required_options) stream->get_option(name)->required();
    for (const auto& [a, b] : conflicts) stream->get_option(a)->excludes(stream->get_option(b));
    stream->get_option("--evidence-frames")->needs(stream->get_option("--evidence"));
    stream->get_option(hidden_option)->group("");

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
    help->add_option("SUBCOMMAND", help_topic, "");
  }

  void add_stream_option(const OptionDef& def) {
    const std::string help_text = def.help;
    if (def.kind == Kind::flag) {
      stream->add_flag(def.name)->description(help_text);
      return;
    }
    CLI::Option* option = nullptr;
    if (def.kind == Kind::door) {
      // One value per occurrence, every occurrence kept in order.
      option = stream->add_option(def.name, doors, help_text);
      option->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      std::string& slot = values[def.name];
      if (def.default_word) slot = def.default_word;
      option = stream->add_option(def.name, slot, help_text);
      option->expected(1);
    }
    option->type_name(def.value_name);
    if (def.default_word) option->default_str(def.default_word);
    if (def.env) option->envname(def.env);
    if (auto words = words_of(def.kind); !words.empty()) {
      option->check(CLI::IsMember(words));
    } else if (def.kind != Kind::path) {
      const Kind kind = def.kind;
      option->check(CLI::Validator([kind](std::string& text) { return check_value(kind, text); }, "", ""));
    }
  }

  struct Settled {
    std::vector<std::string> args;
    bool help = false;  // a help flag came before any fault
  };

  // Joined values, "--name=value", are read by the parser itself; two forms it
  // reads otherwise are settled here: a value joined to a flag is refused (the
  // parser would take "--mute=0" as a switch), and an empty joined value is kept
  // as the empty text (the parser would take the next argument instead). A help
  // flag ends the walk: help is shown whatever the values after or before it
  // (the parser would check the values, the environment's too, first).
  Settled settle_joined_values(const std::vector<std::string>& args) const {
    Settled settled;
    std::vector<std::string>& out = settled.args;
    out.reserve(args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg == "--") {
        out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        break;
      }
      if (arg == "-h" || arg == "--help") {
        settled.help = true;
        break;
      }
      out.push_back(arg);
      if (!arg.starts_with("--")) continue;
      const std::size_t eq = arg.find('=');
      const std::string_view name = std::string_view(arg).substr(0, eq);
      const OptionDef* def = find_def(name);
      const bool takes_value = name == "--identity-dir" || (def != nullptr && def->kind != Kind::flag);
      // An unknown option is named before the parser would complain of a
      // missing required one, which is the lesser fault.
      if (def == nullptr && name != "--identity-dir" && name != "--help" && name != "--version") {
        throw CLI::ExtrasError(std::vector<std::string>{std::string(name)});
      }
      if (def != nullptr && def->kind == Kind::flag && eq != std::string::npos) {
        throw CLI::ArgumentMismatch(std::string(name) + " takes no value");
      }
      if (!takes_value) continue;
      if (eq == std::string::npos) {
        if (i + 1 < args.size()) out.push_back(args[++i]);  // the value, whatever it looks like
      } else if (eq + 1 == arg.size()) {
        out.back() = std::string(name);
        out.emplace_back();
      }
    }
    return settled;
  }

  // Flags are counted rather than refused when repeated: every option but
  // `--door` may be given once.
  void check_repeated_flags() const {
    for (const auto& def : stream_options) {
      if (def.kind != Kind::flag) continue;
      const std::size_t count = stream->count(def.name);
      if (count > 1) throw CLI::ArgumentMismatch::AtMost(def.name, 1, count);
    }
  }

  // The value of an option given on the command line or through its
  // environment variable; nothing when it is absent.
  std::optional<std::string> given(const char* name) const {
    if (stream->get_option(name)->count() == 0) return std::nullopt;
    return values.find(name)->second;
  }

  // The subcommand of that name, or null.
  CLI::App* subcommand(std::string_view name) const {
    for (CLI::App* sub : {identity, stream, help}) {
      if (sub->get_name() == name) return sub;
    }
    return nullptr;
  }

  StreamArgs stream_args() const;
};

template <class T>
std::optional<T> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return option_values::decimal<T>(*text);
}

std::optional<std::filesystem::path> path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

template <class T>
std::optional<T> read(const std::optional<std::string>& text, std::expected<T, std::string> (*reader)(std::string_view)) {
  if (!text) return std::nullopt;
  auto value = reader(*text);
  if (!value) return std::nullopt;
  return *value;
}

// Every value here passed its check while parsing; defaults are words of their
// own lists, read back through the same matching as a given word.
StreamArgs Parser::stream_args() const {
  auto value = [&](const char* name) { return values.find(name)->second; };
  auto flag = [&](const char* name) { return stream->count(name) > 0; };
  StreamArgs a;
  a.host = value("--host");
  a.msp_port = *option_values::decimal<std::uint16_t>(value("--msp-port"));
  for (const auto& text : doors) a.doors.push_back(*parse_door(text));
  a.identity_dir = value("--identity-dir");
  a.server_cert = path(given("--server-cert"));
  a.cert_sha256 = given("--cert-sha256");
  a.pin = given("--pin");
  a.relay = given("--relay");
  a.relay_local = read(given("--relay-local"), parse_socket_address);
  a.relay_ws = given("--relay-ws");
  a.slug = given("--slug");
  a.relay_cert_sha256 = given("--relay-cert-sha256");
  a.ticket = given("--ticket");
  a.session = given("--session");
  a.name = value("--name");
  a.computer = given("--computer");
  a.owner = given("--owner");
  a.evidence = path(given("--evidence"));
  a.evidence_frames = *option_values::decimal<std::uint32_t>(value("--evidence-frames"));
  a.pill_pinned = flag("--pill-pinned");
  a.close_after_end_ms = number<std::uint64_t>(given("--close-after-end-ms"));
  a.test_window = flag("--test-window");
  a.close_after_ms = number<std::uint64_t>(given("--close-after-ms"));
  a.clips_dir = path(given("--clips-dir"));
  a.codec = *option_values::codec(value("--codec"));
  a.fullscreen = flag("--fullscreen");
  a.windowed = flag("--windowed");
  a.view = *option_values::view(value("--view"));
  a.present = *option_values::present_mode(value("--present"));
  a.hdr = flag("--hdr");
  a.control_stdin = flag("--control-stdin");
  a.data_saver = flag("--data-saver");
  a.tier = number<std::uint16_t>(given("--tier"));
  a.resolution = read(given("--resolution"), parse_size);
  a.window_size = read(given("--window-size"), parse_size);
  a.fps = number<std::uint32_t>(given("--fps"));
  a.bitrate = number<std::uint32_t>(given("--bitrate"));
  a.overlay = flag("--overlay");
  a.mic = flag("--mic");
  a.mic_tone = number<std::uint32_t>(given("--mic-tone"));
  a.system_keys = *option_values::system_keys(value("--system-keys"));
  a.let_go_with = *option_values::let_go_key(value("--let-go-with"));
  a.mute = flag("--mute");
  a.latency_log = path(given("--latency-log"));
  a.reports_dir = path(given("--reports-dir"));
  return a;
}

// A usage error's message: the parser's plain text without white space at
// either end.
CliExit usage(std::string_view text) { return {2, std::string(brindlet_model::utf8::trim_space(text))}; }

std::string rendered(const CLI::App& app, const CLI::Error& e) {
  std::ostringstream out, err;
  app.exit(e, out, err);
  return out.str();
}

}  // namespace

std::expected<Command, CliExit> parse_cli(const std::vector<std::string>& args) {
  Parser p;
  if (args.empty()) return std::unexpected(usage(p.app.help()));
  try {
    const std::string& first = args.front();
    if (!first.starts_with('-') && p.subcommand(first) == nullptr) {
      return std::unexpected(CliExit{2, "unrecognized subcommand '" + first + "'"});
    }
    const Parser::Settled settled = p.settle_joined_values(args);
    if (settled.help) {
      const CLI::App* topic = p.subcommand(first);
      return std::unexpected(CliExit{0, topic == nullptr ? p.app.help() : topic->help(p.app.get_name())});
    }
    std::vector<std::string> reversed(settled.args.rbegin(), settled.args.rend());
    p.app.parse(reversed);
    if (p.help->parsed()) {
      // A parser that has seen `help` would render that subcommand's help.
      const Parser fresh;
      if (p.help_topic.empty()) return std::unexpected(CliExit{0, fresh.app.help()});
      const CLI::App* topic = fresh.subcommand(p.help_topic);
      if (topic == nullptr || topic == fresh.help) {
        return std::unexpected(CliExit{2, "unrecognized subcommand '" + p.help_topic + "'"});
      }
      return std::unexpected(CliExit{0, topic->help(fresh.app.get_name())});
    }
    if (p.identity->parsed()) return IdentityCommand{p.identity_dir};
    p.check_repeated_flags();
    return p.stream_args();
  } catch (const CLI::CallForVersion& e) {
    return std::unexpected(CliExit{0, rendered(p.app, e)});
  } catch (const CLI::RequiredError& e) {
    if (std::string_view(e.what()) == "A subcommand is required") {
      return std::unexpected(CliExit{2, "a subcommand is required but one was not provided"});
    }
    return std::unexpected(usage(e.what()));
  } catch (const CLI::ParseError& e) {
    return std::unexpected(usage(e.what()));
  }
}

}  // namespace brindlet_player
