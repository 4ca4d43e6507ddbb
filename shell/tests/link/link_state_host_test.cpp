// The link state against the real host program: the shell's join to `brindlet
// --local --fixture`, an Open of the host domain's wanted paths, and every record the
// host sends fed through the replica's rules into the tray state; then a tray request
// sent as the host's command, answered, and seen in the next state.
#include "brindlet_shell/link.hpp"
#include "brindlet_shell/link_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/record.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp/wire.hpp"
#include "support/quic_fixture.hpp"
#include "support/temp_folder.hpp"

namespace brindlet_shell::link_state_host_test {
namespace {

namespace asio = boost::asio;
namespace bm = brindlet_model;
namespace msp = brindlet_msp;
using brindlet_msp_quic::test_support::run_until;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Gives nothing both when the path leads nowhere and when the value there is not a text. Compared
// with an optional field of the tray state, either case therefore has to read as absent.
std::optional<std::string> text_at(const bm::Value& v, std::initializer_list<std::string> path) {
  const bm::Value* at = v.at_path(std::vector<std::string>(path));
  if (at == nullptr || at->if_text() == nullptr) return std::nullopt;
  return *at->if_text();
}

// Looks through the commands of each domain in the record, since the tray's flags depend on
// commands of more than one domain.
bool lists(const bm::ModelRecord::Domains& d, std::string_view command) {
  for (const auto& h : d.domains) {
    for (const auto& c : h.commands) {
      if (c == command) return true;
    }
  }
  return false;
}

/// One track stream's first bytes and one record on it, length first.
std::vector<std::uint8_t> unit_of(std::uint16_t track, std::uint8_t schema, const bm::ModelRecord& record) {
  std::vector<std::uint8_t> out(4);
  (void)msp::UnitHeader{track, 6, 0}.write(out);
  const auto encoded = record.encode();
  // The kind comes from the encoded record itself, while the track id and schema have to be the
  // ones the host announced in its track configuration.
  msp::RecordHeader header;
  header.track = track;
  header.kind = encoded.kind;
  header.schema = schema;
  const auto bytes = msp::Record::to_vec(header, encoded.body);
  const auto n = static_cast<std::uint32_t>(bytes.size());
  // The length goes out lowest byte first: 300 bytes, 0x12C, become 2C 01 00 00. It counts the
  // record with its header, but not the unit header or these four bytes.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

TEST(LinkStateHost, TheTrayStateFollowsTheRealHostsSnapshotAndAnswers) {
#ifndef BRINDLET_HOST_PROGRAM
  GTEST_SKIP() << "no host program in this build";
#else
  test_support::TempFolder folder;
  const auto root = folder.path / "root";
  std::filesystem::create_directories(root);
  ::setenv("BRINDLET_DATA_DIR", root.c_str(), 1);
  // The child inherits the data folder variable set just above, so the variable has to be in place
  // before the fork. If the exec fails, `_exit` ends the child without running the test's
  // destructors a second time.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(BRINDLET_HOST_PROGRAM, BRINDLET_HOST_PROGRAM, "--local", "--fixture", "--no-netcheck", "--native-port",
            "0", "--wt-port", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // This has to come before `reap` is built: a failed fork gives -1, and `kill(-1, SIGKILL)` would
  // signal every process this user may signal.
  ASSERT_GT(pid, 0);
  // A failed ASSERT returns from the test at once, so the cleanup sits in a destructor. It is
  // declared after `folder` and so runs first: the host is gone before the folder object is
  // destroyed.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::unsetenv("BRINDLET_DATA_DIR");
    }
  } reap{pid};

  std::optional<door::Door> found;
  const auto end = std::chrono::steady_clock::now() + seconds(60);
  // The host writes its launch file some time after it starts, so a failed load counts as "not
  // yet" and is tried again until the deadline.
  while (!found && std::chrono::steady_clock::now() < end) {
    if (auto d = door::load(root / "host")) found = *d;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(found) << "no launch file";

  asio::io_context io;
  // The outer optional says that the coroutine has finished, the inner expected whether the join
  // worked. The wait below needs just the first; the error text is read after it.
  std::optional<std::expected<link::JoinedLink, std::string>> joined;
  asio::co_spawn(
      io,
      [&]() -> link::Task<void> {
        auto r = co_await link::connect(*found);
        joined = std::move(r);
      },
      asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return joined.has_value(); }, seconds(30)));
  ASSERT_TRUE(*joined) << joined->error();
  link::JoinedLink& j = **joined;

  std::vector<link::TrayPost> posts;
  link::LinkState state([&](link::TrayPost p) {
    posts.push_back(std::move(p));
    return true;
  });
  // No session loop runs here, so the test sets the flag itself, before the first record is
  // published.
  state.linked = true;

  struct Track {
    std::uint16_t id = 0;
    std::uint8_t schema = 0;
  };
  // Filled from the host's configuration frames, by track name. `send` reads it with `at`, which
  // throws for a name that has not arrived.
  std::map<std::string, Track> tracks;
  std::optional<bm::ModelRecord::Domains> domains;
  std::optional<bm::ModelRecord::Snapshot> snapshot;
  std::optional<link::TrayState> at_snapshot;
  // Both readers feed this one channel, so the loop below takes configurations and records one at
  // a time. The local sender is destroyed once they are started, so that this function does not
  // hold the channel open.
  auto [tx, rx] = link::reader_channel(io.get_executor());
  asio::co_spawn(io, link::control_reader(j.control, tx), asio::detached);
  asio::co_spawn(io, link::stream_acceptor(j.hub, tx), asio::detached);
  { auto gone = std::move(tx); }
  asio::co_spawn(
      io,
      [&]() -> link::Task<void> {
        while (auto item = co_await rx.recv()) {
          if (const auto* c = std::get_if<link::ReaderItem::Control>(&item->value)) {
            if (c->frame.kind != static_cast<std::uint8_t>(msp::ControlKind::track_config)) continue;
            const std::string body(c->frame.body.begin(), c->frame.body.end());
            if (auto config = msp::TrackConfig::deserialize(body)) {
              tracks[config->track] = Track{config->id, config->schema_version};
            }
            continue;
          }
          const auto& bytes = std::get<link::ReaderItem::Record>(item->value).bytes;
          // The bytes are read twice: here for the test's own copies of the records, and below by
          // the replica, which applies them as it would in the shell.
          const auto record = bm::Replica::read_record(bytes);
          if (record) {
            if (const auto* d = record->get_if<bm::ModelRecord::Domains>()) domains = *d;
          }
          auto events = state.replica.take_bytes(bytes, state.replica.clock_ms(std::chrono::steady_clock::now()));
          if (events) state.publish_tray(std::move(*events));
          const auto* s = record ? record->get_if<bm::ModelRecord::Snapshot>() : nullptr;
          // Keeps the first host snapshot together with the tray state it led to. The copy has to
          // follow `publish_tray`; later patches may move the live state on, and the comparison
          // would then no longer hold.
          if (s != nullptr && s->domain == "host" && !snapshot) {
            snapshot = *s;
            at_snapshot = state.last_posted;
          }
        }
      },
      asio::detached);

  // Opens a new stream for each record. The bytes are built at once and moved into the coroutine,
  // so neither `record` nor the locals here need to outlive the call. If no stream opens, nothing
  // is reported and the caller's next wait runs out.
  const auto send = [&](const char* track_name, const bm::ModelRecord& record) {
    const Track t = tracks.at(track_name);
    auto bytes = unit_of(t.id, t.schema, record);
    asio::co_spawn(
        io,
        [&j, bytes = std::move(bytes)]() -> link::Task<void> {
          auto id = j.connection()->open_stream(false, 0);
          if (!id) co_return;
          auto stream = j.hub->send(*id);
          (void)co_await stream->write_all(bytes);
        },
        asio::detached);
  };

  ASSERT_TRUE(run_until(io, [&] { return tracks.contains("model.state") && tracks.contains("model.commands"); },
                        seconds(20)));
  // Asks for the paths the replica itself names for the host domain, so the snapshot covers what
  // the tray state is derived from.
  const auto& wanted = state.replica.open_paths.at("host");
  send("model.state", bm::ModelRecord::Open{"host", wanted, std::nullopt, std::nullopt, false});
  ASSERT_TRUE(run_until(io, [&] { return snapshot.has_value(); }, seconds(20)));
  ASSERT_TRUE(domains) << "no Domains record before the snapshot";
  ASSERT_TRUE(at_snapshot);

  // The state right after the snapshot reads what the snapshot holds.
  const bm::Value& host = *snapshot->value;
  const link::TrayState& s = *at_snapshot;
  EXPECT_EQ(s.host_rev, snapshot->rev);
  EXPECT_TRUE(s.linked);
  ASSERT_TRUE(s.scope) << "the fixture host shows a hosting scope";
  EXPECT_EQ(s.scope, text_at(host, {"hosting", "scope"}));
  EXPECT_EQ(s.sign_mode, text_at(host, {"share", "sign", "mode"}));
  // Unlike the optional texts, this field is a plain number, so a missing or non-integer value is
  // expected to read as 0.
  const bm::Value* held = host.at_path(std::vector<std::string>{"clips", "held_s"});
  EXPECT_EQ(s.held_s, held != nullptr && held->if_int() != nullptr ? *held->if_int() : 0);
  EXPECT_EQ(s.may_set, lists(*domains, "hosting.set"));
  EXPECT_EQ(s.may_step_down, lists(*domains, "hosting.step_down"));
  EXPECT_EQ(s.may_copy, lists(*domains, "link.copy"));
  EXPECT_EQ(s.may_clip, lists(*domains, "clip.make"));
  EXPECT_EQ(s.may_clear, lists(*domains, "rewind.clear"));
  EXPECT_TRUE(s.may_set) << "the shell is the host's owner";

  // A scope chosen in the tray: shown at once, sent, answered, then the host's own.
  const std::string target = *s.scope == "off" ? "only_me" : "off";
  posts.clear();
  // The scope travels twice: in the command's arguments for the host, and as the path and value to
  // show until the host answers. `target` differs from the current scope ("off" gives "only_me",
  // anything else gives "off"), so the change can be seen.
  state.send_tray_request(link::TrayRequest{"hosting.set", bm::Value(bm::Map{{"scope", bm::Value(target)}}),
                                            std::nullopt, std::pair{std::string("hosting.scope"), bm::Value(target)},
                                            link::tray_tag::scope});
  ASSERT_EQ(state.last_posted->scope, target);
  ASSERT_EQ(state.replica.outbox.size(), 1u);
  // Nothing else empties the outbox here. `send` encodes the record before it returns, so the
  // entry can be popped right after.
  send("model.commands", state.replica.outbox.front());
  state.replica.outbox.pop_front();
  const auto answered = [&] {
    for (const auto& p : posts) {
      if (std::holds_alternative<link::TrayAnswer>(p)) return true;
    }
    return false;
  };
  // An answer alone is not enough: an accepted override may stay until the host's copy has caught
  // up. Once it is gone, the scope checked below comes from the copy.
  ASSERT_TRUE(run_until(io, [&] { return answered() && state.replica.pending_overrides.empty(); }, seconds(20)));
  for (const auto& p : posts) {
    if (const auto* a = std::get_if<link::TrayAnswer>(&p)) {
      EXPECT_EQ(a->tag, link::tray_tag::scope);
      // The streamed text is evaluated just when the check fails. On success
      // `std::get<std::string>` would throw, as the outcome then holds a value.
      EXPECT_TRUE(std::holds_alternative<bm::Value>(a->outcome)) << std::get<std::string>(a->outcome);
    }
  }
  EXPECT_EQ(state.last_posted->scope, target);
  EXPECT_GT(state.last_posted->host_rev.value_or(0), snapshot->rev);

  j.connection()->close(0, "shell");
  // The condition is never met, so this simply runs the loop for 200 ms to give the close time to
  // go out.
  run_until(io, [] { return false; }, milliseconds(200));
#endif
}

}  // namespace
}  // namespace brindlet_shell::link_state_host_test
