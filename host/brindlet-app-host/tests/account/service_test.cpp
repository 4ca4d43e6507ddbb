// The sign-in against a stand-in service over TLS on loopback, and the program's
// tasks with the real token source.
#include "account/signin_service.hpp"

#include "brindlet_app_host/account/service_tokens.hpp"
#include "brindlet_app_host/account/session.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

namespace {

namespace asio = boost::asio;
namespace signin = brindlet_app_host::signin;
namespace tasks = brindlet_app_host::tasks;
namespace vault = brindlet_app_host::vault;
using signin::ServerError;
using signin_test::Reply;
using signin_test::SigninService;
using namespace std::chrono_literals;

// A service, an in-memory vault and a sign-in context joined together. The context reads its time
// from now, which moves only when a test changes it, so token age can be tested without waiting.
// The clock lambda captures this, so the rig must not be moved.
struct ServiceRig {
  SigninService service;
  std::shared_ptr<vault::MemoryStore> store = std::make_shared<vault::MemoryStore>();
  std::shared_ptr<vault::Vault> vault = std::make_shared<vault::Vault>("app.brindlet", store);
  // Starting 1000 hours in leaves room for a test to step the clock back and stay above zero.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  // The address is given with a slash at its end, while the tests expect paths such as
  // /api/v1/session/challenge, so the context must not double the slash.
  std::shared_ptr<signin::SignInContext> context =
      signin::SignInContext::make(service.address() + "/", service.roots(), vault, [this] { return now; });

  signin::KeyPair make_device_key() { return *signin::load_or_create_key(*context, "device-key"); }
};

template <class T>
T run(asio::awaitable<T> task) {
  return http_test::run(std::move(task));
}

// Follows one sign-in through its two requests: the first fetches a challenge, the second sends
// the public key with a signature over it. The service verifies the signature itself, so the test
// only reads its counters.
TEST(SignIn, AFullSignInIsSignedOverTheChallengeAndKeepsTheToken) {
  ServiceRig rig;
  const auto key = rig.make_device_key();
  rig.context->set_device_name("Desk");
  const auto signed_in = run(signin::sign_in(*rig.context));
  ASSERT_TRUE(signed_in) << signed_in.error().fmt();
  EXPECT_EQ(*signed_in, (signin::SignedIn{"acc-7", "Ada"}));
  EXPECT_EQ(rig.service.good_signatures(), 1);
  EXPECT_EQ(rig.service.bad_signatures(), 0);
  const auto requests = rig.service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v1/session/challenge");
  const auto& body = requests[1].body;
  EXPECT_EQ(body["public_key"], signin::public_key_text(key));
  // An Ed25519 signature has 64 bytes, or 512 bits. At 6 bits a character, base64url without
  // padding needs 86 characters.
  EXPECT_EQ(body["signature"].get<std::string>().size(), 86u);
  EXPECT_EQ(body["device_name"], "Desk");
  EXPECT_EQ(body["device_info"], (nlohmann::json{{"platform", "linux"}}));
  // Neither request may carry a bearer token, since the token is what this exchange is meant to
  // obtain.
  for (const auto& r : requests) EXPECT_EQ(r.head.find("Authorization"), std::string::npos);
  const auto cached = rig.context->token();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->token, rig.service.last_token());
  // The stamp comes from the rig's clock, which is what the renewal test further down relies on.
  EXPECT_EQ(cached->stored, rig.now);
}

// sign_in_with lays the extra keys over the standard body, so "device_name" is replaced and "code"
// is added. It hands back the raw answer with its status, and the signature still verifies with
// the changed name.
TEST(SignIn, ExtraKeysReplaceStandardOnes) {
  ServiceRig rig;
  const auto key = rig.make_device_key();
  const auto answer = run(signin::sign_in_with(*rig.context, key, {{"device_name", "Other"}, {"code", "c-1"}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  const auto body = rig.service.requests().back().body;
  EXPECT_EQ(body["device_name"], "Other");
  EXPECT_EQ(body["code"], "c-1");
  EXPECT_EQ(rig.service.good_signatures(), 1);
}

// The nonce must decode to exactly 32 bytes and come with status 200, so lengths of 31 and 33 are
// refused on either side. A trailing "=" is refused too, although padding adds no bytes. The error
// word is taken from the body when there is one ("odd"), and is "server" otherwise.
TEST(Challenge, OnlyA200WithA32ByteNonceIsTaken) {
  const std::string nonce31 = brindlet_admission::base64url_encode(std::vector<std::uint8_t>(31, 7));
  const std::string nonce32 = brindlet_admission::base64url_encode(std::vector<std::uint8_t>(32, 7));
  const std::string nonce33 = brindlet_admission::base64url_encode(std::vector<std::uint8_t>(33, 7));
  struct Case {
    Reply reply;
    std::optional<ServerError> error;  // none: taken
  };
  const std::vector<Case> cases{
      {{200, {{"nonce", nonce32}}}, std::nullopt},
      {{200, {{"nonce", nonce31}}}, ServerError(ServerError::Answered{"server", 200})},
      {{200, {{"nonce", nonce33}, {"error", "odd"}}}, ServerError(ServerError::Answered{"odd", 200})},
      {{200, {{"nonce", nonce32 + "="}}}, ServerError(ServerError::Answered{"server", 200})},
      {{200, {{"nonce", 5}}}, ServerError(ServerError::Answered{"server", 200})},
      {{201, {{"nonce", nonce32}}}, ServerError(ServerError::Answered{"server", 201})},
      {{429, {{"error", "slow_down"}}}, ServerError(ServerError::Answered{"slow_down", 429})},
  };
  ServiceRig rig;
  for (const auto& c : cases) {
    // One reply is queued for one fetch, so the cases can share a rig without affecting each
    // other.
    rig.service.queue_challenge(c.reply);
    const auto nonce = run(signin::fetch_challenge(*rig.context));
    if (!c.error) {
      ASSERT_TRUE(nonce) << c.reply.body.dump();
      EXPECT_EQ(nonce->text, nonce32);
      EXPECT_EQ(nonce->bytes[0], 7);
    } else {
      ASSERT_FALSE(nonce) << c.reply.body.dump();
      EXPECT_EQ(nonce.error(), *c.error) << c.reply.body.dump();
    }
  }
}

// A 404 means no account, and its reason is kept only when it is a string inside "removed"; a
// number there, or a "reason" at the top level, gives none. Success needs a 201 with a text token,
// so a 200 with an account is still an error. The "until" seconds become milliseconds, as in
// 1700000000 to 1700000000000.
TEST(SignIn, AnswersBecomeTheirErrors) {
  struct Case {
    Reply reply;
    ServerError error;
  };
  const std::vector<Case> cases{
      {{404, {{"removed", {{"reason", "account_deleted"}}}}}, ServerError(ServerError::NoAccount{"account_deleted"})},
      {{404, {{"removed", {{"reason", 3}}}}}, ServerError(ServerError::NoAccount{})},
      {{404, {{"reason", "x"}}}, ServerError(ServerError::NoAccount{})},
      {{200, {{"account", {{"id", "a"}}}}}, ServerError(ServerError::Answered{"server", 200})},
      {{201, {{"token", 12}, {"error", "odd"}}}, ServerError(ServerError::Answered{"odd", 201})},
      {{403, {{"error", "device_too_new"}, {"until", 1700000000}}}, ServerError(ServerError::DeviceTooNew{1700000000000})},
      {{500, nullptr}, ServerError(ServerError::Answered{"server", 500})},
  };
  ServiceRig rig;
  // Needed so that the queued replies are reached: without a device key, sign_in returns before it
  // sends a request.
  rig.make_device_key();
  for (const auto& c : cases) {
    rig.service.queue_sign_in(c.reply);
    const auto result = run(signin::sign_in(*rig.context));
    ASSERT_FALSE(result) << c.reply.body.dump();
    EXPECT_EQ(result.error(), c.error) << c.reply.body.dump();
  }
  // After all the failures above, no token may have been cached.
  EXPECT_FALSE(rig.context->token());
}

TEST(SignIn, WithoutADeviceKeyNothingIsSentAndAnUnreadableKeyIsOther) {
  ServiceRig rig;
  auto result = run(signin::sign_in(*rig.context));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ServerError(ServerError::NoAccount{}));
  EXPECT_EQ(result.error().code(), "signed_out");
  EXPECT_TRUE(rig.service.requests().empty());

  // Three bytes cannot be an Ed25519 key. An entry that is present but unreadable must be reported
  // by name, not taken for a missing one, which would look like being signed out.
  const std::vector<std::uint8_t> junk{1, 2, 3};
  ASSERT_TRUE(rig.vault->set("device-key", junk));
  result = run(signin::sign_in(*rig.context));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ServerError(ServerError::Other{"device-key: not an Ed25519 key"}));
  EXPECT_TRUE(rig.service.requests().empty());
}

TEST(SignIn, AnUnreachableServiceIsNoServer) {
  // Binding a listener yields a free port, and closing it leaves a port that refuses connections.
  // The context is built by hand because there is no service to take an address from; the empty
  // roots do not matter, as the connection fails before TLS starts.
  std::uint16_t port = 0;
  const int fd = page_test::loopback_listener(&port);
  ::close(fd);  // nothing listens there now
  auto store = std::make_shared<vault::MemoryStore>();
  auto v = std::make_shared<vault::Vault>("app.brindlet", store);
  auto context = signin::SignInContext::make("https://127.0.0.1:" + std::to_string(port), {}, v);
  ASSERT_TRUE(signin::load_or_create_key(*context, "device-key"));
  const auto result = run(signin::session_token(*context));
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().get_if<ServerError::Unreached>());
  EXPECT_EQ(result.error().code(), "no_server");
}

// 82800 seconds are 23 hours. A token aged 82799 s is still reused, and one aged exactly 82800 s
// is renewed, so the limit itself counts as too old.
TEST(SessionToken, IsReusedBelow82800SecondsOfAwakeTimeAndRenewedAtThem) {
  ServiceRig rig;
  rig.make_device_key();
  const auto first = run(signin::session_token(*rig.context));
  ASSERT_TRUE(first);
  EXPECT_EQ(rig.service.count("/api/v1/session"), 1);

  struct Step {
    std::chrono::seconds after_first;
    bool renewed;
  };
  // Each step is measured from the first token's stamp.
  const auto stamped = rig.now;
  for (const auto& step : {Step{1s, false}, Step{82799s, false}, Step{82800s, true}}) {
    rig.now = stamped + step.after_first;
    const int before = rig.service.count("/api/v1/session");
    const auto token = run(signin::session_token(*rig.context));
    ASSERT_TRUE(token);
    // Compares with the first token, so a reused token must be equal and a renewed one must
    // differ. The request count below confirms it from the service's side.
    EXPECT_EQ(*token == *first, !step.renewed) << step.after_first.count();
    EXPECT_EQ(rig.service.count("/api/v1/session") - before, step.renewed ? 1 : 0) << step.after_first.count();
  }
  // A token stamped after now (a clock that went back) is still used.
  rig.now -= 10h;
  // The last step renewed the token at 82800 s, so after going back 10 hours its stamp lies in the
  // future and its age is negative. That must not count as expired.
  const int before = rig.service.count("/api/v1/session");
  ASSERT_TRUE(run(signin::session_token(*rig.context)));
  EXPECT_EQ(rig.service.count("/api/v1/session"), before);

  // Forgetting it signs in anew.
  signin::forget_token(*rig.context);
  ASSERT_TRUE(run(signin::session_token(*rig.context)));
  EXPECT_EQ(rig.service.count("/api/v1/session"), before + 1);
}

// ---- The relay leg task with the real token source.

struct Supervisor : tasks::RelaySupervisor {
  std::vector<tasks::LegDescription> legs;
  asio::awaitable<void> supervise(tasks::LegDescription leg, std::shared_ptr<tasks::Watch<bool>> stop) override {
    // The leg is stored before the first suspension, so a test sees it as soon as the task starts
    // supervising.
    legs.push_back(std::move(leg));
    auto bell = tasks::Bell::make(co_await asio::this_coro::executor);
    // Subscribing comes before the first read, so a stop published between the read and the wait
    // still rings the bell. The loop also ends when the watch is closed, which is how the rig's
    // destructor gets this coroutine to finish.
    stop->subscribe(bell);
    while (!stop->read().value && !stop->read().closed) co_await bell->wait_until();
  }
};

struct RelayRig {
  ServiceRig signin;
  asio::io_context io;
  std::shared_ptr<tasks::Watch<tasks::RelayDoorConfig>> config = std::make_shared<tasks::Watch<tasks::RelayDoorConfig>>();
  std::shared_ptr<tasks::Watch<bool>> hosting_off = std::make_shared<tasks::Watch<bool>>(false);
  std::shared_ptr<Supervisor> supervisor = std::make_shared<Supervisor>();
  // Takes both the info and the warn lines of the task, in the order they were written.
  std::vector<std::string> infos;
  std::shared_ptr<tasks::RelayLegTask> task;

  explicit RelayRig(bool has_account) {
    auto tokens = std::make_shared<signin::AccountTokens>(signin.context, has_account);
    task = std::make_shared<tasks::RelayLegTask>(
        config, hosting_off, tokens, supervisor, tasks::Bell::make(io.get_executor()),
        tasks::RelayLegTask::Config{.retry = 100ms,
                                    .linger = 1s,
                                    .info = [this](std::string_view line) { infos.emplace_back(line); },
                                    .warn = [this](std::string_view line) { infos.emplace_back(line); }});
    // This only queues the coroutine; it runs once a test drives io through run_until.
    asio::co_spawn(io, task->run(), asio::detached);
  }
  template <class Pred>
  bool run_until(Pred done) {
    // Drives io in slices of 10 ms and checks the condition between them, giving up after 30 s.
    // The final call of done() decides the result, so a timeout shows up as false.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_for(10ms);
    return done();
  }
  // Closing the watches tells the task and the supervisor to stop, and the short run lets them do
  // so while the members they use still exist.
  ~RelayRig() {
    config->close();
    hosting_off->close();
    io.run_for(200ms);
  }
};

TEST(RelayWithSignIn, AnAccountLegAttachesWithTheTokenOnceTheServiceSignsIn) {
  RelayRig rig(true);
  rig.signin.make_device_key();
  // While the challenge fails, the task must keep retrying, 100 ms apart here, without handing a
  // leg to the supervisor. Two logged lines prove at least one retry.
  rig.signin.service.set_challenge_status(500);
  rig.config->publish(tasks::AccountRelayLeg{"relay.example", 4433, "ab12", rig.signin.service.address(), "k3"});
  ASSERT_TRUE(rig.run_until([&] { return rig.infos.size() >= 2; }));
  for (const auto& line : rig.infos) EXPECT_EQ(line, "relay: no sign-in token yet; trying again e=server");
  EXPECT_TRUE(rig.supervisor->legs.empty());

  // 0 brings back the normal challenge answer, so the next retry signs in without a new config
  // being published.
  rig.signin.service.set_challenge_status(0);
  ASSERT_TRUE(rig.run_until([&] { return !rig.supervisor->legs.empty(); }));
  const auto& leg = rig.supervisor->legs.front();
  EXPECT_EQ(leg.token, rig.signin.service.last_token());
  EXPECT_FALSE(leg.token.empty());
  EXPECT_EQ(leg.ws_address, "wss://" + rig.signin.service.server_name() + "/api/v2/relay/k3");
  // The earlier attempts ended at the challenge, so only the last one sent a signature.
  EXPECT_EQ(rig.signin.service.good_signatures(), 1);
  // The token is a secret and must not turn up in a log line.
  for (const auto& line : rig.infos) EXPECT_EQ(line.find(leg.token), std::string::npos) << line;
}

// A device key exists here, so the missing account record alone must keep the task from asking the
// service.
TEST(RelayWithSignIn, WithoutAnAccountRecordNothingIsAsked) {
  RelayRig rig(false);
  rig.signin.make_device_key();
  rig.config->publish(tasks::AccountRelayLeg{"relay.example", 4433, "ab12", rig.signin.service.address(), "k3"});
  ASSERT_TRUE(rig.run_until([&] { return !rig.infos.empty(); }));
  EXPECT_EQ(rig.infos.front(), "relay: no sign-in token yet; trying again e=not signed in");
  EXPECT_TRUE(rig.signin.service.requests().empty());
}

// ---- The social mirror's sessions over the same context.

struct EndingLink : tasks::ServiceLink {
  // Set by the first next(), which yields the signed-out record. A later call returns nullopt,
  // which marks the end of the link.
  bool sent = false;
  asio::awaitable<std::optional<brindlet_model::ModelRecord>> next() override {
    if (sent) co_return std::nullopt;
    sent = true;
    brindlet_model::ModelRecord::Moment m;
    m.kind = "account.signed_out";
    co_return brindlet_model::ModelRecord(std::move(m));
  }
};

/// The mirror's ports: the real sessions; a link that is refused 401 first
/// (unless told otherwise), then one that signs the device out.
struct Ports : tasks::SocialPorts {
  signin::SocialSessions sessions;
  // The scripted results of connect(), used from the front. A test must queue as many as there
  // will be connects, because front() on an empty deque is undefined.
  std::deque<tasks::ConnectResult> connects;
  std::vector<std::string> tokens_connected;
  std::vector<std::string> sign_outs;
  explicit Ports(std::shared_ptr<signin::SignInContext> context) : sessions(std::move(context)) {}
  asio::awaitable<std::expected<std::string, tasks::ServiceError>> open_session() override {
    co_return co_await sessions.open_session();
  }
  void forget_token() override { sessions.forget_token(); }
  // "-" stands for a sign-out without a reason, so it can be told from one with a reason text.
  void sign_out(std::optional<std::string> reason) override { sign_outs.push_back(reason.value_or("-")); }
  asio::awaitable<tasks::ConnectResult> connect(std::string, std::string token) override {
    tokens_connected.push_back(token);
    auto next = std::move(connects.front());
    connects.pop_front();
    co_return next;
  }
  void install_link(const std::shared_ptr<tasks::ServiceLink>&) override {}
  void apply_record(const brindlet_model::ModelRecord&) override {}
  void link_lost() override {}
  void file_storm_report(std::uint32_t) override {}
};

// Runs the mirror task on its own io_context until it ends. The service address is a filler, since
// Ports::connect ignores it.
void run_mirror(std::shared_ptr<Ports> ports, tasks::SocialMirrorTask::Config config) {
  asio::io_context io;
  config.service = "https://unused";
  config.signed_in = true;
  auto task = std::make_shared<tasks::SocialMirrorTask>(ports, std::move(config));
  auto done = asio::co_spawn(io, task->run(), asio::use_future);
  // Returns as soon as the task has finished, so the 60 s are only a ceiling.
  io.run_for(60s);
  // Checked before get(), which would block for good on a task that had not finished, as nothing
  // drives io any more. get() then passes on an exception from the task.
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  done.get();
}

// The sleep is replaced by one that notes the seconds and returns at once, so the whole backoff
// runs without waiting. The delay doubles from 1 s to 32 s, and the next step, 64, is capped at
// 60.
TEST(SocialWithSignIn, AFailingSignInBacksOff1To60SecondsThenNoAccountSignsOut) {
  ServiceRig rig;
  rig.make_device_key();
  rig.service.set_challenge_status(500);
  auto ports = std::make_shared<Ports>(rig.context);
  std::vector<std::int64_t> slept;
  std::vector<std::string> lines;
  tasks::SocialMirrorTask::Config config;
  config.sleep = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    // The eighth sleep changes what the service says: the challenge works again and the sign-in is
    // answered 404 with a reason. The mirror must then stop retrying and sign out with that
    // reason.
    if (slept.size() == 8) {
      // The service forgets the device: the next sign-in is told so.
      rig.service.set_challenge_status(0);
      rig.service.queue_sign_in({404, {{"removed", {{"reason", "device_removed"}}}}});
    }
    co_return;
  };
  config.info = [&](std::string_view, std::string_view line) { lines.emplace_back(line); };
  run_mirror(ports, std::move(config));
  EXPECT_EQ(slept, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "no session yet (the server answered 500 busy); trying again in 1 s");
  EXPECT_EQ(ports->sign_outs, std::vector<std::string>{"device_removed"});
  EXPECT_TRUE(ports->tokens_connected.empty());
}

// The first connect is refused with 401, which must drop the cached token. Otherwise the second
// connect would present the same one again, as it is far from its age limit. The second link then
// delivers the signed-out record, which ends the run.
TEST(SocialWithSignIn, ARefusedTokenIsForgottenSoTheNextConnectSignsInAnew) {
  ServiceRig rig;
  rig.make_device_key();
  auto ports = std::make_shared<Ports>(rig.context);
  ports->connects.push_back(tasks::LinkRefused{401});
  ports->connects.push_back(std::make_shared<EndingLink>());
  tasks::SocialMirrorTask::Config config;
  config.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
  config.info = [](std::string_view, std::string_view) {};
  run_mirror(ports, std::move(config));
  ASSERT_EQ(ports->tokens_connected.size(), 2u);
  EXPECT_NE(ports->tokens_connected[0], ports->tokens_connected[1]);
  EXPECT_EQ(ports->tokens_connected[1], rig.service.last_token());
  // Two sign-ins for two connects: one for the first token and one for its replacement.
  EXPECT_EQ(rig.service.count("/api/v1/session"), 2);
  EXPECT_EQ(rig.context->token()->token, ports->tokens_connected[1]);
  EXPECT_EQ(ports->sign_outs, std::vector<std::string>{"-"});
}

}  // namespace
