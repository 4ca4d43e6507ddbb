// The program's social ports for a computer with an account, under the real
// social mirror task: the sign-in against a stand-in service over TLS, the
// link against a fake of the service's model, both on loopback.
#include "account/signin_service.hpp"

#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"
#include "brindlet_app_host/program/social_parts.hpp"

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

struct Rig {
  asio::io_context io;
  signin_test::SigninService signin_service;
  FakeModelService model{io};
  std::shared_ptr<vault::Vault> vault =
      std::make_shared<vault::Vault>("app.brindlet", std::make_shared<vault::MemoryStore>());
  std::shared_ptr<signin::SignInContext> context =
      signin::SignInContext::make(signin_service.address(), signin_service.roots(), vault);
  std::shared_ptr<AccountSocialPorts> ports;
  std::vector<std::int64_t> slept_s;

  Rig() {
    EXPECT_TRUE(signin::load_or_create_key(*context, "device-key"));
    ports = std::make_shared<AccountSocialPorts>(AccountSocialPorts::Parts{context, "Desk", {}});
  }

  std::shared_ptr<Spawned<bool>> start() {
    tasks::SocialMirrorTask::Config config;
    // The model lives on its own port here; the sign-in goes to the context's service.
    config.service = fmt::format("http://127.0.0.1:{}", model.port());
    config.signed_in = true;
    config.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      slept_s.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      co_return;
    };
    config.info = [](std::string_view, std::string_view) {};
    auto task = std::make_shared<tasks::SocialMirrorTask>(ports, std::move(config));
    return spawn(io, [](std::shared_ptr<tasks::SocialMirrorTask> t) -> asio::awaitable<bool> {
      co_await t->run();
      co_return true;
    }(task));
  }
};

ModelRecord signed_out_moment() {
  ModelRecord::Moment moment{"m1", "account.signed_out", 1000, brindlet_model::Value(brindlet_model::Map{}), false};
  return ModelRecord(std::move(moment));
}

TEST(AccountSocialPorts, SignInConnectAndA401SignsInAgainThenTheLinkIsHeldUntilItEnds) {
  Rig rig;
  std::vector<std::string> authorizations;
  std::optional<std::string> hello;
  bool held_while_open = false;
  bool closed_by_host = false;
  auto serve = [&]() -> asio::awaitable<bool> {
    // First link: the service refuses the token.
    auto first = co_await rig.model.accept();
    if (!first) co_return false;
    authorizations.push_back(first->upgrade().authorization);
    LinkReader reader;
    if (!co_await read_hello(*first, reader)) co_return false;
    co_await first->send_all(control_frames(126, refuse_json(401, "expired", "sign in again")));
    co_await first->close();
    // Second link, with a fresh token: joined and kept open by the host.
    auto second = co_await rig.model.accept();
    if (!second) co_return false;
    authorizations.push_back(second->upgrade().authorization);
    hello = co_await answer_join(*second);
    if (!hello) co_return false;
    co_await pause(500ms);
    held_while_open = rig.ports->holds_link();
    // The service signs the device out and ends the link.
    ServiceTrack state(3);
    co_await second->send_all(state.frames(signed_out_moment()));
    co_await second->close();
    const auto end = co_await second->recv();
    closed_by_host = end.kind == Received::Kind::Closed || end.kind == Received::Kind::Failed;
    co_return true;
  };
  auto server = spawn(rig.io, serve());
  auto done = rig.start();
  ASSERT_TRUE(drive(rig.io, [&] { return done->done && server->done; }, 120s))
      << "task " << done->done << " service " << server->done;
  ASSERT_TRUE(server->get());

  ASSERT_EQ(authorizations.size(), 2u);
  EXPECT_EQ(rig.signin_service.count("/api/v1/session"), 2) << "the refused token was forgotten";
  EXPECT_NE(authorizations[0], authorizations[1]);
  EXPECT_EQ(authorizations[1], "Bearer " + rig.signin_service.last_token());
  ASSERT_TRUE(hello);
  EXPECT_EQ(nlohmann::json::parse(*hello)["client"]["name"], "Desk");
  EXPECT_TRUE(held_while_open) << "an installed link stays open while nothing is sent on it";
  EXPECT_TRUE(closed_by_host);
  EXPECT_FALSE(rig.ports->holds_link()) << "a lost link's outbox is let go";
  EXPECT_TRUE(rig.slept_s.empty());
}

TEST(AccountSocialPorts, ANewerLinkReplacesTheHeldOneWhichCloses) {
  Rig rig;
  auto token = spawn(rig.io, rig.ports->open_session());
  ASSERT_TRUE(drive(rig.io, [&] { return token->done; }));
  ASSERT_TRUE(token->get()) << token->get().error().text;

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
  for (int i = 0; i < 2; ++i) {
    auto link = spawn(rig.io, rig.ports->connect(address, *token->get()));
    ASSERT_TRUE(drive(rig.io, [&] { return link->done; }));
    auto* connected = std::get_if<std::shared_ptr<tasks::ServiceLink>>(&link->get());
    ASSERT_NE(connected, nullptr);
    rig.ports->install_link(*connected);
  }
  ASSERT_TRUE(drive(rig.io, [&] { return server->done; }));
  ASSERT_TRUE(server->get());
  auto first_end = spawn(rig.io, peers[0]->recv());
  ASSERT_TRUE(drive(rig.io, [&] { return first_end->done; }, 30s));
  EXPECT_EQ(first_end->get().kind, Received::Kind::Closed) << "the replaced link closes";
  EXPECT_TRUE(rig.ports->holds_link());
  rig.ports->link_lost();
  auto second_end = spawn(rig.io, peers[1]->recv());
  ASSERT_TRUE(drive(rig.io, [&] { return second_end->done; }, 30s));
  EXPECT_EQ(second_end->get().kind, Received::Kind::Closed);
}

}  // namespace
