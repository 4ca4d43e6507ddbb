/*
 * Turns a page's JSON launch request into what a Player process is started with, and reads the
 * first thing that process says back. Launch::from_args fills a Launch through the field table and
 * lets it out only once passes_checks accepts it; arguments() and environment() then rely on those
 * checks rather than repeating them. Both are called by launch() before the spawn, and
 * classify_first_line() turns the first output line into the outcome sent to the page. The code
 * keeps no state between calls except the counter that numbers evidence folders.
 */
#include "brindlet_shell/player.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "brindlet_model/utf8.hpp"
#include "brindlet_shell/host.hpp"
#include "brindlet_shell/journey.hpp"

namespace brindlet_shell::player {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Checks length and character set only, so a text such as "a..b" passes. Refusing a leading "-"
// means the value after --host can't look like an option itself.
bool is_host_text(std::string_view text) {
  if (text.empty() || text.size() > 253 || text.front() == '-') return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']') return false;
  }
  return true;
}

/// A decimal port from 1 to 65535, an optional leading "+" and nothing else.
bool is_port(std::string_view text) {
  // Leading zeros pass as well: "+0443" is read as 443.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Tested after each digit, so value can't overflow however long the text is.
    if (value > 65535) return false;
  }
  return value != 0;
}

/// A host text and a port, split at the last colon.
bool is_address(std::string_view text) {
  // The last colon is the split because an IPv6 host has colons of its own: "[::1]:443" gives
  // "[::1]" and "443".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  return is_host_text(text.substr(0, colon)) && is_port(text.substr(colon + 1));
}

/// An IPv4 literal or a bracketed IPv6 literal, a colon and a port other than 0.
bool is_ip_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !is_port(text.substr(colon + 1))) return false;
  std::string_view ip = text.substr(0, colon);
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. Only inet_pton's verdict is
  // used; the parsed bytes are dropped.
  unsigned char buffer[16];
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') {
    const std::string inner(ip.substr(1, ip.size() - 2));
    return ::inet_pton(AF_INET6, inner.c_str(), buffer) == 1;
  }
  const std::string v4(ip);
  return ::inet_pton(AF_INET, v4.c_str(), buffer) == 1;
}

// Printable ASCII without the space, 1 to 4096 characters.
bool is_ticket(std::string_view text) {
  if (text.empty() || text.size() > 4096) return false;
  for (char c : text) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

/// At most 64 Unicode scalar values, none of them a control character.
bool is_person_text(std::string_view text) {
  // Counts decoded code points, not bytes, so 64 two-byte letters (128 bytes) still pass. Invalid
  // UTF-8 is refused, and an empty text is accepted.
  std::size_t count = 0;
  while (!text.empty()) {
    const auto one = brindlet_model::utf8::decode_one(text);
    if (!one) return false;
    const char32_t c = one->code_point;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    if (++count > 64) return false;
    text.remove_prefix(one->length);
  }
  return true;
}

// Either "host:port" or "host:port ip:port" with exactly one space between. The second part must
// be a literal IP, while the first may be a name. arguments() later splits the same text into
// --relay and --relay-local.
bool is_relay(std::string_view text) {
  if (text.size() > 260) return false;
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return is_address(text);
  const auto local = text.substr(space + 1);
  if (local.find(' ') != std::string_view::npos) return false;
  return is_address(text.substr(0, space)) && is_ip_socket_address(local);
}

bool is_slug(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

// Changes ASCII letters only, independent of the locale, which is enough for the hex texts it is
// given.
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

/// The reading of one value into its field; false for a value of the wrong type.
using FieldReader = bool (*)(Launch&, const json&);

bool read_text(std::string& out, const json& v) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// JSON null counts as absent. The array form needs this to skip an optional text that stands
// before a later value.
bool read_optional_text(std::optional<std::string>& out, const json& v) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// One row of the table that drives both input forms: the object form looks up key, the array form
// uses the row's position. Reordering rows therefore changes what an array means.
struct Field {
  std::string_view key;
  FieldReader read;
  bool required;
};

// The order of the array form.
constexpr Field kFields[] = {
    {"host", [](Launch& l, const json& v) { return read_text(l.host, v); }, true},
    {"msp_port",
     [](Launch& l, const json& v) {
       // Whole numbers only; the reader keeps non-negative ones as unsigned,
       // a value made in code may hold them as signed.
       if (!v.is_number_integer()) return false;
       // Negative numbers must go before the cast below, which would turn -1 into a huge unsigned
       // value.
       if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return false;
       const auto port = v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
       // Checked before narrowing, since 65536 would otherwise wrap to 0. Port 0 itself gets
       // through here and is refused in passes_checks.
       if (port > 65535) return false;
       l.msp_port = static_cast<std::uint16_t>(port);
       return true;
     },
     true},
    {"cert_sha256", [](Launch& l, const json& v) { return read_optional_text(l.cert_sha256, v); }, false},
    {"pin", [](Launch& l, const json& v) { return read_optional_text(l.pin, v); }, false},
    {"ticket", [](Launch& l, const json& v) { return read_optional_text(l.ticket, v); }, false},
    {"name", [](Launch& l, const json& v) { return read_optional_text(l.name, v); }, false},
    {"computer", [](Launch& l, const json& v) { return read_optional_text(l.computer, v); }, false},
    {"owner", [](Launch& l, const json& v) { return read_optional_text(l.owner, v); }, false},
    {"fullscreen",
     [](Launch& l, const json& v) {
       if (!v.is_boolean()) return false;
       l.fullscreen = v.get<bool>();
       return true;
     },
     false},
    {"relay", [](Launch& l, const json& v) { return read_optional_text(l.relay, v); }, false},
    {"slug", [](Launch& l, const json& v) { return read_optional_text(l.slug, v); }, false},
    {"doors",
     [](Launch& l, const json& v) {
       if (!v.is_array()) return false;
       l.doors.clear();
       for (const auto& door : v) {
         if (!door.is_string()) return false;
         l.doors.push_back(door.get<std::string>());
       }
       return true;
     },
     false},
};
constexpr std::size_t kFieldCount = sizeof kFields / sizeof kFields[0];

// Rules on content and between fields, run once all fields are read because some compare two of
// them. The readers before it check little more than JSON types.
bool passes_checks(const Launch& l) {
  if (!is_host_text(l.host) || l.msp_port == 0) return false;
  if (l.doors.size() > 8) return false;
  for (const auto& door : l.doors) {
    if (!is_address(door)) return false;
  }
  // Exactly one of the two must be present: the values are equal when both or neither are set.
  if (l.cert_sha256.has_value() == l.pin.has_value()) return false;
  if (l.cert_sha256 && !is_hex(*l.cert_sha256, 64)) return false;
  if (l.pin && !is_hex(*l.pin, 16)) return false;
  if (l.ticket && !is_ticket(*l.ticket)) return false;
  for (const auto* person : {&l.name, &l.computer, &l.owner}) {
    if (*person && !is_person_text(**person)) return false;
  }
  // Relay and slug come together or not at all; arguments() needs both to build the relay address.
  if (l.relay.has_value() != l.slug.has_value()) return false;
  if (l.relay && !is_relay(*l.relay)) return false;
  if (l.slug && !is_slug(*l.slug)) return false;
  return true;
}

}  // namespace

// Every refusal returns the same kBadArgs text, without saying which field failed, and the partly
// filled Launch is dropped. Unknown keys in an object are ignored.
std::expected<Launch, std::string> Launch::from_args(const json& args) {
  const auto refused = std::unexpected(std::string(kBadArgs));
  Launch l;
  if (args.is_object()) {
    for (const auto& field : kFields) {
      const auto it = args.find(field.key);
      if (it == args.end()) {
        if (field.required) return refused;
        continue;
      }
      if (!field.read(l, *it)) return refused;
    }
  } else if (args.is_array()) {
    // The first two rows are the required ones, so a shorter array can't be complete; a longer one
    // has values with no row. Trailing optional values may be left off, but fullscreen and doors
    // refuse null, so an array that reaches relay must carry a real boolean for fullscreen.
    if (args.size() < 2 || args.size() > kFieldCount) return refused;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!kFields[i].read(l, args[i])) return refused;
    }
  } else {
    return refused;
  }
  if (!passes_checks(l)) return refused;
  return l;
}

// The certificate hash or, without one, the pin, in lower case, so that requests differing only in
// letter case give the same key.
std::string Launch::session_key() const { return lowered(cert_sha256 ? *cert_sha256 : pin.value_or("")); }

// Expects a Launch that passed from_args, so one of hash and pin is set. The ticket is
// deliberately absent from the list: it travels in environment(), and so does not appear in the
// args.txt that make_evidence writes from these arguments.
std::vector<std::string> arguments(const Launch& launch, const fs::path& identity, const Watching& watching,
                                   const std::optional<fs::path>& evidence, bool shown) {
  std::vector<std::string> a{"stream", "--host", launch.host, "--msp-port", std::to_string(launch.msp_port)};
  if (launch.cert_sha256) {
    a.insert(a.end(), {"--cert-sha256", launch.session_key()});
  } else {
    a.insert(a.end(), {"--pin", launch.session_key()});
  }
  a.insert(a.end(), {"--identity-dir", identity.string(), "--session", launch.session_key()});
  if (launch.name) a.insert(a.end(), {"--name", *launch.name});
  if (launch.computer) a.insert(a.end(), {"--computer", *launch.computer});
  if (launch.owner) a.insert(a.end(), {"--owner", *launch.owner});
  for (const auto& door : launch.doors) a.insert(a.end(), {"--door", door});
  if (launch.relay && launch.slug) {
    std::string_view relay = *launch.relay;
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!relay.empty() && is_space(relay.front())) relay.remove_prefix(1);
    // Cuts the relay text into its first two words. "a.b:443 c:7000" would give first "a.b:443"
    // and second "c:7000"; with a single word, second stays empty and --relay-local is left out.
    std::size_t end = 0;
    while (end < relay.size() && !is_space(relay[end])) ++end;
    const std::string_view first = relay.substr(0, end);
    std::string_view rest = relay.substr(end);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    std::size_t second_end = 0;
    while (second_end < rest.size() && !is_space(rest[second_end])) ++second_end;
    const std::string_view second = rest.substr(0, second_end);

    std::string_view h = first.substr(0, std::min(first.rfind(':'), first.size()));
    while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
    a.insert(a.end(), {"--relay", std::string(first), "--relay-ws",
                       "wss://" + std::string(h) + "/api/v2/relay/" + *launch.slug, "--slug", *launch.slug});
    if (!second.empty()) a.insert(a.end(), {"--relay-local", std::string(second)});
  }
  for (auto& option : viewing_options(watching)) a.push_back(std::move(option));
  a.emplace_back(launch.fullscreen || watching.start_full_screen ? "--fullscreen" : "--windowed");
  // A shown run records only latency and keeps its sound, while other evidence runs are muted and
  // given the whole folder. Without an evidence folder, shown has no effect.
  if (evidence && shown) {
    a.insert(a.end(), {"--latency-log", (*evidence / "latency.csv").string()});
  } else if (evidence) {
    a.insert(a.end(), {"--evidence", evidence->string(), "--mute"});
  }
  return a;
}

fs::path program_path(const main::EnvReader& env) {
  if (auto bin = env("BRINDLET_PLAYER_BIN")) return fs::path(*bin);
  return host::shell_folder() / "brindlet-player";
}

// Copies the null-terminated base list, leaving out both variables set here. An inherited ticket
// thus can't reach a Player launched without one, and neither name appears twice. A null base
// counts as empty.
std::vector<std::string> environment(const Launch& launch, const fs::path& reports, char* const* base) {
  std::vector<std::string> env;
  for (char* const* at = base; at && *at; ++at) {
    const std::string_view entry(*at);
    if (entry.starts_with("BRINDLET_TICKET=") || entry.starts_with("BRINDLET_REPORTS_DIR=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("BRINDLET_REPORTS_DIR=" + reports.string());
  if (launch.ticket) env.push_back("BRINDLET_TICKET=" + *launch.ticket);
  return env;
}

// Only builds the path; make_evidence creates the folder. The counter keeps two launches within
// the same millisecond apart.
fs::path evidence_folder(const fs::path& journey_dir) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1);
  return journey_dir / "players" / (std::to_string(journey::unix_ms_now()) + "-" + std::to_string(n));
}

// Parses without exceptions, so a line that isn't JSON becomes "failed". Valid JSON counts as
// "opened" unless its event is "error" or "ended", even when it is no object or has no event text.
app::LaunchOutcome classify_first_line(std::string_view line) {
  const auto doc = json::parse(line, nullptr, false);
  if (doc.is_discarded()) return {"failed"};
  if (!doc.is_object()) return {"opened"};
  const auto event = doc.find("event");
  if (event == doc.end() || !event->is_string()) return {"opened"};
  const auto& word = event->get_ref<const std::string&>();
  if (word == "ended") {
    const auto reason = doc.find("reason");
    // Ending because the session is already open is reported as "raised", not as a failure; any
    // other reason, or none, is "failed".
    if (reason != doc.end() && reason->is_string() && reason->get_ref<const std::string&>() == "already_open") {
      return {"raised"};
    }
    return {"failed"};
  }
  if (word == "error") return {"failed"};
  return {"opened"};
}

}  // namespace brindlet_shell::player
