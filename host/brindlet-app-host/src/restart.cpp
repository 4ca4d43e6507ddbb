/*
 * Carries a host's scope, instance and view link over a restart through a short-lived restart.json
 * that is taken at most once. Writing copies the shared state under its lock, puts the link's
 * secret in the vault and leaves it out of the file. Taking reads and deletes the file, judges its
 * format, boot and age, joins the address with the vault's secret, and then deletes that secret. A
 * process-wide pointer gives access to the registered source.
 */
#include "brindlet_app_host/restart.hpp"

#include "brindlet_app_host/account/vault.hpp"
#include "brindlet_app_host/files.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_netctl/strict_json.hpp"

#include <brindlet_admission/gate.hpp>
#include <brindlet_model/enums.hpp>

#include <atomic>
#include <ctime>

namespace brindlet_app_host::restart {

namespace fs = std::filesystem;
using brindlet_netctl::json_integer;
using brindlet_netctl::json_text;

namespace {
constexpr std::string_view log_target = "brindlet_app_host::restart";

// The nanoseconds are cut off, not rounded: 5 s and 250,999,999 ns give 5250.
std::int64_t ms_of(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Null until register_source succeeds, and not replaced after that, so a pointer loaded from it
// stays valid.
std::atomic<const RestartSource*> g_source{nullptr};
}  // namespace

namespace {
// The record keeps the model's words; only a `Text` of exactly one of them reads.
template <typename E>
std::optional<E> from_word(std::string_view word) {
  auto read = brindlet_model::deserialize<E>(brindlet_model::Value(word));
  if (!read) return std::nullopt;
  return *read;
}
}  // namespace

std::string_view scope_word(Scope scope) { return brindlet_model::word(scope); }

std::optional<Scope> scope_from_word(std::string_view word) { return from_word<Scope>(word); }

std::string_view reach_word(ReachMode reach) { return brindlet_model::word(reach); }

std::optional<ReachMode> reach_from_word(std::string_view word) { return from_word<ReachMode>(word); }

// All three clocks are needed: one failed read, or a wall clock before 1970, gives no value.
// write_record then writes nothing and judge_record refuses with no_clocks.
std::optional<Clocks> clocks_now() {
  timespec wall{}, since_boot{}, awake{};
  if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || wall.tv_sec < 0) return std::nullopt;
  // This clock goes on counting while the machine is suspended and CLOCK_MONOTONIC stands still.
  // So a suspend does not shift the boot moment worked out below, but it does show up against
  // `awake_ms`.
  if (::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return std::nullopt;
  if (::clock_gettime(CLOCK_MONOTONIC, &awake) != 0) return std::nullopt;
  Clocks c;
  c.wall_ms = ms_of(wall);
  // The boot moment on the wall clock: a wall time of 1,000,000 ms with 400,000 ms since boot
  // gives 600,000. It stays nearly the same during one boot, which lets judge_record tell boots
  // apart, but setting the wall clock moves it.
  c.boot_ms = c.wall_ms - ms_of(since_boot);
  c.awake_ms = ms_of(awake);
  return c;
}

// Cuts at the first '#', which belongs to neither part: "abc#xyz" gives "abc" and "xyz", and text
// without a mark has an empty secret. Both parts are views into the caller's text, which must
// outlive them.
SplitAddress split_address(std::string_view address) {
  const auto mark = address.find('#');
  if (mark == std::string_view::npos) return {address, {}};
  return {address.substr(0, mark), address.substr(mark + 1)};
}

std::string render_record(Scope scope, std::string_view instance, const Clocks& clocks,
                          const std::optional<KeptLink>& link) {
  // The ordered type writes keys in the order they are added here, the same order parse_record
  // lists them in.
  nlohmann::ordered_json j;
  j["format"] = "brindlet.restart";
  j["v"] = 1;
  j["scope"] = scope_word(scope);
  j["instance"] = instance;
  j["boot_ms"] = clocks.boot_ms;
  j["wall_ms"] = clocks.wall_ms;
  j["awake_ms"] = clocks.awake_ms;
  if (link) {
    nlohmann::ordered_json l;
    l["id"] = link->id;
    l["secret_hash"] = encode_secret_hash(link->secret_hash);
    l["expires_at"] = link->expires_at;
    l["reach"] = reach_word(link->reach);
    l["max_viewers"] = link->max_viewers;
    // The secret stays out of the file; the link's hash and this text are
    // what the next host rebuilds the link from.
    l["address"] = split_address(link->address).open;
    j["link"] = std::move(l);
  } else {
    j["link"] = nullptr;
  }
  // Bytes that are not valid UTF-8 are replaced in the output. The default handler would throw and
  // lose the whole record.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_record(const RestartSource& source) {
  if (!source.state) return;
  std::optional<Scope> scope;
  std::optional<KeptLink> link;
  {
    // A held mutex means no record instead of a wait, because a caller on the panic path could
    // otherwise block here forever.
    std::unique_lock lock(source.state->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // Copies are taken so that the slower vault and disk work below runs without the lock.
    scope = source.state->scope;
    link = source.state->link;
  }
  auto clocks = clocks_now();
  if (!scope || !clocks) return;
  // The secret is in the vault before the record that needs it is on disk.
  if (link && source.vault) {
    const std::string_view secret = split_address(link->address).secret;
    if (!secret.empty()) {
      const auto kept = source.vault->set(
          link_secret_item, std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
      // A failed store does not stop the record. The next host can still take the scope and the
      // link, but whole_address will leave the link's address empty.
      if (!kept) {
        log::warn(log_target, fmt::format("the view link's secret was not kept for the next host: {}", kept.error()));
      }
    }
  }
  auto bytes = render_record(*scope, source.instance, *clocks, link);
  auto r = files::write_file_atomically(source.folder / "restart.json", bytes);
  if (r) {
    log::info(log_target, fmt::format("restart record written (scope {})", scope_word(*scope)));
  } else {
    log::warn(log_target, fmt::format("restart record not written: {}", r.error().message()));
  }
}

std::string Rejection::text() const {
  switch (kind) {
    case Kind::unreadable: return "Unreadable";
    case Kind::no_clocks: return "NoClocks";
    case Kind::other_boot: return "OtherBoot";
    case Kind::from_the_future: return "FromTheFuture";
    case Kind::too_old:
      // Doubled braces are fmt's escape for single ones, so the text reads like TooOld {
      // wall_age_ms: 61000, awake_age_ms: 60500 }.
      return fmt::format("TooOld {{ wall_age_ms: {}, awake_age_ms: {} }}", wall_age_ms,
                         awake_age_ms);
    case Kind::slept:
      return fmt::format("Slept {{ wall_age_ms: {}, awake_age_ms: {} }}", wall_age_ms, awake_age_ms);
  }
  return "Unreadable";
}

// Writes the high half of each byte first, so 0x3f becomes "3f" and 32 bytes fill exactly the 64
// characters that decode_secret_hash demands.
std::string encode_secret_hash(const std::array<std::uint8_t, 32>& hash) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : hash) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Reads both letter cases although the encoder writes small letters. A wrong length or a single
// character outside the hex digits refuses the whole text.
std::optional<std::array<std::uint8_t, 32>> decode_secret_hash(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "a5" the halves are 10 and 5, and 10 * 16 + 5 gives 165.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

namespace {

// Field types have been checked at this stage but not the meaning: hash and reach stay text until
// judge_record decodes them.
struct RawLink {
  std::string id, secret_hash, reach, address;
  std::int64_t expires_at = 0, max_viewers = 0;
};

struct RawRecord {
  std::string format;
  std::uint32_t v = 0;
  std::string scope, instance;
  Clocks clocks;
  std::optional<RawLink> link;
};

// Takes an object with all six keys, where extra keys are ignored, or an array of exactly six
// values in the order of `keys`. That order also fixes the indexes used below, so the two must
// change together.
std::optional<RawLink> parse_link(const nlohmann::json& j) {
  static constexpr std::array<const char*, 6> keys = {"id",    "secret_hash", "expires_at",
                                                       "reach", "max_viewers", "address"};
  std::array<const nlohmann::json*, 6> v{};
  if (j.is_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = j.find(keys[i]);
      if (it == j.end()) return std::nullopt;
      v[i] = &*it;
    }
  } else if (j.is_array() && j.size() == keys.size()) {
    for (std::size_t i = 0; i < keys.size(); ++i) v[i] = &j[i];
  } else {
    return std::nullopt;
  }
  auto id = json_text(*v[0]);
  auto hash = json_text(*v[1]);
  auto expires = json_integer<std::int64_t>(*v[2]);
  auto reach = json_text(*v[3]);
  auto max = json_integer<std::int64_t>(*v[4]);
  auto address = json_text(*v[5]);
  if (!id || !hash || !expires || !reach || !max || !address) return std::nullopt;
  return RawLink{*id, *hash, *reach, *address, *expires, *max};
}

// Reads the record in the same two forms as parse_link, object or array. An array needs all eight
// places, so a missing link must be an explicit null there.
std::optional<RawRecord> parse_record(std::string_view text) {
  auto parsed = brindlet_netctl::parse_strict_json(text);
  if (!parsed) return std::nullopt;
  static constexpr std::array<const char*, 8> keys = {
      "format", "v", "scope", "instance", "boot_ms", "wall_ms", "awake_ms", "link"};
  std::array<const nlohmann::json*, 8> v{};
  // Stands in for an absent link, so that absent and null take the same path. It is static, so the
  // pointer kept in `v` stays valid.
  static const nlohmann::json null_value;
  if (parsed->is_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = parsed->find(keys[i]);
      if (it == parsed->end()) {
        if (i != 7) return std::nullopt;  // only the link may be absent
        v[i] = &null_value;
      } else {
        v[i] = &*it;
      }
    }
  } else if (parsed->is_array() && parsed->size() == keys.size()) {
    for (std::size_t i = 0; i < keys.size(); ++i) v[i] = &(*parsed)[i];
  } else {
    return std::nullopt;
  }
  RawRecord r;
  auto format = json_text(*v[0]);
  auto ver = json_integer<std::uint32_t>(*v[1]);
  auto scope = json_text(*v[2]);
  auto instance = json_text(*v[3]);
  auto boot = json_integer<std::int64_t>(*v[4]);
  auto wall = json_integer<std::int64_t>(*v[5]);
  auto awake = json_integer<std::int64_t>(*v[6]);
  if (!format || !ver || !scope || !instance || !boot || !wall || !awake) return std::nullopt;
  r.format = *format;
  r.v = *ver;
  r.scope = *scope;
  r.instance = *instance;
  r.clocks = Clocks{*boot, *wall, *awake};
  // A link that is present but malformed refuses the whole record; it is not quietly treated as no
  // link.
  if (!v[7]->is_null()) {
    r.link = parse_link(*v[7]);
    if (!r.link) return std::nullopt;
  }
  return r;
}

// a - b without overflow; saturates at the ends of the range.
std::int64_t distance(std::int64_t a, std::int64_t b) {
  std::int64_t d;
  // The builtin returns true when the true difference does not fit. The comparison then picks the
  // end, so the sign stays right for the from_the_future test.
  if (__builtin_sub_overflow(a, b, &d)) {
    return a > b ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return d;
}

std::int64_t abs_distance(std::int64_t a, std::int64_t b) {
  std::int64_t d = distance(a, b);
  // The lowest value has no positive counterpart in 64 bits and negating it would overflow, so it
  // maps to the highest.
  if (d == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
  return d < 0 ? -d : d;
}

// The link's whole text: as the record holds it when it kept the secret in
// clear (an earlier build), else with the vault's secret when that is the
// link's; empty when the secret is not to be had.
std::string whole_address(const KeptLink& link, std::string_view address, const vault::Vault* vault) {
  if (!split_address(address).secret.empty()) return std::string(address);
  if (vault == nullptr) return {};
  const auto item = vault->get(link_secret_item);
  // The outer result is empty when the vault call failed, the inner one when there is no such
  // item. Only the first has an error text to add to the log line.
  if (!item || !*item) {
    log::info(log_target, fmt::format("the view link's secret did not cross the restart{}",
                                      item ? std::string() : ": " + item.error()));
    return {};
  }
  const std::string secret((*item)->begin(), (*item)->end());
  // A secret left by another link (or another host of this user) is not this one's.
  if (secret.empty() || !brindlet_admission::ViewLink{link.id, link.secret_hash, link.expires_at, link.max_viewers, link.reach}
                                .matches(link.id, secret)) {
    log::info(log_target, "the view link's secret in the vault is not the kept link's");
    return {};
  }
  return std::string(address) + "#" + secret;
}

// Goes from the form of the record to its clocks and then to its words, so a stale record is
// refused as stale even if its scope word is unknown. The vault is asked last, for a record that
// has passed all the other tests.
TakeOutcome judge_record(const std::optional<std::string>& text, const std::optional<Clocks>& now,
                         const vault::Vault* vault) {
  using K = Rejection::Kind;
  if (!text) return Rejection{K::unreadable};
  auto record = parse_record(*text);
  if (!record) return Rejection{K::unreadable};
  if (record->format != "brindlet.restart" || record->v != 1) return Rejection{K::unreadable};
  if (!now) return Rejection{K::no_clocks};
  // The boot moment is derived from two separate clock reads and follows wall clock corrections,
  // hence 2 s of slack: 600,000 against 601,500 passes, against 603,000 is another boot.
  if (abs_distance(record->clocks.boot_ms, now->boot_ms) > 2000) return Rejection{K::other_boot};
  std::int64_t wall_age = distance(now->wall_ms, record->clocks.wall_ms);
  std::int64_t awake_age = distance(now->awake_ms, record->clocks.awake_ms);
  if (wall_age < 0 || awake_age < 0) return Rejection{K::from_the_future};
  // Both ages must stay under a minute; exactly 60,000 ms is already too old.
  if (wall_age >= 60'000 || awake_age >= 60'000) return Rejection{K::too_old, wall_age, awake_age};
  // During sleep the wall clock runs on while the awake clock stands still. Ages of 30,000 and
  // 24,000 ms differ by 6,000 and are refused; 30,000 and 26,000 pass. A wall clock set by more
  // than 5 s in between would look the same.
  if (abs_distance(wall_age, awake_age) > 5000) return Rejection{K::slept, wall_age, awake_age};
  auto scope = scope_from_word(record->scope);
  if (!scope) return Rejection{K::unreadable};
  Honoured h{*scope, record->instance, std::nullopt};
  if (record->link) {
    auto hash = decode_secret_hash(record->link->secret_hash);
    auto reach = reach_from_word(record->link->reach);
    if (!hash || !reach) return Rejection{K::unreadable};
    // The address starts out empty because whole_address needs the finished id and hash to check
    // the vault's secret.
    h.link = KeptLink{record->link->id, *hash, record->link->expires_at, record->link->max_viewers, *reach, {}};
    h.link->address = whole_address(*h.link, record->link->address, vault);
  }
  return h;
}

}  // namespace

TakeOutcome take_record(const fs::path& folder, const std::optional<Clocks>& now, const vault::Vault* vault) {
  const fs::path path = folder / "restart.json";
  std::error_code ec;
  // Looks at the path itself without following a symbolic link, so a dangling link counts as
  // present and is removed below. With nothing there, the vault is left untouched.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::monostate{};
  auto text = files::read_small_file(path);
  // Used at most once: a record that is there goes away whatever it holds, so
  // that a file that cannot be read does not stay for every later start. The
  // secret kept beside it goes too.
  fs::remove(path, ec);
  // Must come before the vault deletion below, since judging reads the secret that it removes.
  TakeOutcome outcome = judge_record(text, now, vault);
  if (vault != nullptr) {
    if (auto removed = vault->delete_item(link_secret_item); !removed) {
      log::warn(log_target, fmt::format("the view link's secret stays in the vault: {}", removed.error()));
    }
  }
  return outcome;
}

// The first source wins. A later call finds the pointer set, frees its own copy and changes
// nothing.
void register_source(RestartSource source) {
  auto* fresh = new RestartSource(std::move(source));
  const RestartSource* expected = nullptr;
  // Lives for the rest of the process: the panic path may read it at any time.
  if (!g_source.compare_exchange_strong(expected, fresh)) delete fresh;
}

// Null as long as nothing has been registered, so callers must check.
const RestartSource* registered_source() { return g_source.load(); }

}  // namespace brindlet_app_host::restart
