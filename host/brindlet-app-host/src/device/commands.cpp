// The device commands: the watching choices, first run's three ways onto an
// account, taking back a waiting device code, and signing out.
#include "brindlet_app_host/device/commands.hpp"

#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/forget.hpp"
#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/link_request.hpp"
#include "brindlet_app_host/account/session.hpp"
#include "brindlet_app_host/device/sign_in.hpp"
#include "brindlet_app_host/http/client.hpp"
#include "brindlet_app_host/log.hpp"

#include <brindlet_model/command_error.hpp>
#include <brindlet_model/node.hpp>
#include <brindlet_model/utf8.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <limits>

namespace brindlet_app_host::device {

namespace {

namespace bm = brindlet_model;
namespace ce = brindlet_model::command_error;
using signin::ServerError;

constexpr std::string_view device_target = "device";
// Counted in characters as characters() sees them, not in bytes.
constexpr std::size_t name_limit = 32;

// handle_command admits the names in this list and tests all but one of them by name; the last,
// device.enter_code, is what remains. A name added here without a branch of its own there would
// run enter_code.
constexpr std::array<std::string_view, 6> command_names = {
    "watching.set",       "account.sign_out",    "device.recover",
    "device.make_account", "device.stop_linking", "device.enter_code",
};

/// The arguments as a map: null counts as a map without keys (a null pointer the
/// field readers take as such); any other non-map is an argument error.
std::expected<const bm::Map*, bm::CommandError> args_of(const bm::Value& arguments) {
  if (arguments.is_null()) return nullptr;
  if (const auto* map = arguments.if_map()) return map;
  return std::unexpected(ce::make("bad_args"));
}

bm::CommandError bad_args() { return ce::make("bad_args"); }

Handled answer(bm::Value value, AfterStep after = AfterStep::None) { return {std::move(value), after}; }
Handled refuse(bm::CommandError error) { return {std::unexpected(std::move(error)), AfterStep::None}; }
Handled done() { return answer(bm::Map{}); }

/// The member `key` of an object, copied; none for anything else.
std::optional<nlohmann::json> member(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  const auto found = body.find(key);
  if (found == body.end()) return std::nullopt;
  return *found;
}

/// A JSON integer that fits 64 signed bits.
std::optional<std::int64_t> whole_number(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  // The unsigned case has to come first because is_number_integer is true for unsigned numbers
  // too. 2^63 and above do not fit and give nothing, instead of turning negative.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

/// Unicode scalar values in `text`; bytes that do not decode count one per
/// ill-formed run.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const auto one = bm::utf8::decode_one(text);
    // A decoding error may report a length of 0; stepping at least one byte keeps the loop moving.
    // A two-byte letter counts once, so five letters in six bytes give 5.
    const std::size_t step = one ? one->length : std::max<std::size_t>(one.error(), 1);
    text.remove_prefix(std::min(step, text.size()));
    ++count;
  }
  return count;
}

/// The words of `text`, split at runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t at = 0;
  bool in_word = false;
  while (at < text.size()) {
    const auto one = bm::utf8::decode_one(text.substr(at));
    const std::size_t step = one ? one->length : std::max<std::size_t>(one.error(), 1);
    // Bytes that do not decode are not white space and so become part of a word.
    const bool space = one && bm::utf8::is_space(one->code_point);
    if (space && in_word) {
      words.push_back(text.substr(start, at - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
    at += step;
  }
  // A word that runs to the end of the text has no space after it to close it, so it is added
  // here.
  if (in_word) words.push_back(text.substr(start));
  return words;
}

// Only the letters A to Z are folded; all other bytes must match exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// ---- watching.set ---------------------------------------------------------------

Handled set_watching(DeviceState& device, const bm::Value& arguments) {
  const auto args = args_of(arguments);
  if (!args) return refuse(args.error());
  const bm::Map* map = *args;
  WatchingSetArgs change;
  // Both readers store the value and return whether the read succeeded, which lets the checks
  // below be chained and stop at the first bad field.
  const auto text = [&](std::string_view field, std::optional<std::string>& into) {
    auto read = bm::node::read_opt_text(map, field);
    if (read) into = std::move(*read);
    return read.has_value();
  };
  const auto flag = [&](std::string_view field, std::optional<bool>& into) {
    auto read = bm::node::read_opt_bool(map, field);
    if (read) into = *read;
    return read.has_value();
  };
  auto bandwidth = bm::node::read_opt_int(map, "bandwidth_kbps");
  if (!bandwidth || !text("resolution", change.resolution) ||
      !text("other_screen_shapes", change.other_screen_shapes) || !text("codec", change.codec) ||
      !text("system_keys", change.system_keys) || !text("let_go_with", change.let_go_with) ||
      !flag("start_full_screen", change.start_full_screen) || !flag("show_stats", change.show_stats) ||
      !flag("send_microphone", change.send_microphone)) {
    return refuse(bad_args());
  }
  change.bandwidth_kbps = *bandwidth;

  std::expected<Watching, std::string_view> applied = std::unexpected(std::string_view());
  {
    // apply produces a new set of choices and the lock is let go before the file is written, so
    // other users of the fields do not wait for the disk.
    auto fields = device.lock();
    applied = Watching::apply(fields->watching, change, fields->can_show);
  }
  // The error from apply is the name of the field that was out of range.
  if (!applied) return refuse(ce::with_text(ce::make("out_of_range"), "field", applied.error()));

  // A failed write is only logged: the choices still take effect in the running process.
  if (const auto written = write_watching(device.folder(), *applied); !written) {
    log::warn(device_target, fmt::format("watching.json not written: {}", written.error().message()));
  }
  log::info(device_target, fmt::format("watching: {}", debug_form(*applied)));
  {
    auto fields = device.lock();
    fields->watching = std::move(*applied);
  }
  device.publish();
  return done();
}

// ---- the service commands ----------------------------------------------------------

/// The device key, made when this computer has none yet.
std::expected<signin::KeyPair, ServerError> device_key(const signin::SignInContext& context) {
  auto key = signin::load_or_create_key(context, vault::device_key_item);
  if (!key) return std::unexpected(ServerError(ServerError::Other{key.error()}));
  return *key;
}

/// The sign-in request with `extra` at the top level of its body, the key's seed
/// wiped once it is sent.
boost::asio::awaitable<std::expected<http::JsonAnswer, ServerError>> sign_in_adding(
    const signin::SignInContext& context, nlohmann::json extra) {
  auto key = device_key(context);
  if (!key) co_return std::unexpected(key.error());
  auto answer = co_await signin::sign_in_with(context, *key, extra);
  // Runs whether the request succeeded or failed, since a failure comes back as a value in answer.
  OPENSSL_cleanse(key->seed.data(), key->seed.size());
  co_return answer;
}

/// A 200 or 201 answer's session, its token stored; the service's error otherwise.
std::expected<signin::SignedIn, ServerError> session_of(signin::SignInContext& context,
                                                        const http::JsonAnswer& answer) {
  if (answer.status == 200 || answer.status == 201) {
    // A 200 or 201 whose body holds no acceptable session falls through and becomes an error as
    // well.
    if (auto signed_in = signin::accept_session(context, answer.body)) return *signed_in;
  }
  return std::unexpected(ServerError::from_answer(answer.status, answer.body));
}

// The token is copied and forgotten here before the service is told, so signing out on this
// computer does not depend on the network. Only a failure to forget the keys is reported, and by
// then the token is already gone.
boost::asio::awaitable<Handled> sign_out_command(DeviceState& device, std::string_view name) {
  auto& context = *device.signin();
  const auto token = context.token();
  context.forget_token();
  if (token) {
    // Ending the session at the service is a courtesy: its outcome changes nothing here.
    (void)co_await http::post_json(context.client(), "POST", "/api/v1/session/logout", token->token, std::nullopt);
  }
  if (const auto forgotten = signin::forget_keys(context); !forgotten) {
    co_return refuse(fail_command(name, ServerError(ServerError::Other{forgotten.error()})));
  }
  co_return answer(bm::Map{}, AfterStep::SignOut);
}

// Creates an account through the sign-in request. The name is trimmed first and must then have 1
// to 32 characters; a name of spaces alone comes out empty and is refused before anything is sent.
boost::asio::awaitable<Handled> make_account(DeviceState& device, std::string_view name, const bm::Map* args) {
  auto typed = bm::node::read_text(args, "name");
  if (!typed) co_return refuse(bad_args());
  const std::string account_name(bm::utf8::trim_space(*typed));
  const std::size_t length = characters(account_name);
  if (length < 1 || length > name_limit) co_return refuse(ce::make("invalid_name"));

  auto& context = *device.signin();
  nlohmann::json create = nlohmann::json::object();
  create["create"]["name"] = account_name;
  auto sent = co_await sign_in_adding(context, std::move(create));
  if (!sent) co_return refuse(fail_command(name, sent.error()));
  auto session = session_of(context, *sent);
  if (!session) co_return refuse(fail_command(name, session.error()));
  // The recovery codes travel in this command's answer, which command_task delivers before the
  // restart.
  const auto codes = signin::answer_texts(member(sent->body, "recovery_codes"));
  co_await finish_sign_in(device, context, session->account_id);
  bm::Map made;
  made["account"] = session->account_id;
  made["codes"] = bm::Value::texts(codes);
  co_return answer(std::move(made), AfterStep::Restart);
}

// Signs in with an account and one of its recovery codes, and reports which devices were removed
// and how many codes are left.
boost::asio::awaitable<Handled> recover(DeviceState& device, std::string_view name, const bm::Map* args) {
  auto account = bm::node::read_text(args, "account");
  auto code = bm::node::read_text(args, "code");
  if (!account || !code) co_return refuse(bad_args());

  auto& context = *device.signin();
  nlohmann::json recovery = nlohmann::json::object();
  recovery["recovery"]["account"] = *account;
  recovery["recovery"]["code"] = *code;
  auto sent = co_await sign_in_adding(context, std::move(recovery));
  if (!sent) co_return refuse(fail_command(name, sent.error()));
  auto session = session_of(context, *sent);
  if (!session) co_return refuse(fail_command(name, session.error()));
  // The devices known from before are read ahead of finish_sign_in, because the names of the
  // removed ones are looked up among them.
  const auto earlier = signin::earlier_devices(context);
  // When the answer lacks removed_devices, a JSON null is passed on in its place.
  const auto removed =
      signin::removed_device_names(member(sent->body, "removed_devices").value_or(nullptr), earlier);
  const auto codes_left = recovery_codes_left(sent->body);
  co_await finish_sign_in(device, context, session->account_id);
  bm::Map recovered;
  recovered["removed"] = bm::Value::texts(removed);
  recovered["codes_left"] = codes_left;
  co_return answer(std::move(recovered), AfterStep::Restart);
}

// Asks to join an account with a typed code. The service either signs this device in at once or
// answers 202, and then the command ends without a session while the request waits for another
// device.
boost::asio::awaitable<Handled> enter_code(DeviceState& device, std::string_view name, const bm::Map* args,
                                           const StartLinkWatch& start_watch) {
  auto text = bm::node::read_text(args, "text");
  if (!text) co_return refuse(bad_args());
  auto parsed = parse_device_code(*text);
  // Text that cannot be read as a device code is answered with no_such_id, and nothing is sent.
  if (!parsed) co_return refuse(ce::make("no_such_id"));

  auto& context = *device.signin();
  nlohmann::json link = nlohmann::json::object();
  link["link"]["account"] = parsed->account;
  link["link"]["code"] = parsed->code;
  link["link"]["confirm"] = true;
  auto sent = co_await sign_in_adding(context, std::move(link));
  if (!sent) co_return refuse(fail_command(name, sent.error()));
  if (sent->status == 202) {
    // Another device of the account is asked to let this one in; no session yet.
    auto request = read_link_request(sent->body);
    {
      auto fields = device.lock();
      fields->linking = Linking{parsed->account, std::move(request.words), "waiting", request.expires_at_ms};
      // The id is copied here because it is moved into the watch below. stop_linking uses this
      // stored copy to withdraw the request.
      fields->link_request = request.id;
    }
    // Published after the lock's block has ended, as set_watching and stop_linking do too.
    device.publish();
    if (start_watch) start_watch(std::move(request.id));
    co_return done();
  }
  if (sent->status != 200 && sent->status != 201) {
    co_return refuse(fail_command(name, ServerError::from_answer(sent->status, sent->body)));
  }
  auto session = session_of(context, *sent);
  if (!session) co_return refuse(fail_command(name, session.error()));
  co_await finish_sign_in(device, context, session->account_id);
  co_return answer(bm::Map{}, AfterStep::Restart);
}

// Clears the waiting request here first and tells the service afterwards, so the wait ends on this
// device whatever the service answers. With nothing pending no request is sent and the command
// still succeeds.
boost::asio::awaitable<Handled> stop_linking(DeviceState& device) {
  std::optional<std::string> pending;
  {
    auto fields = device.lock();
    pending = std::move(fields->link_request);
    // An optional that has been moved from still counts as set; without the reset a second call
    // would send a request with an emptied id.
    fields->link_request.reset();
    fields->linking.reset();
  }
  device.publish();
  if (pending) {
    // The service takes the request back without a token: the id alone names it.
    (void)co_await http::post_json(device.signin()->client(), "DELETE", signin::link_request_path(*pending),
                                   std::nullopt, std::nullopt);
  }
  co_return done();
}

}  // namespace

bool is_device_command(std::string_view name) {
  return std::find(command_names.begin(), command_names.end(), name) != command_names.end();
}

// watching.set comes first because it works without a server. The rest need the sign-in context,
// so without one even an unknown name is answered with no_server. device and command are taken by
// value: they stay alive across the waits, and the name and argument views below point into
// command.
boost::asio::awaitable<Handled> handle_command(std::shared_ptr<DeviceState> device, DeviceCommand command,
                                               StartLinkWatch start_watch) {
  if (command.name == "watching.set") co_return set_watching(*device, command.arguments);
  if (!device->signin()) co_return refuse(ce::make("no_server"));
  const bool known = is_device_command(command.name);
  if (!known) co_return refuse(ce::with_text(ce::make("unknown_command"), "name", command.name));
  const auto args = args_of(command.arguments);
  if (!args) co_return refuse(args.error());
  const std::string_view name = command.name;
  if (name == "account.sign_out") co_return co_await sign_out_command(*device, name);
  if (name == "device.recover") co_return co_await recover(*device, name, *args);
  if (name == "device.make_account") co_return co_await make_account(*device, name, *args);
  if (name == "device.stop_linking") co_return co_await stop_linking(*device);
  // What is left after the checks above is device.enter_code.
  co_return co_await enter_code(*device, name, *args, start_watch);
}

// Runs one command to its end: the answer goes out before the restart or sign-out that may follow,
// so the caller hears the result first.
boost::asio::awaitable<void> command_task(std::shared_ptr<DeviceState> device, DeviceCommand command,
                                          AnswerCommand answer_command, StartLinkWatch start_watch) {
  // device is copied into the call, not moved, because the steps after the answer still need it.
  auto handled = co_await handle_command(device, std::move(command), std::move(start_watch));
  if (answer_command) answer_command(std::move(handled.result));
  switch (handled.after) {
    case AfterStep::None: break;
    case AfterStep::Restart: device->restart(); break;
    case AfterStep::SignOut: sign_out(*device, std::nullopt); break;
  }
}

// Splits text at ?, & and # and returns the trimmed value of the first segment whose name matches,
// ignoring ASCII case. In x?account=123456&Code=ab the segment x has no equals sign and is
// skipped, and the key code finds ab. Percent escapes are left as they are.
std::optional<std::string> query_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of("?&#", start), text.size());
    const std::string_view segment = text.substr(start, end - start);
    if (const auto equals = segment.find('='); equals != std::string_view::npos) {
      if (ascii_equal_ignoring_case(segment.substr(0, equals), key)) {
        return std::string(bm::utf8::trim_space(segment.substr(equals + 1)));
      }
    }
    // The last segment ends at text.size(), so start becomes one more than that and the loop
    // stops.
    start = end + 1;
  }
  return std::nullopt;
}

// Accepts text with both account= and code= in it, or plain words: "#123456 AB CD" gives account
// 123456 and code ABCD, the words after the first being joined. With only one of the two
// parameters the text is read as words.
std::optional<DeviceCode> parse_device_code(std::string_view text) {
  const std::string_view trimmed = bm::utf8::trim_space(text);
  DeviceCode found;
  auto account = query_value(trimmed, "account");
  auto code = query_value(trimmed, "code");
  if (account && code) {
    found.account = std::move(*account);
    found.code = std::move(*code);
  } else {
    const auto words = words_of(trimmed);
    if (words.empty()) return std::nullopt;
    found.account = std::string(words.front());
    for (std::size_t i = 1; i < words.size(); ++i) found.code += words[i];
  }
  // Leading # signs are dropped; an account made of nothing else becomes empty and fails the check
  // for six digits.
  const std::size_t hashes = found.account.find_first_not_of('#');
  found.account.erase(0, hashes == std::string::npos ? found.account.size() : hashes);
  // Matters for the account= form, where "123 456" may hold a space; a single word holds none.
  std::erase(found.account, ' ');
  const bool digits = found.account.size() == 6 &&
                      std::all_of(found.account.begin(), found.account.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || found.code.empty()) return std::nullopt;
  return found;
}

// A missing count, or one that is not a whole number in range, reads as 0.
std::int64_t recovery_codes_left(const nlohmann::json& body) {
  return whole_number(member(body, "recovery_codes_left")).value_or(0);
}

// Reads what is there and leaves the rest at its defaults, so a body without a link_request object
// gives an untouched answer, not an error.
LinkRequestAnswer read_link_request(const nlohmann::json& body) {
  LinkRequestAnswer read;
  const auto request = member(body, "link_request");
  if (!request || !request->is_object()) return read;
  if (const auto id = member(*request, "id"); id && id->is_string()) read.id = id->get<std::string>();
  read.words = signin::answer_texts(member(*request, "words"));
  if (const auto at = whole_number(member(*request, "expires_at"))) read.expires_at_ms = signin::saturated_ms(*at);
  return read;
}

}  // namespace brindlet_app_host::device
