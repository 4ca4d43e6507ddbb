// Strict reader of the settings file.
//
// nlohmann-json's SAX parser does the lexing (UTF-8, escapes, numbers, trailing
// text); we keep every object member in order, duplicates included, so that the
// record readers below can refuse a repeated key. Containers nested deeper than
// any record needs are not built: they can only sit under skipped keys or where a
// scalar belongs, and a placeholder keeps memory and recursion bounded.
#include "brindlet_app_host/store/settings.hpp"

#include "brindlet_netctl/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

namespace brindlet_app_host::store {
namespace {

// Turns the text of the settings file into a Stored record in two passes. The parser's events
// first build a tree of nodes, and tables of fields then copy the tree into records, stopping at
// the first value of a wrong type, repeated key or missing required field. Inside, such a refusal
// travels as an exception, and parse_settings turns it into an error value. A caller then asks
// is_current_settings whether the format and version fit, and only after that calls upgrade, which
// replaces an older field.
struct Member;

// One parsed value. The kind says which of the other fields holds it; the rest keep their
// defaults. A floating or deep node carries no value at all, only its kind for the error message.
struct Node {
  // The parser reports whole numbers without a minus sign as unsigned and negative ones as signed,
  // so both kinds exist and the number readers must accept either.
  enum class Kind { null, boolean, integer, unsigned_integer, floating, text, array, object, deep };
  Kind kind = Kind::null;
  bool flag = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
};

// Declared ahead of Node because the two contain each other: a Node holds a vector of members, and
// a Member holds a whole Node.
struct Member {
  std::string key;
  Node value;
};

// The record needs containers three levels deep (record → rewind → size); one
// more level is built so that a wrongly nested value is still told apart.
constexpr std::size_t built_depth = 4;

// Receives the parser's events in text order. A callback that returns false ends the parse, which
// only binary and parse_error do; wrong types are left to the record readers.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The finished tree, complete only once the parse has succeeded.
  Node root;
  std::string error;

  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::boolean;
    n.flag = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.kind = Node::Kind::integer;
    n.integer = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::unsigned_integer;
    n.unsigned_integer = v;
    return put(std::move(n));
  }
  // The number itself is dropped, since no field takes a fraction. Even 1.0 is refused where a
  // whole number belongs.
  bool number_float(number_float_t, const string_t&) override {
    Node n;
    n.kind = Node::Kind::floating;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::text;
    n.text = std::move(v);
    return put(std::move(n));
  }
  // JSON text has no binary values, but the interface demands the callback.
  bool binary(binary_t&) override {
    error = "binary value";
    return false;
  }
  bool start_object(std::size_t) override { return open(Node::Kind::object); }
  // Keys inside a skipped container have no node to go to, so they are dropped.
  bool key(string_t& k) override {
    if (skipped_ == 0) pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  bool open(Node::Kind kind) {
    // The stack holds the containers already open. With four open, a fifth level is not built: it
    // becomes one deep node, and everything inside it is only counted.
    if (skipped_ > 0 || stack_.size() >= built_depth) {
      // Only the outermost skipped container leaves a placeholder. It must be placed before the
      // count goes up, because put drops whatever arrives while the count is above zero.
      if (skipped_ == 0) {
        Node n;
        n.kind = Node::Kind::deep;
        put(std::move(n));
      }
      // Counts nested containers too, so that the matching close events bring it back to zero
      // exactly where the outermost one ends.
      ++skipped_;
      return true;
    }
    Node n;
    n.kind = kind;
    // The container is placed in its parent while still empty and filled through the pointer, so
    // closing it needs no copy.
    Node* placed = put_node(std::move(n));
    stack_.push_back(placed);
    return true;
  }
  bool close() {
    // A skipped container was never pushed, so its end must not pop the stack.
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool put(Node n) {
    if (skipped_ == 0) put_node(std::move(n));
    return true;
  }
  // Puts a node where the text has it, as the root, the next array item or the value of the
  // pending key, and returns its address there so that open can push it.
  Node* put_node(Node n) {
    // With nothing open this is the top-level value. A lone scalar is accepted here and refused
    // later by read_record.
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* parent = stack_.back();
    if (parent->kind == Node::Kind::array) {
      parent->items.push_back(std::move(n));
      return &parent->items.back();
    }
    parent->members.push_back(Member{std::move(pending_key_), std::move(n)});
    // A moved-from string has no certain content, so it is emptied before the next key arrives.
    pending_key_.clear();
    return &parent->members.back().value;
  }

  // Pointers into vectors stay valid: a container is only appended to while it
  // is the innermost open one, and its parent is not touched until it closes.
  std::vector<Node*> stack_;
  // The key read last, waiting for its value.
  std::string pending_key_;
  // How many containers are open below the depth limit; zero means that nodes are being built.
  std::size_t skipped_ = 0;
};

// The readers' private exception, caught in parse_settings so that it does not reach callers.
struct Refused {
  std::string why;
};

[[noreturn]] void refuse(std::string why) { throw Refused{std::move(why)}; }

std::string_view kind_name(Node::Kind k) {
  switch (k) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return "a boolean";
    case Node::Kind::integer:
    case Node::Kind::unsigned_integer: return "an integer";
    case Node::Kind::floating: return "a floating point number";
    case Node::Kind::text: return "a string";
    case Node::Kind::array: return "a sequence";
    case Node::Kind::object: return "a map";
    case Node::Kind::deep: return "a nested value";
  }
  return "a value";
}

// Words the message as, for example, "invalid type: a string, expected a boolean". As it never
// returns, readers can end with it and need no return value.
[[noreturn]] void wrong_type(const Node& n, std::string_view expected) {
  refuse(std::string("invalid type: ") + std::string(kind_name(n.kind)) + ", expected " +
         std::string(expected));
}

bool read_flag(const Node& n) {
  if (n.kind != Node::Kind::boolean) wrong_type(n, "a boolean");
  return n.flag;
}

std::int64_t read_whole(const Node& n) {
  if (n.kind == Node::Kind::integer) return n.integer;
  if (n.kind == Node::Kind::unsigned_integer) {
    // Checked before the cast: 9223372036854775807 still fits, while one more would turn into a
    // negative number.
    if (n.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      refuse("integer out of range for i64");
    return static_cast<std::int64_t>(n.unsigned_integer);
  }
  wrong_type(n, "i64");
}

std::uint32_t read_u32(const Node& n) {
  if (n.kind == Node::Kind::unsigned_integer && n.unsigned_integer <= 0xffffffffu)
    return static_cast<std::uint32_t>(n.unsigned_integer);
  if (n.kind == Node::Kind::integer && n.integer >= 0 && n.integer <= 0xffffffffLL)
    return static_cast<std::uint32_t>(n.integer);
  // Whole numbers that get this far are out of range, such as -1 or 4294967296; anything else,
  // such as 1.5, is a wrong type.
  if (n.kind == Node::Kind::integer || n.kind == Node::Kind::unsigned_integer)
    refuse("integer out of range for u32");
  wrong_type(n, "u32");
}

std::string read_text(const Node& n) {
  if (n.kind != Node::Kind::text) wrong_type(n, "a string");
  return n.text;
}

// One item that is not a string refuses the whole list, and with it the file.
std::vector<std::string> read_texts(const Node& n) {
  if (n.kind != Node::Kind::array) wrong_type(n, "a sequence");
  std::vector<std::string> out;
  out.reserve(n.items.size());
  for (const Node& item : n.items) out.push_back(read_text(item));
  return out;
}

// A null reads as absent. T appears only in the return type, so callers have to name it.
template <typename T, typename Read>
std::optional<T> read_optional(const Node& n, Read read) {
  if (n.kind == Node::Kind::null) return std::nullopt;
  return read(n);
}

// A record's fields: the key and how its value lands in the record. `required`
// fields must appear (object form) or be present in the array form.
template <typename Record>
struct Field {
  std::string_view key;
  // A plain function pointer, which lambdas without captures convert to, so the tables can be
  // simple constant arrays.
  void (*read)(const Node&, Record&);
  bool required = false;
};

// Reads a record from its object or array form with the table of its fields in
// declaration order. Missing fields keep the record's defaults.
template <typename Record, std::size_t N>
Record read_record(const Node& n, const std::array<Field<Record>, N>& fields,
                   std::string_view what) {
  Record record{};
  if (n.kind == Node::Kind::object) {
    // Holds views of the members' own keys, which outlive it. Unknown keys go in as well, so
    // repeating one of those is refused too.
    std::set<std::string_view> seen;
    std::array<bool, N> found{};
    for (const auto& [key, value] : n.members) {
      if (!seen.insert(key).second) refuse("duplicate field `" + key + "`");
      // A key that matches no field falls through without an error, and its value is not looked
      // at.
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key == key) {
          fields[i].read(value, record);
          found[i] = true;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !found[i])
        refuse("missing field `" + std::string(fields[i].key) + "`");
    return record;
  }
  // In the array form the position picks the field: for a size, [1920, 1080] is width, then
  // height. Reordering a table therefore changes what such files mean.
  if (n.kind == Node::Kind::array) {
    // Extra items are refused, since no field could take them. Too few are fine as long as the
    // fields left over are optional, so [1920] alone is no size.
    if (n.items.size() > N)
      refuse("invalid length " + std::to_string(n.items.size()) + ", expected " + std::string(what));
    for (std::size_t i = 0; i < N; ++i) {
      if (i < n.items.size()) {
        fields[i].read(n.items[i], record);
      } else if (fields[i].required) {
        refuse("invalid length " + std::to_string(n.items.size()) + ", expected " + std::string(what));
      }
    }
    return record;
  }
  wrong_type(n, what);
}

const std::array<Field<StoredSize>, 2> size_fields{{
    {"width", [](const Node& n, StoredSize& r) { r.width = read_whole(n); }, true},
    {"height", [](const Node& n, StoredSize& r) { r.height = read_whole(n); }, true},
}};

StoredSize read_size(const Node& n) { return read_record(n, size_fields, "struct StoredSize"); }

const std::array<Field<StoredSource>, 2> source_fields{{
    {"kind", [](const Node& n, StoredSource& r) { r.kind = read_text(n); }, true},
    {"id", [](const Node& n, StoredSource& r) { r.id = read_text(n); }, true},
}};

// Neither field is required, so an empty object gives the record's defaults. A null mode is still
// refused, because read_text takes strings only.
const std::array<Field<StoredSound>, 2> sound_fields{{
    {"mode", [](const Node& n, StoredSound& r) { r.mode = read_text(n); }},
    {"apps", [](const Node& n, StoredSound& r) { r.apps = read_texts(n); }},
}};

// Each field may be left out, but only size may be null.
const std::array<Field<StoredRewind>, 10> rewind_fields{{
    {"on", [](const Node& n, StoredRewind& r) { r.on = read_flag(n); }},
    {"length_s", [](const Node& n, StoredRewind& r) { r.length_s = read_whole(n); }},
    {"size", [](const Node& n, StoredRewind& r) { r.size = read_optional<StoredSize>(n, read_size); }},
    {"before_joined", [](const Node& n, StoredRewind& r) { r.before_joined = read_text(n); }},
    {"clips", [](const Node& n, StoredRewind& r) { r.clips = read_flag(n); }},
    {"never_recorded", [](const Node& n, StoredRewind& r) { r.never_recorded = read_texts(n); }},
    {"recording", [](const Node& n, StoredRewind& r) { r.recording = read_flag(n); }},
    {"first_on_told", [](const Node& n, StoredRewind& r) { r.first_on_told = read_flag(n); }},
    {"save_to_disk", [](const Node& n, StoredRewind& r) { r.save_to_disk = read_flag(n); }},
    {"folder", [](const Node& n, StoredRewind& r) { r.folder = read_text(n); }},
}};

// person_clipboard is a map keyed by people's ids: a repeated id is no error, the
// later value wins.
std::map<std::string, bool> read_person_clipboard(const Node& n) {
  // An array is refused here, unlike for the records, because ids have no fixed positions.
  if (n.kind != Node::Kind::object) wrong_type(n, "a map");
  std::map<std::string, bool> out;
  for (const auto& [key, value] : n.members) out[key] = read_flag(value);
  return out;
}

using S = Stored;
std::optional<std::string> opt_text(const Node& n) { return read_optional<std::string>(n, read_text); }
std::optional<bool> opt_flag(const Node& n) { return read_optional<bool>(n, read_flag); }
std::optional<std::int64_t> opt_whole(const Node& n) {
  return read_optional<std::int64_t>(n, read_whole);
}

// The count must match the rows: with fewer rows, the spare ones would have a null reader for the
// array form to call. No row is required, so a file without format or v gets the record's defaults
// for them, and is_current_settings judges those.
const std::array<Field<Stored>, 31> stored_fields{{
    {"format", [](const Node& n, S& r) { r.format = read_text(n); }},
    {"v", [](const Node& n, S& r) { r.v = read_u32(n); }},
    {"name", [](const Node& n, S& r) { r.name = opt_text(n); }},
    {"scope", [](const Node& n, S& r) { r.scope = opt_text(n); }},
    {"sign_mode", [](const Node& n, S& r) { r.sign_mode = opt_text(n); }},
    {"send_sound", [](const Node& n, S& r) { r.send_sound = opt_flag(n); }},
    {"clipboard", [](const Node& n, S& r) { r.clipboard = opt_flag(n); }},
    {"person_clipboard", [](const Node& n, S& r) { r.person_clipboard = read_person_clipboard(n); }},
    {"best_picture",
     [](const Node& n, S& r) { r.best_picture = read_optional<StoredSize>(n, read_size); }},
    {"best_picture_lines", [](const Node& n, S& r) { r.best_picture_lines = opt_whole(n); }},
    {"best_picture_fps", [](const Node& n, S& r) { r.best_picture_fps = opt_whole(n); }},
    {"bandwidth_kbps", [](const Node& n, S& r) { r.bandwidth_kbps = opt_whole(n); }},
    {"one_person_plays", [](const Node& n, S& r) { r.one_person_plays = opt_flag(n); }},
    {"hdr", [](const Node& n, S& r) { r.hdr = opt_flag(n); }},
    {"full_colour", [](const Node& n, S& r) { r.full_colour = opt_flag(n); }},
    {"idle_minutes", [](const Node& n, S& r) { r.idle_minutes = opt_whole(n); }},
    {"owner_input_first", [](const Node& n, S& r) { r.owner_input_first = opt_flag(n); }},
    {"reach", [](const Node& n, S& r) { r.reach = opt_text(n); }},
    {"show_sign_to_watchers", [](const Node& n, S& r) { r.show_sign_to_watchers = opt_flag(n); }},
    {"show_playing", [](const Node& n, S& r) { r.show_playing = opt_flag(n); }},
    {"update_by_itself", [](const Node& n, S& r) { r.update_by_itself = opt_flag(n); }},
    {"problem_reports", [](const Node& n, S& r) { r.problem_reports = opt_flag(n); }},
    {"this_window", [](const Node& n, S& r) { r.this_window = opt_text(n); }},
    {"source",
     [](const Node& n, S& r) {
       // The inner lambda ties the table to read_record, because read_optional passes its reader
       // nothing but the node.
       r.source = read_optional<StoredSource>(
           n, [](const Node& m) { return read_record(m, source_fields, "struct StoredSource"); });
     }},
    {"sound",
     [](const Node& n, S& r) {
       r.sound = read_optional<StoredSound>(
           n, [](const Node& m) { return read_record(m, sound_fields, "struct StoredSound"); });
     }},
    {"imported_from", [](const Node& n, S& r) { r.imported_from = opt_text(n); }},
    {"rewind",
     [](const Node& n, S& r) {
       r.rewind = read_optional<StoredRewind>(
           n, [](const Node& m) { return read_record(m, rewind_fields, "struct StoredRewind"); });
     }},
    {"marks_show", [](const Node& n, S& r) { r.marks_show = opt_flag(n); }},
    {"marks_fade", [](const Node& n, S& r) { r.marks_fade = opt_text(n); }},
    {"talk_through", [](const Node& n, S& r) { r.talk_through = opt_flag(n); }},
    {"voice_plays_into", [](const Node& n, S& r) { r.voice_plays_into = opt_text(n); }},
}};

}  // namespace

std::expected<Stored, SettingsParseError> parse_settings(std::string_view text) {
  // Checked by hand because the JSON parser would skip the mark silently.
  if (brindlet_netctl::starts_with_byte_order_mark(text)) {
    return std::unexpected(SettingsParseError{"byte order mark"});
  }
  TreeBuilder builder;
  // Strict makes text after the top-level value an error instead of leaving it unread.
  bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                          nlohmann::json::input_format_t::json,
                                          /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed) {
    return std::unexpected(
        SettingsParseError{builder.error.empty() ? std::string("parse error") : builder.error});
  }
  // Refusals become error values here; other exceptions, such as running out of memory, pass
  // through.
  try {
    return read_record(builder.root, stored_fields, "struct Stored");
  } catch (const Refused& r) {
    return std::unexpected(SettingsParseError{r.why});
  }
}

// The format must match exactly, while older versions are welcome. A newer one is not, and load
// then puts the file aside instead of writing over fields it does not know.
bool is_current_settings(const Stored& stored) {
  return stored.format == settings_format && stored.v <= settings_version;
}

void upgrade(Stored& stored) {
  // The old field is emptied whatever follows, so it is used once at most.
  std::optional<std::int64_t> lines = std::exchange(stored.best_picture_lines, std::nullopt);
  // A best_picture already in the file wins over the older line count, and counts below 1 are
  // dropped.
  if (!lines || *lines < 1 || stored.best_picture) return;
  // Width for a 16:9 picture: 1080 lines give 1920. The wider type keeps the multiplication by 16
  // from overflowing for any 64-bit count.
  __int128 width = static_cast<__int128>(*lines) * 16 / 9;
  // Rounds down to an even width: 1000 lines give 1777, then 1776.
  width -= width % 2;
  // A width that does not fit the record leaves best_picture absent.
  if (width > std::numeric_limits<std::int64_t>::max()) return;
  stored.best_picture = StoredSize{static_cast<std::int64_t>(width), *lines};
}

}  // namespace brindlet_app_host::store
