// The real `brindlet` program on a computer with an account, against a
// stand-in for the service on loopback (TLS with a test certificate the host
// is told to trust): the host signs in with its device key from the vault,
// and a computer the account record does not name yet is enrolled, written
// into the record, and the host restarts into it; on first run the owner makes
// an account through the model and the host restarts signed in. Through the
// stand-in's address the host links to a fake of the service's model and
// mirrors its `social` domain for the owner's viewer, relays the owner's
// social commands to it and tells it this computer's presence. No token, key,
// signature or recovery code reaches what the host prints. The pass key that
// domain names admits the built Player with a pass of one of the account's
// devices only while the pass lasts; a refused Player never becomes a person.
#include "e2e/program_host.hpp"

#include "account/signin_service.hpp"
#include "e2e/signed_in_service.hpp"

#include "brindlet_app_host/account/account_file.hpp"
#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/forget.hpp"
#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/vault.hpp"

#include <brindlet_model/record.hpp>
#include <brindlet_model/replica.hpp>

#include "drive.hpp"
#include "fake_service.hpp"
#include "support/social_value.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <array>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace brindlet_app_host::test_support {
namespace {

namespace bm = brindlet_model;
using std::chrono::milliseconds;
using signin_test::Reply;
using signin_test::Request;

class ProgramAccount : public ProgramHost {
 protected:
  void SetUp() override {
    ProgramHost::SetUp();
    keys_ = root_ / "keys";
    service_.on_other([this](const Request& r) -> Reply {
      if (r.path == "/api/v2/computers") {
        ++enrolments_;
        return {201, {{"computer", "c-9"}}};
      }
      if (r.path == "/api/v1/devices/computer") return {200, {{"ok", true}}};
      return {404, nullptr};  // the model's link is not served here
    });
    // The device key, in the vault the host opens (a folder of its own here).
    auto context = vault_context();
    const auto key = signin::load_or_create_key(*context, "device-key");
    ASSERT_TRUE(key) << key.error();
    device_public_ = signin::public_key_text(*key);
  }
  void TearDown() override {
    if (successor_ > 0) {
      ::kill(successor_, SIGTERM);
      entry_test::eventually([&] { return ::kill(successor_, 0) != 0; }, std::chrono::seconds(60));
    }
    ProgramHost::TearDown();
  }

  // A sign-in context over the vault the host opens.
  std::shared_ptr<signin::SignInContext> vault_context() const {
    const auto env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "BRINDLET_KEYCHAIN") return keys_.string();
      return std::nullopt;
    };
    return signin::SignInContext::make(service_.address(), service_.roots(), vault::Vault::open_default(env));
  }

  // The new host's process number from the "restarting" event line; 0 when
  // there is none.
  pid_t successor_pid() const {
    const auto out = host_->out();
    const auto at = out.find("\"event\":\"restarting\"");
    if (at == std::string::npos) return 0;
    const auto line_start = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
    const auto event = nlohmann::json::parse(out.substr(line_start, out.find('\n', at) - line_start), nullptr, false);
    return event.is_discarded() ? 0 : event.value("pid", 0);
  }

  // Waits for the host's "restarting" event; by then this computer was enrolled
  // once and recorded as c-9 of acc-7.
  void expect_restart_enrolled() {
    ASSERT_TRUE(entry_test::eventually(
        [&] { return host_->out().find("\"event\":\"restarting\"") != std::string::npos; }, kProgramLimit))
        << printed();
    EXPECT_EQ(enrolments_.load(), 1);
    const auto record = account::AccountFile::read(root_ / "data");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->computer, "c-9");
    EXPECT_EQ(record->account, "acc-7");
  }

  void write_account(std::string computer) {
    const auto data = root_ / "data";
    entry_test::fs::create_directories(data);
    const account::AccountFile record{service_.address(), "acc-7", std::move(computer)};
    ASSERT_TRUE(record.write(data));
  }

  bool start() {
    // The social mirror runs beside a relay leg; this relay never answers.
    return start_host({"--server", service_.address(), "--server-ca", service_.certificate_file().string(),
                       "--relay", "127.0.0.1:9", "--slug", "k3", "--relay-token", "t-relay-7",
                       "--relay-cert-sha256", std::string(64, 'a')},
                      {{"BRINDLET_KEYCHAIN", keys_.string()}});
  }

  // Nothing secret in what the host printed: the tokens it was issued, its
  // relay token, the device's public key is fine but signatures are not.
  void expect_no_secret() {
    const auto out = printed() + entry_test::slurp(root_ / "data" / "host.log");
    for (const auto& token : service_.issued_tokens()) EXPECT_EQ(out.find(token), std::string::npos) << token;
    EXPECT_EQ(out.find("t-relay-7"), std::string::npos);
  }

  signin_test::SigninService service_;
  entry_test::fs::path keys_;
  std::string device_public_;
  std::atomic<int> enrolments_{0};
  pid_t successor_ = 0;
};

TEST_F(ProgramAccount, AnEnrolledComputerSignsInWithItsDeviceKey) {
  write_account("c-1");
  ASSERT_TRUE(start()) << printed();
  ASSERT_TRUE(entry_test::eventually([&] { return service_.good_signatures() >= 1; }, kProgramLimit)) << printed();
  EXPECT_EQ(service_.bad_signatures(), 0);
  const auto requests = service_.requests();
  const auto sign_in = std::find_if(requests.begin(), requests.end(),
                                    [](const Request& r) { return r.path == "/api/v1/session"; });
  ASSERT_NE(sign_in, requests.end());
  EXPECT_EQ(sign_in->body["public_key"], device_public_);
  // The link to the model is asked for with the token the sign-in gave.
  ASSERT_TRUE(entry_test::eventually(
      [&] {
        for (const auto& r : service_.requests()) {
          if (r.path == "/api/v2/model") return true;
        }
        return false;
      },
      kProgramLimit))
      << printed();
  for (const auto& r : service_.requests()) {
    if (r.path != "/api/v2/model") continue;
    EXPECT_NE(r.head.find("Bearer " + service_.last_token()), std::string::npos);
  }
  EXPECT_EQ(enrolments_.load(), 0) << "an enrolled computer is not enrolled again";

  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  std::optional<int> status;
  ASSERT_TRUE(entry_test::eventually([&] { return (status = host_->wait(milliseconds(1))).has_value(); },
                                     kProgramLimit));
  EXPECT_EQ(*status, 0) << printed();
  expect_no_secret();
}

TEST_F(ProgramAccount, AComputerTheAccountDoesNotNameIsEnrolledAndTheHostRestartsIntoIt) {
  write_account("");
  ASSERT_TRUE(start()) << printed();
  ASSERT_NO_FATAL_FAILURE(expect_restart_enrolled());
  EXPECT_NE(printed().find("this computer is enrolled now: restarting into it"), std::string::npos) << printed();

  // The successor is the host from now on; the test stops it.
  successor_ = successor_pid();
  EXPECT_GT(successor_, 0) << printed();
  std::optional<int> status;
  ASSERT_TRUE(entry_test::eventually([&] { return (status = host_->wait(milliseconds(1))).has_value(); },
                                     kProgramLimit));
  EXPECT_EQ(*status, 0) << printed();
  expect_no_secret();
}

TEST_F(ProgramAccount, ADeviceTheServiceRemovedSignsOutAndTheHostRestartsIntoFirstRun) {
  write_account("c-9");
  service_.queue_sign_in(Reply{404, {{"removed", {{"reason", "device_removed"}}}}});
  const auto data = root_ / "data";
  ASSERT_TRUE(start()) << printed();
  // The record lives from the sign-out until the next host's start reads it.
  std::string record;
  const auto deadline = std::chrono::steady_clock::now() + kProgramLimit;
  while (record.empty() && std::chrono::steady_clock::now() < deadline &&
         host_->out().find("\"event\":\"restarting\"") == std::string::npos) {
    record = entry_test::slurp(data / "signed-out.json");
    if (record.empty()) std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_TRUE(entry_test::eventually(
      [&] { return host_->out().find("\"event\":\"restarting\"") != std::string::npos; }, kProgramLimit))
      << printed();
  EXPECT_EQ(record, R"({"account":"acc-7","why":"device_removed"})");
  EXPECT_FALSE(entry_test::fs::exists(data / "account.json"));
  const std::string log = entry_test::slurp(data / "host.log");
  EXPECT_NE(log.find(R"(signed out (Some("device_removed")): restarting into first run)"), std::string::npos) << log;

  // Both keys left the vault; the device key is kept among the earlier ones.
  auto context = vault_context();
  const auto device_key = signin::load_key(context->vault(), "device-key");
  const auto host_key = signin::load_key(context->vault(), "host-key");
  ASSERT_TRUE(device_key && host_key);
  EXPECT_EQ(*device_key, std::nullopt);
  EXPECT_EQ(*host_key, std::nullopt);
  EXPECT_EQ(signin::earlier_devices(*context), std::vector<std::string>{device_public_});

  // The next host reads the record at its start and deletes it.
  successor_ = successor_pid();
  EXPECT_GT(successor_, 0) << printed();
  EXPECT_TRUE(entry_test::eventually([&] { return !entry_test::fs::exists(data / "signed-out.json"); },
                                     kProgramLimit));
  std::optional<int> status;
  ASSERT_TRUE(entry_test::eventually([&] { return (status = host_->wait(milliseconds(1))).has_value(); },
                                     kProgramLimit));
  EXPECT_EQ(*status, 0) << printed();
  expect_no_secret();
}

// First run: the owner's viewer makes an account through the model; the answer
// carries the account and its recovery codes, the host restarts, and the next
// host starts signed in on the computer the first one enrolled.
TEST_F(ProgramAccount, AnAccountMadeFromFirstRunIsAnsweredAndTheHostRestartsSignedIn) {
  service_.queue_sign_in(
      Reply{201, {{"token", "tok-made"}, {"account", {{"id", "acc-7"}}}, {"recovery_codes", {"rc-one", "rc-two"}}}});
  ASSERT_TRUE(start()) << printed();
  boost::asio::io_context io;
  ViewOptions options = view_options();
  options.track.clear();
  options.records = {"model.state", "model.commands"};
  ViewClient viewer(io, options);
  bool domains = false;
  std::optional<bm::ModelRecord::Answer> answer;
  const auto read = [&] {
    while (auto r = viewer.take_record()) {
      auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
      if (!decoded) continue;
      if (decoded->get_if<bm::ModelRecord::Domains>() != nullptr) domains = true;
      if (const auto* a = decoded->get_if<bm::ModelRecord::Answer>(); a && a->id == 1) answer = *a;
    }
  };
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] { read(); return domains; }, kProgramLimit)) << printed();
  ASSERT_TRUE(viewer.send_model("model.commands",
                                bm::ModelRecord::Command{1, "device.make_account",
                                                         bm::Value(bm::Map{{"name", bm::Value("  Ada  ")}}), {}}));
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] { read(); return answer.has_value(); }, kProgramLimit))
      << printed();
  ASSERT_TRUE(answer->result.has_value()) << answer->result.error().code;
  EXPECT_EQ(*answer->result, bm::Value(bm::Map{{"account", bm::Value("acc-7")},
                                               {"codes", bm::List{bm::Value("rc-one"), bm::Value("rc-two")}}}));
  ASSERT_NO_FATAL_FAILURE(expect_restart_enrolled());

  // The next host signs in with the same device key, as one of the account's computers.
  successor_ = successor_pid();
  EXPECT_GT(successor_, 0) << printed();
  EXPECT_TRUE(entry_test::eventually([&] { return service_.count("/api/v1/session") >= 2; }, kProgramLimit));
  EXPECT_EQ(enrolments_.load(), 1) << "the computer is enrolled once";
  const auto out = printed() + entry_test::slurp(root_ / "data" / "host.log");
  EXPECT_EQ(out.find("rc-one"), std::string::npos) << "recovery codes go only into the answer";
  EXPECT_EQ(out.find("Ada"), std::string::npos) << "nor is the typed name logged";
  expect_no_secret();
}

// The first record the host sends on `model.state` (track 3) of a joined link.
boost::asio::awaitable<std::optional<bm::ModelRecord>> account_first_link_record(link_test::Peer& peer) {
  link_test::LinkReader reader;
  while (reader.tracks[3].empty()) {
    auto got = co_await peer.recv();
    if (got.kind != link_test::Received::Kind::Binary) co_return std::nullopt;
    reader.feed(got.bytes);
  }
  co_return reader.tracks[3][0].record;
}

// The name of friend "f0" in a `social` value, when there is one.
std::optional<std::string> account_friend_name(const std::optional<bm::Value>& social) {
  const bm::Map* root = social ? social->if_map() : nullptr;
  const auto friends = root ? root->find(std::string_view("friends")) : bm::Map::const_iterator();
  const bm::Rows* rows = root && friends != root->end() ? friends->second.if_rows() : nullptr;
  const bm::Value* row = rows ? rows->find("f0") : nullptr;
  const bm::Map* fields = row ? row->if_map() : nullptr;
  const auto name = fields ? fields->find(std::string_view("name")) : bm::Map::const_iterator();
  if (fields == nullptr || name == fields->end() || name->second.if_text() == nullptr) return std::nullopt;
  return *name->second.if_text();
}

TEST_F(ProgramAccount, TheServicesSocialReachesTheOwnersViewerAndALaterLinkResumes) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  link_test::FakeModelService model(io);
  service_.forward("/api/v2/model", model.port());
  write_account("c-1");
  ASSERT_TRUE(start()) << printed();

  std::vector<std::optional<bm::ModelRecord>> opens;
  bool viewer_has_friend = false;
  bool viewer_has_rename = false;
  std::array<std::uint8_t, 32> key{};
  key.fill(1);
  // Every record is made before the coroutine: GCC mishandles temporaries
  // inside co_await expressions.
  const bm::ModelRecord domains(bm::ModelRecord::Domains{5, {}});
  const bm::ModelRecord snapshot(bm::ModelRecord::Snapshot{
      "social", 3, bm::Shared<bm::Value>(brindlet_host::testing::social_value(1, brindlet_admission::base64url_encode(key)))});
  const bm::ModelRecord rename(bm::ModelRecord::Patch{
      "social", 4,
      bm::Shared<std::vector<bm::PatchOp>>(
          std::vector<bm::PatchOp>{bm::PatchOp::Set{bm::Path{"friends", "f0", "name"}, bm::Value("Ana")}})});
  auto serve = [&]() -> boost::asio::awaitable<bool> {
    auto first = co_await model.accept();
    if (!first || !co_await link_test::answer_join(*first)) co_return false;
    auto open = co_await account_first_link_record(*first);
    opens.push_back(std::move(open));
    link_test::ServiceTrack state(3);
    auto frames = state.frames(domains);
    co_await first->send_all(std::move(frames));
    frames = state.frames(snapshot);
    co_await first->send_all(std::move(frames));
    for (int waited = 0; !viewer_has_friend && waited < 2400; ++waited) co_await link_test::pause(50ms);
    frames = state.frames(rename);
    co_await first->send_all(std::move(frames));
    for (int waited = 0; !viewer_has_rename && waited < 2400; ++waited) co_await link_test::pause(50ms);
    first->drop();
    // The host links again and resumes from what it holds.
    auto second = co_await model.accept();
    if (!second || !co_await link_test::answer_join(*second)) co_return false;
    open = co_await account_first_link_record(*second);
    opens.push_back(std::move(open));
    co_await second->close();
    co_return true;
  };
  auto server = link_test::spawn(io, serve());

  // The owner's viewer of the model tracks opens `social` once it is told its domains.
  auto options = view_options();
  options.track.clear();
  options.records = {"model.state", "model.commands", "facts"};
  ViewClient viewer(io, std::move(options));
  bm::Replica replica;
  bool asked = false;
  std::vector<std::string> kinds;
  auto read = [&] {
    while (auto r = viewer.take_record()) {
      if (r->track != "model.state") continue;
      auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
      if (!decoded) continue;
      kinds.push_back(std::to_string(decoded->kind()));
      if (const auto* shot = decoded->get_if<bm::ModelRecord::Snapshot>()) {
        kinds.back() += ":" + shot->domain + "{";
        if (const auto* m = shot->value->if_map()) for (const auto& [k, v] : *m) kinds.back() += k + ",";
        kinds.back() += "}";
      }
      if (const auto* p = decoded->get_if<bm::ModelRecord::Patch>()) {
        kinds.back() += ":" + p->domain + "[";
        for (const auto& op : *p->ops) kinds.back() += std::string(op.word()) + " " + op.path().to_text() + ",";
        kinds.back() += "]";
      }
      if (const auto* told = decoded->get_if<bm::ModelRecord::Domains>(); told != nullptr && !asked) {
        EXPECT_TRUE(std::ranges::find(told->domains, "social", &bm::DomainHeader::name) != told->domains.end());
        asked = viewer.send_model("model.state", bm::ModelRecord::Open{"social", {""}, {}, {}, false});
      }
      (void)replica.apply(std::move(*decoded), 0);
    }
    return account_friend_name(replica.domain("social"));
  };
  const auto seen = [&] {
    std::vector<std::string> paths;
    for (const auto& r : service_.requests()) paths.push_back(r.path);
    return fmt::format("records {}; service saw {}; opens {}\n{}", fmt::join(kinds, " "), fmt::join(paths, " "),
                       opens.size(), entry_test::slurp(root_ / "data" / "host.log"));
  };
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] {
    viewer_has_friend = read() == "Friend 0";
    return viewer_has_friend || viewer.closed() || server->done;
  }, kProgramLimit)) << seen();
  ASSERT_TRUE(viewer_has_friend) << seen();
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] {
    viewer_has_rename = read() == "Ana";
    return viewer_has_rename || viewer.closed() || server->done;
  }, kProgramLimit)) << seen();
  ASSERT_TRUE(viewer_has_rename) << seen();
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] { return server->done; }, kProgramLimit)) << seen();
  ASSERT_TRUE(server->get()) << seen();

  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0], bm::ModelRecord(bm::ModelRecord::Open{"social", {""}, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(opens[1], bm::ModelRecord(bm::ModelRecord::Open{"social", {""}, 4, 5, false}));
  EXPECT_EQ(model.last_upgrade().authorization, "Bearer " + service_.last_token());
  expect_no_secret();
}

// The owner's viewer answers a friend request through the host: the service's
// answer names the revision its change makes, and the viewer gets it only once
// the Patch of that change has come. The service is told this computer's
// presence, and told again when the owner changes who may connect.
TEST_F(ProgramAccount, TheOwnersFriendAnswerComesAfterItsPatchAndPresenceFollowsTheScope) {
  using namespace std::chrono_literals;
  constexpr std::uint16_t state_track = 3;
  constexpr std::uint16_t commands_track = 4;
  boost::asio::io_context io;
  link_test::FakeModelService model(io);
  service_.forward("/api/v2/model", model.port());
  write_account("c-1");
  store::Stored named;
  named.name = "Desk";
  write_settings(named);
  ASSERT_TRUE(start()) << printed();

  // What the service saw and did, read by the viewer's side: both run on `io`.
  std::vector<bm::ModelRecord::Command> to_service;
  std::vector<bm::ModelRecord::Command> presences;
  std::string wanted_scope;  // set once the owner changes the scope
  bool patch_sent = false;
  const bm::ModelRecord domains(bm::ModelRecord::Domains{5, {}});
  const bm::ModelRecord snapshot(
      bm::ModelRecord::Snapshot{"social", 3, bm::Shared<bm::Value>(brindlet_host::testing::social_value(1))});
  const bm::ModelRecord patch(bm::ModelRecord::Patch{
      "social", 4,
      bm::Shared<std::vector<bm::PatchOp>>(
          std::vector<bm::PatchOp>{bm::PatchOp::Set{bm::Path{"friends", "f0", "name"}, bm::Value("Ana")}})});
  const auto last_scope = [&] {
    const bm::Value scope = presences.empty() ? bm::Value() : presences.back().args.get("scope");
    return scope.if_text() != nullptr ? *scope.if_text() : std::string();
  };
  auto serve = [&]() -> boost::asio::awaitable<bool> {
    auto peer = co_await model.accept();
    if (!peer || !co_await link_test::answer_join(*peer)) co_return false;
    link_test::LinkReader reader;
    link_test::ServiceTrack state(state_track);
    link_test::ServiceTrack commands(commands_track);
    std::uint64_t rev = 0;
    std::size_t handled = 0;
    for (;;) {
      // The copy is served once the host opens `social`; its commands are
      // answered from then on, at the copy's revision.
      if (rev == 0 && !reader.tracks[state_track].empty()) {
        auto frames = state.frames(domains);
        co_await peer->send_all(std::move(frames));
        frames = state.frames(snapshot);
        co_await peer->send_all(std::move(frames));
        rev = 3;
      }
      while (rev != 0 && handled < reader.tracks[commands_track].size()) {
        const auto& seen = reader.tracks[commands_track][handled++];
        const auto* command = seen.record ? seen.record->get_if<bm::ModelRecord::Command>() : nullptr;
        if (command == nullptr) co_return false;
        to_service.push_back(*command);
        if (command->name == "presence.set") {
          presences.push_back(*command);
          const bm::ModelRecord ok(bm::ModelRecord::Answer{command->id, rev, bm::Value()});
          auto frames = commands.frames(ok);
          co_await peer->send_all(std::move(frames));
        } else if (command->name == "friend.answer") {
          // Answered ahead of the copy: the change is revision 4.
          const bm::ModelRecord accepted(bm::ModelRecord::Answer{command->id, 4, bm::Value("accepted")});
          auto frames = commands.frames(accepted);
          co_await peer->send_all(std::move(frames));
          co_await link_test::pause(500ms);
          patch_sent = true;
          frames = state.frames(patch);
          co_await peer->send_all(std::move(frames));
          rev = 4;
        }
      }
      if (!wanted_scope.empty() && last_scope() == wanted_scope) break;
      auto got = co_await peer->recv();
      if (got.kind != link_test::Received::Kind::Binary) co_return false;
      reader.feed(got.bytes);
    }
    co_await peer->close();
    co_return true;
  };
  auto server = link_test::spawn(io, serve());

  auto options = view_options();
  options.track.clear();
  options.records = {"model.state", "model.commands"};
  ViewClient viewer(io, std::move(options));
  bm::Replica replica;
  bool asked = false;
  std::map<std::uint64_t, bm::ModelRecord::Answer> answers;
  std::optional<bool> answer_after_patch;
  auto read = [&] {
    while (auto r = viewer.take_record()) {
      auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
      if (!decoded) continue;
      if (const auto* a = decoded->get_if<bm::ModelRecord::Answer>()) {
        if (a->id == 11) answer_after_patch = patch_sent;
        answers.emplace(a->id, *a);
        continue;
      }
      if (r->track != "model.state") continue;
      if (decoded->get_if<bm::ModelRecord::Domains>() != nullptr && !asked) {
        asked = viewer.send_model("model.state", bm::ModelRecord::Open{"social", {""}, {}, {}, false});
      }
      (void)replica.apply(std::move(*decoded), 0);
    }
    return account_friend_name(replica.domain("social"));
  };
  const auto seen = [&] {
    std::vector<std::string> names;
    for (const auto& c : to_service) names.push_back(fmt::format("{}#{}", c.name, c.id));
    return fmt::format("service saw {}\n{}\n{}", fmt::join(names, " "), printed(),
                       entry_test::slurp(root_ / "data" / "host.log"));
  };
  const auto stopped = [&] { return viewer.closed() || server->done; };

  // The owner answers once the copy shows the friend.
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] { return read() == "Friend 0" || stopped(); }, kProgramLimit))
      << seen();
  ASSERT_EQ(read(), "Friend 0") << seen();
  const bm::Value friend_args(bm::Map{{"id", bm::Value("r1")}, {"accept", bm::Value(true)}});
  ASSERT_TRUE(viewer.send_model("model.commands", bm::ModelRecord::Command{11, "friend.answer", friend_args, {}}));
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] {
    (void)read();
    return answers.contains(11) || stopped();
  }, kProgramLimit)) << seen();
  ASSERT_TRUE(answers.contains(11)) << seen();
  EXPECT_EQ(answers[11].result, (std::expected<bm::Value, bm::CommandError>(bm::Value("accepted"))));
  EXPECT_EQ(answer_after_patch, std::optional<bool>(true)) << "held until the copy reached the answer's revision";
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] { return read() == "Ana" || stopped(); }, kProgramLimit))
      << seen();

  // The owner changes who may connect: the service hears the new scope.
  ASSERT_FALSE(presences.empty()) << seen();
  const std::string first_scope = last_scope();
  wanted_scope = first_scope == "everyone" ? "only_me" : "everyone";
  ASSERT_TRUE(viewer.send_model(
      "model.commands",
      bm::ModelRecord::Command{12, "hosting.set", bm::Value(bm::Map{{"scope", bm::Value(wanted_scope)}}), {}}));
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] {
    (void)read();
    return server->done || viewer.closed();
  }, kProgramLimit)) << seen();
  ASSERT_TRUE(server->get()) << seen();
  ASSERT_TRUE(answers.contains(12) || turn_until(nullptr, io, {&viewer}, [&] {
    (void)read();
    return answers.contains(12);
  }, kProgramLimit)) << seen();
  EXPECT_TRUE(answers[12].result.has_value()) << seen();

  const auto relayed = std::ranges::find(to_service, std::string("friend.answer"), &bm::ModelRecord::Command::name);
  ASSERT_NE(relayed, to_service.end()) << seen();
  EXPECT_EQ(relayed->args, friend_args);
  ASSERT_GE(presences.size(), 2u) << seen();
  for (const auto& presence : presences) {
    EXPECT_EQ(presence.args.get("computer"), bm::Value("Desk")) << seen();
    EXPECT_NE(presence.args.get("doors").if_list(), nullptr) << seen();
  }
  EXPECT_EQ(presences.front().args.get("scope"), bm::Value(first_scope));
  EXPECT_NE(first_scope, wanted_scope);
  // One id counter for every command the host sends.
  for (std::size_t i = 1; i < to_service.size(); ++i) EXPECT_GT(to_service[i].id, to_service[i - 1].id) << seen();
  expect_no_secret();
}

// The built Player, run as the app runs it: its pass only in the environment
// (an argument is readable by every user of the computer), no display (it
// draws its evidence off-screen), its output in files of the test's folder. A
// run still going when the test ends is killed and reaped.
class AccountPlayer {
 public:
  AccountPlayer(const entry_test::fs::path& folder, const std::string& name, std::vector<std::string> args,
                const std::map<std::string, std::string>& env)
      : out_(folder / (name + ".out")), err_(folder / (name + ".err")) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string key = entry.substr(0, entry.find('='));
      if (key.starts_with("BRINDLET_") || key == "HOME" || key == "DISPLAY" || env.contains(key)) continue;
      envs.push_back(entry);
    }
    for (const auto& [key, value] : env) envs.push_back(key + "=" + value);
    args.insert(args.begin(),
                (entry_test::fs::path(BRINDLET_BINARY_DIR) / "player" / "brindlet-player" / "brindlet-player").string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  ~AccountPlayer() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  AccountPlayer(const AccountPlayer&) = delete;
  AccountPlayer& operator=(const AccountPlayer&) = delete;

  pid_t pid() const { return pid_; }
  /// Its exit status (or -signal) once it has ended; never blocks.
  std::optional<int> ended() {
    if (status_ || pid_ <= 0) return status_;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return status_;
  }
  std::string out() const { return entry_test::slurp(out_); }
  std::string printed() const { return out() + entry_test::slurp(err_); }
  /// The first event line named `name` it printed, when there is one.
  std::optional<nlohmann::json> event(std::string_view name) const {
    std::istringstream lines(out());
    for (std::string line; std::getline(lines, line);) {
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (!json.is_discarded() && json.is_object() && json.value("event", "") == name) return json;
    }
    return std::nullopt;
  }

 private:
  entry_test::fs::path out_;
  entry_test::fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The people rows of a `host` value: id and how each came.
std::vector<std::pair<std::string, std::string>> account_people(const std::optional<bm::Value>& host) {
  std::vector<std::pair<std::string, std::string>> people;
  const bm::Rows* rows = host ? host->get("people").if_rows() : nullptr;
  if (rows == nullptr) return people;
  for (const bm::Row& row : *rows) {
    const bm::Value& came = row.value.get("came_by");
    people.emplace_back(row.id, came.is_text() ? came.as_text() : std::string("?"));
  }
  return people;
}

// One Player's try on the running host, in the table's order.
struct AccountPassTry {
  std::string_view what;
  /// The key the pass names: "k1" is the one the account's social domain gives.
  std::string key;
  /// How long ago the pass was made: it is issued a second before that and
  /// lasts a minute.
  std::chrono::milliseconds made_ago;
  /// The gate's status for it; empty: admitted.
  std::string_view refusal;
};

// The account's social domain gives the gate its pass key; the built Player
// comes with a pass of one of the account's devices for this computer. A pass
// that ended a second ago is refused "expired", one under a key the domain does
// not name "not_admitted": each Player reports the status and ends, and the
// owner's model never shows its person. The same pass from the same key, still
// good, admits: the refusals are the pass's, not the setup's.
TEST_F(ProgramAccount, AnExpiredPassIsRefusedWithItsStatusAndNeverBecomesAPerson) {
  using namespace std::chrono_literals;
  const std::array<AccountPassTry, 3> tries{{
      {"a pass that ended a second ago", "k1", 61s, "expired"},
      {"a pass under a key the account does not name", "k9", 0s, "not_admitted"},
      {"a pass of the account's key, still good", "k1", 0s, ""},
  }};
  const ServicePassKey signer;
  const auto public_key = signer.social().key;
  boost::asio::io_context io;
  link_test::FakeModelService model(io);
  service_.forward("/api/v2/model", model.port());
  write_account("c-1");
  ASSERT_TRUE(start()) << printed();

  // The service's model: once the host opens `social`, the account's domain
  // with the signer's key as "k1"; this computer's presence is answered. It
  // serves until the test drops the link.
  const bm::ModelRecord snapshot(bm::ModelRecord::Snapshot{
      "social", 3,
      bm::Shared<bm::Value>(brindlet_host::testing::social_value(1, brindlet_admission::base64url_encode(public_key)))});
  link_test::Peer* linked = nullptr;
  std::atomic<bool> served{false};
  auto server = link_test::spawn(io, serve_social(model, snapshot, served, &linked));

  // The owner's viewer follows the people of the `host` domain and the mirrored
  // `social` one; every person row it is ever shown is kept.
  auto options = view_options();
  options.track.clear();
  options.records = {"model.state", "model.commands"};
  ViewClient owner(io, std::move(options));
  bm::Replica replica;
  bool opened = false;
  std::map<std::string, std::string> ever;  // person id -> came_by
  std::map<std::uint64_t, std::expected<bm::Value, bm::CommandError>> answers;
  const auto read = [&] {
    while (auto r = owner.take_record()) {
      auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
      if (!decoded) continue;
      if (const auto* a = decoded->get_if<bm::ModelRecord::Answer>()) {
        answers.insert_or_assign(a->id, a->result);
        continue;
      }
      if (r->track != "model.state") continue;
      if (decoded->get_if<bm::ModelRecord::Domains>() != nullptr && !opened) {
        opened = owner.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false}) &&
                 owner.send_model("model.state", bm::ModelRecord::Open{"social", {""}, {}, {}, false});
      }
      (void)replica.apply(std::move(*decoded), 0);
    }
    for (auto& [id, came_by] : account_people(replica.domain("host"))) ever.emplace(id, came_by);
  };
  const auto people_text = [&] {
    std::vector<std::string> seen;
    for (const auto& [id, came_by] : ever) seen.push_back(id + ":" + came_by);
    return fmt::format("people ever shown: {}", fmt::join(seen, " "));
  };
  const auto stopped = [&] { return owner.closed().has_value() || server->done; };
  // The key is the gate's once the mirror has the domain: the observer hands it
  // on at once, and a Player takes longer to start than the pump to install it.
  ASSERT_TRUE(turn_until(nullptr, io, {&owner}, [&] {
    read();
    return (account_friend_name(replica.domain("social")) == "Friend 0" && replica.domain("host").has_value()) ||
           stopped();
  }, kProgramLimit)) << printed();
  ASSERT_FALSE(stopped()) << printed();
  ASSERT_TRUE(ever.empty()) << people_text();

  const auto native = launch_.at("native").get<std::string>();
  const std::string port = native.substr(native.rfind(':') + 1);
  const std::string pin = launch_.at("native_cert_sha256").get<std::string>();
  std::vector<std::string> passes;
  std::string players_printed;
  for (std::size_t i = 0; i < tries.size(); ++i) {
    const AccountPassTry& t = tries[i];
    SCOPED_TRACE(t.what);
    const std::string name = fmt::format("player-{}", i);
    const std::string person = fmt::format("p-{}", i);
    const auto made = wall_ms() - t.made_ago.count();
    const auto auth = signer.device_pass(fmt::format("pass-{}", i), t.key, "c-1", person, "Me", "own_device",
                                         fmt::format("device-{}", i), made);
    passes.push_back(std::get<brindlet_msp::AuthPass>(auth.value).token);
    entry_test::fs::create_directories(root_ / (name + "-evidence"));
    // A test window: in a window of the stream's size fitted to the display a
    // software renderer on a busy 2-core machine takes seconds over the last
    // capture of the ended screen's blurred picture, and the teardown watchdog
    // ends the Player unheard.
    AccountPlayer player(root_, name,
                         {"stream", "--host", "127.0.0.1", "--msp-port", port, "--cert-sha256", pin, "--identity-dir",
                          (root_ / (name + "-identity")).string(), "--name", name, "--evidence",
                          (root_ / (name + "-evidence")).string(), "--mute", "--close-after-end-ms", "0",
                          "--test-window"},
                         {{"BRINDLET_TICKET", passes.back()},
                          {"HOME", (root_ / "home").string()},
                          {"SDL_AUDIODRIVER", "dummy"}});
    ASSERT_GT(player.pid(), 0);
    const auto seen = [&] { return fmt::format("{}\n--- player:\n{}", people_text(), player.printed()); };
    if (!t.refusal.empty()) {
      // Refused at the door: the Player reports the gate's status, ends the run
      // as the host's doing, and the owner never saw anyone come. (A Player let
      // in would play on: its connection ends the wait too.)
      ASSERT_TRUE(turn_until(nullptr, io, {&owner}, [&] {
        read();
        return player.ended().has_value() || player.event("connected").has_value();
      }, kProgramLimit)) << seen();
      const auto error = player.event("error");
      ASSERT_TRUE(error.has_value()) << seen();
      EXPECT_EQ(error->value("message", ""), t.refusal) << seen();
      const auto ended = player.event("ended");
      ASSERT_TRUE(ended.has_value()) << seen();
      EXPECT_EQ(ended->value("reason", ""), "host_ended") << seen();
      EXPECT_EQ(player.ended(), std::optional<int>(5)) << "a refused join's status\n" << seen();
      EXPECT_FALSE(player.event("connected").has_value()) << seen();
      EXPECT_FALSE(player.event("session").has_value()) << seen();
      EXPECT_TRUE(ever.empty()) << seen();
    } else {
      // Admitted: the Player plays and the owner's model shows the pass's
      // person, come by its own device; the owner lets it go and the Player
      // ends its run by itself.
      ASSERT_TRUE(turn_until(nullptr, io, {&owner}, [&] {
        read();
        return (ever.contains(person) && player.event("session")) || player.ended().has_value();
      }, kProgramLimit)) << seen();
      ASSERT_TRUE(ever.contains(person)) << seen();
      EXPECT_EQ(ever.at(person), "own_device") << seen();
      EXPECT_EQ(player.event("session").value_or(nlohmann::json::object()).value("phase", ""), "playing") << seen();
      constexpr std::uint64_t remove_id = 21;
      ASSERT_TRUE(owner.send_model(
          "model.commands",
          bm::ModelRecord::Command{remove_id, "person.remove", bm::Value(bm::Map{{"id", bm::Value(person)}}), {}}));
      ASSERT_TRUE(turn_until(nullptr, io, {&owner}, [&] {
        read();
        return player.ended().has_value();
      }, kProgramLimit)) << seen();
      ASSERT_TRUE(answers.contains(remove_id)) << seen();
      EXPECT_TRUE(answers.at(remove_id).has_value()) << seen();
      EXPECT_EQ(player.event("ended").value_or(nlohmann::json::object()).value("reason", ""), "kicked") << seen();
      EXPECT_EQ(player.ended(), std::optional<int>(0)) << seen();
    }
    players_printed += player.printed();
  }
  // Only the good pass ever made a person.
  read();
  EXPECT_EQ(ever, (std::map<std::string, std::string>{{"p-2", "own_device"}})) << people_text();

  if (linked != nullptr) linked->drop();
  ASSERT_TRUE(turn_until(nullptr, io, {&owner}, [&] { return server->done; }, kProgramLimit)) << printed();
  EXPECT_TRUE(server->get());
  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  std::optional<int> status;
  ASSERT_TRUE(entry_test::eventually([&] { return (status = host_->wait(milliseconds(1))).has_value(); },
                                     kProgramLimit));
  EXPECT_EQ(*status, 0) << printed();
  expect_no_secret();
  // No pass, the secret each Player carried, reached what any program printed
  // or logged.
  const auto host_printed = printed() + entry_test::slurp(root_ / "data" / "host.log");
  for (const auto& pass : passes) {
    const std::string signature = pass.substr(pass.rfind('.') + 1);
    for (const std::string* out : std::array<const std::string*, 2>{&host_printed, &players_printed}) {
      EXPECT_EQ(out->find(pass.substr(0, pass.rfind('.'))), std::string::npos);
      EXPECT_EQ(out->find(signature), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace brindlet_app_host::test_support
