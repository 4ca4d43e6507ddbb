/*
 * Reads and writes the authentication part of a message as JSON. A reader may meet an object with
 * a `kind` entry or an array that starts with the kind; both paths turn the word into an index,
 * collect up to three strings and hand them to `make_auth`. Writing produces the object form only
 * and takes the index from the variant. That index ties together the word table, the field table,
 * the builder's switch and the order of the variant's alternatives, so all four must change
 * together.
 */
#include "brindlet_msp/auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"

namespace brindlet_msp {

namespace {

// The position of a word is the kind's index everywhere below. A word added at the end also needs
// the upper bound 9 in `auth_kind_word` raised.
constexpr std::string_view kind_words[] = {"cert",  "ticket", "guest", "invite",       "shell",
                                           "pass",  "link",   "visit", "visit_status", "account"};

// Only the first `count` names mean anything. The limit of three is also built into the `values`
// arrays and into the 3 that `kind_field` returns for no match.
struct KindFields {
  std::size_t count;
  std::array<std::string_view, 3> names;
};

// Row i belongs to `kind_words[i]`. The order inside a row fixes both the element order of the
// array form and the slots `make_auth` reads: for row 2, slot 0 is `guest_id` and slot 1 is
// `session`.
constexpr KindFields kind_fields[] = {
    {0, {}},
    {1, {"ticket"}},
    {2, {"guest_id", "session"}},
    {1, {"token"}},
    {3, {"instance", "nonce", "proof"}},
    {1, {"token"}},
    {1, {"token"}},
    {2, {"id", "secret"}},
    {2, {"id", "secret"}},
    {0, {}},
};

// Indexed by the numeric value of `Role`, so the order must follow the enum.
constexpr std::string_view role_words[] = {"owner", "player", "viewer"};

// Moves the strings out of `f`, which is spent afterwards. It checks nothing: a slot that was
// never filled would become an empty field, so both readers first make sure that every field of
// the kind was present.
Auth make_auth(std::size_t kind, std::array<std::string, 3>& f) {
  switch (kind) {
    case 0: return Auth{AuthCert{}};
    case 1: return Auth{AuthTicket{std::move(f[0])}};
    case 2: return Auth{AuthGuest{std::move(f[0]), std::move(f[1])}};
    case 3: return Auth{AuthInvite{std::move(f[0])}};
    case 4: return Auth{AuthShell{std::move(f[0]), std::move(f[1]), std::move(f[2])}};
    case 5: return Auth{AuthPass{std::move(f[0])}};
    case 6: return Auth{AuthLink{std::move(f[0])}};
    case 7: return Auth{AuthVisit{std::move(f[0]), std::move(f[1])}};
    case 8: return Auth{AuthVisitStatus{std::move(f[0]), std::move(f[1])}};
    default: return Auth{AuthAccount{}};
  }
}

// The `kind` value: a JSON string naming one of the ten kinds.
JsonResult<std::size_t> read_kind(JsonReader& r) {
  auto word = r.read_string();
  if (!word) return std::unexpected(std::move(word.error()).within("kind"));
  for (std::size_t i = 0; i < std::size(kind_words); ++i) {
    if (kind_words[i] == *word) return i;
  }
  return std::unexpected(unknown_word(*word, kind_words).within("kind"));
}

// Gives the slot of `key` within the kind's row, or 3 when the kind has no such field. For kind 7,
// "secret" gives 1; for kind 1, "id" gives 3.
std::size_t kind_field(std::size_t kind, std::string_view key) {
  const KindFields& k = kind_fields[kind];
  for (std::size_t i = 0; i < k.count; ++i) {
    if (k.names[i] == key) return i;
  }
  return 3;
}

// Copies the text into `out`, which stays untouched when the value is not a readable string.
JsonResult<void> read_field(JsonReader& r, std::string_view name, std::string& out) {
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()).within(name));
  out.assign(*s);
  return {};
}

// The `kind` entry may stand anywhere in the object. Fields that follow it are read at once;
// fields before it cannot be judged yet, so their raw text is set aside and replayed after the
// object has ended.
JsonResult<Auth> read_object(JsonReader& r) {
  if (auto res = r.begin_object(); !res) return std::unexpected(std::move(res.error()));
  std::optional<std::size_t> kind;
  std::array<std::string, 3> values;
  unsigned seen = 0;
  // Entries met before `kind`: key and raw value text, read once the kind is known.
  std::vector<std::pair<std::string, std::string_view>> kept;
  // Taken after the object was opened and handed to the readers of the kept values, so that they
  // start from the depth of this object's entries and not from zero.
  const unsigned depth = r.depth();

  // Must not run before `kind` is set, because it dereferences it. Bit i of `seen` marks slot i,
  // and direct and replayed entries share it, so a field given once before and once after `kind`
  // still counts as a duplicate. Keys the kind does not know are skipped, even when repeated.
  auto take = [&](std::string_view key, JsonReader& from) -> JsonResult<void> {
    const std::size_t i = kind_field(*kind, key);
    if (i == 3) {
      auto skipped = from.skip_value();
      if (!skipped) return std::unexpected(std::move(skipped.error()));
      return {};
    }
    if (seen & (1u << i)) return std::unexpected(duplicate_field(kind_fields[*kind].names[i]));
    seen |= 1u << i;
    return read_field(from, kind_fields[*kind].names[i], values[i]);
  };

  std::string_view key;
  while (true) {
    auto more = r.next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (key == "kind") {
      if (kind) return std::unexpected(duplicate_field("kind"));
      auto k = read_kind(r);
      if (!k) return std::unexpected(std::move(k.error()));
      kind = *k;
      continue;
    }
    if (kind) {
      if (auto res = take(key, r); !res) return std::unexpected(std::move(res.error()));
      continue;
    }
    // The key is copied because `key` is overwritten on the next turn. The value stays a view, so
    // its text must remain valid until the replay below.
    std::string owned(key);
    auto raw = r.skip_value();
    if (!raw) return std::unexpected(std::move(raw.error()));
    kept.emplace_back(std::move(owned), *raw);
  }
  // Checked before the replay, since `take` needs the kind; an object without it reports this
  // error whatever its other entries hold.
  if (!kind) return std::unexpected(missing_field("kind"));
  for (const auto& [k, raw] : kept) {
    JsonReader sub(raw, depth);
    if (auto res = take(k, sub); !res) return std::unexpected(std::move(res.error()));
  }
  // The first missing field in table order is the one reported: `{"kind":"guest"}` names
  // `guest_id`, not `session`.
  const KindFields& f = kind_fields[*kind];
  for (std::size_t i = 0; i < f.count; ++i) {
    if (!(seen & (1u << i))) return std::unexpected(missing_field(f.names[i]));
  }
  return make_auth(*kind, values);
}

// Reads the form `["guest", guest_id, session]`. The length must match exactly, whereas the object
// form tolerates extra entries.
JsonResult<Auth> read_array(JsonReader& r) {
  if (auto res = r.begin_array(); !res) return std::unexpected(std::move(res.error()));
  auto more = r.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  // An empty array counts as a missing kind, because the expected length is unknown until the kind
  // has been read.
  if (!*more) return std::unexpected(missing_field("kind"));
  auto kind = read_kind(r);
  if (!kind) return std::unexpected(std::move(kind.error()));
  const KindFields& f = kind_fields[*kind];
  auto length_error = [&](std::size_t length) {
    return JsonError{JsonError::Kind::InvalidLength, {},
                     fmt::format("invalid length {}, expected {} elements for kind `{}`", length,
                                 f.count + 1, kind_words[*kind])};
  };
  std::array<std::string, 3> values;
  for (std::size_t i = 0; i < f.count; ++i) {
    more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // The array held the kind and i fields, hence i + 1. `["guest","a"]` fails at i = 1 and
    // reports length 2 where 3 elements are expected.
    if (!*more) return std::unexpected(length_error(i + 1));
    if (auto res = read_field(r, f.names[i], values[i]); !res) {
      return std::unexpected(std::move(res.error()));
    }
  }
  more = r.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  // Reading stops at the first surplus element, so the reported length is one more than expected
  // however long the array is: a "ticket" array of five elements reports 3, expected 2.
  if (*more) return std::unexpected(length_error(f.count + 2));
  return make_auth(*kind, values);
}

}  // namespace

// A value above the last kind is clamped to index 9 and yields "account" instead of reading past
// the table.
std::string_view auth_kind_word(AuthKind kind) {
  return kind_words[std::min<std::size_t>(static_cast<std::size_t>(kind), 9)];
}

// Values beyond the table are clamped to the last word, "viewer".
std::string_view role_word(Role role) {
  return role_words[std::min<std::size_t>(static_cast<std::size_t>(role), 2)];
}

JsonResult<Auth> Auth::deserialize(JsonReader& r) {
  switch (r.peek()) {
    case JsonReader::Next::Object: return read_object(r);
    case JsonReader::Next::Array: return read_array(r);
    default: return std::unexpected(r.wrong_type("struct Auth"));
  }
}

// `out` is assigned only after the whole value has been read, so a failure leaves it as it was.
JsonResult<void> read_json(JsonReader& r, Auth& out) {
  auto a = Auth::deserialize(r);
  if (!a) return std::unexpected(std::move(a.error()));
  out = std::move(*a);
  return {};
}

JsonResult<void> read_json(JsonReader& r, Role& out) { return read_enum(r, "Role", role_words, out); }

// The variant's index picks the word, so the alternatives must stand in the order of `kind_words`.
void write_json(std::string& out, const Auth& v) {
  const std::size_t kind = v.value.index();
  ObjectWriter o(out);
  o.key("kind");
  write_json_string(out, kind_words[kind]);
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        // A type without a branch still compiles and writes its kind alone, which is right for the
        // kinds without fields. A new kind that has fields needs a branch here, or they are
        // silently left out.
        if constexpr (std::is_same_v<A, AuthTicket>) {
          o.field("ticket", a.ticket);
        } else if constexpr (std::is_same_v<A, AuthGuest>) {
          o.field("guest_id", a.guest_id);
          o.field("session", a.session);
        } else if constexpr (std::is_same_v<A, AuthInvite> || std::is_same_v<A, AuthPass> ||
                             std::is_same_v<A, AuthLink>) {
          o.field("token", a.token);
        } else if constexpr (std::is_same_v<A, AuthShell>) {
          o.field("instance", a.instance);
          o.field("nonce", a.nonce);
          o.field("proof", a.proof);
        } else if constexpr (std::is_same_v<A, AuthVisit> || std::is_same_v<A, AuthVisitStatus>) {
          o.field("id", a.id);
          o.field("secret", a.secret);
        }
      },
      v.value);
  o.close();
}

void write_json(std::string& out, Role v) { write_json_string(out, role_word(v)); }

}  // namespace brindlet_msp
