// The host's mirror of the service's `social` domain from end to end: the account's
// social ports under the real social mirror task sign in against a stand-in sign-in
// service and link to a fake of the service's model, both on loopback, and feed the
// host's model service. The owner's viewer reads `social` like any domain, and the
// social observer hands the pass keys to the gate's cell.
#include "account/signin_service.hpp"

#include "brindlet_admission/base64url.hpp"
#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"
#include "brindlet_app_host/program/social_observer.hpp"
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

namespace {

namespace asio = boost::asio;
namespace bm = brindlet_model;
namespace ba = brindlet_admission;
namespace signin = brindlet_app_host::signin;
namespace tasks = brindlet_app_host::tasks;
namespace vault = brindlet_app_host::vault;
using bm::ModelRecord;
using namespace link_test;
using namespace std::chrono_literals;

// The state gets the domains of the schema catalogue and nothing else. They are registered before
// the service takes the state over, so `social` is already there when the mirror begins to feed
// it.
std::shared_ptr<brindlet_app_host::HostModelService> model_service() {
  bm::HostState host;
  for (bm::DomainSpec& spec : bm::schema::domain_specs(bm::schema::catalogue(), {})) {
    host.model.register_domain(std::move(spec));
  }
  return std::make_shared<brindlet_app_host::HostModelService>(std::move(host));
}

// A key of one repeated byte is easy to recognise: fill 1 is the key in the snapshot, fill 2 the
// one the patch puts in its place.
std::array<std::uint8_t, 32> key_bytes(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  return key;
}

// This is the same key in the text form that records carry. What goes in as key_text(1) must reach
// the gate as key_bytes(1).
std::string key_text(std::uint8_t fill) {
  const auto key = key_bytes(fill);
  return ba::base64url_encode(std::span<const std::uint8_t>(key.data(), key.size()));
}

// The rig joins both ends of the path: the fake model service feeds the mirror task, the task's
// ports write to the host's service, and the observer set there fills gate_cell. Member order
// matters, because later initializers use earlier members: model needs io, and context needs
// signin_service and vault.
struct SocialMirrorServiceRig {
  asio::io_context io;
  signin_test::SigninService signin_service;
  FakeModelService model{io};
  std::shared_ptr<vault::Vault> vault =
      std::make_shared<vault::Vault>("app.brindlet", std::make_shared<vault::MemoryStore>());
  std::shared_ptr<signin::SignInContext> context =
      signin::SignInContext::make(signin_service.address(), signin_service.roots(), vault);
  std::shared_ptr<brindlet_app_host::HostModelService> service = model_service();
  // The rig keeps this pointer and also gives it to the observer as its snapshot cell, so
  // pass_keys() can look at what the gate would be handed.
  std::shared_ptr<brindlet_app_host::pump::SocialCell> gate_cell = std::make_shared<brindlet_app_host::pump::SocialCell>();
  std::shared_ptr<brindlet_app_host::AccountSocialPorts> ports;
  const brindlet_host::TrackSession owner{brindlet_pipeline::SessionId{7}, false, std::nullopt};
  std::shared_ptr<brindlet_host::testing::SentLog> owner_log;

  SocialMirrorServiceRig() {
    // The device key is made in the context before the ports are built from that same context.
    EXPECT_TRUE(signin::load_or_create_key(*context, "device-key"));
    ports = std::make_shared<brindlet_app_host::AccountSocialPorts>(
        brindlet_app_host::AccountSocialPorts::Parts{context, "Desk", service});
    // Only the snapshot cell is kept by the rig; the others exist so that the observer has
    // somewhere to write. No pump runs in this test, so wake_pump does nothing.
    brindlet_app_host::SocialObserverCells cells;
    cells.owner_name = std::make_shared<brindlet_app_host::AccountNameCell>();
    cells.snapshot = gate_cell;
    cells.standing = std::make_shared<tasks::Watch<std::optional<brindlet_app_host::SignInStanding>>>();
    cells.relay = std::make_shared<tasks::Watch<std::optional<brindlet_app_host::RelayTarget>>>();
    cells.wake_pump = [] {};
    std::lock_guard lock(service->mutex());
    service->set_social_observer(std::make_shared<brindlet_app_host::SocialObserver>(std::move(cells)));
    // The override is tied to the owner's session, the same one open_social() uses. It lays the
    // social grant over the usual owner's grant, and the viewer then opens `social` under it.
    service->core()->set_grant_override(owner.session, bm::host::add_social_grant(bm::host::owner_grant()));
  }

  /// The owner's viewer opens `social` whole on `model.state`.
  void open_social() {
    // The track has to be open, with its outlet recording into owner_log, before the viewer's Open
    // record is accepted on it. The empty path in that record asks for the whole domain, and the
    // two blank fields say that the viewer holds nothing yet.
    auto opened = service->core()->open(owner, brindlet_host::testing::track("model.state"),
                                        brindlet_host::testing::records_outlet(owner_log));
    ASSERT_TRUE(opened.has_value());
    const auto wire = brindlet_host::testing::wire(ModelRecord::Open{"social", {""}, {}, {}, false});
    ASSERT_TRUE(service->core()->accept_records(owner, brindlet_host::testing::track("model.state"), wire.view()));
  }

  // This looks without emptying the cell, so it can be called again after the patch. No snapshot
  // and a snapshot without keys both come back as an empty list.
  std::vector<ba::SocialPassKey> pass_keys() {
    std::lock_guard lock(gate_cell->mutex);
    return gate_cell->facts ? gate_cell->facts->pass_keys : std::vector<ba::SocialPassKey>{};
  }

  std::shared_ptr<Spawned<bool>> start() {
    tasks::SocialMirrorTask::Config config;
    config.service = fmt::format("http://127.0.0.1:{}", model.port());
    config.signed_in = true;
    // The task's waits return at once, so linking again after the drop costs the test no real
    // time.
    config.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    config.info = [](std::string_view, std::string_view) {};
    auto task = std::make_shared<tasks::SocialMirrorTask>(ports, std::move(config));
    // The task is passed as a parameter, not captured, because a coroutine's parameters are copied
    // into its frame. Captures would live in the lambda object, a temporary that is gone before
    // the coroutine ends.
    return spawn(io, [](std::shared_ptr<tasks::SocialMirrorTask> t) -> asio::awaitable<bool> {
      co_await t->run();
      co_return true;
    }(task));
  }
};

/// The first record the host sends on `model.state` (track 3) of a joined link.
asio::awaitable<std::optional<ModelRecord>> first_record(Peer& peer) {
  // Frames are fed to the reader until track 3 yields a complete record, since one frame need not
  // finish one. Anything but a binary message, such as a close, ends the wait with no record.
  LinkReader reader;
  while (reader.tracks[3].empty()) {
    auto got = co_await peer.recv();
    if (got.kind != Received::Kind::Binary) co_return std::nullopt;
    reader.feed(got.bytes);
  }
  co_return reader.tracks[3][0].record;
}

TEST(SocialMirrorService, TheServicesSocialReachesTheOwnersViewerAndTheGateAndALaterLinkResumes) {
  SocialMirrorServiceRig rig;
  std::vector<std::optional<ModelRecord>> opens;
  std::vector<ba::SocialPassKey> keys_after_snapshot;
  std::vector<ba::SocialPassKey> keys_after_patch;
  // Every record is made before the coroutine: GCC mishandles temporaries inside
  // co_await expressions.
  const ModelRecord domains(ModelRecord::Domains{5, {}});
  // The snapshot stands at revision 3 and the patch below at 4, so the patch follows directly on
  // it. Revision 4 is then what the host must name when it links again.
  const ModelRecord snapshot(
      ModelRecord::Snapshot{"social", 3, bm::Shared<bm::Value>(brindlet_host::testing::social_value(1, key_text(1)))});
  // One operation changes something the viewer sees, the friend's name, and the other replaces
  // k1's key, which the gate must pick up.
  const ModelRecord patch(ModelRecord::Patch{
      "social", 4,
      bm::Shared<std::vector<bm::PatchOp>>(std::vector<bm::PatchOp>{
          bm::PatchOp::Set{bm::Path{"friends", "f0", "name"}, bm::Value("Ana")},
          bm::PatchOp::Set{bm::Path{"pass_keys", "k1", "key"}, bm::Value(key_text(2))}})});
  const ModelRecord signed_out(ModelRecord::Moment{"m1", "account.signed_out", 1000, bm::Value(bm::Map{}), false});
  // The coroutine reaches the test's locals through this lambda's captures, so the lambda has to
  // stay a named variable that outlives the run.
  auto serve = [&]() -> asio::awaitable<bool> {
    auto first = co_await rig.model.accept();
    if (!first || !co_await answer_join(*first)) co_return false;
    auto open = co_await first_record(*first);
    opens.push_back(std::move(open));
    // One ServiceTrack frames all the records of a link, so it is kept across the three sends. The
    // second link gets a new one.
    ServiceTrack state(3);
    auto frames = state.frames(domains);
    co_await first->send_all(std::move(frames));
    frames = state.frames(snapshot);
    co_await first->send_all(std::move(frames));
    // The host runs on the same io context and needs this pause to take in the snapshot. Read
    // straight after the send, the keys could still be missing.
    co_await pause(300ms);
    keys_after_snapshot = rig.pass_keys();
    // The viewer joins between the snapshot and the patch, so that it receives the first state
    // whole and the change as a patch of its own.
    rig.open_social();
    frames = state.frames(patch);
    co_await first->send_all(std::move(frames));
    co_await pause(300ms);
    keys_after_patch = rig.pass_keys();
    // The link is dropped without a close, and the mirror must answer that by linking again.
    first->drop();
    // The host links again and resumes from what it holds; then the service signs it out.
    auto second = co_await rig.model.accept();
    if (!second || !co_await answer_join(*second)) co_return false;
    open = co_await first_record(*second);
    opens.push_back(std::move(open));
    ServiceTrack again(3);
    frames = again.frames(signed_out);
    co_await second->send_all(std::move(frames));
    co_await second->close();
    co_return true;
  };
  auto server = spawn(rig.io, serve());
  auto done = rig.start();
  // Both sides must finish by themselves. The drop only led to a new link, whereas after the
  // sign-out moment the task's run has to return, or this wait runs out at 120 seconds.
  ASSERT_TRUE(drive(rig.io, [&] { return done->done && server->done; }, 120s))
      << "task " << done->done << " service " << server->done;
  ASSERT_TRUE(server->get());

  ASSERT_EQ(opens.size(), 2u);
  // The host holds nothing at first, so its Open names no revision.
  EXPECT_EQ(opens[0], ModelRecord(ModelRecord::Open{"social", {""}, std::nullopt, std::nullopt, false}));
  // The second Open shows what the host kept over the drop: 4 is the revision of the patch, and 5
  // is the number sent in the Domains record.
  EXPECT_EQ(opens[1], ModelRecord(ModelRecord::Open{"social", {""}, 4, 5, false}));

  ASSERT_TRUE(rig.owner_log);
  const auto& got = rig.owner_log->records;
  const auto seen_snapshot = std::find_if(got.begin(), got.end(), [](const ModelRecord& r) {
    const auto* s = r.get_if<ModelRecord::Snapshot>();
    return s != nullptr && s->domain == "social";
  });
  ASSERT_NE(seen_snapshot, got.end()) << brindlet_host::testing::kinds(*rig.owner_log);
  // The viewer opened before the patch was sent, so its snapshot must still hold the first key.
  EXPECT_EQ(*seen_snapshot->get_if<ModelRecord::Snapshot>()->value, brindlet_host::testing::social_value(1, key_text(1)));
  // The search starts at the snapshot, so a patch that came before it would not count.
  const auto seen_patch = std::find_if(seen_snapshot, got.end(), [](const ModelRecord& r) {
    const auto* p = r.get_if<ModelRecord::Patch>();
    return p != nullptr && p->domain == "social";
  });
  ASSERT_NE(seen_patch, got.end()) << brindlet_host::testing::kinds(*rig.owner_log);
  const auto& ops = *seen_patch->get_if<ModelRecord::Patch>()->ops;
  EXPECT_NE(std::find(ops.begin(), ops.end(), bm::PatchOp(bm::PatchOp::Set{bm::Path{"friends", "f0", "name"}, bm::Value("Ana")})),
            ops.end());

  EXPECT_EQ(keys_after_snapshot, (std::vector<ba::SocialPassKey>{{"k1", key_bytes(1)}}));
  // There is still one key under k1: the patch replaced its bytes and did not add a second entry.
  EXPECT_EQ(keys_after_patch, (std::vector<ba::SocialPassKey>{{"k1", key_bytes(2)}}));
  std::lock_guard lock(rig.service->mutex());
  EXPECT_EQ(rig.service->host().social, bm::Value(bm::Map{})) << "the sign-out empties the local domain";
}

}  // namespace
