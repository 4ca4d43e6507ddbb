// The report's JSON in both directions: a hand-made writer (the escaping and key
// order are part of the format, and the size limit is measured on this text) and
// a strict reader over nlohmann-json's parser.
#include "brindlet_reports/report.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <set>

namespace brindlet_reports {

namespace {

using nlohmann::json;

// ---- writing --------------------------------------------------------------------

class Writer {
 public:
  // Grows from front to back with no second pass, so the calls must come in the order of the JSON
  // text.
  std::string out;

  // Escapes the quote, the backslash and control bytes below 0x20; everything else, multi-byte
  // UTF-8 included, is copied byte for byte.
  void text(std::string_view s) {
    out += '"';
    for (const char ch : s) {
      // As a signed char a byte of 0x80 or more would be negative and pass the test c < 0x20
      // below.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u00{:02x}", c);
          } else {
            out += ch;
          }
      }
    }
    out += '"';
  }

  // Starts a member: the comma when one came before, then the key and the colon.
  void key(std::string_view k) {
    // Needs an open object: the flag of the innermost one is read and cleared here.
    if (!first_.back()) out += ',';
    first_.back() = false;
    text(k);
    out += ':';
  }
  // Writes no comma itself: inside another object `key` has to come first, inside an array
  // `element`.
  void open_object() {
    out += '{';
    first_.push_back(true);
  }
  void close_object() {
    out += '}';
    first_.pop_back();
  }
  // Arrays hold only objects here: each element starts with `element`.
  void open_array() {
    out += '[';
    first_.push_back(true);
  }
  void element() {
    if (!first_.back()) out += ',';
    first_.back() = false;
  }
  void close_array() {
    out += ']';
    first_.pop_back();
  }

  void member(std::string_view k, std::string_view v) {
    key(k);
    text(v);
  }
  // Numbers of 16 and 32 bits widen to this overload.
  void member(std::string_view k, std::uint64_t v) {
    key(k);
    out += fmt::format("{}", v);
  }

 private:
  // One entry for each open object or array, the innermost last; true until its first member or
  // element is written. Each open call needs its matching close, or the commas of the outer level
  // go wrong.
  std::vector<bool> first_;
};

// `each` writes only the members of one item, as the braces and commas are made here. An empty
// list still gives its key with [], which `frames` and `modules` of a stack need, because
// read_stack requires both.
template <typename T, typename F>
void write_list(Writer& w, std::string_view k, const std::vector<T>& list, F&& each) {
  w.key(k);
  w.open_array();
  for (const auto& item : list) {
    w.element();
    w.open_object();
    each(item);
    w.close_object();
  }
  w.close_array();
}

// ---- reading --------------------------------------------------------------------

using Kind = ReadError::Kind;

std::unexpected<ReadError> fail(Kind kind, std::string_view key) {
  return std::unexpected(ReadError{kind, std::string(key)});
}

// How a missing key or a null reads.
enum class Need : std::uint8_t {
  required,  // missing fails; null fails
  nullable,  // missing or null read as absent
  defaulted, // missing reads as empty; null fails
};

// The value under `key`, or null when it reads as absent or empty.
std::expected<const json*, ReadError> member(const json& object, std::string_view key, Need need) {
  const auto it = object.find(key);
  if (it == object.end()) {
    if (need == Need::required) return fail(Kind::missing_key, key);
    // Null stands for both absent and empty: callers turn it into nullopt, an empty list or a
    // skipped block.
    return nullptr;
  }
  if (it->is_null()) {
    if (need == Need::nullable) return nullptr;
    return fail(Kind::wrong_type, key);
  }
  return &*it;
}

// Three outcomes: an error, nullopt when `member` found nothing to read, or a number of at most
// `max`.
std::expected<std::optional<std::uint64_t>, ReadError> read_number(const json& object, std::string_view key,
                                                                   Need need, std::uint64_t max) {
  auto value = member(object, key, need);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return std::nullopt;
  const json& v = **value;
  // Negative integers and fractions (and integers too wide for 64 bits, which the
  // parser keeps as fractions) are not unsigned.
  if (!v.is_number_unsigned()) return fail(v.is_number() ? Kind::out_of_range : Kind::wrong_type, key);
  const auto n = v.get<std::uint64_t>();
  // With kU16 as the limit 65535 passes and 65536 is out of range.
  if (n > max) return fail(Kind::out_of_range, key);
  return n;
}

std::expected<std::optional<std::string>, ReadError> read_text(const json& object, std::string_view key, Need need) {
  auto value = member(object, key, need);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return std::nullopt;
  if (!(*value)->is_string()) return fail(Kind::wrong_type, key);
  return (*value)->get<std::string>();
}

// The objects of an array member (none when it reads as empty).
std::expected<std::vector<const json*>, ReadError> read_objects(const json& object, std::string_view key, Need need) {
  auto value = member(object, key, need);
  if (!value) return std::unexpected(value.error());
  // The pointers lead into the parsed document, which from_json holds until read_report is done.
  std::vector<const json*> out;
  if (*value == nullptr) return out;
  if (!(*value)->is_array()) return fail(Kind::wrong_type, key);
  for (const auto& item : **value) {
    // One element that is no object fails the whole list, under the list's key.
    if (!item.is_object()) return fail(Kind::wrong_type, key);
    out.push_back(&item);
  }
  return out;
}

// The object of a member, or null when it reads as absent.
std::expected<const json*, ReadError> read_object(const json& object, std::string_view key, Need need) {
  auto value = member(object, key, need);
  if (!value) return std::unexpected(value.error());
  if (*value != nullptr && !(*value)->is_object()) return fail(Kind::wrong_type, key);
  return *value;
}

// Evaluates `expr` once, then moves its value into `target` or returns its error from the function
// around it, which must itself return an expected with ReadError. The do-while makes the whole a
// single statement, so it can stand after an if without braces, as in read_report.
#define BR_TRY(target, expr)                          \
  do {                                                \
    auto tried_ = (expr);                             \
    if (!tried_) return std::unexpected(tried_.error()); \
    target = std::move(*tried_);                      \
  } while (false)

constexpr std::uint64_t kU16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
// As a limit this lets any unsigned 64-bit number through.
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

// Required text and number members of a record.
std::expected<std::string, ReadError> need_text(const json& o, std::string_view key) {
  std::optional<std::string> t;
  // Need::required makes a missing key or a null an error, so t holds a value after this line.
  BR_TRY(t, read_text(o, key, Need::required));
  return std::move(*t);
}
std::expected<std::uint64_t, ReadError> need_number(const json& o, std::string_view key, std::uint64_t max) {
  std::optional<std::uint64_t> n;
  BR_TRY(n, read_number(o, key, Need::required, max));
  return *n;
}

std::expected<Encoder, ReadError> read_encoder(const json& o) {
  Encoder e;
  BR_TRY(e.chosen, need_text(o, "chosen"));
  BR_TRY(e.why, need_text(o, "why"));
  std::vector<const json*> tried;
  // to_json leaves an empty list out, so a missing one has to read as empty.
  BR_TRY(tried, read_objects(o, "tried", Need::defaulted));
  for (const json* a : tried) {
    Attempt attempt;
    BR_TRY(attempt.backend, need_text(*a, "backend"));
    BR_TRY(attempt.codec, need_text(*a, "codec"));
    BR_TRY(attempt.result, need_text(*a, "result"));
    e.tried.push_back(std::move(attempt));
  }
  return e;
}

std::expected<Durations, ReadError> read_durations(const json& o) {
  Durations d;
  BR_TRY(d.start_to_ready_ms, read_number(o, "start_to_ready_ms", Need::nullable, kU64));
  BR_TRY(d.join_to_first_frame_ms, read_number(o, "join_to_first_frame_ms", Need::nullable, kU64));
  const json* steps = nullptr;
  BR_TRY(steps, read_object(o, "steps", Need::defaulted));
  if (steps != nullptr) {
    for (const auto& [name, ms] : steps->items()) {
      // A null fails here as well, and the error names `steps`, not the step.
      if (!ms.is_number_unsigned()) return fail(ms.is_number() ? Kind::out_of_range : Kind::wrong_type, "steps");
      d.steps[name] = ms.get<std::uint64_t>();
    }
  }
  return d;
}

std::expected<Stack, ReadError> read_stack(const json& o) {
  Stack s;
  std::vector<const json*> list;
  BR_TRY(list, read_objects(o, "frames", Need::required));
  for (const json* f : list) {
    Frame frame;
    std::uint64_t m = 0;
    // Read into 64 bits and checked against kU16 first, so the cast below loses nothing.
    BR_TRY(m, need_number(*f, "m", kU16));
    frame.m = static_cast<std::uint16_t>(m);
    BR_TRY(frame.o, need_number(*f, "o", kU64));
    s.frames.push_back(frame);
  }
  BR_TRY(list, read_objects(o, "modules", Need::required));
  for (const json* m : list) {
    Module module;
    BR_TRY(module.name, need_text(*m, "name"));
    BR_TRY(module.id, need_text(*m, "id"));
    s.modules.push_back(std::move(module));
  }
  BR_TRY(s.at, read_text(o, "at", Need::nullable));
  return s;
}

// Checks shape and ranges only: it does not call Report::check. Keys are asked for by name, so one
// it does not know is passed over, and when several are wrong the error is that of the first in
// this order.
std::expected<Report, ReadError> read_report(const json& o) {
  Report r;
  std::uint64_t n = 0;
  BR_TRY(n, need_number(o, "v", kU32));
  r.v = static_cast<std::uint32_t>(n);
  BR_TRY(r.id, need_text(o, "id"));
  BR_TRY(r.install, need_text(o, "install"));
  BR_TRY(r.at, need_number(o, "at", kU64));
  BR_TRY(r.program, need_text(o, "program"));
  BR_TRY(r.version, need_text(o, "version"));
  BR_TRY(r.channel, need_text(o, "channel"));
  BR_TRY(r.os, need_text(o, "os"));
  BR_TRY(r.os_version, need_text(o, "os_version"));
  BR_TRY(r.arch, need_text(o, "arch"));
  std::vector<const json*> list;
  BR_TRY(list, read_objects(o, "gpus", Need::defaulted));
  for (const json* g : list) {
    Gpu gpu;
    BR_TRY(gpu.vendor, need_text(*g, "vendor"));
    BR_TRY(gpu.model, need_text(*g, "model"));
    // The writer leaves an empty driver out, and a missing one reads back as empty here; a null
    // fails.
    std::optional<std::string> driver;
    BR_TRY(driver, read_text(*g, "driver", Need::defaulted));
    gpu.driver = driver.value_or("");
    r.gpus.push_back(std::move(gpu));
  }
  BR_TRY(list, read_objects(o, "displays", Need::defaulted));
  for (const json* d : list) {
    Display display;
    BR_TRY(n, need_number(*d, "w", kU32));
    display.w = static_cast<std::uint32_t>(n);
    BR_TRY(n, need_number(*d, "h", kU32));
    display.h = static_cast<std::uint32_t>(n);
    BR_TRY(n, need_number(*d, "hz", kU32));
    display.hz = static_cast<std::uint32_t>(n);
    r.displays.push_back(display);
  }
  const json* object = nullptr;
  BR_TRY(object, read_object(o, "encoder", Need::nullable));
  if (object != nullptr) BR_TRY(r.encoder, read_encoder(*object));
  BR_TRY(r.kind, need_text(o, "kind"));
  BR_TRY(r.reason, need_text(o, "reason"));
  BR_TRY(r.step, read_text(o, "step", Need::nullable));
  BR_TRY(r.path, read_text(o, "path", Need::nullable));
  // Missing durations leave the default in place, but null is an error, unlike for `encoder` and
  // `stack`.
  BR_TRY(object, read_object(o, "durations", Need::defaulted));
  if (object != nullptr) BR_TRY(r.durations, read_durations(*object));
  std::optional<std::uint64_t> count;
  BR_TRY(count, read_number(o, "count", Need::nullable, kU32));
  if (count) r.count = static_cast<std::uint32_t>(*count);
  BR_TRY(object, read_object(o, "stack", Need::nullable));
  if (object != nullptr) BR_TRY(r.stack, read_stack(*object));
  BR_TRY(r.note, read_text(o, "note", Need::nullable));
  return r;
}

#undef BR_TRY

// One open object or array while parsing, for the repeated-key rule.
struct Open {
  // False for an array, which has no keys to compare.
  bool object = false;
  bool steps_map = false;  // "durations"."steps": a map, where the last value wins
  // Kept per object, so the same key in two elements of a list is no repeat.
  std::set<std::string> keys;
  // Tells which member a container opened next belongs to.
  std::string last_key;
};

}  // namespace

std::string ReadError::message() const {
  switch (kind) {
    case Kind::malformed: return "the report is not one well-formed JSON object";
    case Kind::missing_key: return fmt::format("the key \"{}\" is missing", key);
    case Kind::repeated_key: return fmt::format("the key \"{}\" is given twice", key);
    case Kind::wrong_type: return fmt::format("the value of \"{}\" has the wrong type", key);
    case Kind::out_of_range: return fmt::format("the number of \"{}\" is out of range", key);
  }
  return "unreadable report";
}

// Members with nothing to tell are left out, not written as null, which read_report would refuse
// for `gpus`, `displays` and `durations`. The two lists of a stack are the exception: they are
// written even when empty.
std::string Report::to_json() const {
  Writer w;
  w.open_object();
  w.member("v", v);
  w.member("id", id);
  w.member("install", install);
  w.member("at", at);
  w.member("program", program);
  w.member("version", version);
  w.member("channel", channel);
  w.member("os", os);
  w.member("os_version", os_version);
  w.member("arch", arch);
  if (!gpus.empty()) {
    write_list(w, "gpus", gpus, [&](const Gpu& g) {
      w.member("vendor", g.vendor);
      w.member("model", g.model);
      if (!g.driver.empty()) w.member("driver", g.driver);
    });
  }
  if (!displays.empty()) {
    write_list(w, "displays", displays, [&](const Display& d) {
      w.member("w", d.w);
      w.member("h", d.h);
      w.member("hz", d.hz);
    });
  }
  if (encoder) {
    w.key("encoder");
    w.open_object();
    w.member("chosen", encoder->chosen);
    w.member("why", encoder->why);
    if (!encoder->tried.empty()) {
      write_list(w, "tried", encoder->tried, [&](const Attempt& a) {
        w.member("backend", a.backend);
        w.member("codec", a.codec);
        w.member("result", a.result);
      });
    }
    w.close_object();
  }
  w.member("kind", kind);
  w.member("reason", reason);
  if (step) w.member("step", *step);
  if (path) w.member("path", *path);
  if (!durations.empty()) {
    w.key("durations");
    w.open_object();
    if (durations.start_to_ready_ms) w.member("start_to_ready_ms", *durations.start_to_ready_ms);
    if (durations.join_to_first_frame_ms) w.member("join_to_first_frame_ms", *durations.join_to_first_frame_ms);
    if (!durations.steps.empty()) {
      w.key("steps");
      w.open_object();
      // std::map<std::string> orders by unsigned bytes: the order the format asks.
      for (const auto& [name, ms] : durations.steps) w.member(name, ms);
      w.close_object();
    }
    w.close_object();
  }
  if (count) w.member("count", *count);
  if (stack) {
    w.key("stack");
    w.open_object();
    write_list(w, "frames", stack->frames, [&](const Frame& f) {
      w.member("m", f.m);
      w.member("o", f.o);
    });
    write_list(w, "modules", stack->modules, [&](const Module& m) {
      w.member("name", m.name);
      w.member("id", m.id);
    });
    if (stack->at) w.member("at", *stack->at);
    w.close_object();
  }
  if (note) w.member("note", *note);
  w.close_object();
  // A member of a local is not moved by a plain return; without std::move the text would be
  // copied.
  return std::move(w.out);
}

// Parses, then builds the Report from the parsed document. The parser keeps the last of two equal
// keys without a word, so repeats have to be caught by `watch` while parsing runs.
std::expected<Report, ReadError> Report::from_json(std::string_view bytes) {
  // The parser would take a NUL for the end of its input and skip a byte order
  // mark; neither belongs in a report, which is plain JSON text.
  if (bytes.find('\0') != std::string_view::npos || bytes.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(ReadError{});
  }
  std::vector<Open> open;
  std::optional<std::string> repeated;
  // Called by the parser as it goes; it keeps `open` in line with the nesting and records the
  // first repeated key.
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    switch (event) {
      case E::object_start: {
        Open next;
        next.object = true;
        // Looks at the stack before the new object goes on it. For
        // {"durations":{"steps":{"a":1,"a":2}}} the third object finds two open ones whose last
        // keys are durations and steps, so its repeated `a` is accepted and 2 stays. A `steps` at
        // another depth or under another key gets no such exception.
        next.steps_map = open.size() == 2 && open[0].object && open[0].last_key == "durations" && open[1].object &&
                         open[1].last_key == "steps";
        open.push_back(std::move(next));
        break;
      }
      case E::array_start: open.emplace_back(); break;
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key:
        if (!open.empty() && open.back().object) {
          auto& top = open.back();
          top.last_key = parsed.get<std::string>();
          if (!top.steps_map && !top.keys.insert(top.last_key).second && !repeated) repeated = top.last_key;
        }
        break;
      case E::value: break;
    }
    // False would make the parser drop the element.
    return true;
  };
  json value = json::parse(bytes.begin(), bytes.end(), watch, /*allow_exceptions=*/false);
  // Tested before `repeated`: a broken text is refused as unreadable even if a repeated key was
  // seen first. Text that parses to a list or a lone value is refused too.
  if (value.is_discarded() || !value.is_object()) return std::unexpected(ReadError{});
  if (repeated) return std::unexpected(ReadError{Kind::repeated_key, *repeated});
  return read_report(value);
}

}  // namespace brindlet_reports
