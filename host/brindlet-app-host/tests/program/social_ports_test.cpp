// The program's social ports for a computer with an account, under the real
// social mirror task: the sign-in against a stand-in service over TLS, the
// link against a fake of the service's model, both on loopback.
#include "account/signin_service.hpp"

#include "brindlet_app_host/account/account_file.hpp"
#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"
#include "brindlet_app_host/program/social_parts.hpp"
#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/device/device_state.hpp"
#include "brindlet_app_host/run/task_set.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drive.hpp"
#include "fake_service.hpp"

namespace {

namespace asio = boost::asio;
namespace signin = brindlet_app_host::signin;
namespace tasks = brindlet_app_host::tasks;
namespace vault = brindlet_app_host::vault;
using brindlet_app_host::AccountSocialPorts;
using brindlet_model::ModelRecord;
using namespace link_test;
using namespace std::chrono_literals;

// Members are built in the order they stand, and later ones read earlier ones: `model` needs `io`,
// and `context` needs the address and roots of `signin_service` as well as `vault`. Keep that
// order when adding a member.
struct SocialPortsRig {
  asio::io_context io;
  signin_test::SigninService signin_service;
  FakeModelService model{io};
  std::shared_ptr<vault::Vault> vault =
      std::make_shared<vault::Vault>("app.brindlet", std::make_shared<vault::MemoryStore>());
  std::shared_ptr<signin::SignInContext> context =
      signin::SignInContext::make(signin_service.address(), signin_service.roots(), vault);
  std::shared_ptr<AccountSocialPorts> ports;
  std::vector<std::int64_t> slept_s;

  SocialPortsRig() {
    // The key is made before the ports take the same context, so it exists by the first sign-in.
    // This is an EXPECT because the ASSERT macros return from their function, which a constructor
    // does not allow.
    EXPECT_TRUE(signin::load_or_create_key(*context, "device-key"));
    ports = std::make_shared<AccountSocialPorts>(AccountSocialPorts::Parts{context, "Desk"});
  }

  // Runs the mirror task on `io` and hands back its handle, whose `done` turns true once `run()`
  // has returned. The test still has to drive `io`, and the rig must outlive the task because the
  // sleep below captures `this`.
  std::shared_ptr<Spawned<bool>> start() {
    tasks::SocialMirrorTask::Config config;
    // The model lives on its own port here; the sign-in goes to the context's service.
    config.service = fmt::format("http://127.0.0.1:{}", model.port());
    config.signed_in = true;
    // Returning at once keeps retries from slowing the test. The cast drops fractions, so a wait
    // of 1500 ms is noted as 1.
    config.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      slept_s.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      co_return;
    };
    config.info = [](std::string_view, std::string_view) {};
    auto task = std::make_shared<tasks::SocialMirrorTask>(ports, std::move(config));
    // The task is passed as a parameter, not captured, because the coroutine's frame keeps its own
    // copy of a parameter. A capture would live in the temporary lambda, which is gone after this
    // statement while the coroutine still runs.
    return spawn(io, [](std::shared_ptr<tasks::SocialMirrorTask> t) -> asio::awaitable<bool> {
      co_await t->run();
      co_return true;
    }(task));
  }
};

// The record that ends a mirror's run: after it the task returns instead of connecting again,
// which lets a test wait for `done`.
ModelRecord signed_out_moment() {
  ModelRecord::Moment moment{"m1", "account.signed_out", 1000, brindlet_model::Value(brindlet_model::Map{}), false};
  return ModelRecord(std::move(moment));
}

TEST(AccountSocialPorts, SignInConnectAndA401SignsInAgainThenTheLinkIsHeldUntilItEnds) {
  SocialPortsRig rig;
  std::vector<std::string> authorizations;
  std::optional<std::string> hello;
  bool held_while_open = false;
  bool closed_by_host = false;
  // This coroutine uses its captures through the lambda object, so `serve` has to be a named local
  // that lives until the coroutine ends. The same goes for the variables it fills, which the
  // checks read afterwards.
  auto serve = [&]() -> asio::awaitable<bool> {
    // First link: the service refuses the token.
    auto first = co_await rig.model.accept();
    if (!first) co_return false;
    authorizations.push_back(first->upgrade().authorization);
    LinkReader reader;
    if (!co_await read_hello(*first, reader)) co_return false;
    // The refusal follows the hello on a link that is already open, so the host learns of the 401
    // from a record and not from a failed upgrade.
    co_await first->send_all(control_frames(126, refuse_json(401, "expired", "sign in again")));
    co_await first->close();
    // Second link, with a fresh token: joined and kept open by the host.
    auto second = co_await rig.model.accept();
    if (!second) co_return false;
    authorizations.push_back(second->upgrade().authorization);
    hello = co_await answer_join(*second);
    if (!hello) co_return false;
    // The host installs its link only after it has handled the join's answer, so reading
    // `holds_link()` straight away could come too early. The pause also shows that a link with no
    // traffic is not dropped.
    co_await pause(500ms);
    held_while_open = rig.ports->holds_link();
    // The service signs the device out and ends the link.
    ServiceTrack state(3);
    co_await second->send_all(state.frames(signed_out_moment()));
    co_await second->close();
    // This side has already closed, so the host may either finish the close or simply drop the
    // connection. Both count as closed; a further data record would not.
    const auto end = co_await second->recv();
    closed_by_host = end.kind == Received::Kind::Closed || end.kind == Received::Kind::Failed;
    co_return true;
  };
  auto server = spawn(rig.io, serve());
  auto done = rig.start();
  // Both ends are awaited: the task's end alone would not prove that the service's side ran
  // through, and `server->get()` is read only once its result is there.
  ASSERT_TRUE(drive(rig.io, [&] { return done->done && server->done; }, 120s))
      << "task " << done->done << " service " << server->done;
  ASSERT_TRUE(server->get());

  ASSERT_EQ(authorizations.size(), 2u);
  // One session for each link. Had the host tried the refused token again, the count would be 1
  // and the two authorizations below would be equal.
  EXPECT_EQ(rig.signin_service.count("/api/v1/session"), 2) << "the refused token was forgotten";
  EXPECT_NE(authorizations[0], authorizations[1]);
  EXPECT_EQ(authorizations[1], "Bearer " + rig.signin_service.last_token());
  ASSERT_TRUE(hello);
  EXPECT_EQ(nlohmann::json::parse(*hello)["client"]["name"], "Desk");
  EXPECT_TRUE(held_while_open) << "an installed link stays open while nothing is sent on it";
  EXPECT_TRUE(closed_by_host);
  EXPECT_FALSE(rig.ports->holds_link()) << "a lost link's outbox is let go";
  // Neither the 401 nor the sign-out leads to a wait: the first goes straight to a new sign-in,
  // the second ends the run.
  EXPECT_TRUE(rig.slept_s.empty());
}

// No mirror task runs here. The test makes the task's calls itself, in the order `open_session`,
// `connect`, `install_link`, so that it can install a second link while the first is still held.
TEST(AccountSocialPorts, ANewerLinkReplacesTheHeldOneWhichCloses) {
  SocialPortsRig rig;
  auto token = spawn(rig.io, rig.ports->open_session());
  ASSERT_TRUE(drive(rig.io, [&] { return token->done; }));
  ASSERT_TRUE(token->get()) << token->get().error().text;

  // The service's ends are kept outside the coroutine, so they stay open after `serve` has
  // returned and a close seen later can only come from the host.
  std::vector<std::unique_ptr<Peer>> peers;
  auto serve = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 2; ++i) {
      auto peer = co_await rig.model.accept();
      if (!peer || !co_await answer_join(*peer)) co_return false;
      peers.push_back(std::move(peer));
    }
    co_return true;
  };
  auto server = spawn(rig.io, serve());
  const auto address = fmt::format("ws://127.0.0.1:{}", rig.model.port());
  // The second connect starts only after the first has finished, so `peers[0]` is the service's
  // end of the first link and `peers[1]` that of the second. One token serves both.
  for (int i = 0; i < 2; ++i) {
    auto link = spawn(rig.io, rig.ports->connect(address, *token->get()));
    ASSERT_TRUE(drive(rig.io, [&] { return link->done; }));
    auto* connected = std::get_if<std::shared_ptr<tasks::ServiceLink>>(&link->get());
    ASSERT_NE(connected, nullptr);
    // The first pass has nothing to replace. The second pass lets go of the first link, which is
    // what `peers[0]` then sees.
    rig.ports->install_link(*connected);
  }
  ASSERT_TRUE(drive(rig.io, [&] { return server->done; }));
  ASSERT_TRUE(server->get());
  // This end is read before `link_lost()` is called, so the close can only be due to the
  // replacement.
  auto first_end = spawn(rig.io, peers[0]->recv());
  ASSERT_TRUE(drive(rig.io, [&] { return first_end->done; }, 30s));
  EXPECT_EQ(first_end->get().kind, Received::Kind::Closed) << "the replaced link closes";
  EXPECT_TRUE(rig.ports->holds_link());
  // Letting go of the held link closes it too, without a new one taking its place.
  rig.ports->link_lost();
  auto second_end = spawn(rig.io, peers[1]->recv());
  ASSERT_TRUE(drive(rig.io, [&] { return second_end->done; }, 30s));
  EXPECT_EQ(second_end->get().kind, Received::Kind::Closed);
}

// The enrolment task with the program's ports: the service first says this
// device is too new, then enrols the computer; the record then names it and
// the run is asked to restart.
TEST(AccountEnrolmentPorts, ADeviceTooNewWaitsForItsDayThenTheEnrolledComputerIsWrittenAndTheHostRestarts) {
  SocialPortsRig rig;
  page_test::TempDir folder;
  // The task's clock counts milliseconds while the service's `until` counts seconds. The day is
  // 1'700'000'600 s, or 1'700'000'600'000 ms, which lies 600'000 ms after the start.
  const std::int64_t start_ms = 1'700'000'000'000;
  const std::int64_t until_s = 1'700'000'600;  // ten minutes on
  int enrolments = 0;
  // The counter goes up before the comparison, so the first enrolment is refused with the day and
  // each later one succeeds. A path not named here gets a 404.
  rig.signin_service.on_other([&](const signin_test::Request& r) -> signin_test::Reply {
    if (r.path == "/api/v2/computers") {
      if (++enrolments == 1) return {403, {{"error", "device_too_new"}, {"until", until_s}}};
      return {201, {{"computer", "c-9"}}};
    }
    if (r.path == "/api/v1/devices/computer") return {200, {{"ok", true}}};
    return {404, nullptr};
  });
  std::vector<std::optional<std::int64_t>> joins_at;
  int restarts = 0;
  brindlet_app_host::AccountEnrolmentPorts::Parts parts;
  parts.context = rig.context;
  parts.computer_name = "Study";
  parts.account = {rig.context->server(), "acc-7", ""};
  parts.data_folder = folder.path();
  // Each call is kept, including the one with no value that clears the day, so the order of
  // showing and clearing can be checked.
  parts.joins_at = [&](std::optional<std::int64_t> at) { joins_at.push_back(at); };
  // Only counted: the test's process carries on, so `run()` has to return by itself after asking
  // for the restart.
  parts.restart = [&] { ++restarts; };
  auto ports = std::make_shared<brindlet_app_host::AccountEnrolmentPorts>(std::move(parts));

  std::int64_t now_ms = start_ms;
  std::vector<std::int64_t> waits_ms;
  std::vector<std::string> lines;
  tasks::EnrolmentTask::Config config;
  config.wall_clock = [&] { return now_ms; };
  config.wait = [&](std::chrono::milliseconds d, std::shared_ptr<tasks::Bell>) -> asio::awaitable<bool> {
    waits_ms.push_back(d.count());
    now_ms += d.count();
    co_return false;
  };
  config.info = [&](std::string_view line) { lines.emplace_back(line); };
  // Both kinds of message go into one list in the order they came, so `lines.back()` is the last
  // one of either kind.
  config.warn = config.info;
  // Nothing raises this watch during the test, so the second enrolment comes from the wait alone.
  auto device = std::make_shared<tasks::Watch<std::uint64_t>>(0);
  auto task = std::make_shared<tasks::EnrolmentTask>(ports, device, tasks::Bell::make(rig.io.get_executor()), config);
  auto done = spawn(rig.io, [](std::shared_ptr<tasks::EnrolmentTask> t) -> asio::awaitable<bool> {
    co_await t->run();
    co_return true;
  }(task));
  ASSERT_TRUE(drive(rig.io, [&] { return done->done; }, 120s));
  ASSERT_TRUE(done->get());

  EXPECT_EQ(enrolments, 2);
  EXPECT_EQ(joins_at, (std::vector<std::optional<std::int64_t>>{until_s * 1000, std::nullopt}))
      << "the day is shown while waiting and cleared once enrolled";
  // Exactly one wait of 600'000 ms: the task neither polls on the way nor asks again before the
  // day.
  EXPECT_EQ(waits_ms, (std::vector<std::int64_t>{until_s * 1000 - start_ms})) << "the retry waits for the day";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "this computer is enrolled now: restarting into it");
  EXPECT_EQ(restarts, 1);
  // Reading the record back from the folder shows that it reached the disk. `folder` has to be
  // alive still, as it holds the file.
  const auto record = brindlet_app_host::account::AccountFile::read(folder.path());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->computer, "c-9");
  EXPECT_EQ(record->account, "acc-7");
}

// The run's end aborts its task set: the mirror must let the run end at once,
// whether it holds a link (which then closes) or waits to connect again.
TEST(AccountSocialPorts, AnAbortedSetEndsTheMirrorAtOnceAndClosesItsLink) {
  for (const bool serve_link : {true, false}) {
    SCOPED_TRACE(serve_link ? "holding a link" : "waiting to connect again");
    // Each pass gets its own rig, so no link or token is left over from the pass before.
    SocialPortsRig rig;
    auto set = std::make_shared<brindlet_app_host::run::TaskSet>(rig.io.get_executor());
    std::uint16_t port = rig.model.port();
    if (!serve_link) {
      // The fake takes a port and gives it up at the end of this block, so connecting there is
      // refused. The rig's own model would not do, because it is listening.
      FakeModelService gone(rig.io);
      port = gone.port();
    }
    std::unique_ptr<Peer> peer;
    auto serve = [&]() -> asio::awaitable<bool> {
      peer = co_await rig.model.accept();
      co_return peer && co_await answer_join(*peer);
    };
    std::shared_ptr<Spawned<bool>> server;
    // In the other pass `server` and `peer` stay null, which is why each later use of them stands
    // under `serve_link`.
    if (serve_link) server = spawn(rig.io, serve());
    // This is the program's own way to start the mirror, not the rig's `start()`, so its waits are
    // real ones and the abort has a sleep to cut short.
    brindlet_app_host::spawn_social_mirror(*set, fmt::format("http://127.0.0.1:{}", port), true, rig.ports);
    if (serve_link) {
      // The service being done only says that the join was answered. `holds_link()` is needed as
      // well, or the abort could come before the link is installed.
      ASSERT_TRUE(drive(rig.io, [&] { return server->done && rig.ports->holds_link(); }, 60s));
      ASSERT_TRUE(server->get());
    } else {
      // Refused connections: the mirror is sleeping before its next try.
      turn_for(rig.io, 1500ms);
    }
    set->abort();
    auto empty = spawn(rig.io, [](std::shared_ptr<brindlet_app_host::run::TaskSet> s) -> asio::awaitable<bool> {
      co_await s->until_empty();
      co_return true;
    }(set));
    const auto asked = std::chrono::steady_clock::now();
    // The limit here is wider than the 5 s checked below, so a slow end is reported with its
    // reason and not as a plain timeout.
    ASSERT_TRUE(drive(rig.io, [&] { return empty->done; }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "the set empties without waiting for the service";
    if (serve_link) {
      auto end = spawn(rig.io, peer->recv());
      ASSERT_TRUE(drive(rig.io, [&] { return end->done; }, 30s));
      EXPECT_EQ(end->get().kind, Received::Kind::Closed) << "the link is let go at the abort";
    }
    // The task itself ends too, soon after.
    turn_for(rig.io, 300ms);
  }
}

// `server.link` follows the link: connecting while signing in, unreachable when
// the service's model cannot be reached, connected as the device's account while
// a link is installed, connecting again once it is lost. A "device.added" moment
// raises the device's watch, which an enrolment waiting for its day follows.
TEST(AccountSocialPorts, TheServerLinkShowsWhereTheLinkStandsAndADeviceAddedRaisesTheDeviceWatch) {
  namespace bm = brindlet_model;
  using brindlet_app_host::HostModelService;
  using brindlet_app_host::ServerLinkConfig;
  using brindlet_app_host::ServerLinkState;
  SocialPortsRig rig;
  auto service = std::make_shared<HostModelService>();
  {
    // The state is set under the service's mutex, and the block releases it before the ports,
    // which change the same state, get to run.
    std::lock_guard lock(service->mutex());
    service->set_server_link(ServerLinkConfig{rig.signin_service.address(), "Desk"}, ServerLinkState::not_linked);
  }
  // The process id in the name keeps test processes that run side by side out of each other's
  // folder.
  const auto folder = std::filesystem::path(::testing::TempDir()) / fmt::format("server-link-{}", ::getpid());
  std::filesystem::create_directories(folder);
  auto device = brindlet_app_host::device::DeviceState::load(
      nullptr, brindlet_app_host::account::AccountFile{rig.signin_service.address(), "acct-7", ""}, nullptr, folder,
      "Desk", {});
  AccountSocialPorts::Parts parts{rig.context, "Desk"};
  parts.model_service = service;
  parts.device = device;
  // The rig's own ports know neither a model service nor a device, so this test builds a second
  // set on the same context.
  auto ports = std::make_shared<AccountSocialPorts>(std::move(parts));
  // Gives the state's word, followed by the label if there is one, as in "connected acct-7". It
  // takes the mutex itself, so don't call it while holding the lock.
  auto shown = [&] {
    std::lock_guard lock(service->mutex());
    const auto& server = service->host().server;
    if (!server) return std::string("none");
    const bm::ServerLink& link = server->link;
    const std::string word(bm::EnumWords<bm::ServerLink::Kind>::words[static_cast<std::size_t>(link.kind)]);
    return link.label.empty() ? word : word + " " + link.label;
  };
  EXPECT_EQ(shown(), "not_linked");

  auto token = spawn(rig.io, ports->open_session());
  ASSERT_TRUE(drive(rig.io, [&] { return token->done; }));
  ASSERT_TRUE(token->get()) << token->get().error().text;
  EXPECT_EQ(shown(), "connecting");

  std::uint16_t gone_port = 0;
  {
    // Gone by the end of the block, so the port is known but nobody listens on it.
    FakeModelService gone(rig.io);
    gone_port = gone.port();
  }
  auto failed = spawn(rig.io, ports->connect(fmt::format("ws://127.0.0.1:{}", gone_port), *token->get()));
  ASSERT_TRUE(drive(rig.io, [&] { return failed->done; }, 30s));
  // A connect that fails yields the text alternative of its result, where a successful one yields
  // the link.
  ASSERT_TRUE(std::holds_alternative<std::string>(failed->get()));
  EXPECT_EQ(shown(), "unreachable");

  std::unique_ptr<Peer> peer;
  auto serve = [&]() -> asio::awaitable<bool> {
    peer = co_await rig.model.accept();
    co_return peer && co_await answer_join(*peer);
  };
  auto server = spawn(rig.io, serve());
  auto link = spawn(rig.io, ports->connect(fmt::format("ws://127.0.0.1:{}", rig.model.port()), *token->get()));
  ASSERT_TRUE(drive(rig.io, [&] { return link->done && server->done; }, 30s));
  auto* connected = std::get_if<std::shared_ptr<tasks::ServiceLink>>(&link->get());
  ASSERT_NE(connected, nullptr);
  ports->install_link(*connected);
  EXPECT_EQ(shown(), "connected acct-7");

  // Versions are compared, not contents: "friend.asked" must leave the number as it was and
  // "device.added" must raise it, by however much.
  const auto before = device->changes()->read().version;
  ports->apply_record(ModelRecord(ModelRecord::Moment{"m2", "friend.asked", 1000, bm::Value(bm::Map{}), false}));
  EXPECT_EQ(device->changes()->read().version, before) << "other moments leave the device alone";
  ports->apply_record(ModelRecord(ModelRecord::Moment{"m3", "device.added", 1000, bm::Value(bm::Map{}), false}));
  EXPECT_GT(device->changes()->read().version, before);

  ports->link_lost();
  EXPECT_EQ(shown(), "connecting");

  // Signed out by the service: the link stopped, and why.
  ports->sign_out("account_deleted");
  {
    // `shown()` leaves out the code, so the link is read directly. It is a reference into the
    // service's state, hence the lock is held until both checks are done.
    std::lock_guard lock(service->mutex());
    const bm::ServerLink& stopped = service->host().server->link;
    EXPECT_EQ(stopped.kind, bm::ServerLink::Kind::Stopped);
    EXPECT_EQ(stopped.code, "account_deleted");
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
