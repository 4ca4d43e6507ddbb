// The device commands, each through its task against the stand-in sign-in
// service (which records every request's head and body) and a device state over
// a real host model service: the answer, what reached the service, what the
// device state and its files hold, and that the answer goes out before the
// restart or the sign-out.
#include "brindlet_app_host/device/commands.hpp"

#include "account/log_lines.hpp"
#include "account/signin_service.hpp"
#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"
#include "brindlet_app_host/program/model_service.hpp"

#include <brindlet_model/schema.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace app = brindlet_app_host;
namespace dev = brindlet_app_host::device;
namespace signin = brindlet_app_host::signin;
namespace bm = brindlet_model;
namespace fs = std::filesystem;
using signin_test::Reply;
using signin_test::Request;

// Binary mode keeps the bytes as they are on disk, so the result can be compared whole. A file
// that cannot be opened reads as an empty string, which then fails the comparison instead of
// throwing.
std::string commands_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds the error a test expects. Params stay an empty map unless the test gives some, as it does
// for the field named by `out_of_range`.
bm::CommandError commands_error(std::string code, bm::Map params = {}) {
  return bm::CommandError{std::move(code), std::move(params)};
}

// `times` counts pieces, not bytes: "é" repeated 32 times is 32 characters but 64 bytes in UTF-8.
// Zero or a negative count gives an empty string.
std::string commands_repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

/// What one command's task did: its answer, and the answer, restarts and watches
/// started in the order they happened.
struct CommandRun {
  // Starts as an error, so a task that ends without answering cannot pass for one that succeeded.
  dev::CommandResult result = std::unexpected(bm::CommandError{});
  std::vector<std::string> events;
};

class DeviceCommandsFixture : public ::testing::Test {
 protected:
  // The domains go into the model before the device state is loaded, because loading already
  // publishes a `device` value and needs that domain to be there. The folder is made first for the
  // files the commands write.
  void SetUp() override {
    fs::create_directories(folder());
    model_ = std::make_shared<app::HostModelService>();
    for (bm::DomainSpec& spec : bm::schema::domain_specs(bm::schema::catalogue(), {})) {
      model_->host().model.register_domain(std::move(spec));
    }
    // Answers what follows or stands beside a sign-in: the two enrolment calls, the logout and the
    // withdrawal of a link request. Another path gets 404, so a request sent to a wrong address
    // does not look like a success.
    service_.on_other([](const Request& r) -> Reply {
      if (r.path == "/api/v2/computers") return {201, {{"computer", "c-9"}}};
      if (r.path == "/api/v1/devices/computer") return {200, {{"ok", true}}};
      if (r.path == "/api/v1/session/logout") return {204, nullptr};
      if (r.path.starts_with("/api/v1/link-requests/")) return {204, nullptr};
      return {404, nullptr};
    });
    context_ = signin::SignInContext::make(service_.address(), service_.roots(), vault_);
    // The restart callback restarts nothing. It only notes the event in `events_`, where its place
    // after "answer" can be checked.
    device_ = dev::DeviceState::load(context_, std::nullopt, model_, folder(), "Study",
                                     [this] { events_.push_back("restart"); });
  }
  fs::path folder() const { return root_ / "host"; }

  /// Runs one command's task on `device` (this fixture's one by default).
  CommandRun run(std::string name, bm::Value arguments, std::shared_ptr<dev::DeviceState> device = nullptr) {
    // The restart callback given to the device state writes to this same list, so it is emptied
    // first; otherwise a second run in one test would also report the events of the first.
    events_.clear();
    CommandRun out;
    // The result is stored and the event noted in one call, so "answer" marks the moment the
    // caller would have had its answer.
    auto answer = [&](dev::CommandResult result) {
      out.result = std::move(result);
      events_.push_back("answer");
    };
    auto watch = [this](std::string id) { events_.push_back("watch " + id); };
    // The callbacks refer to locals of this function, so the task has to be over when this call
    // returns. Events are copied only afterwards, which is how a restart that comes after the
    // answer still gets into the run's list.
    http_test::run(
        dev::command_task(device ? device : device_, {std::move(name), std::move(arguments)}, answer, watch));
    out.events = events_;
    return out;
  }
  // Returns a copy made under the model's mutex, so the caller can look at it without holding the
  // lock. The domain must be registered and have a value, which SetUp sees to; neither is checked
  // here.
  bm::Value device_value() const {
    std::lock_guard lock(model_->mutex());
    return *model_->host().model.domain("device")->value;
  }
  /// The requests the service saw that are not part of a sign-in or an enrolment.
  std::vector<Request> other_requests() const {
    std::vector<Request> out;
    for (const auto& r : service_.requests()) {
      // These four paths make up signing in and enrolling the computer. What is left is the
      // logout, the withdrawn link request and whatever else a command sent, so an empty list
      // means that none of those went out.
      if (r.path != "/api/v1/session/challenge" && r.path != "/api/v1/session" && r.path != "/api/v2/computers" &&
          r.path != "/api/v1/devices/computer") {
        out.push_back(r);
      }
    }
    return out;
  }
  /// The body of the last sign-in the service saw.
  nlohmann::json last_sign_in() const {
    // Each match overwrites the one before, so the last stays. With no sign-in seen the body is
    // null, and the `at` calls of the tests throw on it.
    nlohmann::json body;
    for (const auto& r : service_.requests()) {
      if (r.path == "/api/v1/session") body = r.body;
    }
    return body;
  }

  page_test::TempDir temp_;
  // Initialised from `temp_`, so it has to be declared after it.
  fs::path root_ = temp_.path();
  signin_test::SigninService service_;
  std::shared_ptr<app::vault::MemoryStore> store_ = std::make_shared<app::vault::MemoryStore>();
  // Takes `store_`, which must therefore be declared first. Tests reach the keys and the
  // earlier-device list through this vault.
  std::shared_ptr<app::vault::Vault> vault_ = std::make_shared<app::vault::Vault>("app.brindlet", store_);
  std::shared_ptr<signin::SignInContext> context_;
  std::shared_ptr<app::HostModelService> model_;
  std::shared_ptr<dev::DeviceState> device_;
  // One list for answers, restarts and watches, so that their order relative to each other is
  // kept.
  std::vector<std::string> events_;
};

// Compared as whole lists: "answer" alone also says that no restart came, and the second list
// fails if the restart comes before the answer.
const std::vector<std::string> commands_answer_only{"answer"};
const std::vector<std::string> commands_answer_then_restart{"answer", "restart"};

// Several of these arguments are of the wrong shape, such as 5 for `device.recover`, and
// `preferences.set` is no known command. All still give `no_server`, so the missing context is
// noticed before the name or the arguments are looked at.
TEST_F(DeviceCommandsFixture, WithoutASignInContextEveryCommandButWatchingIsNoServer) {
  auto offline = dev::DeviceState::load(nullptr, std::nullopt, model_, folder(), "Study", {});
  for (const auto& [name, args] : std::vector<std::pair<std::string, bm::Value>>{
           {"device.recover", bm::Value(5)},
           {"device.make_account", bm::Map{{"name", 3}}},
           {"device.enter_code", nullptr},
           {"account.sign_out", bm::Value("x")},
           {"preferences.set", nullptr}}) {
    EXPECT_EQ(run(name, args, offline).result, std::unexpected(commands_error("no_server"))) << name;
  }
  // Watching settings live in the device state and its file, so this command needs no service and
  // works without a context.
  EXPECT_EQ(run("watching.set", bm::Map{{"codec", "auto"}}, offline).result, bm::Value(bm::Map{}));
  EXPECT_TRUE(service_.requests().empty());
}

// The cases run one after another on the same device state, so the checks after the loop see what
// all of them together left behind.
TEST_F(DeviceCommandsFixture, WatchingSetChecksWritesAndPublishes) {
  // Reads the published value anew at each call. The return type is deduced as a plain value, so
  // the part is copied out before the temporary map it came from is gone.
  const auto watching = [this] { return device_value().as_map().at("watching"); };
  struct Case {
    std::string what;
    bm::Value args;
    dev::CommandResult result;
  };
  const bm::Value done = bm::Map{};
  // A value of the right type that is not allowed gives `out_of_range` with the field's name,
  // while a wrong type gives `bad_args` without one. "hevc" is refused at first because no decoder
  // list has been loaded and `can_show` is empty.
  const std::vector<Case> cases{
      {"a codec this device cannot show", bm::Map{{"codec", "hevc"}},
       std::unexpected(commands_error("out_of_range", {{"field", "codec"}}))},
      {"auto", bm::Map{{"codec", "auto"}}, done},
      {"a bandwidth", bm::Map{{"bandwidth_kbps", 8000}}, done},
      {"a refused field refuses the whole change", bm::Map{{"resolution", "1080"}, {"system_keys", "sometimes"}},
       std::unexpected(commands_error("out_of_range", {{"field", "system_keys"}}))},
      {"a text for a flag", bm::Map{{"show_stats", "yes"}}, std::unexpected(commands_error("bad_args"))},
      {"an int for a text", bm::Map{{"resolution", 1080}}, std::unexpected(commands_error("bad_args"))},
      {"arguments that are no map", bm::Value(bm::List{}), std::unexpected(commands_error("bad_args"))},
  };
  for (const auto& c : cases) {
    const auto outcome = run("watching.set", c.args);
    EXPECT_EQ(outcome.result, c.result) << c.what;
    EXPECT_EQ(outcome.events, commands_answer_only) << c.what;
  }
  // "1080" is a resolution that would be taken, but it came together with a refused `system_keys`.
  // Still finding "auto" shows that all fields are checked before one is applied.
  EXPECT_EQ(watching().get("resolution"), bm::Value("auto"));
  EXPECT_EQ(watching().get("bandwidth_kbps"), bm::Value(8000));
  // The three refused commands that came after this change have not disturbed the file.
  EXPECT_NE(commands_slurp(folder() / "watching.json").find("\"bandwidth_kbps\": 8000"), std::string::npos);

  // 0 is Auto: the published value loses the key and the file holds null.
  account_test::LogLines lines("device");
  // The log capture begins just before this run, so the lines checked below belong to this one
  // change and not to the cases above.
  EXPECT_EQ(run("watching.set", bm::Map{{"bandwidth_kbps", 0}, {"show_stats", true}}).result, done);
  EXPECT_FALSE(watching().as_map().contains("bandwidth_kbps"));
  EXPECT_EQ(watching().get("show_stats"), bm::Value(true));
  // The expected settings are the defaults with one flag turned on. Since 0 puts the bandwidth
  // back to its default, the whole file can be compared instead of single keys.
  auto expected = dev::Watching{};
  expected.show_stats = true;
  EXPECT_EQ(commands_slurp(folder() / "watching.json"), dev::watching_text(expected));
  EXPECT_NE(dev::watching_text(expected).find("\"bandwidth_kbps\": null"), std::string::npos);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"info watching: " + dev::debug_form(expected)});

  // Null arguments change nothing and write the file again.
  fs::remove(folder() / "watching.json");
  // The file has just been removed, so its text can only come from this run. That it equals the
  // earlier text shows that null arguments kept the settings.
  EXPECT_EQ(run("watching.set", nullptr).result, done);
  EXPECT_EQ(commands_slurp(folder() / "watching.json"), dev::watching_text(expected));

  // A codec the Player decoded is taken.
  device_->lock()->can_show = {"hevc"};
  // The lock taken above ended with its own statement, so the command is free to take it. The same
  // codec was refused earlier with an empty list, so the check uses `can_show` as it stands when
  // the command runs.
  EXPECT_EQ(run("watching.set", bm::Map{{"codec", "hevc"}}).result, done);
  EXPECT_EQ(watching().get("codec"), bm::Value("hevc"));
}

TEST_F(DeviceCommandsFixture, AFileThatCannotBeWrittenDoesNotFailWatchingSet) {
  // A folder with something in it sits at the file's path. Neither opening the path for writing
  // nor moving a finished file onto it can work then.
  fs::create_directories(folder() / "watching.json" / "in-the-way");
  account_test::LogLines lines("device");
  // The change is answered as done and published even though it was not saved; the failed write
  // shows up only in the log.
  EXPECT_EQ(run("watching.set", bm::Map{{"show_stats", true}}).result, bm::Value(bm::Map{}));
  EXPECT_EQ(device_value().as_map().at("watching").get("show_stats"), bm::Value(true));
  // The count is asserted first because the next line indexes the list. The warning comes before
  // the other line, so the write is tried before the change itself is logged.
  ASSERT_EQ(lines.lines().size(), 2u);
  EXPECT_TRUE(lines.lines()[0].starts_with("warning watching.json not written: ")) << lines.lines()[0];
}

TEST_F(DeviceCommandsFixture, MakeAccountSendsTheTrimmedNameAndRestartsAfterTheAnswer) {
  // Letters of two bytes each: the limit counts characters, not bytes.
  const std::string name = commands_repeat("é", 32);
  // The 7 among the recovery codes is no text. It is left out of the answer, and the codes around
  // it keep their order.
  service_.queue_sign_in(Reply{201,
                               {{"token", "tok-1"},
                                {"account", {{"id", "123456"}}},
                                {"recovery_codes", nlohmann::json::array({"r-one", 7, "r-two"})}}});
  account_test::LogLines account_lines("account");
  account_test::LogLines device_lines("device");
  // The blanks around the name include a tab and the ideographic space U+3000, so trimming must
  // know more than ASCII. Counted before trimming, the 32 letters and their four blanks would
  // exceed the limit.
  const auto outcome = run("device.make_account", bm::Map{{"name", " \t" + name + "\u3000 "}});
  EXPECT_EQ(outcome.result,
            bm::Value(bm::Map{{"account", "123456"}, {"codes", bm::List{bm::Value("r-one"), bm::Value("r-two")}}}));
  EXPECT_EQ(outcome.events, commands_answer_then_restart);
  // The service gets the name without its blanks, under `create`, with nothing else beside it.
  EXPECT_EQ(last_sign_in().at("create"), (nlohmann::json{{"name", name}}));
  EXPECT_EQ(service_.good_signatures(), 1);
  EXPECT_EQ(context_->token()->token, "tok-1");
  EXPECT_EQ(device_->lock()->account, "123456");
  EXPECT_TRUE(fs::exists(folder() / "account.json"));
  // The recovery codes and the chosen name must stay out of the log, so one code and a letter of
  // the name are searched for in each line.
  for (const auto& line : account_lines.lines()) {
    EXPECT_EQ(line.find("r-one"), std::string::npos) << line;
    EXPECT_EQ(line.find("é"), std::string::npos) << line;
  }
  EXPECT_TRUE(device_lines.lines().empty());
}

TEST_F(DeviceCommandsFixture, NamesOutsideOneToThirtyTwoCharactersAreRefusedUnsent) {
  // A text of the wrong length is `invalid_name`; a missing name or a value of another type is
  // `bad_args`. 33 letters are one too many, and the blanks-only name holds a no-break space
  // U+00A0, which is trimmed as well and leaves nothing.
  for (const auto& [what, args, code] : std::vector<std::tuple<std::string, bm::Value, std::string>>{
           {"33 letters", bm::Map{{"name", commands_repeat("é", 33)}}, "invalid_name"},
           {"blanks only", bm::Map{{"name", " \t\u00a0 "}}, "invalid_name"},
           {"empty", bm::Map{{"name", ""}}, "invalid_name"},
           {"no name", bm::Map{}, "bad_args"},
           {"a number", bm::Map{{"name", 5}}, "bad_args"},
           {"no map", bm::Value(true), "bad_args"},
       }) {
    const auto outcome = run("device.make_account", args);
    EXPECT_EQ(outcome.result, std::unexpected(commands_error(code))) << what;
    EXPECT_EQ(outcome.events, commands_answer_only) << what;
  }
  // Not even a sign-in challenge was asked for, so the name is checked before the service is
  // spoken to.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(DeviceCommandsFixture, RecoverLeavesThisComputersEarlierDeviceOutOfRemoved) {
  const std::string earlier_key = "old-key-of-this-computer";
  const std::string lines = "another-old-key\n" + earlier_key;
  // The entry holds one key per line. The key looked for is on the last line, which has no newline
  // after it, so the reader must not depend on a closing one.
  ASSERT_TRUE(vault_->set("earlier-devices", std::span(reinterpret_cast<const std::uint8_t*>(lines.data()),
                                                        lines.size())));
  // The first device is dropped because its public key is in the earlier-devices entry. "Phone"
  // has another key and "Tablet" has none to match, so both are reported. A count of 1.5 is no
  // integer and is answered as 0.
  service_.queue_sign_in(Reply{200,
                               {{"token", "tok-2"},
                                {"account", {{"id", "654321"}}},
                                {"removed_devices", nlohmann::json::array({
                                                        {{"name", "Study (before)"}, {"public_key", earlier_key}},
                                                        {{"name", "Phone"}, {"public_key", "someone-else"}},
                                                        {{"name", "Tablet"}},
                                                    })},
                                {"recovery_codes_left", 1.5}}});
  // Unlike the name of a new account, these texts are passed on with their blanks, as the check of
  // the sent body shows.
  const auto outcome = run("device.recover", bm::Map{{"account", " 654321"}, {"code", "word-word "}});
  EXPECT_EQ(outcome.result, bm::Value(bm::Map{{"removed", bm::List{bm::Value("Phone"), bm::Value("Tablet")}},
                                              {"codes_left", 0}}));
  EXPECT_EQ(outcome.events, commands_answer_then_restart);
  EXPECT_EQ(last_sign_in().at("recovery"), (nlohmann::json{{"account", " 654321"}, {"code", "word-word "}}));
  EXPECT_EQ(device_->lock()->account, "654321");

  // A reply without `removed_devices` gives an empty list, not an error, and a whole count such as
  // 4 is passed through.
  service_.queue_sign_in(Reply{200, {{"token", "tok-3"}, {"account", {{"id", "654321"}}}, {"recovery_codes_left", 4}}});
  EXPECT_EQ(run("device.recover", bm::Map{{"account", "654321"}, {"code", "c"}}).result,
            bm::Value(bm::Map{{"removed", bm::List{}}, {"codes_left", 4}}));
  EXPECT_EQ(run("device.recover", bm::Map{{"account", "654321"}}).result, std::unexpected(commands_error("bad_args")));
}

TEST_F(DeviceCommandsFixture, EnterCodeSendsTheParsedCodeAndRestartsWhenLetInAtOnce) {
  struct Case {
    std::string text;
    nlohmann::json link;  // null: refused, nothing sent
  };
  // In the first text the `#` is dropped, the six digits are the account and the remaining words
  // are joined, giving "abcd". The second is an address whose `Account` key is found in spite of
  // its capital. The third has only five digits and is refused.
  const std::vector<Case> cases{
      {"#123456 ab cd", {{"account", "123456"}, {"code", "abcd"}, {"confirm", true}}},
      {"https://brindlet.example/link?Account=123456&code=xy", {{"account", "123456"}, {"code", "xy"}, {"confirm", true}}},
      {"12345 ab", nullptr},
  };
  for (const auto& c : cases) {
    // The service keeps its requests from earlier cases, so a refused text is checked by the count
    // not rising, not by it being zero.
    const auto before = service_.count("/api/v1/session");
    const auto outcome = run("device.enter_code", bm::Map{{"text", c.text}});
    if (c.link.is_null()) {
      EXPECT_EQ(outcome.result, std::unexpected(commands_error("no_such_id"))) << c.text;
      EXPECT_EQ(service_.count("/api/v1/session"), before) << c.text;
      continue;
    }
    EXPECT_EQ(outcome.result, bm::Value(bm::Map{})) << c.text;
    EXPECT_EQ(outcome.events, commands_answer_then_restart) << c.text;
    EXPECT_EQ(last_sign_in().at("link"), c.link) << c.text;
  }
}

TEST_F(DeviceCommandsFixture, EnterCodeAnswered202WaitsAndStartsTheWatch) {
  struct Case {
    nlohmann::json expires_at;
    std::int64_t published;
  };
  // The service gives seconds and the device publishes milliseconds: 1700000000 becomes
  // 1700000000000. A fraction or null is no usable time and becomes 0.
  for (const auto& c : std::vector<Case>{{1.5, 0}, {1700000000, 1700000000000}, {nullptr, 0}}) {
    // The 3 among the words is skipped. The reply names no account, so the one published below
    // comes from the text that was entered.
    service_.queue_sign_in(Reply{
        202, {{"link_request", {{"id", "lr/9"}, {"words", {"amber", 3, "otter"}}, {"expires_at", c.expires_at}}}}});
    const auto outcome = run("device.enter_code", bm::Map{{"text", "123456 abcd"}});
    EXPECT_EQ(outcome.result, bm::Value(bm::Map{}));
    // The watch is started before the answer goes out, and there is no restart, since nobody is
    // signed in yet.
    EXPECT_EQ(outcome.events, (std::vector<std::string>{"watch lr/9", "answer"}));
    EXPECT_FALSE(context_->token()) << "no session yet";
    EXPECT_EQ(device_->lock()->link_request, "lr/9");
    EXPECT_EQ(device_value().as_map().at("sign_in").get("linking"),
              bm::Value(bm::Map{{"account", "123456"},
                                {"words", bm::List{bm::Value("amber"), bm::Value("otter")}},
                                {"state", "waiting"},
                                {"expires_at", c.published}}))
        << c.expires_at.dump();
  }
}

TEST_F(DeviceCommandsFixture, StopLinkingTakesTheRequestBackWithoutATokenOnlyWhenOneIsPending) {
  // A token is stored on purpose: the missing Authorization header checked below is then the
  // command's choice and not a lack of something to send.
  context_->store_token("secret-token");
  EXPECT_EQ(run("device.stop_linking", nullptr).result, bm::Value(bm::Map{}));
  EXPECT_TRUE(other_requests().empty());
  EXPECT_FALSE(device_value().as_map().at("sign_in").as_map().contains("linking"));

  {
    // The block ends the lock before `publish` and the command, which work on the same fields.
    auto fields = device_->lock();
    // The id contains slashes and dots to show that it is encoded as one path segment:
    // "../session/x" is sent as "..%2Fsession%2Fx". Put in as it is, it would name a different
    // path.
    fields->link_request = "../session/x";
    fields->linking = dev::Linking{"123456", {"a"}, "waiting", 5};
  }
  device_->publish();
  const auto outcome = run("device.stop_linking", nullptr);
  EXPECT_EQ(outcome.result, bm::Value(bm::Map{}));
  EXPECT_EQ(outcome.events, commands_answer_only);
  const auto sent = other_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].path, "/api/v1/link-requests/..%2Fsession%2Fx");
  EXPECT_EQ(sent[0].head.find("Authorization"), std::string::npos);
  EXPECT_FALSE(device_->lock()->link_request);
  EXPECT_FALSE(device_value().as_map().at("sign_in").as_map().contains("linking"));
}

TEST_F(DeviceCommandsFixture, SignOutLogsOutWhenATokenIsCachedAndSignsOutAfterTheAnswer) {
  for (const bool cached : {false, true}) {
    // The sign-out at the end of each pass removes both keys, so they are made again here; without
    // that the second pass would find nothing to delete.
    ASSERT_TRUE(signin::load_or_create_key(*context_, "device-key"));
    ASSERT_TRUE(signin::load_or_create_key(*context_, "host-key"));
    if (cached) context_->store_token("tok-9");
    // The logout of a pass stays in the recorded list, so each pass compares with the count it
    // started from: one more with a cached token, none without.
    const auto before = other_requests().size();
    const auto outcome = run("account.sign_out", nullptr);
    EXPECT_EQ(outcome.result, bm::Value(bm::Map{})) << cached;
    EXPECT_EQ(outcome.events, commands_answer_then_restart) << cached;
    EXPECT_FALSE(context_->token());
    // The dereference unwraps the result of reading the vault; what is tested is that the read
    // found no key.
    EXPECT_FALSE(*signin::load_key(*vault_, "device-key"));
    EXPECT_FALSE(*signin::load_key(*vault_, "host-key"));
    const auto sent = other_requests();
    ASSERT_EQ(sent.size(), before + (cached ? 1 : 0)) << cached;
    if (cached) {
      EXPECT_EQ(sent.back().method, "POST");
      EXPECT_EQ(sent.back().path, "/api/v1/session/logout");
      // The line end is part of the search, so a longer token that merely begins with "tok-9"
      // would not match.
      EXPECT_NE(sent.back().head.find("Authorization: Bearer tok-9\r\n"), std::string::npos);
    }
  }
}

TEST_F(DeviceCommandsFixture, TheServicesRefusalsBecomeTheirCodes) {
  struct Case {
    std::string name;
    bm::Value args;
    Reply reply;
    std::string code;
  };
  // The code is chosen from both status and body: 429 needs no body, `device_too_new` is passed on
  // under its own name, and `invalid_code` becomes `no_such_id`. The last reply has status 200 and
  // an account but no token, which counts as a `server` error.
  const std::vector<Case> cases{
      {"device.make_account", bm::Map{{"name", "Ada"}}, Reply{429, nullptr}, "rate_limited"},
      {"device.recover", bm::Map{{"account", "1"}, {"code", "2"}},
       Reply{403, {{"error", "device_too_new"}, {"until", 5}}}, "device_too_new"},
      {"device.enter_code", bm::Map{{"text", "123456 ab"}}, Reply{400, {{"error", "invalid_code"}}}, "no_such_id"},
      {"device.make_account", bm::Map{{"name", "Ada"}}, Reply{200, {{"account", {{"id", "1"}}}}}, "server"},
  };
  for (const auto& c : cases) {
    service_.queue_sign_in(c.reply);
    account_test::LogLines lines("account");
    const auto outcome = run(c.name, c.args);
    EXPECT_EQ(outcome.result, std::unexpected(commands_error(c.code))) << c.name << " " << c.code;
    EXPECT_EQ(outcome.events, commands_answer_only) << c.code;
    ASSERT_EQ(lines.lines().size(), 1u) << c.code;
    EXPECT_TRUE(lines.lines()[0].starts_with("info " + c.name + ": the server answered ")) << lines.lines()[0];
  }
  // None of the refusals left an account behind, not even the last reply, which did carry an
  // account id.
  EXPECT_FALSE(device_->lock()->account);

  // A service that cannot be reached.
  auto unreachable = signin::SignInContext::make("https://127.0.0.1:1", {}, vault_);
  // With a context whose service does not respond, the code is the same `no_server` as with no
  // context at all.
  auto away = dev::DeviceState::load(unreachable, std::nullopt, model_, folder(), "Study", {});
  EXPECT_EQ(run("device.make_account", bm::Map{{"name", "Ada"}}, away).result,
            std::unexpected(commands_error("no_server")));
}

TEST_F(DeviceCommandsFixture, AnUnknownNameIsUnknownCommand) {
  // The same name gave `no_server` without a context. With one, the name is looked up, and the
  // error carries it back in its params.
  EXPECT_EQ(run("preferences.set", bm::Map{}).result,
            std::unexpected(commands_error("unknown_command", {{"name", "preferences.set"}})));
  EXPECT_TRUE(service_.requests().empty());
}

TEST(DeviceCommandsCode, ParseDeviceCode) {
  struct Case {
    std::string text;
    std::optional<dev::DeviceCode> code;
  };
  // As words, leading `#` signs and blanks go, the first word must be exactly six ASCII digits,
  // and the others are joined with their case kept. In an address, blanks inside the account are
  // removed, so " 123 456 " is "123456", while the code is only trimmed, so " x y " is "x y". An
  // empty code is refused in both forms.
  const std::vector<Case> cases{
      {"#123456 ab cd", dev::DeviceCode{"123456", "abcd"}},
      {"  ##123456\tAB\u3000cd  ", dev::DeviceCode{"123456", "ABcd"}},
      {"https://x/l?Account=123456&code=xy", dev::DeviceCode{"123456", "xy"}},
      {"https://x/l?account= 123 456 &CODE= x y #frag", dev::DeviceCode{"123456", "x y"}},
      {"https://x/l?account=123456", std::nullopt},  // no code key: taken as words, one word
      {"12345 ab", std::nullopt},
      {"1234567 ab", std::nullopt},
      {"12345a ab", std::nullopt},
      {"123456", std::nullopt},
      {"１２３４５６ ab", std::nullopt},  // digits other than ASCII
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"?account=123456&code=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dev::parse_device_code(c.text), c.code) << c.text;
}

TEST(DeviceCommandsCode, QueryValue) {
  struct Case {
    std::string text, key;
    std::optional<std::string> value;
  };
  // The first pair with the key wins, and case does not matter. Values are trimmed but not
  // decoded, so "x%20y" stays. `codes` is a different key, `code` without `=` is passed over, and
  // "x=code=4" is split at its first `=`. A text without `?` or `#` is searched from its start. An
  // empty value is found; a missing key is nullopt.
  const std::vector<Case> cases{
      {"a?Code=x%20y&code=z", "code", "x%20y"},
      {"a#code= v ", "CODE", "v"},
      {"a?codes=1&code=2", "code", "2"},
      {"a?code&code=3", "code", "3"},
      {"a?x=code=4", "code", std::nullopt},
      {"code=5", "code", "5"},
      {"a?code=", "code", ""},
      {"a?cod=1", "code", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dev::query_value(c.text, c.key), c.value) << c.text;
}

TEST(DeviceCommandsCode, ServiceAnswerReaders) {
  EXPECT_EQ(dev::recovery_codes_left({{"recovery_codes_left", 3}}), 3);
  // A negative count is passed on as it is; only a value that is no signed 64-bit integer turns
  // into 0.
  EXPECT_EQ(dev::recovery_codes_left({{"recovery_codes_left", -2}}), -2);
  EXPECT_EQ(dev::recovery_codes_left({{"recovery_codes_left", 1.5}}), 0);
  // This is the largest unsigned 64-bit number and does not fit the signed result. It becomes 0
  // instead of wrapping round to -1.
  EXPECT_EQ(dev::recovery_codes_left({{"recovery_codes_left", 18446744073709551615ull}}), 0);
  EXPECT_EQ(dev::recovery_codes_left({{"recovery_codes_left", "3"}}), 0);
  EXPECT_EQ(dev::recovery_codes_left(nlohmann::json::array()), 0);

  // Seconds become milliseconds here too: 2 is read as 2000.
  EXPECT_EQ(dev::read_link_request({{"link_request", {{"id", "a"}, {"words", {"x"}}, {"expires_at", 2}}}}),
            (dev::LinkRequestAnswer{"a", {"x"}, 2000}));
  // Each field is read on its own: a number for the id gives an empty id, a text for the words
  // gives no words. The time is already the largest signed 64-bit value, so times 1000 would
  // overflow; it is held at that maximum.
  EXPECT_EQ(dev::read_link_request({{"link_request", {{"id", 1}, {"words", "x"}, {"expires_at", 9223372036854775807}}}}),
            (dev::LinkRequestAnswer{"", {}, 9223372036854775807}));
  EXPECT_EQ(dev::read_link_request({{"link_request", "x"}}), dev::LinkRequestAnswer{});
}

}  // namespace
