// The texts of last.json, plan.json and staged.json, and their readers.
#include "brindlet_update/files.hpp"

#include "json_reader.hpp"
#include "utf8.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace brindlet_update {

namespace {

using ordered = nlohmann::ordered_json;

// The position of each word is the numeric value of its `Outcome`, used in both directions. The
// order here must therefore follow the enumeration, and a new outcome needs its word at the same
// place.
constexpr std::array<std::string_view, 9> outcome_words = {
    "trying", "updated", "did_not_start", "busy", "no_write", "translocated", "bad_package", "no_space", "failed"};

// The pretty form shared by every record. Invalid UTF-8 never reaches here
// from the plan (it is refused before); elsewhere it is replaced rather than
// thrown.
std::string pretty(const ordered& value) { return value.dump(2, ' ', false, ordered::error_handler_t::replace); }

// Takes one sequence at a time off the front; a length of 0 marks bytes that do not form one. An
// empty text counts as valid.
bool is_utf8(std::string_view s) {
  while (!s.empty()) {
    std::uint32_t code_point = 0;
    const std::size_t n = utf8::sequence(s, code_point);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool program_is_utf8(const Program& program) {
  if (!is_utf8(program.path)) return false;
  for (const auto& arg : program.args) {
    if (!is_utf8(arg)) return false;
  }
  for (const auto& [name, value] : program.env) {
    if (!is_utf8(name) || !is_utf8(value)) return false;
  }
  return true;
}

ordered program_json(const Program& program) {
  // An array of pairs keeps the order of the variables and any repeated name, which an object
  // would not do. The explicit `array` calls matter, because the JSON library can take a braced
  // list of string-led pairs for an object. With no variables the result is an empty array, not
  // null.
  ordered env = ordered::array();
  for (const auto& [name, value] : program.env) env.push_back(ordered::array({name, value}));
  ordered out = ordered::object();
  out["path"] = program.path;
  out["args"] = program.args;
  out["env"] = std::move(env);
  return out;
}

// Reading: the component's strict reader, every member checked; any fault is
// nothing.
std::optional<json::Value> document(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Copies the text, so the result may outlive the parsed document. Values of other kinds are
// refused and not converted. The pointer is followed unchecked and must not be null.
std::optional<std::string> text_of(const json::Value* value) {
  if (value->kind != json::Value::Kind::string) return std::nullopt;
  return value->text;
}

std::optional<Program> program_of(const json::Value& value) {
  auto members = json::record(value, {"path", "args", "env"}, "a program");
  if (!members) return std::nullopt;
  // The members stand in the order of the names given to `record`, so the indices below have to
  // change together with that list.
  const auto& m = *members;
  Program program;
  auto path = text_of(m[0]);
  if (!path || m[1]->kind != json::Value::Kind::array || m[2]->kind != json::Value::Kind::array) return std::nullopt;
  program.path = std::move(*path);
  for (const auto& arg : m[1]->items) {
    auto text = text_of(&arg);
    if (!text) return std::nullopt;
    program.args.push_back(std::move(*text));
  }
  for (const auto& pair : m[2]->items) {
    // Each variable is exactly a name and a value, as in ["LANG", "C"]; one pair of another shape
    // refuses the whole program.
    if (pair.kind != json::Value::Kind::array || pair.items.size() != 2) return std::nullopt;
    auto name = text_of(&pair.items[0]);
    auto set = text_of(&pair.items[1]);
    if (!name || !set) return std::nullopt;
    program.env.emplace_back(std::move(*name), std::move(*set));
  }
  return program;
}

}  // namespace

// `at` throws for a value that has no word in the table.
std::string_view outcome_word(Outcome outcome) { return outcome_words.at(static_cast<std::size_t>(outcome)); }

// Matches the whole word exactly, including case, and turns its position back into the outcome.
std::optional<Outcome> outcome_of_word(std::string_view word) {
  for (std::size_t i = 0; i < outcome_words.size(); ++i) {
    if (outcome_words[i] == word) return static_cast<Outcome>(i);
  }
  return std::nullopt;
}

std::string last_text(const Last& last) {
  ordered out = ordered::object();
  out["from"] = last.from;
  out["to"] = last.to;
  out["outcome"] = outcome_word(last.outcome);
  out["notes"] = last.notes;
  return pretty(out);
}

// Member names here must match those that `parse_staged` asks for, or a record written by one
// could not be read by the other.
std::string staged_text(const Staged& staged) {
  ordered out = ordered::object();
  out["version"] = staged.version;
  out["notes"] = staged.notes;
  out["file"] = staged.file;
  out["sha256"] = staged.sha256;
  out["size"] = staged.size;
  out["others_need_it"] = staged.others_need_it;
  return pretty(out);
}

// Everything is checked before the JSON is built, because `pretty` would replace invalid bytes
// without an error, and a path altered that way would name a different file. The error number is
// 0, as no system call failed.
std::expected<std::string, IoError> plan_text(const Plan& plan) {
  for (const auto* path : {&plan.package, &plan.install, &plan.host_data}) {
    if (!is_utf8(path->native())) return std::unexpected(IoError{0, std::string(not_utf8_path)});
  }
  // The arguments and environment of a program are reported with the same message as its path.
  if (!program_is_utf8(plan.host) || (plan.shell && !program_is_utf8(*plan.shell))) {
    return std::unexpected(IoError{0, std::string(not_utf8_path)});
  }
  for (const auto* text : {&plan.from, &plan.to, &plan.notes, &plan.sha256}) {
    if (!is_utf8(*text)) return std::unexpected(IoError{0, "text contains invalid UTF-8 characters"});
  }
  ordered out = ordered::object();
  out["from"] = plan.from;
  out["to"] = plan.to;
  out["notes"] = plan.notes;
  out["package"] = plan.package.native();
  out["sha256"] = plan.sha256;
  out["install"] = plan.install.native();
  out["host_data"] = plan.host_data.native();
  out["host"] = program_json(plan.host);
  // A missing shell is written as null, which `parse_plan` reads the same way as an absent member.
  out["shell"] = plan.shell ? program_json(*plan.shell) : ordered(nullptr);
  return pretty(out);
}

std::optional<Last> parse_last(std::string_view text) {
  const auto value = document(text);
  if (!value) return std::nullopt;
  auto members = json::record(*value, {"from", "to", "outcome", "notes"}, "a last record");
  if (!members) return std::nullopt;
  const auto& m = *members;
  auto from = text_of(m[0]);
  auto to = text_of(m[1]);
  auto word = text_of(m[2]);
  auto notes = text_of(m[3]);
  if (!from || !to || !word || !notes) return std::nullopt;
  // A word outside the table refuses the whole record, so a `Last` that is returned has a known
  // outcome.
  const auto outcome = outcome_of_word(*word);
  if (!outcome) return std::nullopt;
  return Last{std::move(*from), std::move(*to), *outcome, std::move(*notes)};
}

// Gives either a complete plan or nothing: one member that is missing or of the wrong kind refuses
// the whole text.
std::optional<Plan> parse_plan(std::string_view text) {
  const auto value = document(text);
  if (!value) return std::nullopt;
  // `shell` may be null or missing: the array form then has eight items, and
  // the object is read for the eight required members and `shell` apart.
  const bool nine = value->kind == json::Value::Kind::array && value->items.size() == 9;
  auto members = nine ? json::record(*value,
                                     {"from", "to", "notes", "package", "sha256", "install", "host_data", "host",
                                      "shell"},
                                     "a plan")
                      : json::record(*value,
                                     {"from", "to", "notes", "package", "sha256", "install", "host_data", "host"},
                                     "a plan");
  if (!members) return std::nullopt;
  // These pointers lead into `value`, which has to stay alive until the texts have been copied
  // out.
  const json::Value* shell = nine ? (*members)[8] : nullptr;
  // An object was read above for its eight required members only, so `shell` is looked up by name
  // here. If it is not there, the pointer stays null.
  if (value->kind == json::Value::Kind::object) {
    for (const auto& [name, member] : value->members) {
      if (name == "shell") shell = &member;
    }
  }
  const auto& m = *members;
  Plan plan;
  // The first seven members are plain strings and are checked in one loop. Their indices follow
  // the name list above, so `texts[3]` is the package and `m[7]`, the host, comes right after the
  // last of them.
  std::array<std::string, 7> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto t = text_of(m[i]);
    if (!t) return std::nullopt;
    texts[i] = std::move(*t);
  }
  auto host = program_of(*m[7]);
  if (!host) return std::nullopt;
  plan.from = std::move(texts[0]);
  plan.to = std::move(texts[1]);
  plan.notes = std::move(texts[2]);
  plan.package = std::move(texts[3]);
  plan.sha256 = std::move(texts[4]);
  plan.install = std::move(texts[5]);
  plan.host_data = std::move(texts[6]);
  plan.host = std::move(*host);
  // An absent shell and a null one both leave `plan.shell` unset, but a shell that is present and
  // malformed refuses the plan and is not quietly dropped.
  if (shell != nullptr && shell->kind != json::Value::Kind::null) {
    auto program = program_of(*shell);
    if (!program) return std::nullopt;
    plan.shell = std::move(*program);
  }
  return plan;
}

std::optional<Staged> parse_staged(std::string_view text) {
  const auto value = document(text);
  if (!value) return std::nullopt;
  auto members =
      json::record(*value, {"version", "notes", "file", "sha256", "size", "others_need_it"}, "a staged record");
  if (!members) return std::nullopt;
  const auto& m = *members;
  auto version = text_of(m[0]);
  auto notes = text_of(m[1]);
  auto file = text_of(m[2]);
  auto sha256 = text_of(m[3]);
  auto size = json::unsigned_of(*m[4], UINT64_MAX, "u64");
  // All members are checked before the first optional is opened below. The flag has to be a real
  // boolean; a number or a string in its place refuses the record.
  if (!version || !notes || !file || !sha256 || !size || m[5]->kind != json::Value::Kind::boolean) return std::nullopt;
  return Staged{std::move(*version), std::move(*notes), std::move(*file), std::move(*sha256), *size, m[5]->flag};
}

}  // namespace brindlet_update
