// A viewer of ours watches the real `brindlet` program while it is asked to
// restart (SIGHUP): the viewer is closed with code 6, the host says
// `restarting` with the new process's number and exits 0, and the new host
// takes the restart record, saying in its log that it returns from a restart
// of the first one. The view link the owner copied before the restart is the
// one the owner copies after it, and still lets a guest in; its secret is in
// no file of the host's data folder. The new host then stops on SIGTERM and
// exits 0.
#include "entry/scratch.hpp"
#include "support/shell_proof.hpp"

#include "e2e/native_host.hpp"

#include <brindlet_model/record.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <expected>
#include <map>
#include <sys/prctl.h>

using namespace entry_test;

namespace brindlet_app_host::test_support {
namespace {

using std::chrono::seconds;

// Generous: a sanitized host beside other builds is slow to start.
constexpr auto kNativeRestartLimit = seconds(150);
// How long the owner waits for the model and for an answer.
constexpr auto kAnswerLimit = seconds(30);

// The exit status of a process this test adopted (it is a subreaper), or
// nothing after `limit`.
std::optional<int> wait_adopted(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    if (r < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace bm = brindlet_model;

// The owner's view of a host, as the shell joins it: the shell's proof, no
// picture, the model tracks.
ViewOptions owner_options(const nlohmann::json& launch) {
  ViewOptions options;
  const auto native = launch.at("native").get<std::string>();
  options.port = static_cast<std::uint16_t>(std::stoi(native.substr(native.find(':') + 1)));
  options.pin = launch.at("native_cert_sha256").get<std::string>();
  // A proof of its own: the watching viewer's is not taken twice.
  options.auth.value = shell_auth(launch, 1);
  options.track.clear();
  options.records = {"model.state", "model.commands", "facts"};
  return options;
}

// The owner's model link: what came on it so far, and commands sent on it.
struct OwnerLink {
  OwnerLink(boost::asio::io_context& io, const nlohmann::json& launch) : io(io), client(io, owner_options(launch)) {}

  // Reads what came: whether the model's domains were announced, and answers.
  void read() {
    while (auto r = client.take_record()) {
      auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
      if (!decoded) continue;
      if (r->track == "model.state" && decoded->get_if<bm::ModelRecord::Domains>() != nullptr) domains = true;
      if (const auto* a = decoded->get_if<bm::ModelRecord::Answer>(); r->track == "model.commands" && a != nullptr) {
        answers.insert_or_assign(a->id, *a);
      }
    }
  }

  // Turns until the model is there, then sends `name` with `args` as command
  // `id` and gives its answer (none when it did not come in time).
  std::optional<bm::ModelRecord::Answer> command(std::uint64_t id, const std::string& name, bm::Value args) {
    const auto ready = [&] { read(); return domains || client.closed().has_value(); };
    if (!turn_until(nullptr, io, {&client}, ready, kAnswerLimit) || !domains) return std::nullopt;
    if (!client.send_model("model.commands", bm::ModelRecord::Command{id, name, std::move(args), {}})) {
      return std::nullopt;
    }
    const auto answered = [&] { read(); return answers.contains(id) || client.closed().has_value(); };
    turn_until(nullptr, io, {&client}, answered, kAnswerLimit);
    if (!answers.contains(id)) return std::nullopt;
    return answers.at(id);
  }

  boost::asio::io_context& io;
  ViewClient client;
  bool domains = false;
  std::map<std::uint64_t, bm::ModelRecord::Answer> answers;
};

// Opens hosting to everyone and copies the view link as the owner's shell
// does: the link's text and whether it was made now; else what went wrong.
std::expected<std::pair<std::string, bool>, std::string> copy_link(boost::asio::io_context& io,
                                                                   const nlohmann::json& launch) {
  OwnerLink owner(io, launch);
  const auto failed = [&](std::string what) {
    const auto& closed = owner.client.closed();
    return std::unexpected(what + (closed ? " (closed: " + closed->reason + ")" : std::string()) + " " +
                           ::testing::PrintToString(owner.client.seen()));
  };
  const auto opened = owner.command(1, "hosting.set", bm::Value(bm::Map{{"scope", bm::Value("everyone")}}));
  if (!opened) return failed("hosting.set: no answer");
  if (!opened->result) return failed("hosting.set: " + opened->result.error().code);
  const auto copied = owner.command(2, "link.copy", bm::Value(bm::Map{}));
  if (!copied) return failed("link.copy: no answer");
  if (!copied->result) return failed("link.copy: " + copied->result.error().code);
  if (!copied->result->get("address").is_text()) return failed("link.copy: no address");
  return std::pair{copied->result->get("address").as_text(), copied->result->get("made").as_bool()};
}

TEST(NativeRestart, TheViewerReadsCodeSixAndTheSuccessorReturnsFromTheRestart) {
  // The successor is started by the host, which then exits: adopting it lets
  // the test read its exit status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path root = make_scratch("brindlet-restart");
  const fs::path data = root / "data";
  auto host = std::make_unique<Running>(
      std::vector<std::string>{"--local", "--fixture", "--no-netcheck", "--native-port", "0", "--wt-port", "0",
                               "--data", data.string()},
      std::map<std::string, std::string>{{"HOME", (root / "home").string()}}, root);
  ASSERT_GT(host->pid(), 0);
  ASSERT_TRUE(eventually([&] { return host->out().find("\"event\":\"listening\"") != std::string::npos; }, kNativeRestartLimit))
      << host->err();
  const auto launch = nlohmann::json::parse(slurp(data / "shell.launch"));
  const auto first_instance = launch.at("instance").get<std::string>();
  const auto native = launch.at("native").get<std::string>();
  ViewOptions options;
  options.port = static_cast<std::uint16_t>(std::stoi(native.substr(native.find(':') + 1)));
  options.pin = launch.at("native_cert_sha256").get<std::string>();
  options.auth.value = shell_auth(launch);

  boost::asio::io_context io;
  ViewClient viewer(io, options);
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] {
    return viewer.phase() == ViewClient::Phase::viewing || viewer.closed().has_value();
  }, kNativeRestartLimit)) << ::testing::PrintToString(viewer.seen());
  ASSERT_FALSE(viewer.closed()) << viewer.closed()->reason;

  // The owner copies a view link before the restart.
  const auto before = copy_link(io, launch);
  ASSERT_TRUE(before) << before.error() << host->err();
  EXPECT_TRUE(before->second) << "a new link";
  const auto fragment = before->first.find('#');
  ASSERT_NE(fragment, std::string::npos) << "the copied link carries its secret";
  const std::string secret = before->first.substr(fragment + 1);

  ASSERT_EQ(::kill(host->pid(), SIGHUP), 0);
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] { return viewer.closed().has_value(); }, kNativeRestartLimit));
  EXPECT_EQ(viewer.closed()->code, 6u) << viewer.closed()->reason;
  ASSERT_EQ(host->wait(kNativeRestartLimit), 0) << host->err();

  // The last line names the successor.
  const auto out = host->out();
  ASSERT_TRUE(out.ends_with("}\n")) << out;
  const auto last = out.substr(out.rfind('\n', out.size() - 2) + 1);
  const auto event = nlohmann::json::parse(last, nullptr, false);
  ASSERT_FALSE(event.is_discarded()) << out;
  ASSERT_EQ(event.value("event", ""), "restarting") << out;
  const auto successor = static_cast<pid_t>(event.at("pid").get<std::int64_t>());
  ASSERT_GT(successor, 0);

  // The successor honoured the record the first host wrote (it takes it, so
  // the file itself is gone by then) and serves.
  const std::string returning = "returning from a restart of " + first_instance;
  const bool served = eventually([&] {
    const auto log = slurp(data / "host.log");
    return log.find(returning) != std::string::npos && log.find("listening: instance") != std::string::npos;
  }, kNativeRestartLimit);
  EXPECT_TRUE(served) << slurp(data / "host.log") << slurp(data / "host.log.1");
  EXPECT_NE(slurp(data / "host.log.1").find("ending: Restart"), std::string::npos) << slurp(data / "host.log.1");
  EXPECT_NE(slurp(data / "host.log").find("view link kept"), std::string::npos) << slurp(data / "host.log");

  // The owner's link outlives the restart: copying it again gives the same
  // link, and a guest comes in by it.
  nlohmann::json successor_launch;
  ASSERT_TRUE(eventually([&] {
    successor_launch = nlohmann::json::parse(slurp(data / "shell.launch"), nullptr, false);
    return successor_launch.is_object() && successor_launch.value("instance", "") != first_instance;
  }, kNativeRestartLimit)) << slurp(data / "host.log");
  const auto after = copy_link(io, successor_launch);
  ASSERT_TRUE(after) << after.error() << slurp(data / "host.log");
  EXPECT_EQ(after->first, before->first) << "the same link";
  EXPECT_FALSE(after->second) << "not a new one";
  {
    auto guest_options = owner_options(successor_launch);
    guest_options.records.clear();
    guest_options.track = "video.main";
    std::string token = before->first.substr(before->first.find("/v/") + 3);
    token[token.find('#')] = '.';
    guest_options.auth = brindlet_msp::Auth{brindlet_msp::AuthLink{token}};
    ViewClient guest(io, std::move(guest_options));
    ASSERT_TRUE(turn_until(nullptr, io, {&guest}, [&] {
      return guest.phase() == ViewClient::Phase::viewing || guest.closed().has_value();
    }, kNativeRestartLimit)) << ::testing::PrintToString(guest.seen());
    EXPECT_EQ(guest.phase(), ViewClient::Phase::viewing) << ::testing::PrintToString(guest.seen());
  }
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(slurp(entry.path()).find(secret), std::string::npos) << entry.path() << " holds the link's secret";
  }

  ASSERT_EQ(::kill(successor, SIGTERM), 0);
  EXPECT_EQ(wait_adopted(successor, kNativeRestartLimit), 0) << slurp(data / "host.log");
  EXPECT_FALSE(fs::exists(data / "restart.json"));
  EXPECT_FALSE(fs::exists(data / "shell.launch"));
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace brindlet_app_host::test_support
