// The real `brindlet` program on a computer with an account, against a
// stand-in for the service on loopback (TLS with a test certificate the host
// is told to trust): the host signs in with its device key from the vault,
// and a computer the account record does not name yet is enrolled, written
// into the record, and the host restarts into it; on first run the owner makes
// an account through the model and the host restarts signed in. No token, key,
// signature or recovery code reaches what the host prints.
#include "e2e/program_host.hpp"

#include "account/signin_service.hpp"

#include "brindlet_app_host/account/account_file.hpp"
#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/forget.hpp"
#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/vault.hpp"

#include <brindlet_model/record.hpp>

#include <fmt/format.h>

#include <csignal>
#include <thread>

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

}  // namespace
}  // namespace brindlet_app_host::test_support
