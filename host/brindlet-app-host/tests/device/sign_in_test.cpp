// Finishing a sign-in, the link request's watch and signing out, against the
// stand-in sign-in service and a device state over a real host model service.
#include "brindlet_app_host/device/sign_in.hpp"

#include "account/log_lines.hpp"
#include "account/signin_service.hpp"
#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/forget.hpp"
#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/link_request.hpp"
#include "brindlet_app_host/account/session.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"
#include "brindlet_app_host/program/model_service.hpp"

#include <brindlet_model/schema.hpp>

#include <gtest/gtest.h>

#include <deque>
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

// Exercises sign-in, link-request watching and sign-out through the real device, account and vault
// code, with only the remote service scripted. SignInFixture joins a device state, a model service
// and an in-memory vault; requests that reach the service's fallback handler go to SignInScript,
// which takes queued replies first and otherwise gives defaults. Tests set device fields under the
// device lock, run a coroutine to its end, then check the published model value, the files in the
// host folder, the vault's keys, the log lines and the restart count. Replies and hooks must
// therefore be set before the coroutine runs.
std::string sign_in_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The service's answers to enrolment, binding and link-request polls, queued by
/// the test; without one queued: 201 {computer c-9}, 200, and "waiting".
struct SignInScript {
  // Held for the whole of answer(), including the on_poll call, so a hook must not call the
  // fixture's polls() or lock this mutex again: std::mutex is not recursive.
  std::mutex mutex;
  std::deque<Reply> enrol, bind, polls;
  std::vector<std::string> poll_paths;
  std::function<void()> on_poll;

  Reply answer(const Request& r) {
    std::lock_guard lock(mutex);
    // Takes the oldest queued reply, or the default when the queue is empty. Each reply is used
    // once, so one queued 500 fails one request and the next gets the default.
    const auto next = [](std::deque<Reply>& queue, Reply otherwise) {
      if (queue.empty()) return otherwise;
      Reply reply = std::move(queue.front());
      queue.pop_front();
      return reply;
    };
    if (r.path == "/api/v2/computers") return next(enrol, Reply{201, {{"computer", "c-9"}}});
    if (r.path == "/api/v1/devices/computer") return next(bind, Reply{200, {{"ok", true}}});
    if (r.path.starts_with("/api/v1/link-requests/") && r.method == "GET") {
      // The path is recorded and the hook run before the reply is chosen, so a hook can change
      // device state while the watch is still waiting for this answer.
      poll_paths.push_back(r.path);
      if (on_poll) on_poll();
      return next(polls, Reply{200, {{"state", "waiting"}}});
    }
    return {404, nullptr};
  }
};

class SignInFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder());
    model_ = std::make_shared<app::HostModelService>();
    // The domains must be registered before DeviceState::load below, since the tests read what the
    // device state publishes from the model's "device" domain.
    for (bm::DomainSpec& spec : bm::schema::domain_specs(bm::schema::catalogue(), {})) {
      model_->host().model.register_domain(std::move(spec));
    }
    service_.on_other([this](const Request& r) { return script_.answer(r); });
    context_ = signin::SignInContext::make(service_.address(), service_.roots(), vault_);
    device_ = dev::DeviceState::load(context_, std::nullopt, model_, folder(), "Study", [this] { ++restarts_; });
  }
  fs::path folder() const { return root_ / "host"; }
  // A fatal assertion in a helper leaves only the helper, so the test goes on after a failure
  // here, although it is still reported as failed.
  void make_device_key() { ASSERT_TRUE(signin::load_or_create_key(*context_, "device-key")); }
  // Returns a copy taken under the model's mutex, so callers can compare it after the lock is
  // gone. A missing "sign_in" entry throws from at() and fails the test.
  bm::Value sign_in_value() const {
    std::lock_guard lock(model_->mutex());
    return model_->host().model.domain("device")->value->as_map().at("sign_in");
  }
  std::uint64_t rev() const {
    std::lock_guard lock(model_->mutex());
    return model_->host().model.domain("device")->rev;
  }
  /// What entering a code does when the service answers with a pending request.
  void start_linking(std::string id) {
    {
      // The inner scope releases the fields before publish() is called; keep the two apart when
      // adding fields.
      auto fields = device_->lock();
      fields->link_request = std::move(id);
      fields->linking = dev::Linking{"123456", {"amber", "otter"}, "waiting", 1700000000000};
    }
    device_->publish();
  }
  /// Runs the watch of `id` with no real waiting: at most `limit` waits, then it is stopped.
  int run_watch(const std::string& id, int limit = 8, std::function<void(int)> each_wait = {}) {
    int waits = 0;
    dev::WatchSleep sleep = [&](std::chrono::milliseconds wait) -> boost::asio::awaitable<bool> {
      EXPECT_EQ(wait, std::chrono::milliseconds(2000));
      // The count goes up before the hook runs, so each_wait sees 1 on the first wait and can
      // change the device before the watch resumes.
      ++waits;
      if (each_wait) each_wait(waits);
      // With a limit of 3, waits 1 to 3 return true and the fourth returns false, which ends the
      // watch after three polls. A watch that ends by itself within the limit returns its true
      // number of waits.
      co_return waits <= limit;
    };
    http_test::run(dev::watch_link_request(device_, context_, id, sleep));
    return waits;
  }
  std::size_t polls() {
    std::lock_guard lock(script_.mutex);
    return script_.poll_paths.size();
  }

  page_test::TempDir temp_;
  // Initialised from temp_, as vault_ is from store_ further down, so the declaration order of
  // these members matters.
  fs::path root_ = temp_.path();
  signin_test::SigninService service_;
  SignInScript script_;
  // Kept beside the vault so that tests can remove an entry or make a removal fail underneath it.
  std::shared_ptr<app::vault::MemoryStore> store_ = std::make_shared<app::vault::MemoryStore>();
  std::shared_ptr<app::vault::Vault> vault_ = std::make_shared<app::vault::Vault>("app.brindlet", store_);
  std::shared_ptr<signin::SignInContext> context_;
  std::shared_ptr<app::HostModelService> model_;
  std::shared_ptr<dev::DeviceState> device_;
  int restarts_ = 0;
};

TEST_F(SignInFixture, FinishingEnrolsWritesTheAccountAndClearsTheFirstRunFacts) {
  make_device_key();
  {
    auto fields = device_->lock();
    fields->joins_at = 5;
    fields->lost = "expired";
    fields->lost_account = "1";
    fields->suggested_name = "Ann";
    fields->linking = dev::Linking{"123456", {"a", "b"}, "waiting", 9};
    fields->link_request = "lr-1";
  }
  account_test::LogLines lines("account");
  http_test::run(dev::finish_sign_in(*device_, *context_, "123456"));
  EXPECT_EQ(app::account::AccountFile::read(folder()),
            (app::account::AccountFile{context_->server(), "123456", "c-9"}));
  // Comparing the whole map, not just its account entry, proves that the joining time, the loss
  // facts, the suggested name and the linking state set above are no longer published.
  EXPECT_EQ(sign_in_value(), bm::Value(bm::Map{{"account", "123456"}}));
  EXPECT_EQ(device_->lock()->link_request, "lr-1") << "finishing leaves the link request to the watch";
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"info signed in to #123456"});
  // There are two layers: the outer one says whether the vault could be read, the inner one
  // whether a key was found. Both must hold before the key is dereferenced.
  const auto host_key = signin::load_key(*vault_, "host-key");
  ASSERT_TRUE(host_key && *host_key) << "the first run makes the host key";

  // A second run reuses it.
  http_test::run(dev::finish_sign_in(*device_, *context_, "123456"));
  const auto again = signin::load_key(*vault_, "host-key");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(signin::public_key_text(**again), signin::public_key_text(**host_key));
}

// Enrolment and binding each accept one status: 201 for the first, 200 for the second. When
// binding fails, the computer id stays empty even though enrolment had already answered c-9. The
// log's last word comes from the body's "error" field, and is "server" when there is none.
TEST_F(SignInFixture, AFailedEnrolmentStillSignsInWithAnEmptyComputer) {
  struct Case {
    std::string what;
    std::optional<Reply> enrol, bind;
    bool device_key;
    std::string error;
  };
  const std::vector<Case> cases{
      {"enrolment answered 200", Reply{200, {{"computer", "c-9"}}}, std::nullopt, true,
       "the server answered 200 server"},
      {"binding answered 201", std::nullopt, Reply{201, {{"ok", true}}}, true, "the server answered 201 server"},
      {"no device key", std::nullopt, std::nullopt, false, "this device is on no account (None)"},
  };
  for (const auto& c : cases) {
    // The key, the account file and the account field are cleared for each case, so a result left
    // by the previous case cannot make this one pass.
    store_->remove("app.brindlet", "device-key");
    if (c.device_key) make_device_key();
    {
      std::lock_guard lock(script_.mutex);
      if (c.enrol) script_.enrol.push_back(*c.enrol);
      if (c.bind) script_.bind.push_back(*c.bind);
    }
    fs::remove(folder() / "account.json");
    device_->lock()->account.reset();
    account_test::LogLines lines("account");
    http_test::run(dev::finish_sign_in(*device_, *context_, "123456"));
    EXPECT_EQ(app::account::AccountFile::read(folder()),
              (app::account::AccountFile{context_->server(), "123456", ""}))
        << c.what;
    EXPECT_EQ(device_->lock()->account, "123456") << c.what;
    EXPECT_EQ(lines.lines(),
              (std::vector<std::string>{"warning this computer was not enrolled (the next start tries again): " + c.error,
                                        "info signed in to #123456"}))
        << c.what;
  }
}

// A 200 is read for its "state", and for "status" only when "state" is no string: {"state": 3,
// "status": "denied"} gives "denied". A 200 with no usable word means "waiting". 404 and 410 mean
// "expired" whatever the body says, and the other statuses here, even 201, are errors.
TEST(SignInLinkRequest, TheWordOfEachAnswer) {
  struct Case {
    int status;
    nlohmann::json body;
    std::optional<std::string> word;  // none: an error
  };
  const std::vector<Case> cases{
      {200, {{"status", "approved"}}, "approved"},
      {200, {{"state", "waiting"}, {"status", "approved"}}, "waiting"},
      {200, {{"state", 3}, {"status", "denied"}}, "denied"},
      {200, {{"state", "cancelled"}}, "cancelled"},
      {200, nullptr, "waiting"},
      {200, nlohmann::json::array({"approved"}), "waiting"},
      {404, nullptr, "expired"},
      {410, {{"state", "approved"}}, "expired"},
      {500, {{"error", "oops"}}, std::nullopt},
      {201, {{"state", "approved"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto word = signin::link_request_word(static_cast<std::uint16_t>(c.status), c.body);
    // An error becomes an empty optional, so it can be compared with the table's nullopt without
    // fixing the error's text.
    EXPECT_EQ(word ? std::optional(*word) : std::nullopt, c.word) << c.status << " " << c.body.dump();
  }
  EXPECT_EQ(signin::link_request_path("lr-1_a.b~"), "/api/v1/link-requests/lr-1_a.b~");
  // Separators are escaped so that an id stays one path segment and cannot change the route or
  // start a query. The leading dots may stay because the slash after them is escaped; an id that
  // is just "." or ".." has its dots escaped, since URL handling could otherwise resolve it as a
  // dot segment.
  EXPECT_EQ(signin::link_request_path("../session/x?y#z"), "/api/v1/link-requests/..%2Fsession%2Fx%3Fy%23z");
  EXPECT_EQ(signin::link_request_path(".."), "/api/v1/link-requests/%2E%2E");
  EXPECT_EQ(signin::link_request_path("."), "/api/v1/link-requests/%2E");
}

TEST_F(SignInFixture, AnApprovedRequestSignsInFinishesAndRestartsOnce) {
  make_device_key();
  start_linking("lr/1");
  script_.polls.push_back(Reply{200, {{"status", "approved"}}});
  account_test::LogLines lines("account");
  // One wait and one poll: the watch sleeps before it asks, and stops without another wait once
  // the approval has been carried through.
  EXPECT_EQ(run_watch("lr/1"), 1);
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(script_.poll_paths.front(), "/api/v1/link-requests/lr%2F1");
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(device_->lock()->link_request);
  EXPECT_EQ(sign_in_value(), bm::Value(bm::Map{{"account", "acc-7"}}));
  // The computer id shows that enrolment ran as part of the approved sign-in, not just the session
  // request.
  EXPECT_EQ(app::account::AccountFile::read(folder())->computer, "c-9");
}

// "expired" is also what the device shows for a 404, a 410 and the word "cancelled"; "denied"
// keeps its own word. A 500 does not end the watch, so that case needs a second poll to reach its
// final answer.
TEST_F(SignInFixture, TheWatchEndsOnTheServicesWord) {
  struct Case {
    std::vector<Reply> answers;
    std::string state;
    std::size_t polls;
  };
  const std::vector<Case> cases{
      {{Reply{200, {{"state", "waiting"}, {"status", "approved"}}}, Reply{410, nullptr}}, "expired", 2},
      {{Reply{410, nullptr}}, "expired", 1},
      {{Reply{404, {{"error", "not_found"}}}}, "expired", 1},
      {{Reply{200, {{"state", "cancelled"}}}}, "expired", 1},
      {{Reply{200, {{"state", "denied"}}}}, "denied", 1},
      {{Reply{500, {{"error", "oops"}}}, Reply{200, {{"state", "denied"}}}}, "denied", 2},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(script_.mutex);
      script_.poll_paths.clear();
      script_.polls.assign(c.answers.begin(), c.answers.end());
    }
    start_linking("lr-2");
    // Taken after start_linking() has published, so a higher revision below can only come from the
    // watch publishing the final state.
    const auto before = rev();
    EXPECT_EQ(run_watch("lr-2"), static_cast<int>(c.polls));
    EXPECT_EQ(polls(), c.polls);
    EXPECT_FALSE(device_->lock()->link_request);
    EXPECT_EQ(sign_in_value().as_map().at("linking").as_map().at("state"), bm::Value(c.state));
    EXPECT_GT(rev(), before);
    EXPECT_EQ(restarts_, 0);
  }
}

TEST_F(SignInFixture, FailedPollsAreLoggedAndPolledAgain) {
  start_linking("lr-3");
  script_.polls.push_back(Reply{500, {{"error", "oops"}}});
  account_test::LogLines lines("account");
  // The queued 500 answers the first poll and the default "waiting" answers the other two, so the
  // limit, not an answer, stops this watch and the link request stays in place.
  run_watch("lr-3", 3);
  EXPECT_EQ(polls(), 3u);
  ASSERT_FALSE(lines.lines().empty());
  EXPECT_EQ(lines.lines().front(), "info a waiting link: the server answered 500 oops");
  EXPECT_EQ(device_->lock()->link_request, "lr-3");

  // A service that cannot be reached at all.
  auto unreachable = signin::SignInContext::make("https://127.0.0.1:1", {}, vault_);
  // run_watch() would use the fixture's reachable context, so this part has its own sleep. It
  // allows two waits and refuses the third, which gives two failed polls and two log lines.
  int waits = 0;
  dev::WatchSleep sleep = [&](std::chrono::milliseconds) -> boost::asio::awaitable<bool> { co_return ++waits <= 2; };
  account_test::LogLines more("account");
  http_test::run(dev::watch_link_request(device_, unreachable, "lr-3", sleep));
  ASSERT_EQ(more.lines().size(), 2u);
  EXPECT_TRUE(more.lines()[0].starts_with("info a waiting link: server not reached: ")) << more.lines()[0];
  EXPECT_EQ(device_->lock()->linking->state, "waiting");
}

TEST_F(SignInFixture, AnApprovalWhoseSignInFailsIsPolledAgain) {
  make_device_key();
  start_linking("lr-4");
  script_.polls.push_back(Reply{200, {{"state", "approved"}}});
  script_.polls.push_back(Reply{200, {{"state", "approved"}}});
  // Only the first session request fails. The watch keeps the link request, polls again, finds the
  // second approval and signs in, so there are two waits but a single restart.
  service_.queue_sign_in(Reply{500, {{"error", "busy"}}});
  account_test::LogLines lines("account");
  EXPECT_EQ(run_watch("lr-4"), 2);
  ASSERT_FALSE(lines.lines().empty());
  EXPECT_EQ(lines.lines().front(), "warning let in, but the sign-in failed: the server answered 500 busy");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(device_->lock()->account, "acc-7");
}

TEST_F(SignInFixture, AReplacedRequestEndsTheWatchAndLeavesLinkingAlone) {
  start_linking("lr-5");
  const auto before = rev();
  // The hook swaps the id during the first wait. The watch compares ids after waking and leaves
  // before polling, hence one wait, no polls and an unchanged revision.
  EXPECT_EQ(run_watch("lr-5", 8, [this](int) { device_->lock()->link_request = "lr-6"; }), 1);
  EXPECT_EQ(polls(), 0u);
  EXPECT_EQ(device_->lock()->linking->state, "waiting");
  EXPECT_EQ(rev(), before);

  // Stopped while the approved sign-in ran: that choice holds, and its token goes.
  make_device_key();
  start_linking("lr-7");
  script_.polls.push_back(Reply{200, {{"state", "approved"}}});
  // The request is withdrawn while the approval is being answered, so the watch still signs in
  // once. It must look at the link request again afterwards and drop the new token instead of
  // writing the account and restarting.
  script_.on_poll = [this] { device_->lock()->link_request.reset(); };
  EXPECT_EQ(run_watch("lr-7"), 1);
  EXPECT_EQ(service_.count("/api/v1/session"), 1);
  EXPECT_FALSE(context_->token());
  EXPECT_EQ(restarts_, 0);
  EXPECT_FALSE(fs::exists(folder() / "account.json"));
  EXPECT_FALSE(device_->lock()->account);
}

TEST_F(SignInFixture, SigningOutWithAReasonRecordsItAndRestarts) {
  make_device_key();
  ASSERT_TRUE(signin::load_or_create_key(*context_, "host-key"));
  context_->store_token("t");
  device_->lock()->account = "123456";
  // The file holds no account, so the number in signed-out.json below must come from the device's
  // own field.
  std::ofstream(folder() / "account.json") << "{}";
  account_test::LogLines lines("account");
  dev::sign_out(*device_, "expired");
  EXPECT_EQ(sign_in_slurp(folder() / "signed-out.json"), R"({"account":"123456","why":"expired"})");
  EXPECT_FALSE(fs::exists(folder() / "account.json"));
  EXPECT_EQ(lines.lines(),
            std::vector<std::string>{R"(info signed out (Some("expired")): restarting into first run)"});
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(context_->token());
  EXPECT_EQ(*signin::load_key(*vault_, "device-key"), std::nullopt);
  EXPECT_EQ(*signin::load_key(*vault_, "host-key"), std::nullopt);
  // The device key itself is gone, but its public key was recorded among the earlier devices
  // before it was deleted.
  EXPECT_EQ(signin::earlier_devices(*context_).size(), 1u);

  // The next start shows why, once.
  auto next = dev::DeviceState::load(context_, std::nullopt, model_, folder(), "Study", {});
  dev::read_signed_out(*next);
  EXPECT_EQ(sign_in_value().as_map().at("lost"), bm::Value("expired"));
  EXPECT_EQ(sign_in_value().as_map().at("lost_account"), bm::Value("123456"));

  // Without a reason nothing is recorded.
  dev::sign_out(*device_, std::nullopt);
  EXPECT_FALSE(fs::exists(folder() / "signed-out.json"));
  EXPECT_EQ(lines.lines().back(), "info signed out (None): restarting into first run");
  EXPECT_EQ(restarts_, 2);
}

TEST_F(SignInFixture, EarlierDevicesKeepTheLastEightKeysNewestLast) {
  std::vector<std::string> eight;
  for (int i = 0; i < 8; ++i) eight.push_back("k" + std::to_string(i));
  std::string joined;
  for (const auto& k : eight) joined += (joined.empty() ? "" : "\n") + k;
  // Eight is the limit: a new key pushes out k0, the oldest. In the next line k2 is already
  // listed, so it moves to the end and nothing is dropped.
  EXPECT_EQ(signin::with_earlier_device(eight, "new"), "k1\nk2\nk3\nk4\nk5\nk6\nk7\nnew");
  EXPECT_EQ(signin::with_earlier_device(eight, "k2"), "k0\nk1\nk3\nk4\nk5\nk6\nk7\nk2");
  EXPECT_EQ(signin::with_earlier_device({}, "only"), "only");
  // Lines end at a newline, with one carriage return before it removed. Empty lines are skipped,
  // the invalid byte 0xFF becomes U+FFFD, and the final "b\r" keeps its carriage return because no
  // newline follows.
  EXPECT_EQ(signin::earlier_device_lines(http_test::bytes_of("a\r\n\n\xFF\nb\r")),
            (std::vector<std::string>{"a", "\xEF\xBF\xBD", "b\r"}));

  // Through the vault: the device key's public key goes last, the oldest goes.
  make_device_key();
  const std::string key = signin::public_key_text(**signin::load_key(*vault_, "device-key"));
  ASSERT_TRUE(vault_->set("earlier-devices", http_test::bytes_of(joined)));
  ASSERT_TRUE(signin::forget_keys(*context_));
  auto kept = signin::earlier_devices(*context_);
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept.front(), "k1");
  EXPECT_EQ(kept.back(), key);

  // No device key: the record stays, and the host key still goes.
  ASSERT_TRUE(signin::load_or_create_key(*context_, "host-key"));
  ASSERT_TRUE(signin::forget_keys(*context_));
  EXPECT_EQ(signin::earlier_devices(*context_), kept);
  EXPECT_EQ(*signin::load_key(*vault_, "host-key"), std::nullopt);
}

TEST_F(SignInFixture, AKeyThatCannotBeDeletedKeepsTheHostKeyAndTheSignOutGoesOn) {
  make_device_key();
  ASSERT_TRUE(signin::load_or_create_key(*context_, "host-key"));
  // The device key is deleted before the host key, and a failure stops there, so the host key
  // survives. The failure stays in force for the sign_out() call below.
  store_->fail_remove("device-key", "locked");
  EXPECT_EQ(signin::forget_keys(*context_), std::unexpected(std::string("keychain: locked")));
  EXPECT_NE(*signin::load_key(*vault_, "host-key"), std::nullopt);

  account_test::LogLines lines("account");
  dev::sign_out(*device_, "revoked");
  ASSERT_EQ(lines.lines().size(), 2u);
  EXPECT_EQ(lines.lines()[0], "warning the keys were not taken out of the credential store: keychain: locked");
  // The account is null because this test never set one on the device; the reason is still
  // recorded.
  EXPECT_EQ(sign_in_slurp(folder() / "signed-out.json"), R"({"account":null,"why":"revoked"})");
  EXPECT_EQ(restarts_, 1);
  EXPECT_NE(*signin::load_key(*vault_, "host-key"), std::nullopt);
}

}  // namespace
