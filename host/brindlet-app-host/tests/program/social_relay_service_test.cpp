// Social commands and presence from end to end: the account's social ports under
// the real social mirror task link to a fake of the service's model on loopback,
// with the host's relay installed. The owner's viewer sends `friend.answer` and gets
// the service's answer after the change it caused; the service is told this
// computer's presence, again when its scope changes.
#include "account/signin_service.hpp"

#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/messages.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"
#include "brindlet_app_host/program/pump_ports.hpp"
#include "brindlet_app_host/program/social_parts.hpp"
#include "support/service_fixture.hpp"
#include "support/social_value.hpp"

#include <brindlet_model/grant.hpp>
#include <brindlet_model/schema.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "drive.hpp"
#include "fake_service.hpp"

// Named: the group's tests may share one unity file.
namespace social_relay_service_tests {

namespace asio = boost::asio;
namespace bm = brindlet_model;
namespace signin = brindlet_app_host::signin;
namespace tasks = brindlet_app_host::tasks;
namespace vault = brindlet_app_host::vault;
using bm::ModelRecord;
using namespace link_test;
using namespace std::chrono_literals;

// The fake service has to write and read on the same track numbers as the host: state records go
// out on the first, while commands and their answers share the second.
constexpr std::uint16_t state_track = 3;
constexpr std::uint16_t commands_track = 4;

// Joins both sides of the relay around one `HostModelService`: `ports` link it to the fake
// service, while `owner` is a viewer's session on its core, whose received records end up in the
// two logs. Members are built in the order they stand, so `signin_service` must come before
// `context`.
struct Rig {
  asio::io_context io;
  signin_test::SigninService signin_service;
  FakeModelService model{io};
  std::shared_ptr<signin::SignInContext> context = signin::SignInContext::make(
      signin_service.address(), signin_service.roots(),
      std::make_shared<vault::Vault>("app.brindlet", std::make_shared<vault::MemoryStore>()));
  std::shared_ptr<brindlet_app_host::HostModelService> service;
  std::shared_ptr<brindlet_app_host::AccountSocialPorts> ports;
  std::unique_ptr<brindlet_app_host::ServiceModelPort> port;
  // The grant set in the constructor is tied to this session's id, so the viewer has to open its
  // tracks and send its commands as this same session.
  const brindlet_host::TrackSession owner{brindlet_pipeline::SessionId{7}, false, std::nullopt};
  std::shared_ptr<brindlet_host::testing::SentLog> state_log;
  std::shared_ptr<brindlet_host::testing::SentLog> commands_log;

  Rig() {
    bm::HostState host;
    // The domains are registered while the state is still a local, because it is moved into the
    // service just below.
    for (bm::DomainSpec& spec : bm::schema::domain_specs(bm::schema::catalogue(), {})) {
      host.model.register_domain(std::move(spec));
    }
    host.name = "Desk";
    service = std::make_shared<brindlet_app_host::HostModelService>(std::move(host));
    EXPECT_TRUE(signin::load_or_create_key(*context, "device-key"));
    ports = std::make_shared<brindlet_app_host::AccountSocialPorts>(
        brindlet_app_host::AccountSocialPorts::Parts{context, "Desk", service});
    // The relay is what carries a viewer's social command on to the link. It is installed before a
    // viewer or the mirror starts, so neither finds it missing.
    brindlet_app_host::install_social_relay(*service, signin::ProofSigner(context));
    port = std::make_unique<brindlet_app_host::ServiceModelPort>(service, nullptr, nullptr);
    // A fixed door, so the test can compare the `doors` argument of the first report exactly.
    port->set_presence_doors([] {
      return std::vector<bm::Door>{bm::Door{bm::DoorKind::Lan, bm::DoorProtocol::Quic, "10.0.0.2", 4433, "ab"}};
    });
    std::lock_guard lock(service->mutex());
    // The social grant is added on top of the owner's, so that this viewer may open `social` and
    // send `friend.answer`.
    service->core()->set_grant_override(owner.session, bm::host::add_social_grant(bm::host::owner_grant()));
  }

  /// What the pump's social phase does when its view changed.
  void report_presence() {
    std::lock_guard lock(service->mutex());
    port->report_presence(*port->presence());
  }

  void set_scope(bm::Scope scope) {
    std::lock_guard lock(service->mutex());
    // Only the host's state changes here. The service hears of it when `report_presence()` is
    // called next.
    service->host().hosting.scope = scope;
  }

  /// The owner's viewer opens `social` and its commands track.
  void open_viewer() {
    namespace t = brindlet_host::testing;
    // Both outlets are in place before the Open record goes in, so what the host sends in return
    // is caught in the logs.
    ASSERT_TRUE(service->core()->open(owner, t::track("model.state"), t::records_outlet(state_log)));
    ASSERT_TRUE(service->core()->open(owner, t::track("model.commands"), t::records_outlet(commands_log)));
    const auto open = t::wire(ModelRecord::Open{"social", {""}, {}, {}, false});
    ASSERT_TRUE(service->core()->accept_records(owner, t::track("model.state"), open.view()));
  }

  void send_command(const ModelRecord::Command& command) {
    namespace t = brindlet_host::testing;
    // The command goes in as encoded bytes, the way a viewer's would arrive, so its decoding is
    // covered too.
    const auto wire = t::wire(ModelRecord(command));
    ASSERT_TRUE(service->core()->accept_records(owner, t::track("model.commands"), wire.view()));
  }

  /// The answers the owner's viewer got, by id.
  std::vector<ModelRecord::Answer> answers() {
    // Returns copies, so the caller can look at them after the lock is gone. Before
    // `open_viewer()` there is no log yet and the list is empty.
    std::vector<ModelRecord::Answer> out;
    std::lock_guard lock(service->mutex());
    if (!commands_log) return out;
    for (const ModelRecord& r : commands_log->records) {
      if (const auto* a = r.get_if<ModelRecord::Answer>()) out.push_back(*a);
    }
    return out;
  }

  std::shared_ptr<Spawned<bool>> start() {
    tasks::SocialMirrorTask::Config config;
    config.service = fmt::format("http://127.0.0.1:{}", model.port());
    config.signed_in = true;
    config.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    config.info = [](std::string_view, std::string_view) {};
    auto task = std::make_shared<tasks::SocialMirrorTask>(ports, std::move(config));
    return spawn(io, [](std::shared_ptr<tasks::SocialMirrorTask> t) -> asio::awaitable<bool> {
      co_await t->run();
      co_return true;
    }(task));
  }
};

/// Reads until the host has sent `count` records on `track` in all.
asio::awaitable<bool> read_until(Peer& peer, LinkReader& reader, std::uint16_t track, std::size_t count) {
  // `count` is a total since `reader` was made, not a number of further records: the test asks for
  // 1, 2 and then 3 with one reader. If the link ends or something other than binary data arrives
  // first, the result is false.
  while (reader.tracks[track].size() < count) {
    auto got = co_await peer.recv();
    if (got.kind != Received::Kind::Binary) co_return false;
    reader.feed(got.bytes);
  }
  co_return true;
}

TEST(SocialRelayService, TheOwnersCommandIsAnsweredAfterItsChangeAndPresenceFollowsTheScope) {
  Rig rig;
  rig.report_presence();  // before any link: it waits for the first one
  std::vector<ModelRecord> to_service;
  // A value the check for 0 cannot mistake for success, should the service's side stop before it
  // counts.
  std::size_t answers_before_patch = 99;
  const ModelRecord domains(ModelRecord::Domains{5, {}});
  // The copy starts at revision 3 and the Patch below takes it to 4, the revision that the
  // service's answer names.
  const ModelRecord snapshot(
      ModelRecord::Snapshot{"social", 3, bm::Shared<bm::Value>(brindlet_host::testing::social_value(1))});
  const ModelRecord patch(ModelRecord::Patch{
      "social", 4,
      bm::Shared<std::vector<bm::PatchOp>>(std::vector<bm::PatchOp>{
          bm::PatchOp::Set{bm::Path{"friends", "f0", "name"}, bm::Value("Ana")}})});
  const ModelRecord signed_out(ModelRecord::Moment{"m1", "account.signed_out", 1000, bm::Value(bm::Map{}), false});
  const ModelRecord::Command friend_answer{11, "friend.answer",
                                           bm::Value(bm::Map{{"id", bm::Value("r1")}, {"accept", bm::Value(true)}}),
                                           std::nullopt};
  // Failures leave through `co_return false`, since the ASSERT macros use a plain `return`, which
  // a coroutine does not allow. The check on `server->get()` then reports them.
  auto serve = [&]() -> asio::awaitable<bool> {
    auto peer = co_await rig.model.accept();
    if (!peer || !co_await answer_join(*peer)) co_return false;
    LinkReader reader;
    // The Open of `social`, then the presence held from before the link.
    if (!co_await read_until(*peer, reader, commands_track, 1)) co_return false;
    ServiceTrack state(state_track);
    ServiceTrack commands(commands_track);
    auto frames = state.frames(domains);
    co_await peer->send_all(std::move(frames));
    frames = state.frames(snapshot);
    co_await peer->send_all(std::move(frames));
    // Gives the host time to take in the snapshot, so the viewer opens `social` on a copy that is
    // at revision 3.
    co_await pause(200ms);
    rig.open_viewer();
    rig.send_command(friend_answer);
    if (!co_await read_until(*peer, reader, commands_track, 2)) co_return false;
    // Index 0 holds the presence report, so the relayed command is the second record on this
    // track.
    const auto* relayed = reader.tracks[commands_track][1].record->get_if<ModelRecord::Command>();
    if (relayed == nullptr) co_return false;
    // The answer says the change is at revision 4; the copy is at 3 until the Patch.
    const ModelRecord answered(ModelRecord::Answer{relayed->id, 4, bm::Value("accepted")});
    // The answer carries the id the command had on the link. The host has to map it back, because
    // the viewer must see its own id, 11.
    frames = commands.frames(answered);
    co_await peer->send_all(std::move(frames));
    co_await pause(200ms);
    // Counted after the answer had 200 ms to arrive but before the Patch is sent, so 0 means the
    // host is holding it back, not that it has yet to come.
    answers_before_patch = rig.answers().size();
    frames = state.frames(patch);
    co_await peer->send_all(std::move(frames));
    co_await pause(200ms);
    // The owner widens the scope while the first report is still unanswered.
    rig.set_scope(bm::Scope::Everyone);
    // The first report is answered before the third record is awaited, so the test also passes if
    // the host keeps the second report back until then.
    rig.report_presence();
    const auto* first_presence = reader.tracks[commands_track][0].record->get_if<ModelRecord::Command>();
    if (first_presence == nullptr) co_return false;
    const ModelRecord presence_ok(ModelRecord::Answer{first_presence->id, 4, bm::Value()});
    frames = commands.frames(presence_ok);
    co_await peer->send_all(std::move(frames));
    if (!co_await read_until(*peer, reader, commands_track, 3)) co_return false;
    // The records are copied out because `reader` ends with this coroutine, while the checks run
    // after it.
    for (const auto& seen : reader.tracks[commands_track]) {
      if (seen.record) to_service.push_back(*seen.record);
    }
    // The service signs the device out, which ends the mirror's task.
    frames = state.frames(signed_out);
    co_await peer->send_all(std::move(frames));
    co_await peer->close();
    co_return true;
  };
  auto server = spawn(rig.io, serve());
  auto done = rig.start();
  ASSERT_TRUE(drive(rig.io, [&] { return done->done && server->done; }, 120s))
      << "task " << done->done << " service " << server->done;
  ASSERT_TRUE(server->get());

  // Two presence reports with the command between them, and nothing else: reporting the same
  // presence twice would make this 4.
  ASSERT_EQ(to_service.size(), 3u);
  const auto* first = to_service[0].get_if<ModelRecord::Command>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name, "presence.set");
  EXPECT_EQ(first->args.get("computer"), bm::Value("Desk"));
  EXPECT_EQ(first->args.get("scope"), bm::Value("off"));
  EXPECT_EQ(first->args.get("doors"),
            bm::Door::list_to_value({bm::Door{bm::DoorKind::Lan, bm::DoorProtocol::Quic, "10.0.0.2", 4433, "ab"}}));
  const auto* relayed = to_service[1].get_if<ModelRecord::Command>();
  ASSERT_NE(relayed, nullptr);
  EXPECT_EQ(relayed->name, "friend.answer");
  // The arguments must arrive unchanged; only the id belongs to the link.
  EXPECT_EQ(relayed->args, friend_answer.args);
  const auto* second = to_service[2].get_if<ModelRecord::Command>();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->name, "presence.set");
  EXPECT_EQ(second->args.get("scope"), bm::Value("everyone"));
  // Ids on the link grow from one command to the next, whether the command comes from a viewer or
  // from the host itself.
  EXPECT_GT(second->id, relayed->id);

  EXPECT_EQ(answers_before_patch, 0u) << "held until the copy reached the answer's revision";
  const auto answers = rig.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, 11u);
  EXPECT_EQ(answers[0].result, (std::expected<bm::Value, bm::CommandError>(bm::Value("accepted"))));
  // Held to the end of the test, since `states` refers straight into the log.
  std::lock_guard lock(rig.service->mutex());
  const auto& states = rig.state_log->records;
  // The viewer must get the change itself as well as the answer, so a Patch for `social` has to be
  // among its state records.
  const bool patched = std::any_of(states.begin(), states.end(), [](const ModelRecord& r) {
    const auto* p = r.get_if<ModelRecord::Patch>();
    return p != nullptr && p->domain == "social";
  });
  EXPECT_TRUE(patched);
}

}  // namespace social_relay_service_tests
