// The real `brindlet` program, installed in a temporary application bundle and
// trusting a key made by the test, fetches its update from a service of the
// test's on the loopback interface when a viewer of the model asks for a check:
// the signed envelope, then the package, staged in the update folder and shown
// as `computer.update` "ready".
#include "e2e/program_host.hpp"

#include "brindlet_app_host/store/settings.hpp"
#include "support/bundles.hpp"
#include "support/package_server.hpp"
#include "support/signer.hpp"

#include <brindlet_model/record.hpp>
#include <brindlet_model/replica.hpp>
#include <brindlet_update/bundle.hpp>
#include <brindlet_update/files.hpp>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>

namespace brindlet_app_host::test_support {
namespace {

namespace bm = brindlet_model;
namespace fs = std::filesystem;

// A viewer of the model tracks that opens the host domain and keeps it as a
// replica.
struct HostView {
  HostView(boost::asio::io_context& io, ViewOptions options) : viewer(io, [&] {
    options.track.clear();
    options.records = {"model.state", "model.commands"};
    return options;
  }()) {}

  // Turns until `done` holds; false after the limit or when the viewer is closed.
  bool until(boost::asio::io_context& io, const std::function<bool()>& done) {
    return turn_until(nullptr, io, {&viewer}, [&] {
      while (auto r = viewer.take_record()) {
        auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
        if (!decoded) continue;
        if (const auto* a = decoded->get_if<bm::ModelRecord::Answer>(); a && !a->result) {
          refusals += std::to_string(a->id) + ": " + a->result.error().code + " ";
        }
        if (r->track != "model.state") continue;
        if (!opened && decoded->get_if<bm::ModelRecord::Domains>() != nullptr) {
          opened = viewer.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false});
        }
        (void)replica.apply(*decoded, 0);
      }
      return done() || viewer.closed().has_value();
    }, kProgramLimit) && !viewer.closed();
  }

  // `computer.{key}` of the host domain as the replica holds it.
  std::optional<bm::Value> computer(std::string_view key) const {
    const auto host = replica.domain("host");
    if (!host || host->if_map() == nullptr) return std::nullopt;
    const auto computer = host->as_map().find("computer");
    if (computer == host->as_map().end() || computer->second.if_map() == nullptr) return std::nullopt;
    const auto it = computer->second.as_map().find(key);
    if (it == computer->second.as_map().end()) return std::nullopt;
    return it->second;
  }

  ViewClient viewer;
  bm::Replica replica;
  bool opened = false;
  std::string refusals;  ///< the refused commands' ids and codes, for failure messages
};

class NativeProgramUpdate : public ProgramHost {
 protected:
  static void SetUpTestSuite() {
    pki_ = new update_test::TrustedPki(fs::path(::testing::TempDir()) /
                                       ("program-update-pki-" + std::to_string(::getpid())));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // The applier and the hosts it starts run in sessions of their own: every
  // process whose program lies in the test's folder goes with the test.
  void TearDown() override {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
      if (!link_ec && exe.string().starts_with(root_.string() + "/")) ::kill(std::stoi(name), SIGKILL);
    }
    ProgramHost::TearDown();
  }

  // The manifest of 0.3.9 for this build's platform, signed with `signer_`.
  std::string envelope() const {
    nlohmann::ordered_json m;
    m["format"] = 1;
    m["product"] = "brindlet";
    m["channel"] = std::string(brindlet_update::build_channel());
    m["version"] = "0.3.9";
    m["published_ms"] = 1765843200000;
    m["notes"] = "Fixes.";
    m["speaks"] = {{"msp", 2}, {"model", 1}, {"model_oldest", 1}};
    m["packages"][std::string(brindlet_update::platform_word())] = {
        {"file", "0.3.9/x.zip"}, {"size", package_->size()}, {"sha256", update_test::sha256_hex(*package_)}};
    const std::string text = m.dump();
    return update_test::envelope("k1", text, signer_.sign_hex(text));
  }

  // Starts the host from a bundle in the test's folder, trusting the test's key
  // and fetching from `server`.
  bool start_bundled(const update_test::LoopbackServer& server) {
    const fs::path macos = root_ / "Brindlet.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    entry_test::put(root_ / "Brindlet.app" / "Contents" / "Info.plist", update_test::info_plist("app.brindlet", "0.3.8"));
    std::error_code ec;
    fs::create_hard_link(entry_test::program_path(), macos / "brindlet", ec);
    if (ec) fs::copy_file(entry_test::program_path(), macos / "brindlet");
    entry_test::put(root_ / "keys", "k1 " + signer_.public_hex() + " " + std::string(brindlet_update::build_channel()) + "\n");
    // Installed by itself, a ready update would end this host at once: the owner
    // keeps the choice here, so that the ready state stays to be seen.
    const fs::path data = root_ / "data";
    fs::create_directories(data);
    store::Stored stored;
    stored.format = std::string(store::settings_format);
    stored.v = store::settings_version;
    stored.update_by_itself = false;
    entry_test::put(data / store::settings_file_name, store::render_settings(stored));
    const std::string bundled = (macos / "brindlet").string();
    ::setenv("BRINDLET_TEST_PROGRAM", bundled.c_str(), 1);
    const bool started = start_host({}, {{"BRINDLET_UPDATE_KEYS", (root_ / "keys").string()},
                                         {"BRINDLET_UPDATE_URL", "https://127.0.0.1:" + std::to_string(server.port()) + "/u"}});
    ::unsetenv("BRINDLET_TEST_PROGRAM");
    return started;
  }

  static update_test::TrustedPki* pki_;
  update_test::Signer signer_;
  std::shared_ptr<const std::string> package_ = std::make_shared<const std::string>(std::string(5000, 'p'));
  boost::asio::io_context io_;
};
update_test::TrustedPki* NativeProgramUpdate::pki_ = nullptr;

TEST_F(NativeProgramUpdate, AnAskedCheckStagesTheOfferAndTheModelShowsItReady) {
  auto served = std::make_shared<update_test::Served>();
  const std::string body = envelope();
  update_test::LoopbackServer server(
      {[body](update_test::Peer& peer) {
         if (peer.read_request().empty()) return;
         peer.send(update_test::answer("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n", body));
       },
       update_test::package_script(package_, update_test::Serving::ranges, served)},
      &pki_->pki().server);
  ASSERT_TRUE(start_bundled(server)) << printed();

  HostView view(io_, view_options());
  const auto update = [&] { return view.computer("update"); };
  // Before any check, the state is "none".
  ASSERT_TRUE(view.until(io_, [&] { return update().has_value(); })) << printed();
  EXPECT_EQ(*update(), bm::Value("none"));
  EXPECT_EQ(server.accepted(), 0) << "the first unasked check is minutes away";

  ASSERT_TRUE(view.viewer.send_model("model.commands",
                                     bm::ModelRecord::Command{1, "computer.update_check", bm::Value(bm::Map{}), {}}));
  const auto ready = [&] {
    const auto u = update();
    if (!u || u->if_map() == nullptr) return false;
    const auto kind = u->as_map().find("kind");
    return kind != u->as_map().end() && kind->second == bm::Value("ready");
  };
  ASSERT_TRUE(view.until(io_, ready)) << view.refusals << "\n" << printed();
  EXPECT_EQ(update()->as_map().at("version"), bm::Value("0.3.9"));
  EXPECT_EQ(update()->as_map().at("notes"), bm::Value("Fixes."));
  EXPECT_EQ(server.accepted(), 2);

  const auto staged = brindlet_update::read_staged(root_ / "data" / "updates");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->version, "0.3.9");
  EXPECT_EQ(entry_test::slurp(root_ / "data" / "updates" / staged->file), *package_);
}

// Installing now ends the host: its run winds down (the update task with it),
// it lets go of host.lock at once, and the applier it handed over to installs
// 0.3.9 and starts it. The host started again keeps the trusted keys.
TEST_F(NativeProgramUpdate, InstallingNowEndsTheHostAndTheNewBuildServes) {
  const fs::path zip = root_ / "package.zip";
  using K = update_test::ZipEntry::Kind;
  update_test::write_zip(zip, {{"Brindlet.app/Contents/Info.plist", K::file,
                                update_test::info_plist("app.brindlet", "0.3.9"), 0644},
                               {"Brindlet.app/Contents/MacOS/brindlet", K::file,
                                entry_test::slurp(entry_test::program_path()), 0755}});
  package_ = std::make_shared<const std::string>(entry_test::slurp(zip));
  auto served = std::make_shared<update_test::Served>();
  const std::string body = envelope();
  update_test::LoopbackServer server(
      {[body](update_test::Peer& peer) {
         if (peer.read_request().empty()) return;
         peer.send(update_test::answer("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n", body));
       },
       update_test::package_script(package_, update_test::Serving::ranges, served)},
      &pki_->pki().server);
  ASSERT_TRUE(start_bundled(server)) << printed();
  const auto old_pid = launch_.at("pid").get<int>();

  HostView view(io_, view_options());
  const auto kind = [&]() -> std::string {
    const auto u = view.computer("update");
    if (!u || u->if_map() == nullptr) return {};
    const auto k = u->as_map().find("kind");
    return k == u->as_map().end() || k->second.if_text() == nullptr ? std::string() : k->second.as_text();
  };
  ASSERT_TRUE(view.until(io_, [&] { return view.computer("update").has_value(); })) << printed();
  ASSERT_TRUE(view.viewer.send_model("model.commands",
                                     bm::ModelRecord::Command{1, "computer.update_check", bm::Value(bm::Map{}), {}}));
  ASSERT_TRUE(view.until(io_, [&] { return kind() == "ready"; })) << view.refusals << "\n" << printed();
  ASSERT_TRUE(view.viewer.send_model(
      "model.commands",
      bm::ModelRecord::Command{2, "computer.update_apply", bm::Value(bm::Map{{"when", bm::Value("now")}}), {}}));

  // The host ends the viewer's session and then itself, well within the
  // applier's wait for its lock.
  (void)view.until(io_, [&] { return view.viewer.closed().has_value(); });
  const auto status = host_->wait(std::chrono::seconds(25));
  ASSERT_TRUE(status) << "the host did not end after handing over:\n" << printed();
  EXPECT_EQ(*status, 0) << printed();
  EXPECT_NE(host_->out().find("\"event\":\"updating\""), std::string::npos) << printed();

  // The applier found it gone: 0.3.9 is installed, tried, and serves.
  const fs::path updates = root_ / "data" / "updates";
  const auto last = [&] { return brindlet_update::read_last(updates); };
  ASSERT_TRUE(entry_test::eventually([&] { return last().has_value(); }, kProgramLimit));
  EXPECT_EQ(brindlet_update::outcome_word(last()->outcome), std::string_view("trying"));
  EXPECT_EQ(brindlet_update::system_bundle_tools().plutil_extract(root_ / "Brindlet.app", "CFBundleShortVersionString"),
            "0.3.9");
  nlohmann::json launch;
  ASSERT_TRUE(entry_test::eventually(
      [&] {
        launch = nlohmann::json::parse(entry_test::slurp(root_ / "data" / "shell.launch"), nullptr, false);
        return launch.is_object() && launch.contains("pid") && launch["pid"] != old_pid;
      },
      kProgramLimit));
  EXPECT_TRUE(entry_test::alive(launch["pid"].get<pid_t>()));

  // The host it started again has the keys, so an updater of its own.
  const auto plan = nlohmann::json::parse(entry_test::slurp(updates / "plan.json"), nullptr, false);
  ASSERT_TRUE(plan.is_object());
  EXPECT_NE(plan["host"]["env"].dump().find("\"BRINDLET_UPDATE_KEYS\""), std::string::npos) << plan.dump();
}

// Without a trusted key the host has no updater, and its model no `computer.update`.
TEST_F(NativeProgramUpdate, WithoutAnUpdaterTheComputerHasNoUpdate) {
  ASSERT_TRUE(start_host()) << printed();
  HostView view(io_, view_options());
  ASSERT_TRUE(view.until(io_, [&] { return view.computer("version").has_value(); })) << printed();
  EXPECT_EQ(view.computer("update"), std::nullopt);
}

}  // namespace
}  // namespace brindlet_app_host::test_support
