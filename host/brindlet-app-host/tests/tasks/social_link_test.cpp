// The social mirror task over the real link to the service's model, against a
// fake model service on loopback (TLS with a test certificate). Only the
// sign-in is a double: it hands out a fixed token, and a fresh one after the
// old one was forgotten.
#include "brindlet_app_host/program/service_link.hpp"
#include "brindlet_app_host/tasks/social_mirror.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "drive.hpp"
#include "fake_service.hpp"

namespace {

using namespace brindlet_app_host;
using namespace brindlet_app_host::tasks;
using namespace link_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using brindlet_model::ModelRecord;
using brindlet_model::Value;

// Stands between the mirror task and the real link code. Calls go into one list in the order they
// happen, so a test can check the sequence across sign-in, connecting and link loss as well as the
// counts.
struct LinkPorts : SocialPorts {
  // Passed to each connect; a test adds its certificate here before starting the task.
  brindlet_link::ConnectOptions options;
  int sign_ins = 0;
  std::vector<std::string> calls;
  std::vector<ModelRecord> applied;
  std::optional<brindlet_link::LinkOutbox> outbox;  // as the mirror holds it

  asio::awaitable<std::expected<std::string, ServiceError>> open_session() override {
    ++sign_ins;
    calls.push_back("open_session");
    // The number in the token tells which sign-in it came from, so tok-2 later on proves that a
    // second sign-in took place.
    co_return fmt::format("tok-{}", sign_ins);
  }
  void forget_token() override { calls.push_back("forget_token"); }
  void sign_out(std::optional<std::string> reason) override { calls.push_back("sign_out:" + reason.value_or("-")); }
  asio::awaitable<ConnectResult> connect(std::string address, std::string token) override {
    // Noted before the attempt, so connections that fail or are refused are counted too.
    calls.push_back("connect " + token);
    co_return co_await connect_service_link(std::move(address), std::move(token), "desk", options);
  }
  void install_link(const std::shared_ptr<ServiceLink>& link) override {
    calls.push_back("install");
    // The outbox is taken from the concrete link class, so the cast must succeed. The ASSERT lines
    // leave the function on failure, which they can do only because it returns void.
    auto* model_link = dynamic_cast<ModelServiceLink*>(link.get());
    ASSERT_NE(model_link, nullptr);
    outbox = model_link->take_outbox();  // an earlier outbox is dropped
    ASSERT_TRUE(outbox.has_value());
    // Sent on each new link. The fake service waits for this record before it does anything else,
    // so without it the script would stall.
    outbox->send(ModelRecord(ModelRecord::Open{"social", {""}, std::nullopt, std::nullopt, false}));
  }
  void apply_record(const ModelRecord& record) override { applied.push_back(record); }
  void link_lost() override { calls.push_back("link_lost"); }
  void file_storm_report(std::uint32_t count) override { calls.push_back(fmt::format("storm {}", count)); }
};

// Replaces the task's sleep, clock and log with recorders, while the network traffic runs for real
// on the context.
struct SocialLinkTaskRig {
  asio::io_context io;
  std::shared_ptr<LinkPorts> ports = std::make_shared<LinkPorts>();
  std::vector<std::int64_t> slept_s;
  std::vector<std::string> lines;
  // By default the task never parks; a test whose service stays away must set a limit, since
  // sleeps that take no time would let the retries go on without end.
  std::size_t sleeps_before_parking = SIZE_MAX;
  bool parked = false;

  std::shared_ptr<Spawned<bool>> start(std::string service) {
    SocialMirrorTask::Config config;
    config.service = std::move(service);
    config.signed_in = true;
    config.enrolled = true;
    // No real waiting; after enough waits the task parks for good.
    config.sleep = [this](milliseconds d) -> asio::awaitable<void> {
      // Whole seconds, with any fraction cut off.
      slept_s.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      if (slept_s.size() >= sleeps_before_parking) {
        parked = true;
        // A timer at the far end of time holds the coroutine here, and the test can stop driving
        // once it sees the parked flag.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    };
    const SteadyTime now = SteadyTime{} + 1000h;  // every link end at one instant
    config.clock = [now] { return now; };
    config.info = [this](std::string_view target, std::string_view line) {
      lines.push_back(std::string(target) + ": " + std::string(line));
    };
    task = std::make_shared<SocialMirrorTask>(ports, std::move(config));
    // The task is handed over as a parameter and not captured: parameters are copied into the
    // coroutine's frame, while the lambda object itself is gone after this statement.
    return spawn(io, [](std::shared_ptr<SocialMirrorTask> t) -> asio::awaitable<bool> {
      co_await t->run();
      co_return true;
    }(task));
  }

  std::shared_ptr<SocialMirrorTask> task;
};

TEST(SocialLink, AServiceThatCannotBeReachedIsTriedAgainAfter1To30Seconds) {
  SocialLinkTaskRig rig;
  std::uint16_t closed_port = 0;
  {
    // Opened only to learn a port number; once the scope ends nothing listens there and connecting
    // fails.
    FakeModelService gone(rig.io);
    closed_port = gone.port();
  }
  rig.sleeps_before_parking = 8;
  auto done = rig.start(fmt::format("http://127.0.0.1:{}/", closed_port));
  // Parking is the expected way out. Watching for the task's end as well makes an early return
  // show at once instead of after the time limit.
  ASSERT_TRUE(drive(rig.io, [&] { return rig.parked || done->done; }));
  // The wait doubles from 1 s and is capped: after 16 the next would be 32, which becomes 30 and
  // stays there.
  EXPECT_EQ(rig.slept_s, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(rig.ports->sign_ins, 1) << "the token is kept";
  // One attempt before each of the eight waits; the task parks in the eighth, so there is no
  // ninth.
  EXPECT_EQ(std::count(rig.ports->calls.begin(), rig.ports->calls.end(), "connect tok-1"), 8);
  ASSERT_FALSE(rig.lines.empty());
  EXPECT_TRUE(rig.lines[0].starts_with(
      "brindlet_host::social: social mirror: server not reached; trying again error=connect: "))
      << rig.lines[0];
  EXPECT_TRUE(rig.lines[0].ends_with(" wait=1 s")) << rig.lines[0];
  for (const auto& line : rig.lines) EXPECT_EQ(line.find("tok-"), std::string::npos) << "no token in " << line;
}

// One connection of the fake service, as the script wants it.
enum class Turn { Serve, End, Refuse401, SignOut };

TEST(SocialLink, RecordsReachTheMirrorAFifthLinkEndFilesAStormAndA401SignsInAgain) {
  SocialLinkTaskRig rig;
  const auto cert = make_cert();
  // The service's own certificate is added as a root, since the TLS check would otherwise turn the
  // link down.
  rig.ports->options.extra_roots = {cert.der};
  FakeModelService service(rig.io, ServiceOptions{std::string("msp-tcp.1"), cert, std::nullopt});

  const ModelRecord domains(ModelRecord::Domains{7, {}});
  const ModelRecord snapshot(ModelRecord::Snapshot{"social", 3, brindlet_model::Shared<Value>(Value("friends"))});
  const ModelRecord moment(ModelRecord::Moment{"m1", "friend.online", 1000, Value(brindlet_model::Map{}), false});
  ModelRecord::Moment signed_out_moment{"m2", "account.signed_out", 2000, Value(brindlet_model::Map{}), false};
  const ModelRecord signed_out(signed_out_moment);

  // One entry for each connection, in order. The first five links end after joining, the sixth
  // connection is refused, and the seventh delivers the signed-out moment, after which the task
  // must finish.
  const std::vector<Turn> script{Turn::Serve, Turn::End, Turn::End, Turn::End, Turn::End, Turn::Refuse401,
                                 Turn::SignOut};
  std::vector<std::string> authorizations;
  std::vector<std::optional<ModelRecord>> first_records;  // what each served link sent first
  // The coroutine reaches its captures through this lambda object, so the object is kept as a
  // named local that outlives the drive below.
  auto serve = [&]() -> asio::awaitable<bool> {
    for (const Turn turn : script) {
      auto peer = co_await service.accept();
      if (!peer) co_return false;
      // Recorded before the turn is looked at, so the refused connection has its entry too.
      authorizations.push_back(peer->upgrade().authorization);
      if (turn == Turn::Refuse401) {
        LinkReader reader;
        // The client's hello is read first, so the refusal answers a request that has arrived in
        // full.
        if (!co_await read_hello(*peer, reader)) co_return false;
        co_await peer->send_all(control_frames(126, refuse_json(401, "expired", "sign in again")));
        co_await peer->close();
        continue;
      }
      if (!co_await answer_join(*peer, 3, 4)) co_return false;
      // The mirror opens the social domain on every new link.
      LinkReader reader;
      // Waiting for the record also orders the script: the link is not closed before the mirror
      // has installed it and sent something.
      while (reader.tracks[3].empty()) {
        auto got = co_await peer->recv();
        if (got.kind != Received::Kind::Binary) co_return false;
        reader.feed(got.bytes);
      }
      first_records.push_back(reader.tracks[3][0].record);
      // Made anew for each connection, so no sending state carries over from the link before.
      ServiceTrack state(3);
      if (turn == Turn::Serve) {
        for (const auto* r : {&domains, &snapshot, &moment}) co_await peer->send_all(state.frames(*r));
      } else if (turn == Turn::SignOut) {
        co_await peer->send_all(state.frames(signed_out));
        // Sent after the signed-out moment, to show that records still arriving on that link are
        // applied before the task signs out.
        co_await peer->send_all(state.frames(moment));
      }
      co_await peer->close();
    }
    co_return true;
  };
  auto server = spawn(rig.io, serve());
  auto done = rig.start(fmt::format("https://127.0.0.1:{}", service.port()));
  ASSERT_TRUE(drive(rig.io, [&] { return done->done && server->done; }, 120s))
      << "task " << done->done << " service " << server->done;
  ASSERT_TRUE(server->get());

  // A link that ends after connecting is followed by a new attempt without a wait; the growing
  // waits belong to a service that cannot be reached.
  EXPECT_TRUE(rig.slept_s.empty()) << "every link connected or was refused at once";
  EXPECT_EQ(authorizations, (std::vector<std::string>{"Bearer tok-1", "Bearer tok-1", "Bearer tok-1", "Bearer tok-1",
                                                      "Bearer tok-1", "Bearer tok-1", "Bearer tok-2"}))
      << "after the 401 the task signed in again and used the new token";
  const ModelRecord open(ModelRecord::Open{"social", {""}, std::nullopt, std::nullopt, false});
  // Six and not seven, because the refused connection never got as far as opening the domain.
  EXPECT_EQ(first_records, (std::vector<std::optional<ModelRecord>>(6, open)));
  // Three records from the first link and two from the last; the four links that ended at once
  // brought none.
  EXPECT_EQ(rig.ports->applied, (std::vector<ModelRecord>{domains, snapshot, moment, signed_out, moment}));

  const auto& calls = rig.ports->calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "storm 5"), 1) << "five link ends make one storm, the sixth none";
  const auto storm = std::find(calls.begin(), calls.end(), "storm 5");
  // The report comes after the fifth loss has been announced and not before it.
  EXPECT_EQ(std::count(calls.begin(), storm, "link_lost"), 5);
  const auto forget = std::find(calls.begin(), calls.end(), "forget_token");
  ASSERT_NE(forget, calls.end());
  // From one entry before the forgetting to two after it. The old token must be dropped before the
  // new sign-in, and the next attempt must carry the new one.
  EXPECT_EQ(std::vector<std::string>(forget - 1, forget + 3),
            (std::vector<std::string>{"connect tok-1", "forget_token", "open_session", "connect tok-2"}));
  EXPECT_EQ(calls.back(), "sign_out:-") << "the signed-out moment signs out once its link has ended";
  EXPECT_EQ(std::count(rig.lines.begin(), rig.lines.end(),
                       "brindlet_host::social: social mirror: the server refused this token"),
            1);
}

}  // namespace
