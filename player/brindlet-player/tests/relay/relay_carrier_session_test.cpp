// The Player's session over the WebSocket carrier, through the relay legs'
// fake relay, to an in-process door whose gate admits every join. The fake
// relay bridges the carrier to the host's QUIC participant leg as the relay
// service does: primary stream bytes to the leg's control stream, datagram
// frames to QUIC datagrams, the leg's one-way streams to numbered carrier
// streams (keyed by the track in each stream's header), and back.
//
// The Player runs its real join (sealed, as every relayed join is), the session
// runner and its own handlers. The door's control frames configure records
// tracks, a sealed record datagram and a sealed records stream reach the main
// loop through the receive step, and a model command and a reliable mark handed
// to the net thread before their tracks exist wait, then go out on sealed
// records streams of their own, which the host's seal opens, once the tracks
// are configured; a lossy mark goes out as a sealed datagram only once
// `pointers` is configured.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_msp/record.hpp"
#include "brindlet_msp_quic/relay_tasks.hpp"
#include "brindlet_player/net/receive_step.hpp"
#include "brindlet_player/net/track_streams.hpp"
#include "brindlet_player/net/tracks_handlers.hpp"
#include "brindlet_player/stream_args.hpp"
#include "brindlet_reach/track_stream.hpp"
#include "brindlet_reach/ws.hpp"
#include "support/door_plan.hpp"
#include "support/fake_relay.hpp"
#include "support/quic_fixture.hpp"
#include "support/run.hpp"
#include "support/ws_server.hpp"

namespace brindlet_player::net {
namespace {

namespace asio = boost::asio;
namespace mq = brindlet_msp_quic;
namespace msp = brindlet_msp;
namespace ws = brindlet_reach::ws;
namespace wire = brindlet_reach::wire;
using mq::test_support::FakeRelay;
using mq::test_support::Side;
using Bytes = std::vector<std::uint8_t>;
using Model = brindlet_model::ModelRecord;
using namespace std::chrono_literals;

class AdmitAll : public mq::Acceptor {
 public:
  mq::JoinOutcome admit(const mq::JoinRequest&) override { return mq::Admitted{}; }
};

const char* const ask_body = R"({"v":1,"leg":11,"token":"viewer-token","address":"203.0.113.5:1000"})";
const char* const attached = R"({"v":1,"peer":true,"address":"203.0.113.5:1000","budget_kbps":8000})";

constexpr std::uint16_t facts_track = 21;
constexpr std::uint16_t state_track = 20;
constexpr std::uint16_t commands_track = 22;
constexpr std::uint16_t marks_track = 23;
constexpr std::uint16_t pointers_track = 24;

msp::TrackConfig rc_records(const std::string& name, std::uint16_t id) {
  msp::TrackConfig c;
  c.track = name;
  c.id = id;
  c.track_class = msp::TrackClass::records;
  return c;
}

Bytes rc_record(std::uint16_t track, std::uint16_t sequence, const Model& model) {
  const auto encoded = model.encode();
  msp::RecordHeader header;
  header.track = track;
  header.sequence = sequence;
  header.kind = encoded.kind;
  header.schema = 1;
  return msp::Record::to_vec(header, encoded.body);
}

Model rc_command(std::uint64_t id) { return Model::Command{id, "share.pause", {}, std::nullopt}; }

// One one-way stream of the host's leg on its way to the carrier.
struct LegStream {
  Bytes head;  // the first bytes, until the track is known
  std::optional<std::uint16_t> track;
};

class RelayCarrierSession : public ::testing::Test {
 protected:
  void SetUp() override {
    mq::test_support::fill_host_parts(parts_, host_id_, relay_id_);
    parts_.acceptor = std::make_shared<AdmitAll>();
    relay_ = std::make_unique<FakeRelay>(io_, relay_id_);
    parts_.config.port = relay_->port();
    relay_->answer = [](const std::string& body) -> std::optional<std::string> {
      if (body.find("\"leg\":") != std::string::npos) return attached;
      return R"({"v":1,"peer":false})";
    };
    relay_->on_attach = [this](const std::shared_ptr<Side>& side) {
      if (side->attach->find("\"leg\":11") == std::string::npos) return;
      host_leg_ = side;
      to_ws_.push_back(ws::build_frame(0, ws::kind_primary, mq::test_support::control_frame(113, attached)));
      // The leg's handlers are swapped outside the call that runs them.
      asio::post(io_, [this, side] { bridge(side); });
    };
    asio::co_spawn(io_, mq::relay_leg::supervise(parts_, hosting_), asio::detached);
    ASSERT_TRUE(mq::test_support::run_until(io_, [&] { return parts_.status->attached.load(); }));
    server_ = std::make_unique<reach_test::WsServer>(io_, reach_test::ServerOptions{});
    asio::co_spawn(io_, from_player(), asio::detached);
    asio::co_spawn(io_, to_player(), asio::detached);
  }

  void TearDown() override {
    if (!hosting_->closed()) hosting_->close();
    if (server_) server_->drop();
    relay_.reset();
    io_.restart();
    mq::test_support::run_until(io_, [] { return false; }, 300ms);
  }

  // From here on the host's participant leg goes to the carrier and back.
  void bridge(const std::shared_ptr<Side>& leg) {
    std::weak_ptr<Side> weak = leg;
    mq::quic::ConnectionHandlers h;
    h.on_stream_data = [this, weak](std::int64_t stream, std::span<const std::uint8_t> data, bool) {
      auto s = weak.lock();
      if (!s || data.empty()) return;
      if (stream == s->stream) {
        for (auto& f : ws::stream_frames(true, 0, data)) to_ws_.push_back(std::move(f));
        return;
      }
      // A one-way stream of the host: its header names the carrier stream.
      LegStream& out = leg_streams_[stream];
      std::span<const std::uint8_t> rest = data;
      if (!out.track) {
        out.head.insert(out.head.end(), data.begin(), data.end());
        if (out.head.size() < 2) return;
        out.track = static_cast<std::uint16_t>(out.head[0] | (out.head[1] << 8));
        rest = out.head;
      }
      for (auto& f : ws::stream_frames(false, *out.track, rest)) to_ws_.push_back(std::move(f));
    };
    h.on_datagram = [this, weak] {
      auto s = weak.lock();
      if (!s) return;
      while (auto d = s->conn->take_datagram()) {
        if (auto f = ws::datagram_frame(*d)) to_ws_.push_back(std::move(*f));
      }
    };
    h.on_close = [weak](const mq::quic::CloseInfo& info) {
      if (auto s = weak.lock()) s->closed = info;
    };
    leg->conn->set_handlers(std::move(h));
    bridged_ = true;
  }

  // The Player's carrier: its attach request asks the host; once the leg is
  // bridged, primary bytes and datagrams go to it; numbered streams are kept.
  Task<void> from_player() {
    auto* server = server_.get();
    if (!co_await server->accept()) co_return;
    Bytes attach;
    bool asked = false;
    for (;;) {
      auto m = co_await server->recv();
      if (m.kind != reach_test::Message::Kind::Binary) co_return;
      auto f = ws::parse_frame(m.bytes);
      if (!f) continue;
      const Bytes payload(f->payload.begin(), f->payload.end());
      if (f->kind == ws::kind_numbered_stream) {
        auto& got = player_streams_[f->id];
        got.insert(got.end(), payload.begin(), payload.end());
      } else if (ws::is_datagram_kind(f->kind)) {
        // The Player's pointer marks stay here, for the test to open.
        if (payload.size() >= 2 && (payload[0] | (payload[1] << 8)) == pointers_track) {
          player_pointers_.push_back(payload);
        } else if (bridged_) {
          (void)host_leg_->conn->send_datagram(payload);
        }
      } else if (f->kind == ws::kind_primary) {
        if (bridged_) {
          host_leg_->write(payload);
          continue;
        }
        attach.insert(attach.end(), payload.begin(), payload.end());
        if (!asked && attach.size() >= 4 && attach.size() >= 2u + msp::load_u16(attach.data())) {
          asked = true;
          relay_->legs.front()->send_frame(0x76, ask_body);
        }
      }
    }
  }

  Task<void> to_player() {
    auto* server = server_.get();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      while (!to_ws_.empty()) {
        auto frame = std::move(to_ws_.front());
        to_ws_.pop_front();
        if (!co_await server->send_checked(std::move(frame))) co_return;
      }
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  JoinPlan plan() const {
    const auto player = mq::test_support::make_identity("player");
    auto p = player_test::door_plan(host_id_.fingerprint(), 0, {player.chain, player.key.der});
    p.race.doors.clear();
    p.race.relay = brindlet_reach::race::RelaySettings{};
    p.race.relay->slug = "studio-7";
    p.race.relay->token = "viewer-token";
    p.race.relay->ws_url = server_->url();
    p.race.relay_ws_delay = 0ms;
    return p;
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    io_.restart();
    return mq::test_support::run_until(io_, done, limit);
  }

  // The door's session of the relayed join, once admitted; nothing when
  // `over` says so first.
  std::optional<mq::session::SessionHandle> door_session(const std::function<bool()>& over) {
    std::optional<mq::session::SessionHandle> session;
    (void)run_until([&] {
      if (!session) session = parts_.sessions->try_recv();
      return session.has_value() || over();
    });
    return session;
  }

  // Seals `plain` (a record) with the host's seal and sends it as a datagram.
  static bool send_sealed(mq::Binding& binding, Bytes plain) {
    const std::size_t size = plain.size();
    plain.resize(size + 24);
    auto slot = binding.control()->sending_seal();
    std::lock_guard lock(slot->mutex);
    auto sealed = slot->seal->seal_datagram(std::span(plain).first(size), plain);
    if (!sealed) return false;
    plain.resize(*sealed);
    return binding.link()->send_datagram(plain) == mq::binding::DatagramSent::Queued;
  }

  // Opens a sealed records stream on `track` from the host and writes
  // `record` on it; the slot then holds "" or the failure. The stream stays
  // open: the reader reads units as they come.
  void host_stream(std::shared_ptr<mq::Binding> binding, std::uint16_t track, Bytes record,
                   std::shared_ptr<std::optional<std::string>> written) {
    asio::co_spawn(
        io_,
        [](std::shared_ptr<mq::Binding> binding, std::uint16_t track, Bytes record,
           std::shared_ptr<std::optional<std::string>> written) -> Task<void> {
          auto stream = co_await binding->open_uni();
          if (!stream) {
            written->emplace("no stream");
            co_return;
          }
          auto writer =
              co_await wire::TrackStreamWriter::start(std::move(stream), track, binding->control()->sending_seal());
          if (!writer) {
            written->emplace(writer.error());
            co_return;
          }
          const std::span<const std::uint8_t> no_prefix;
          auto done = co_await wire::write_unit(*writer, no_prefix, record);
          written->emplace(done ? "" : done.error());
          asio::steady_timer hold(co_await asio::this_coro::executor, 30s);
          boost::system::error_code ec;
          co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }(std::move(binding), track, std::move(record), std::move(written)),
        asio::detached);
  }

  asio::io_context io_;
  mq::Identity host_id_ = mq::test_support::make_identity("host");
  mq::Identity relay_id_ = mq::test_support::make_identity("relay");
  mq::relay_leg::RelayParts parts_;
  std::shared_ptr<mq::relay_leg::HostingWatch> hosting_ = std::make_shared<mq::relay_leg::HostingWatch>();
  std::unique_ptr<FakeRelay> relay_;
  std::unique_ptr<reach_test::WsServer> server_;
  std::shared_ptr<Side> host_leg_;
  bool bridged_ = false;
  std::deque<ws::Frame> to_ws_;
  std::map<std::int64_t, LegStream> leg_streams_;
  std::map<std::uint16_t, Bytes> player_streams_;
  std::vector<Bytes> player_pointers_;
};

TEST_F(RelayCarrierSession, TheDoorsFramesDatagramsAndStreamsComeThroughAndTheOutboxGoesOut) {
  auto channels = make_net_channels(io_.get_executor());
  auto model_tx = channels.senders.model;
  auto marks_tx = channels.senders.marks;
  auto [video_tx, video_rx] = video::make_video_queue(8);
  auto shared = StatsCounters::create(StreamArgs{});
  std::vector<Model> heard;
  std::vector<std::string> lines;
  RunnerParts parts;
  parts.join = [p = plan()](std::optional<VisitToken> visit) { return connect(p, std::move(visit), false); };
  parts.shared = shared;
  parts.inbox = NetInbox::start(io_.get_executor(), std::move(channels.receivers));
  parts.video = video_tx;
  parts.to_loop = [&heard](LoopMessage m) {
    if (auto* model = std::get_if<loop::ModelRecordMsg>(&m.kind)) heard.push_back(std::move(model->record));
  };
  parts.error_line = [&lines](std::string_view line) { lines.emplace_back(line); };
  parts.handlers =
      track_handlers({video_tx, shared, [](const Event&) {}, [&lines](std::string_view l) { lines.emplace_back(l); }, {}});
  SessionRunner runner(std::move(parts));
  const Bytes mark_body = {7, 1, 2, 3};
  // A whole first unit on the Player's stream of `track` reached the relay.
  auto unit_in = [this](std::uint16_t track) {
    const auto at = player_streams_.find(track);
    if (at == player_streams_.end() || at->second.size() < 8) return false;
    return at->second.size() >= 8 + msp::load_u32(at->second.data() + 4);
  };
  auto visit = std::make_shared<std::optional<VisitToken>>();
  std::optional<SessionExit> exit;
  asio::co_spawn(
      io_, [&runner, visit, &exit]() -> Task<void> { exit = co_await runner.run(false, visit); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // However the test leaves, the session ends before what it refers to goes.
  struct EndFirst {
    asio::io_context* io;
    StatsCounters* shared;
    const std::optional<SessionExit>* exit;
    ~EndFirst() {
      shared->finish = true;
      io->restart();
      (void)mq::test_support::run_until(*io, [this] { return exit->has_value(); }, 10s);
    }
  } end_first{&io_, shared.get(), &exit};

  // The door admits the relayed join; the session is sealed on both sides.
  auto session = door_session([&] { return exit.has_value(); });
  ASSERT_TRUE(session) << "no session reached the door";
  EXPECT_TRUE(session->relayed);
  const auto host = session->control.shared();
  ASSERT_TRUE(host->sealed);
  const auto& binding = host->binding;

  // The viewer's model command and a reliable mark, handed to the net thread
  // before their tracks exist: they wait.
  ASSERT_TRUE(model_tx.try_send(rc_command(43)) == mq::TrySend::Sent);
  ASSERT_TRUE(marks_tx.try_send(MarksRecord{1, mark_body, true}) == mq::TrySend::Sent);
  run_until([] { return false; }, 300ms);
  EXPECT_TRUE(player_streams_.empty()) << "a record went out before its track was configured";

  // Control frames: the records tracks, as the Player publishes them; the
  // waiting records go out once theirs come.
  for (const auto& [name, id] : {std::pair<std::string, std::uint16_t>{"facts", facts_track},
                                 {"model.state", state_track},
                                 {"model.commands", commands_track},
                                 {"pointers", pointers_track},
                                 {"marks", marks_track}}) {
    ASSERT_TRUE(session->control.send_track_config(rc_records(name, id))) << name;
  }
  ASSERT_TRUE(run_until([&] {
    return shared->track_model_state.load() == state_track && shared->track_model_commands.load() == commands_track;
  })) << "the track configurations did not come through";

  // A sealed record datagram on `facts`, and a sealed records stream on
  // `model.state` opened by the host.
  ASSERT_TRUE(send_sealed(*binding, rc_record(facts_track, 1, rc_command(41))));
  auto opened = std::make_shared<std::optional<std::string>>();
  host_stream(binding, state_track, rc_record(state_track, 1, rc_command(42)), opened);

  ASSERT_TRUE(run_until([&] { return heard.size() >= 2 && unit_in(commands_track) && unit_in(marks_track); }))
      << "heard " << heard.size() << " records, Player streams: " << player_streams_.size();
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ(**opened, "");
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_NE(std::find(heard.begin(), heard.end(), rc_command(41)), heard.end()) << "the datagram's record";
  EXPECT_NE(std::find(heard.begin(), heard.end(), rc_command(42)), heard.end()) << "the stream's record";

  // The Player's streams: each its header, then a sealed unit the host's seal opens.
  auto first_record = [&](std::uint16_t track) -> std::optional<Bytes> {
    const Bytes& w = player_streams_[track];
    const Bytes head = {static_cast<std::uint8_t>(track & 0xff), static_cast<std::uint8_t>(track >> 8), 6, 0};
    EXPECT_EQ(Bytes(w.begin(), w.begin() + 4), head) << "track " << track;
    const std::size_t length = msp::load_u32(w.data() + 4);
    Bytes plain(length);
    auto slot = binding->control()->receiving_seal();
    std::lock_guard lock(slot->mutex);
    const std::span<const std::uint8_t, 4> stream_head(w.data(), 4);
    auto n = slot->seal->open_stream_unit(stream_head, std::span(w).subspan(8, length), plain);
    if (!n) return std::nullopt;
    plain.resize(*n);
    return plain;
  };
  const auto command = first_record(commands_track);
  ASSERT_TRUE(command) << "the host's seal refuses the Player's command";
  const auto command_record = msp::Record::decode(*command);
  ASSERT_TRUE(command_record);
  EXPECT_EQ(command_record->track, commands_track);
  EXPECT_EQ(Model::decode(command_record->kind, command_record->body).value(), rc_command(43));
  const auto mark = first_record(marks_track);
  ASSERT_TRUE(mark) << "the host's seal refuses the Player's mark";
  const auto mark_record = msp::Record::decode(*mark);
  ASSERT_TRUE(mark_record);
  EXPECT_EQ(mark_record->track, marks_track);
  EXPECT_EQ(mark_record->kind, 1);
  EXPECT_EQ(Bytes(mark_record->body.begin(), mark_record->body.end()), mark_body);

  // With `pointers` configured (before `marks`), a lossy mark goes out as a
  // sealed datagram.
  ASSERT_TRUE(marks_tx.try_send(MarksRecord{2, {8}, false}) == mq::TrySend::Sent);
  ASSERT_TRUE(run_until([&] { return !player_pointers_.empty(); })) << "no lossy mark went out";
  run_until([] { return false; }, 100ms);
  ASSERT_EQ(player_pointers_.size(), 1u);
  Bytes pointer(player_pointers_[0].size());
  {
    auto slot = binding->control()->receiving_seal();
    std::lock_guard lock(slot->mutex);
    auto n = slot->seal->open_datagram(player_pointers_[0], pointer);
    ASSERT_TRUE(n) << "the host's seal refuses the Player's lossy mark";
    pointer.resize(*n);
  }
  const auto pointer_record = msp::Record::decode(pointer);
  ASSERT_TRUE(pointer_record);
  EXPECT_EQ(pointer_record->track, pointers_track);
  EXPECT_EQ(pointer_record->kind, 2);
  EXPECT_EQ(Bytes(pointer_record->body.begin(), pointer_record->body.end()), Bytes{8});
  EXPECT_FALSE(exit) << "the session ended early";

  // Quitting ends the session in order.
  shared->finish = true;
  ASSERT_TRUE(run_until([&] { return exit.has_value(); }, 10s));
  EXPECT_EQ(*exit, (SessionExit{SessionExit::Ended{NetEnd{"quit_requested", std::nullopt, std::nullopt, 0}}}));
}

// The step itself over the relayed carrier: the door's control frame, every
// sealed datagram (opened, in order, none refused) and its sealed track stream
// (with the seal as it stood at acceptance, read unit by unit) come out of it.
TEST_F(RelayCarrierSession, TheStepOpensEveryDatagramAndStreamOfTheRelayedDoor) {
  auto joined = reach_test::run_task(io_, connect(plan(), std::nullopt, false), 20000ms);
  ASSERT_TRUE(joined) << joined.error().message.value_or("");
  EXPECT_EQ(joined->via, "relay-tcp");
  ASSERT_TRUE(joined->connection);
  EXPECT_EQ(joined->connection->kind(), mq::binding::Link::Kind::Carrier);
  ASSERT_TRUE(joined->connection->control()->sealed());
  auto session = door_session([] { return false; });
  ASSERT_TRUE(session) << "no session reached the door";
  const auto binding = session->control.shared()->binding;

  auto channels = make_net_channels(io_.get_executor());
  auto inbox = NetInbox::start(io_.get_executor(), std::move(channels.receivers));
  ReceiveStep::Parts step_parts;
  step_parts.binding = joined->connection;
  step_parts.inbox = inbox;
  auto step = std::make_unique<ReceiveStep>(io_.get_executor(), std::move(step_parts));

  ASSERT_TRUE(session->control.send_track_config(rc_records("model.state", state_track)));
  std::vector<Bytes> sent;
  for (std::uint16_t sequence = 1; sequence <= 5; ++sequence) {
    sent.push_back(rc_record(facts_track, sequence, rc_command(100 + sequence)));
    ASSERT_TRUE(send_sealed(*binding, sent.back()));
  }
  auto written = std::make_shared<std::optional<std::string>>();
  const Bytes on_stream = rc_record(state_track, 1, rc_command(7));
  host_stream(binding, state_track, on_stream, written);

  SourceMask off;
  off.set();
  for (auto on : {Source::Datagram, Source::Control, Source::Stream}) off.reset(static_cast<std::size_t>(on));
  std::vector<Bytes> datagrams;
  std::vector<msp::TrackConfig> configs;
  std::optional<IncomingStream> stream;
  const auto until = Clock::now() + 20s;
  while ((datagrams.size() < sent.size() || configs.empty() || !stream) && Clock::now() < until) {
    auto slot = std::make_shared<std::optional<ReceiveEvent>>();
    asio::co_spawn(
        io_,
        [](ReceiveStep* step, SourceMask off, std::shared_ptr<std::optional<ReceiveEvent>> slot) -> Task<void> {
          slot->emplace(co_await step->next(off));
        }(step.get(), off, slot),
        asio::detached);
    ASSERT_TRUE(run_until([&] { return slot->has_value(); })) << "the step gave nothing";
    auto& event = **slot;
    ASSERT_TRUE(event.source()) << "the step had nothing left to wait for";
    switch (*event.source()) {
      case Source::Datagram: {
        const auto& d = std::get<ReceiveEvent::Datagram>(event.what).datagram;
        ASSERT_TRUE(d) << d.error();
        datagrams.emplace_back(d->begin(), d->end());
        break;
      }
      case Source::Control: {
        const auto& read = std::get<ReceiveEvent::Control>(event.what).read;
        ASSERT_TRUE(read && *read);
        if ((*read)->kind != 4) break;
        const auto& body = (*read)->body;
        auto config = msp::TrackConfig::deserialize(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        ASSERT_TRUE(config);
        configs.push_back(std::move(*config));
        break;
      }
      case Source::Stream: {
        auto& got = std::get<ReceiveEvent::Stream>(event.what).stream;
        ASSERT_TRUE(got) << got.error();
        stream = std::move(*got);
        break;
      }
      default:
        FAIL() << "a source that was off";
    }
  }
  EXPECT_EQ(datagrams, sent) << "each datagram opened, 24 bytes shorter, in order";
  EXPECT_EQ(step->refused(), 0u);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].track, "model.state");
  EXPECT_EQ(configs[0].id, state_track);

  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->seal) << "a stream of a sealed session carries the seal";
  auto reader = incoming_track_stream(std::move(stream->stream), mq::binding::Link::Kind::Carrier, stream->seal);
  auto header = reach_test::run_task(io_, reader.read_header());
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(reader.track(), state_track);
  EXPECT_EQ(reader.kind(), 6);
  Bytes body;
  auto unit = reach_test::run_task(io_, wire::read_unit(reader, 0, 65536, {}, body));
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_EQ(*unit, wire::UnitRead::Unit);
  EXPECT_EQ(body, on_stream);
  ASSERT_TRUE(written->has_value());
  EXPECT_EQ(**written, "");

  step.reset();
  inbox->close();
  joined->connection->close(0, "done");
}

}  // namespace
}  // namespace brindlet_player::net
