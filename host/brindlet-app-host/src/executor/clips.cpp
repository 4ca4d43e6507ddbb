// The executor's clip commands: sharing a clip by link, taking a link off the
// clip server, and where clips are kept.
#include "brindlet_app_host/executor/executor.hpp"
#include "executor/steps.hpp"

#include <array>
#include <cctype>

namespace brindlet_app_host::executor {
namespace {

// Scheme and authority are held in lower case and without the default port, so they compare with
// plain equality. The path keeps its case and carries any query and fragment.
struct Origin {
  std::string scheme;
  std::string authority;
  std::string path;
};

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// "scheme://authority/path…" with an http(s) scheme, a non-empty authority
// without user information, and a path; none for anything else.
std::optional<Origin> origin_of(std::string_view address) {
  const auto colon = address.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Origin o{lower(address.substr(0, colon)), {}, {}};
  if (o.scheme != "https" && o.scheme != "http") return std::nullopt;
  std::string_view rest = address.substr(colon + 3);
  // The authority ends at the first slash, question mark or hash: "Host:443/a?b" after https
  // splits into "host:443" and "/a?b", and the port is dropped further down.
  const auto end = rest.find_first_of("/?#");
  o.authority = lower(rest.substr(0, end));
  if (o.authority.empty() || o.authority.find('@') != std::string::npos) return std::nullopt;
  for (const char ch : o.authority) {
    // Some URL parsers read a backslash as a slash and would see a different host than this code
    // does, so such an address is turned down whole.
    if (std::isspace(static_cast<unsigned char>(ch)) || ch == '\\') return std::nullopt;
  }
  if (end != std::string_view::npos) o.path = std::string(rest.substr(end));
  // Only the scheme's own default is dropped: ":443" goes under https but stays under http.
  const std::string default_port = o.scheme == "https" ? ":443" : ":80";
  if (o.authority.ends_with(default_port)) o.authority.resize(o.authority.size() - default_port.size());
  return o;
}

}  // namespace

// Sixteen random bytes become 32 lower-case hex digits, high half first, so the byte 10 gives
// "0a".
std::string make_link_id(brindlet_admission::RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  random.fill(bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (const std::uint8_t b : bytes) {
    id.push_back(digits[b >> 4]);
    id.push_back(digits[b & 0x0f]);
  }
  return id;
}

// Both addresses go through origin_of, so case and a default port make no difference, while a
// longer host name that merely begins like the server's does not match. The path must have
// something after its first character, which rules out the server's bare root. The server's own
// path is not compared.
bool is_clip_server_address(std::string_view address, std::string_view server) {
  const auto target = origin_of(address);
  const auto ours = origin_of(server);
  return target && ours && target->path.size() > 1 && target->scheme == ours->scheme &&
         target->authority == ours->authority;
}

void share_clip(Context& c, const brindlet_model::outcome::ShareClip& clip) {
  if (!c.clips || !c.clips->server()) {
    c.model->set_clip_link_failed(clip.id, "no_server");
    return;
  }
  brindlet_admission::OsRandom os;
  const std::string link = make_link_id(c.random ? *c.random : os);
  // The link is entered before any work starts on it; when enter_link refuses, start_link is not
  // called.
  if (!c.clips->enter_link(clip.id, link, c.now_ms())) return;
  c.clips->start_link(clip.id, link, c.model->clip(clip.id), clip.audience);
}

void remove_clip_link(Context& c, const brindlet_model::outcome::ClipGone& gone) {
  if (!c.clips || !gone.link) return;
  const auto server = c.clips->server();
  // The address comes with the clip's record; only the server this host is
  // configured with is ever contacted with it.
  if (!server || !is_clip_server_address(*gone.link, *server)) return;
  c.clips->start_removal(gone.id, *gone.link);
}

void set_clips_folder(Context& c, const brindlet_model::outcome::ClipsFolder& folder) {
  save_quietly(c, [&](store::Stored& s) {
    // Starts from the stored record so that its other fields, such as first_on_told, survive the
    // save.
    store::StoredRewind rewind = s.rewind.value_or(store::StoredRewind{});
    rewind.save_to_disk = folder.save_to_disk;
    rewind.folder = folder.folder;
    s.rewind = std::move(rewind);
  });
  if (!c.clips) return;
  // An empty folder name stands for the default folder. The setting is saved above even when there
  // is no clip service to apply it to.
  const std::filesystem::path used = folder.folder.empty() ? c.clips_default_folder : std::filesystem::path(folder.folder);
  const auto [count, megabytes] = c.clips->set_folder(used);
  c.model->clips_counted(count, megabytes);
}

}  // namespace brindlet_app_host::executor
