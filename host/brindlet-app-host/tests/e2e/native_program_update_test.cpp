// The real `brindlet` program, installed in a temporary install folder and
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
#include <brindlet_update/trial.hpp>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include <sys/wait.h>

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

  // A text member of `computer.update` ("kind", "code", "version"); "" when
  // there is none, and the whole value's text when it is not a map.
  std::string update(std::string_view member) const {
    const auto u = computer("update");
    if (!u) return {};
    if (u->if_map() == nullptr) return member == "kind" && u->if_text() != nullptr ? u->as_text() : std::string();
    const auto it = u->as_map().find(std::string(member));
    return it == u->as_map().end() || it->second.if_text() == nullptr ? std::string() : it->second.as_text();
  }

  // Asks for a check (command `id`) and turns until the update's kind is `kind`.
  bool check_until(boost::asio::io_context& io, std::uint64_t id, const std::string& kind) {
    return viewer.send_model("model.commands",
                             bm::ModelRecord::Command{id, "computer.update_check", bm::Value(bm::Map{}), {}}) &&
           until(io, [&] { return update("kind") == kind; });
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

  // Starts the host from an install folder in the test's folder, trusting the
  // test's key and fetching from `server`.
  bool start_bundled(const update_test::LoopbackServer& server) {
    const fs::path bin = root_ / "brindlet" / "bin";
    fs::create_directories(bin);
    fs::create_directories(root_ / "brindlet" / "share");
    entry_test::put(root_ / "brindlet" / brindlet_update::identity_file,
                    brindlet_update::identity_text("app.brindlet", "0.3.8"));
    std::error_code ec;
    fs::create_hard_link(entry_test::program_path(), bin / "brindlet", ec);
    if (ec) fs::copy_file(entry_test::program_path(), bin / "brindlet");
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
    const std::string bundled = (bin / "brindlet").string();
    ::setenv("BRINDLET_TEST_PROGRAM", bundled.c_str(), 1);
    const bool started = start_host({}, {{"BRINDLET_UPDATE_KEYS", (root_ / "keys").string()},
                                         {"BRINDLET_UPDATE_URL", "https://127.0.0.1:" + std::to_string(server.port()) + "/u"}});
    ::unsetenv("BRINDLET_TEST_PROGRAM");
    return started;
  }

  // ---- a packaged install: scripts/package, as a release is made

  // A build folder standing in for an optimised one: the host is this build's
  // program (the same binary for every version: the version is the install
  // folder's stamp), `host` names another program to pack in its place.
  fs::path stand_in_build(const std::string& host = {}) const {
    const fs::path built = root_ / ("built" + std::to_string(++builds_));
    fs::create_directories(built / "host" / "brindlet-app-host");
    if (host.empty()) {
      fs::copy_file(entry_test::program_path(), built / "host" / "brindlet-app-host" / "brindlet");
    } else {
      entry_test::put(built / "host" / "brindlet-app-host" / "brindlet", host);
    }
    for (const char* p : {"player/brindlet-player/brindlet-player", "shell/brindlet-shell",
                          "host/brindlet-app-host/brindlet-view-link"}) {
      fs::create_directories((built / p).parent_path());
      entry_test::put(built / p, "#!/bin/sh\nexit 0\n");
    }
    fs::create_directories(built / "shell" / "ui");
    entry_test::put(built / "shell" / "ui" / "index.html", "<p>");
    entry_test::put(built / "CMakeCache.txt", "CMAKE_PROJECT_VERSION:STATIC=0.3.8\n");
    return built;
  }

  // Runs scripts/package on `built` for `version`, signed by `signer` as
  // "k1", into `out`; true when it succeeded.
  bool pack(const fs::path& built, const std::string& version, const fs::path& out,
            const update_test::Signer& signer) const {
    const fs::path pem = root_ / "signing.pem";
    signer.write_private_pem(pem.string());
    const fs::path top = fs::path(BRINDLET_TEST_DATA_DIR).parent_path().parent_path().parent_path().parent_path();
    const auto status = brindlet_update::run_and_wait(brindlet_update::Program{
        (top / "scripts" / "package").string(),
        {"--key", pem.string(), "--key-id", "k1", "--version", version, "--notes", "Fixes.", "--out", out.string()},
        {{"BRINDLET_BUILT", built.string()}, {"TMPDIR", root_.string()}}});
    fs::remove(pem);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  static fs::path package_of(const fs::path& out, const std::string& version) {
    return out / "release" / version / ("brindlet-" + version + "-" + std::string(brindlet_update::platform_word()) + ".zip");
  }

  // Installs 0.3.8 the way a person does: unpacks its package into
  // root_/opt, which then holds the install folder `brindlet`.
  bool install_a() {
    const fs::path out = root_ / "a";
    if (!pack(stand_in_build(), "0.3.8", out, signer_)) return false;
    fs::create_directories(root_ / "opt");
    return brindlet_update::system_bundle_tools().unpack(package_of(out, "0.3.8"), root_ / "opt");
  }
  fs::path installed() const { return root_ / "opt" / "brindlet"; }

  // Every entry below root_/opt with its kind, mode and bytes (or link target).
  std::map<std::string, std::string> opt_files() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_ / "opt", ec), end; !ec && it != end; it.increment(ec)) {
      const auto status = it->symlink_status();
      std::string what = std::to_string(static_cast<int>(status.type())) + " " +
                         std::to_string(static_cast<unsigned>(status.permissions())) + " ";
      if (fs::is_symlink(status)) what += fs::read_symlink(it->path()).string();
      if (fs::is_regular_file(status)) what += update_test::sha256_hex(entry_test::slurp(it->path()));
      out[fs::relative(it->path(), root_ / "opt").string()] = what;
    }
    return out;
  }

  // Starts the installed host, trusting the key list of `out` and fetching
  // from `server`; the owner keeps the choice of when to install.
  bool start_installed(const update_test::LoopbackServer& server, const fs::path& keys) {
    const fs::path data = root_ / "data";
    fs::create_directories(data);
    store::Stored stored;
    stored.format = std::string(store::settings_format);
    stored.v = store::settings_version;
    stored.update_by_itself = false;
    entry_test::put(data / store::settings_file_name, store::render_settings(stored));
    const std::string program = (installed() / "bin" / "brindlet").string();
    ::setenv("BRINDLET_TEST_PROGRAM", program.c_str(), 1);
    const bool started = start_host({}, {{"BRINDLET_UPDATE_KEYS", keys.string()},
                                         {"BRINDLET_UPDATE_URL", "https://127.0.0.1:" + std::to_string(server.port()) + "/u"}});
    ::unsetenv("BRINDLET_TEST_PROGRAM");
    return started;
  }

  // The scripts of a service that answers with `envelope`, then serves `package`.
  static std::vector<update_test::LoopbackServer::Script> service(const std::string& envelope,
                                                                  std::shared_ptr<const std::string> package) {
    return {[envelope](update_test::Peer& peer) {
              if (peer.read_request().empty()) return;
              peer.send(update_test::answer("200 OK", "Content-Length: " + std::to_string(envelope.size()) + "\r\n",
                                            envelope));
            },
            update_test::package_script(std::move(package), update_test::Serving::ranges,
                                        std::make_shared<update_test::Served>())};
  }

  // The service of a folder scripts/package wrote for `version`: its signed
  // manifest, then its package.
  static std::vector<update_test::LoopbackServer::Script> service_of(const fs::path& out, const std::string& version) {
    return service(entry_test::slurp(out / "release" / "manifest.json"),
                   std::make_shared<const std::string>(entry_test::slurp(package_of(out, version))));
  }

  // The owner installs the ready update now.
  static bool install_now(HostView& view) {
    return view.viewer.send_model(
        "model.commands",
        bm::ModelRecord::Command{2, "computer.update_apply", bm::Value(bm::Map{{"when", bm::Value("now")}}), {}});
  }

  // The update reports filed so far (the queued report files).
  std::vector<std::string> update_reports() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_ / "reports", ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".json") continue;
      auto text = entry_test::slurp(it->path());
      if (text.find("\"kind\":\"update_failed\"") != std::string::npos) out.push_back(text);
    }
    return out;
  }

  static update_test::TrustedPki* pki_;
  update_test::Signer signer_;
  mutable int builds_ = 0;
  std::shared_ptr<const std::string> package_ = std::make_shared<const std::string>(std::string(5000, 'p'));
  boost::asio::io_context io_;
};
update_test::TrustedPki* NativeProgramUpdate::pki_ = nullptr;

TEST_F(NativeProgramUpdate, AnAskedCheckStagesTheOfferAndTheModelShowsItReady) {
  update_test::LoopbackServer server(service(envelope(), package_), &pki_->pki().server);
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
  update_test::write_zip(zip, {{"brindlet/share/install.json", K::file,
                                brindlet_update::identity_text("app.brindlet", "0.3.9"), 0644},
                               {"brindlet/bin/brindlet", K::file, entry_test::slurp(entry_test::program_path()), 0755}});
  package_ = std::make_shared<const std::string>(entry_test::slurp(zip));
  update_test::LoopbackServer server(service(envelope(), package_), &pki_->pki().server);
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
  ASSERT_TRUE(install_now(view));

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
  EXPECT_EQ(brindlet_update::system_bundle_tools().identity_value(root_ / "brindlet", brindlet_update::identity_key::version),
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

// A host run from the build tree, with a key it trusts, cannot replace the
// folder it runs from: the model says so from the start ("failed", "no_write")
// and no check ever reaches the service, even when asked for.
TEST_F(NativeProgramUpdate, FromTheBuildTreeTheUpdateFailsAsNoWriteWithoutAsking) {
  update_test::LoopbackServer server({}, &pki_->pki().server);
  entry_test::put(root_ / "keys", "k1 " + signer_.public_hex() + " " + std::string(brindlet_update::build_channel()) + "\n");
  ASSERT_TRUE(start_host({}, {{"BRINDLET_UPDATE_KEYS", (root_ / "keys").string()},
                              {"BRINDLET_UPDATE_URL", "https://127.0.0.1:" + std::to_string(server.port()) + "/u"}}))
      << printed();
  HostView view(io_, view_options());
  ASSERT_TRUE(view.until(io_, [&] { return view.computer("update").has_value(); })) << printed();
  EXPECT_EQ(view.update("kind"), "failed");
  EXPECT_EQ(view.update("code"), "no_write");
  ASSERT_TRUE(view.viewer.send_model("model.commands",
                                     bm::ModelRecord::Command{1, "computer.update_check", bm::Value(bm::Map{}), {}}));
  // An asked check would reach the service within moments.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  ASSERT_TRUE(view.until(io_, [&] { return std::chrono::steady_clock::now() > deadline; })) << printed();
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_EQ(view.update("kind"), "failed");
  EXPECT_EQ(view.update("code"), "no_write");
}

// ---- a packaged install updated from a signed package, with real programs

// 0.3.8 installed from its package finds 0.3.9 on the service, downloads it,
// checks its signature and digest, stages it, and installing hands over: the
// install folder is replaced whole and 0.3.9 serves from the same data folder.
TEST_F(NativeProgramUpdate, AnInstalledPackageIsUpdatedFromASignedPackage) {
  ASSERT_TRUE(install_a());
  const fs::path out = root_ / "b";
  ASSERT_TRUE(pack(stand_in_build(), "0.3.9", out, signer_));
  update_test::LoopbackServer server(service_of(out, "0.3.9"), &pki_->pki().server);
  ASSERT_TRUE(start_installed(server, out / "trusted-keys")) << printed();
  const auto old_pid = launch_.at("pid").get<int>();

  HostView view(io_, view_options());
  ASSERT_TRUE(view.until(io_, [&] { return view.update("kind") == "none"; })) << printed();
  ASSERT_TRUE(view.check_until(io_, 1, "ready")) << view.refusals << "\n" << printed();
  EXPECT_EQ(view.update("version"), "0.3.9");
  ASSERT_TRUE(install_now(view));
  (void)view.until(io_, [&] { return view.viewer.closed().has_value(); });
  const auto status = host_->wait(std::chrono::seconds(25));
  ASSERT_TRUE(status) << "the host did not end after handing over:\n" << printed();

  nlohmann::json launch;
  ASSERT_TRUE(entry_test::eventually(
      [&] {
        launch = nlohmann::json::parse(entry_test::slurp(root_ / "data" / "shell.launch"), nullptr, false);
        return launch.is_object() && launch.contains("pid") && launch["pid"] != old_pid;
      },
      kProgramLimit))
      << printed();
  const auto new_pid = launch["pid"].get<pid_t>();
  EXPECT_TRUE(entry_test::alive(new_pid));
  // The new host runs from the install folder's path, which now holds 0.3.9,
  // and the old folder is gone.
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(new_pid) + "/exe", ec), installed() / "bin" / "brindlet");
  EXPECT_EQ(brindlet_update::system_bundle_tools().identity_value(installed(), brindlet_update::identity_key::version),
            "0.3.9");
  const auto beside = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "opt")) names.insert(e.path().filename().string());
    return names;
  };
  EXPECT_TRUE(entry_test::eventually([&] { return beside() == std::set<std::string>{"brindlet"}; },
                                     std::chrono::seconds(20)));
  // It serves the owner from the same data folder.
  launch_ = launch;
  boost::asio::io_context io;
  ViewClient viewer(io, view_options(1));
  turn_until(nullptr, io, {&viewer}, [&] { return viewer.welcome().has_value() || viewer.closed().has_value(); },
             kProgramLimit);
  EXPECT_TRUE(viewer.welcome().has_value()) << (viewer.closed() ? viewer.closed()->reason : "no answer");
}

// A package whose bytes changed after signing is refused as it arrives: the
// host keeps running, nothing is staged, the install folder stays as it was,
// and the failure is reported once.
TEST_F(NativeProgramUpdate, APackageWhoseBytesChangedIsRefusedAndTheHostKeepsRunning) {
  ASSERT_TRUE(install_a());
  const auto before = opt_files();
  const fs::path out = root_ / "b";
  ASSERT_TRUE(pack(stand_in_build(), "0.3.9", out, signer_));
  std::string bytes = entry_test::slurp(package_of(out, "0.3.9"));
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  update_test::LoopbackServer server(
      service(entry_test::slurp(out / "release" / "manifest.json"), std::make_shared<const std::string>(bytes)),
      &pki_->pki().server);
  ASSERT_TRUE(start_installed(server, out / "trusted-keys")) << printed();

  HostView view(io_, view_options());
  ASSERT_TRUE(view.until(io_, [&] { return view.update("kind") == "none"; })) << printed();
  ASSERT_TRUE(view.check_until(io_, 1, "failed")) << view.refusals << "\n" << printed();
  EXPECT_EQ(view.update("code"), "bad_package");
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_FALSE(brindlet_update::read_staged(root_ / "data" / "updates"));
  EXPECT_TRUE(entry_test::alive(launch_.at("pid").get<pid_t>()));
  EXPECT_FALSE(host_->wait(std::chrono::milliseconds(500)).has_value()) << "the host ended";
  EXPECT_EQ(opt_files(), before);
  ASSERT_TRUE(entry_test::eventually([&] { return !update_reports().empty(); }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto reports = update_reports();
  ASSERT_EQ(reports.size(), 1u) << ::testing::PrintToString(reports);
  EXPECT_NE(reports.front().find("\"reason\":\"bad_package\""), std::string::npos) << reports.front();
}

// A new build that does not start is taken back: after its trials the old
// folder is swapped in again and the old build serves.
TEST_F(NativeProgramUpdate, ANewBuildThatDoesNotStartGivesTheOldOneBack) {
  ASSERT_TRUE(install_a());
  const auto before = opt_files();
  const fs::path out = root_ / "b";
  ASSERT_TRUE(pack(stand_in_build("#!/bin/sh\nexit 3\n"), "0.3.9", out, signer_));
  update_test::LoopbackServer server(service_of(out, "0.3.9"), &pki_->pki().server);
  ASSERT_TRUE(start_installed(server, out / "trusted-keys")) << printed();
  const auto old_pid = launch_.at("pid").get<int>();

  HostView view(io_, view_options());
  ASSERT_TRUE(view.until(io_, [&] { return view.update("kind") == "none"; })) << printed();
  ASSERT_TRUE(view.check_until(io_, 1, "ready")) << view.refusals << "\n" << printed();
  ASSERT_TRUE(install_now(view));
  (void)view.until(io_, [&] { return view.viewer.closed().has_value(); });
  ASSERT_TRUE(host_->wait(std::chrono::seconds(25))) << printed();

  nlohmann::json launch;
  ASSERT_TRUE(entry_test::eventually(
      [&] {
        launch = nlohmann::json::parse(entry_test::slurp(root_ / "data" / "shell.launch"), nullptr, false);
        return launch.is_object() && launch.contains("pid") && launch["pid"] != old_pid;
      },
      kProgramLimit));
  EXPECT_TRUE(entry_test::alive(launch["pid"].get<pid_t>()));
  EXPECT_EQ(opt_files(), before);
  // The old build, started again, shows why.
  launch_ = launch;
  HostView again(io_, view_options(1));
  ASSERT_TRUE(again.until(io_, [&] { return again.update("kind") == "failed"; })) << printed();
  EXPECT_EQ(again.update("code"), "did_not_start");
  EXPECT_EQ(again.update("version"), "0.3.9");
}

// Manifests that must not be believed: one changed after signing, one signed
// by a key the host does not trust, and one offering an older build. Each is
// answered for what it is, nothing is downloaded, and the install folder's
// files stay as they were.
TEST_F(NativeProgramUpdate, RefusedManifestsLeaveTheInstallAsItWas) {
  ASSERT_TRUE(install_a());
  const auto before = opt_files();
  // The signed releases: 0.3.9 by the trusted key and by a stranger, 0.3.7 by the trusted key.
  const fs::path trusted = root_ / "b";
  ASSERT_TRUE(pack(stand_in_build(), "0.3.9", trusted, signer_));
  const update_test::Signer stranger;
  const fs::path strange = root_ / "c";
  ASSERT_TRUE(pack(stand_in_build(), "0.3.9", strange, stranger));
  const fs::path older = root_ / "d";
  ASSERT_TRUE(pack(stand_in_build(), "0.3.7", older, signer_));
  auto envelope = nlohmann::json::parse(entry_test::slurp(trusted / "release" / "manifest.json"));
  std::string manifest = envelope["manifest"].get<std::string>();
  manifest.replace(manifest.find("Fixes."), 6, "Fixed!");
  envelope["manifest"] = manifest;
  const std::vector<std::string> envelopes = {envelope.dump(), entry_test::slurp(strange / "release" / "manifest.json"),
                                              entry_test::slurp(older / "release" / "manifest.json")};
  std::vector<update_test::LoopbackServer::Script> scripts;
  for (const auto& body : envelopes) scripts.push_back(service(body, nullptr).front());
  update_test::LoopbackServer server(scripts, &pki_->pki().server);
  ASSERT_TRUE(start_installed(server, trusted / "trusted-keys")) << printed();

  HostView view(io_, view_options());
  ASSERT_TRUE(view.until(io_, [&] { return view.update("kind") == "none"; })) << printed();
  struct Step {
    const char* what;
    std::string kind;
    std::string code;
  };
  const Step steps[] = {{"a changed manifest", "failed", "bad_signature"},
                        {"an untrusted key", "failed", "bad_signature"},
                        {"an older build", "none", ""}};
  std::uint64_t id = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ++id;
    ASSERT_TRUE(view.viewer.send_model(
        "model.commands", bm::ModelRecord::Command{id, "computer.update_check", bm::Value(bm::Map{}), {}}));
    // Each answer is taken once the service saw the request and the check ended.
    ASSERT_TRUE(view.until(io_, [&] {
      const auto kind = view.update("kind");
      return server.accepted() == static_cast<int>(id) && kind == step.kind && kind != "checking";
    })) << view.refusals << "\n" << printed();
    EXPECT_EQ(view.update("code"), step.code);
  }
  EXPECT_EQ(server.accepted(), 3) << "nothing was downloaded";
  EXPECT_FALSE(brindlet_update::read_staged(root_ / "data" / "updates"));
  EXPECT_EQ(opt_files(), before);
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
