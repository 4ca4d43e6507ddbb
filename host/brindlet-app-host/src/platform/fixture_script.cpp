// The fixture platform's script reader. The script comes from a file named on
// the command line, so it is read strictly: unknown and repeated keys, wrong
// types and out-of-range numbers are refused with the place they were found.
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brindlet_app_host/platform/fixture_platform.hpp"

namespace brindlet_app_host::platform {

namespace {

using json = nlohmann::json;

// Carries a refusal from any depth of the reader up to read_fixture_script, which turns it into
// the error text.
struct Refused {
  std::string text;
};

// Does not return, so callers can use a value right after its check without an else. An empty
// place stands for the document itself and leaves the message without a prefix.
[[noreturn]] void refuse(const std::string& where, const char* what) {
  throw Refused{where.empty() ? std::string(what) : fmt::format("{}: {}", where, what)};
}

// Also serves as the type check for an object, so read calls it before looking up any key in that
// object.
void only_keys(const json& obj, const std::string& where, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) refuse(where, "an object is needed");
  for (auto& [k, v] : obj.items()) {
    bool known = false;
    for (auto key : keys) known = known || key == k;
    // The place is the full path of the key: a stray "size" in the first display is reported as
    // "displays[0].size: unknown key", and at the top level as "size: unknown key".
    if (!known) refuse(where.empty() ? k : where + "." + k, "unknown key");
  }
}

std::string at(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

// Null means the key is absent. A key written with a JSON null still gives a pointer, which is why
// main_display and front_app test is_null as well. The pointer leads into obj and lives no longer
// than it.
const json* find(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text(const json& v, const std::string& where) {
  if (!v.is_string()) refuse(where, "a text is needed");
  return v.get<std::string>();
}

bool boolean(const json& v, const std::string& where) {
  if (!v.is_boolean()) refuse(where, "true or false is needed");
  return v.get<bool>();
}

double number(const json& v, const std::string& where) {
  if (!v.is_number()) refuse(where, "a number is needed");
  double d = v.get<double>();
  // Written as a negated range so that a NaN, which fails every comparison, is refused too. Both
  // limits are allowed, and any value within them fits a signed 32-bit integer.
  if (!(d >= -1e9 && d <= 1e9)) refuse(where, "the number is out of range");
  return d;
}

// Reads a whole number from lo to hi. hi must not be negative, since it is cast to unsigned, and
// lo must not be above 0, since the unsigned branch does not test it.
std::int64_t integer(const json& v, const std::string& where, std::int64_t lo, std::int64_t hi,
                     const char* need) {
  // The parser stores non-negative whole numbers as unsigned. Comparing them as unsigned keeps a
  // value above the signed 64-bit maximum from turning negative and slipping under hi.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) refuse(where, need);
    return static_cast<std::int64_t>(u);
  }
  // A number written with a fraction or exponent is stored as floating point and refused here, so
  // 1.0 is not accepted for 1.
  if (!v.is_number_integer()) refuse(where, need);
  auto i = v.get<std::int64_t>();
  if (i < lo || i > hi) refuse(where, need);
  return i;
}

std::uint32_t u32(const json& v, const std::string& where) {
  return static_cast<std::uint32_t>(
      integer(v, where, 0, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit number is needed"));
}

std::int32_t i32(const json& v, const std::string& where) {
  return static_cast<std::int32_t>(integer(v, where, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max(),
                                           "a signed 32-bit number is needed"));
}

// Needs exactly N elements and checks each one by itself, so [10, 300, 0] in the first display is
// refused at "displays[0].color[1]". The length message knows only the sizes 3 and 4, the ones
// read asks for.
template <std::size_t N>
std::array<std::uint8_t, N> colour(const json& v, const std::string& where) {
  if (!v.is_array() || v.size() != N) refuse(where, N == 3 ? "three bytes are needed" : "four bytes are needed");
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = static_cast<std::uint8_t>(integer(v[i], fmt::format("{}[{}]", where, i), 0, 255, "a byte is needed"));
  return out;
}

// Returns the reference it was given, so a loop can run straight over the checked value inside the
// document.
const json& list(const json& v, const std::string& where) {
  if (!v.is_array()) refuse(where, "a list is needed");
  return v;
}

// Builds the script one section at a time and stops at the first refusal. A key that is left out
// keeps the default of its field; only the ids of displays and installed programs, the pid of an
// app and the number of a window must be present.
FixtureScript read(const json& doc) {
  only_keys(doc, "", {"computer_name", "host_name", "own_pid", "main_display", "displays", "apps",
                      "windows", "front_app", "permissions", "sign", "installed"});
  FixtureScript s;
  if (auto* v = find(doc, "computer_name")) s.computer_name = text(*v, "computer_name");
  if (auto* v = find(doc, "host_name")) s.host_name = text(*v, "host_name");
  if (auto* v = find(doc, "own_pid")) s.own_pid = i32(*v, "own_pid");
  // A null is accepted and means the same as leaving the key out.
  if (auto* v = find(doc, "main_display"); v && !v->is_null()) s.main_display = u32(*v, "main_display");
  if (auto* v = find(doc, "displays")) {
    std::size_t i = 0;
    for (auto& d : list(*v, "displays")) {
      // The index counts from 0, so the second display is reported as displays[1].
      auto where = fmt::format("displays[{}]", i++);
      only_keys(d, where, {"id", "name", "x", "y", "width", "height", "refresh_hz", "hdr", "color"});
      FixtureDisplay fd;
      auto* id = find(d, "id");
      if (!id) refuse(at(where, "id"), "missing");
      fd.id = u32(*id, at(where, "id"));
      if (auto* x = find(d, "name")) fd.name = text(*x, at(where, "name"));
      if (auto* x = find(d, "x")) fd.x = number(*x, at(where, "x"));
      if (auto* x = find(d, "y")) fd.y = number(*x, at(where, "y"));
      if (auto* x = find(d, "width")) fd.width = number(*x, at(where, "width"));
      if (auto* x = find(d, "height")) fd.height = number(*x, at(where, "height"));
      if (auto* x = find(d, "refresh_hz")) fd.refresh_hz = number(*x, at(where, "refresh_hz"));
      if (auto* x = find(d, "hdr")) fd.hdr = boolean(*x, at(where, "hdr"));
      if (auto* x = find(d, "color")) fd.color = colour<3>(*x, at(where, "color"));
      s.displays.push_back(std::move(fd));
    }
  }
  if (auto* v = find(doc, "apps")) {
    std::size_t i = 0;
    for (auto& a : list(*v, "apps")) {
      auto where = fmt::format("apps[{}]", i++);
      only_keys(a, where, {"pid", "name", "bundle_id", "icon_color"});
      FixtureApp fa;
      auto* pid = find(a, "pid");
      if (!pid) refuse(at(where, "pid"), "missing");
      fa.pid = i32(*pid, at(where, "pid"));
      if (auto* x = find(a, "name")) fa.name = text(*x, at(where, "name"));
      if (auto* x = find(a, "bundle_id")) fa.bundle_id = text(*x, at(where, "bundle_id"));
      if (auto* x = find(a, "icon_color")) fa.icon_color = colour<4>(*x, at(where, "icon_color"));
      s.apps.push_back(std::move(fa));
    }
  }
  if (auto* v = find(doc, "windows")) {
    std::size_t i = 0;
    for (auto& w : list(*v, "windows")) {
      auto where = fmt::format("windows[{}]", i++);
      only_keys(w, where, {"number", "pid", "title", "owner_name", "exe_name", "x", "y", "width", "height",
                           "layer", "alpha", "on_screen", "protected", "color"});
      FixtureWindow fw;
      // Set before the keys are read, so a window counts as on screen unless the script says
      // otherwise.
      fw.info.on_screen = true;
      auto* n = find(w, "number");
      if (!n) refuse(at(where, "number"), "missing");
      fw.info.number = u32(*n, at(where, "number"));
      if (auto* x = find(w, "pid")) fw.info.owner_pid = i32(*x, at(where, "pid"));
      if (auto* x = find(w, "title")) fw.info.title = text(*x, at(where, "title"));
      if (auto* x = find(w, "owner_name")) fw.info.owner_name = text(*x, at(where, "owner_name"));
      if (auto* x = find(w, "exe_name")) fw.info.exe_name = text(*x, at(where, "exe_name"));
      if (auto* x = find(w, "x")) fw.info.x = number(*x, at(where, "x"));
      if (auto* x = find(w, "y")) fw.info.y = number(*x, at(where, "y"));
      if (auto* x = find(w, "width")) fw.info.width = number(*x, at(where, "width"));
      if (auto* x = find(w, "height")) fw.info.height = number(*x, at(where, "height"));
      if (auto* x = find(w, "layer")) fw.info.layer = i32(*x, at(where, "layer"));
      if (auto* x = find(w, "alpha")) fw.info.alpha = number(*x, at(where, "alpha"));
      if (auto* x = find(w, "on_screen")) fw.info.on_screen = boolean(*x, at(where, "on_screen"));
      if (auto* x = find(w, "protected")) fw.info.protected_ = boolean(*x, at(where, "protected"));
      if (auto* x = find(w, "color")) fw.color = colour<3>(*x, at(where, "color"));
      s.windows.push_back(std::move(fw));
    }
  }
  // The pid is not compared with the listed apps here; FixturePlatform::front_app answers with
  // nothing when it matches none of them.
  if (auto* v = find(doc, "front_app"); v && !v->is_null()) s.front_app = i32(*v, "front_app");
  if (auto* v = find(doc, "permissions")) {
    // These names must all be known to permission_from_name, because its result is dereferenced
    // below without a check. A name added here has to be added there too.
    only_keys(*v, "permissions", {"screen_recording", "accessibility", "system_audio", "microphone"});
    for (auto& [k, state] : v->items()) {
      auto where = at("permissions", k);
      auto word = text(state, where);
      std::optional<PermissionState> found;
      // The accepted words come from permission_state_name, so the spelling is kept in one place.
      // A new state can be scripted only once it is in this list.
      for (auto st : {PermissionState::allowed, PermissionState::asked_on_use, PermissionState::grantable,
                      PermissionState::denied, PermissionState::reopen_needed})
        if (word == permission_state_name(st)) found = st;
      if (!found) refuse(where, "a permission state is needed");
      s.permissions[*permission_from_name(k)] = *found;
    }
  }
  if (auto* v = find(doc, "sign")) {
    only_keys(*v, "sign", {"window", "error"});
    // The upper limit is the signed 64-bit maximum, because integer returns a signed value;
    // negative numbers are refused before the cast.
    if (auto* x = find(*v, "window"))
      s.sign_window = static_cast<std::uint64_t>(
          integer(*x, "sign.window", 0, std::numeric_limits<std::int64_t>::max(), "a window number is needed"));
    if (auto* x = find(*v, "error")) s.sign_error = text(*x, "sign.error");
  }
  if (auto* v = find(doc, "installed")) {
    std::size_t i = 0;
    for (auto& a : list(*v, "installed")) {
      auto where = fmt::format("installed[{}]", i++);
      only_keys(a, where, {"id", "name", "store"});
      ProgramEntry entry;
      auto* id = find(a, "id");
      if (!id) refuse(at(where, "id"), "missing");
      entry.id = text(*id, at(where, "id"));
      if (auto* x = find(a, "name")) entry.name = text(*x, at(where, "name"));
      if (auto* x = find(a, "store")) entry.store = text(*x, at(where, "store"));
      // Compared with every earlier entry, and the refusal points at the later one: if the first
      // and third share an id, the place is installed[2].id.
      for (const auto& earlier : s.installed)
        if (earlier.id == entry.id) refuse(at(where, "id"), "the id is listed twice");
      s.installed.push_back(std::move(entry));
    }
  }
  return s;
}

}  // namespace

// Repeated keys have to be caught during parsing, because the finished JSON object holds one value
// per key and no longer shows them. The callback does that, and read then checks the finished
// document.
std::expected<FixtureScript, std::string> read_fixture_script(std::string_view text_in) {
  // One set of keys for each object still open, innermost last. The same key in two sibling
  // objects, or in an object and its parent, is therefore not a repeat.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  auto cb = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open.emplace_back();
    else if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    else if (event == json::parse_event_t::key && !open.empty()) {
      auto k = parsed.get<std::string>();
      // Only the first repeated key is kept for the message. Parsing goes on regardless, since the
      // callback returns true for each event.
      if (!open.back().insert(k).second && !repeated) repeated = k;
    }
    return true;
  };
  // The last argument turns off exceptions, so a syntax error shows up as a discarded value. That
  // is tested before repeated, so malformed text is reported as not JSON even if a key was
  // repeated in it.
  json doc = json::parse(text_in.begin(), text_in.end(), cb, false);
  if (doc.is_discarded()) return std::unexpected(std::string("the script is not JSON"));
  if (repeated) return std::unexpected(fmt::format("{}: repeated key", *repeated));
  try {
    return read(doc);
  } catch (const Refused& r) {
    return std::unexpected(r.text);
  }
}

// Puts the path in front of every error, as in "demo.json: displays[0].id: missing". The file is
// opened in binary mode so that its bytes reach the parser unchanged.
std::expected<FixtureScript, std::string> load_fixture_script(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot be read", path.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  auto s = read_fixture_script(ss.str());
  if (!s) return std::unexpected(fmt::format("{}: {}", path.string(), s.error()));
  return s;
}

}  // namespace brindlet_app_host::platform
