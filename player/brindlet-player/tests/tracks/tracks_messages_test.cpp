// The session's track messages and the Player's own records: re-asks for
// closed model tracks, the clipboard entry that only the viewer clears, cursor
// positions kept until their track comes, the picture moved by refusals,
// notices and closes, records sorted by track, and model commands that wait
// for their track.
#include "brindlet_player/net/tracks_messages.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "brindlet_msp/record.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_player/net/net_commands.hpp"
#include "brindlet_player/stream_args.hpp"
#include "support/quiet_link.hpp"

namespace brindlet_player::net {
namespace {

namespace asio = boost::asio;
namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;
using Bytes = std::vector<std::uint8_t>;

// These tests drive a Tracks object directly, with configuration, close, refusal and notice bodies
// and record datagrams built by the helpers below. The fixture's ports collect what comes out:
// events, log lines, subscriptions, video messages and the streams opened on TmLink. Each message
// that returns a task is run until the io_context has no work left, so its effects can be checked
// on the next line. The collected lists grow until a test clears them, which is why counts in
// later steps depend on earlier ones.
Bytes tm_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Only the video class gets picture settings; other tracks are configured by name, number and
// class alone.
Bytes tm_config(const std::string& name, std::uint16_t id, msp::TrackClass cls) {
  msp::TrackConfig c;
  c.track = name;
  c.id = id;
  c.track_class = cls;
  if (cls == msp::TrackClass::video) {
    msp::VideoConfig v;
    v.width = 640;
    v.height = 360;
    v.fps = 30;
    v.codec = "h264";
    c.video = v;
  }
  return tm_bytes(c.serialize());
}

// The texts are pasted in without escaping, so names and reasons must hold no quotes or
// backslashes. The clipboard close below becomes {"track":"clipboard","id":4,"reason":"ended"}.
Bytes tm_closed(const std::string& name, std::uint16_t id, const std::string& reason) {
  return tm_bytes(R"({"track":")" + name + R"(","id":)" + std::to_string(id) + R"(,"reason":")" + reason + R"("})");
}

// A record as a datagram: the 16-byte header, then the body.
Bytes tm_record(std::uint16_t track, std::uint8_t kind, std::uint8_t schema, const Bytes& body) {
  // Header fields that are not set here keep the defaults of RecordHeader.
  msp::RecordHeader h;
  h.track = track;
  h.kind = kind;
  h.schema = schema;
  return msp::Record::to_vec(h, body);
}

// Lays out a 16-byte body: flags at 0, three zero bytes, the shape at 4, x at 8 and y at 12. The
// floats are copied in the machine's own byte order.
Bytes tm_position(std::uint8_t flags, std::uint32_t shape, float x, float y) {
  Bytes b(16, 0);
  b[0] = flags;
  msp::store_u32(b.data() + 4, shape);
  std::memcpy(b.data() + 8, &x, 4);
  std::memcpy(b.data() + 12, &y, 4);
  return b;
}

// The streams the Player opens, each with everything written on it.
class TmLink final : public mq::test_support::QuietLink {
 public:
  // Held by shared pointer in both the stream and the link, so the bytes can still be read after
  // Tracks has let go of the stream.
  struct Log {
    Bytes bytes;
  };
  class Send final : public mq::binding::SendStream {
   public:
    explicit Send(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    mq::binding::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> b) override {
      log_->bytes.insert(log_->bytes.end(), b.begin(), b.end());
      co_return std::expected<void, std::string>{};
    }
    mq::binding::Task<void> finish() override { co_return; }
    mq::binding::Task<void> finish_acknowledged() override { co_return; }
    void set_priority(std::int32_t) override {}
    void reset(std::uint64_t) override {}

   private:
    std::shared_ptr<Log> log_;
  };
  // Streams are listed in the order they were opened, so streams[1] is the second one even if the
  // first is gone.
  mq::binding::Task<std::unique_ptr<mq::binding::SendStream>> open_uni() override {
    streams.push_back(std::make_shared<Log>());
    co_return std::make_unique<Send>(streams.back());
  }
  std::vector<std::shared_ptr<Log>> streams;
};

// The model records on one stream, in order; `track`: the stream's track.
std::vector<brindlet_model::ModelRecord> tm_records_on(const Bytes& bytes, std::uint16_t& track) {
  std::vector<brindlet_model::ModelRecord> kinds;
  // Without a complete stream head there is no track number either, and track keeps the caller's
  // value.
  if (bytes.size() < 4) return kinds;
  track = msp::load_u16(bytes.data());
  // The head takes four bytes, of which the first two are the track. After it, each record follows
  // a 32-bit length.
  std::size_t at = 4;
  while (at + 4 <= bytes.size()) {
    const std::size_t n = msp::load_u32(bytes.data() + at);
    auto r = msp::Record::decode(std::span(bytes).subspan(at + 4, n));
    // A record that cannot be read ends the list, so a damaged stream shows up as too few records
    // in the comparison.
    if (!r) break;
    auto decoded = brindlet_model::ModelRecord::decode(r->kind, r->body);
    if (!decoded) break;
    kinds.push_back(std::move(*decoded));
    // The length does not count its own four bytes: a record of 40 bytes at offset 4 puts the next
    // length at 48.
    at += 4 + n;
  }
  return kinds;
}

class TracksMessagesTest : public ::testing::Test {
 protected:
  // The queue ends are put in place before the ports are built from them. The callbacks capture
  // this and append to the fixture's lists, so the fixture must outlive tracks_.
  TracksMessagesTest() : shared_(StatsCounters::create(StreamArgs{})) {
    auto [tx, rx] = video::make_video_queue(64);
    video_tx_ = std::move(tx);
    video_rx_ = std::move(rx);
    TracksPorts ports{TrackConfigPorts{*shared_, video_tx_, reassembler_, lost_,
                                       [this](NetEvent e) { events_.push_back(std::move(e)); },
                                       [this](std::string_view l) { lines_.emplace_back(l); },
                                       [](std::string_view) {}},
                      [this](msp::Subscribe s) -> Task<void> {
                        subscribes_.push_back(std::move(s));
                        co_return;
                      },
                      [this]() -> std::optional<RecordSession> {
                        // Tracks asks for this session when it has records to send; it leads to
                        // link_, where TmLink keeps the streams.
                        return RecordSession{*link_, nullptr, datagrams_, {}};
                      },
                      [] { return std::uint64_t{5'000'000}; }};
    tracks_ = std::make_unique<Tracks>(std::move(ports));
  }

  // The restart is needed because run() leaves the context stopped once its work is done. An
  // exception from the task is rethrown out of io_.run() into the test.
  void run(Task<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io_.restart();
    io_.run();
  }
  void config(const Bytes& body, bool replayed = false) { run(tracks_->on_track_config(body, replayed)); }
  void closed(const Bytes& body) { run(tracks_->on_track_closed(body)); }

  template <class Kind>
  std::vector<Kind> heard() const {
    // Picks the events of one kind in the order they came, without removing them, so asking twice
    // gives the same answer.
    std::vector<Kind> out;
    for (const auto& e : events_) {
      if (const auto* k = std::get_if<Kind>(&e.kind)) out.push_back(*k);
    }
    return out;
  }
  // The kinds of the video messages sent since the last call.
  std::vector<std::uint8_t> video_kinds() {
    std::vector<std::uint8_t> kinds;
    for (;;) {
      // With no waiting time, an empty queue ends the loop at once. The messages are taken out, so
      // the next call sees only newer ones. In the tests below kind 3 is a reset and kind 4 a
      // configuration.
      auto got = video_rx_.recv_for(std::chrono::nanoseconds(0));
      auto* message = std::get_if<video::VideoMessage>(&got);
      if (message == nullptr) return kinds;
      kinds.push_back(message->kind());
    }
  }

  asio::io_context io_;
  std::shared_ptr<StatsCounters> shared_;
  video::VideoQueueSender video_tx_;
  video::VideoQueueReceiver video_rx_;
  msp::reassembly::Reassembler reassembler_;
  msp::reassembly::LostRange lost_;
  std::shared_ptr<TmLink> link_ = std::make_shared<TmLink>();
  // Has to follow link_, since members are initialised in the order they are declared and this one
  // copies the pointer.
  DatagramOut datagrams_{link_, nullptr};
  std::vector<NetEvent> events_;
  std::vector<std::string> lines_;
  std::vector<msp::Subscribe> subscribes_;
  // Declared last and so destroyed first, while the lists and the queue its ports lead to still
  // exist.
  std::unique_ptr<Tracks> tracks_;
};

TEST_F(TracksMessagesTest, AClosedModelTrackIsAskedForEightTimesAndReportedBack) {
  // The answer to each re-ask is the configuration of the next round. Round 1 logs only the
  // asking, rounds 2 to 8 log "back" and then the next asking, and round 9 logs only "back": 1 + 7
  // × 2 + 1 = 16 lines.
  for (int i = 0; i < 9; ++i) {
    config(tm_config("model.state", 7, msp::TrackClass::records));
    closed(tm_closed("model.state", 7, "limit"));
  }
  ASSERT_EQ(lines_.size(), 16u) << "eight re-asks, each answered";
  for (int k = 1; k <= 8; ++k) {
    // Each re-ask owns two neighbouring lines: for k = 3 they are 4, the asking, and 5, the
    // return.
    const auto at = static_cast<std::size_t>(2 * (k - 1));
    EXPECT_EQ(lines_[at], "the host closed model.state (limit): asking for it again (" + std::to_string(k) + " of 8)");
    EXPECT_EQ(lines_[at + 1], "model.state is back on track 7");
  }
  EXPECT_EQ(subscribes_.size(), 8u);
  for (const auto& s : subscribes_) EXPECT_EQ(s, msp::Subscribe::track_named("model.state"));
  EXPECT_EQ(shared_->model_renewals.load(), 8u);
  EXPECT_EQ(heard<loop::ModelRenewed>().size(), 8u);
  EXPECT_FALSE(tracks_->table().model_state) << "the ninth close is only filed";
  EXPECT_EQ(tracks_->reasks(), 8);

  // Asked for the ninth time no more: its configuration is not reported back.
  config(tm_config("model.state", 12, msp::TrackClass::records));
  EXPECT_EQ(lines_.size(), 16u);
  // Giving up on re-asks does not block the track: a configuration the host sends by itself is
  // still filed, only without a log line.
  EXPECT_EQ(tracks_->table().model_state, 12);
}

TEST_F(TracksMessagesTest, ReportedBackWithTheModelCommandsFlag) {
  config(tm_config("model.commands", 9, msp::TrackClass::records));
  closed(tm_closed("model.commands", 9, "gone"));
  EXPECT_EQ(subscribes_, std::vector<msp::Subscribe>{msp::Subscribe::track_named("model.commands")});
  config(tm_config("model.commands", 10, msp::TrackClass::records));
  EXPECT_EQ(lines_.back(), "model.commands is back on track 10");
  ASSERT_EQ(heard<loop::ModelRenewed>().size(), 1u);
  // The flag tells the two model tracks apart, since a return of either one is reported with the
  // same event type.
  EXPECT_TRUE(heard<loop::ModelRenewed>()[0].commands);
}

TEST_F(TracksMessagesTest, OnlyTheViewerClearsTheClipboardEntry) {
  config(tm_config("clipboard", 4, msp::TrackClass::records));
  // Both entries now carry number 4, so the close below meets two entries with the same number and
  // has to treat them differently.
  config(tm_config("input", 4, msp::TrackClass::records));
  EXPECT_EQ(shared_->track_clipboard.load(), 4);
  closed(tm_closed("clipboard", 4, "ended"));
  EXPECT_EQ(tracks_->table().clipboard, 4) << "kept through the host's close";
  EXPECT_FALSE(tracks_->table().input) << "the other entry of that number is emptied";
  EXPECT_EQ(shared_->track_clipboard.load(), 4);

  std::vector<std::pair<std::uint8_t, std::string>> written;
  int clipboard_records = 0;
  const CommandPorts ports{*tracks_,
                           [&](std::uint8_t kind, std::string body) -> Task<void> {
                             written.emplace_back(kind, std::move(body));
                             co_return;
                           },
                           [&](std::uint8_t, std::span<const std::uint8_t>) -> Task<void> {
                             // Only a send made while the shared track number is not 0 is counted,
                             // so the count shows whether the clipboard had a track at that
                             // moment.
                             if (shared_->track_clipboard.load() != 0) ++clipboard_records;
                             co_return;
                           },
                           [] { return std::optional<std::uint64_t>{}; }};
  // The viewer's own unsubscribe does what the host's close did not: it empties the entry and sets
  // the shared number to 0, besides writing the request to the host.
  run(carry_out(NetCommand{NetCommand::Unsubscribe{"clipboard"}}, ports));
  EXPECT_FALSE(tracks_->table().clipboard);
  EXPECT_EQ(shared_->track_clipboard.load(), 0);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].first, 5);
  EXPECT_EQ(written[0].second, R"({"track":"clipboard"})");
  run(carry_out(NetCommand{NetCommand::ClipboardRecord{1, {1, 2}}}, ports));
  EXPECT_EQ(clipboard_records, 0) << "dropped until the host configures it again";
  // A new configuration under another number is enough to let the same command through again.
  config(tm_config("clipboard", 6, msp::TrackClass::records));
  run(carry_out(NetCommand{NetCommand::ClipboardRecord{1, {1, 2}}}, ports));
  EXPECT_EQ(clipboard_records, 1);
}

TEST_F(TracksMessagesTest, AnEarlyCursorPositionShowsWhenItsTrackComes) {
  // No track is configured yet, so positions wait under their track number. Number 21 gets two and
  // keeps the later one, while number 22 gets one that is refused.
  tracks_->on_record_datagram(tm_record(21, 1, 1, tm_position(1, 7, 0.25f, 0.5f)));
  tracks_->on_record_datagram(tm_record(21, 1, 1, tm_position(0, 8, 0.75f, 0.125f)));  // the newer one is kept
  tracks_->on_record_datagram(tm_record(22, 1, 1, tm_position(0, 8, NAN, 0.125f)));   // not finite: dropped
  EXPECT_TRUE(heard<loop::Cursor>().empty());
  // Naming 22 as the cursor shows nothing, because its only position was not finite. The one held
  // for 21 must survive this and appear when the cursor becomes 21.
  config(tm_config("cursor", 22, msp::TrackClass::records));
  EXPECT_TRUE(heard<loop::Cursor>().empty());
  config(tm_config("cursor", 21, msp::TrackClass::records));
  ASSERT_EQ(heard<loop::Cursor>().size(), 1u);
  const auto c = heard<loop::Cursor>()[0];
  // All four values belong to the second position; flags 1 or shape 7 here would mean that the
  // older one had been kept.
  EXPECT_EQ(c.flags, 0);
  EXPECT_EQ(c.shape, 8u);
  EXPECT_EQ(c.x, 0.75f);
  EXPECT_EQ(c.y, 0.125f);
  config(tm_config("cursor", 21, msp::TrackClass::records));
  EXPECT_EQ(heard<loop::Cursor>().size(), 1u) << "shown once";
}

TEST_F(TracksMessagesTest, RecordDatagramsBySortedTrack) {
  config(tm_config("cursor", 2, msp::TrackClass::records));
  config(tm_config("pointers", 3, msp::TrackClass::records));
  config(tm_config("input", 4, msp::TrackClass::records));
  struct Case {
    std::string name;
    Bytes datagram;
    std::size_t cursors, pointers, own_input;
  };
  // A pointer record of 14 bytes whose first byte is 2; the rest stays zero.
  Bytes pointer(14, 0);
  pointer[0] = 2;
  // Each refused case differs from an accepted one in a single point: 15 bytes instead of 16,
  // schema 2 instead of 1, kind 2 instead of 1, or a first byte of 0 instead of 1. The last
  // datagram names track 2 but stops after 5 of the 16 header bytes.
  const std::vector<Case> cases = {
      {"cursor position", tm_record(2, 1, 1, tm_position(0, 1, 0.5f, 0.5f)), 1, 0, 0},
      {"cursor, 15 bytes", tm_record(2, 1, 1, Bytes(15, 0)), 0, 0, 0},
      {"cursor, schema 2", tm_record(2, 1, 2, tm_position(0, 1, 0.5f, 0.5f)), 0, 0, 0},
      {"pointer", tm_record(3, 1, 1, pointer), 0, 1, 0},
      {"pointer of kind 2", tm_record(3, 2, 1, pointer), 0, 0, 0},
      {"own window input", tm_record(4, 3, 1, {1}), 0, 0, 1},
      {"input kind 3 starting 0", tm_record(4, 3, 1, {0}), 0, 0, 0},
      {"a short header", Bytes{2, 0, 4, 0, 1}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Clearing first makes the three counts belong to this datagram alone.
    events_.clear();
    tracks_->on_record_datagram(c.datagram);
    EXPECT_EQ(heard<loop::Cursor>().size(), c.cursors) << c.name;
    EXPECT_EQ(heard<loop::RemotePointer>().size(), c.pointers) << c.name;
    EXPECT_EQ(heard<loop::OwnWindowInput>().size(), c.own_input) << c.name;
  }
}

TEST_F(TracksMessagesTest, ThePictureMovesWithRefusalsNoticesAndCloses) {
  config(tm_config("video.main", 1, msp::TrackClass::video));
  config(tm_config("audio", 2, msp::TrackClass::audio));
  (void)video_kinds();

  run(tracks_->on_track_refused(tm_bytes(R"({"track":"audio","status":503,"error":"busy","message":"m"})")));
  EXPECT_TRUE(heard<loop::Shift>().empty()) << "a refusal of another track";
  // The refusal's error word is handed on in the event, and start_us stays empty because the
  // picture did not move to another time.
  run(tracks_->on_track_refused(tm_bytes(R"({"track":"video.main","status":404,"error":"too_far","message":"m"})")));
  ASSERT_EQ(heard<loop::Shift>().size(), 1u);
  EXPECT_EQ(heard<loop::Shift>()[0].refused, "too_far");
  EXPECT_FALSE(heard<loop::Shift>()[0].start_us);

  // Behind for another track: only the notice.
  events_.clear();
  // The notice is passed on to the loop in any case; only one that names the picture's track also
  // moves the sound and reports a shift.
  run(tracks_->on_notice(tm_bytes(R"({"type":"behind","track":"audio","id":2,"from_us":7})")));
  EXPECT_TRUE(subscribes_.empty());
  EXPECT_TRUE(heard<loop::Shift>().empty());
  EXPECT_EQ(heard<loop::HostNotice>().size(), 1u);
  // Behind for the picture: the sound follows.
  run(tracks_->on_notice(tm_bytes(R"({"type":"behind","track":"video.main","id":1,"from_us":9000})")));
  // The sound is asked for from 9000, the very time the notice gave for the picture, so both
  // continue from the same point.
  EXPECT_EQ(subscribes_, std::vector<msp::Subscribe>{msp::Subscribe::track_at("audio", 9000)});
  ASSERT_EQ(heard<loop::Shift>().size(), 1u);
  EXPECT_EQ(heard<loop::Shift>()[0].start_us, 9000u);
  // The count is 2 because the events were not cleared after the audio notice.
  EXPECT_EQ(heard<loop::HostNotice>().size(), 2u);

  // Closed as "live": the video resets, the sound returns to live.
  subscribes_.clear();
  events_.clear();
  closed(tm_closed("video.main", 1, "live"));
  EXPECT_EQ(video_kinds(), std::vector<std::uint8_t>{3});
  // A subscription without a start time means live, so this undoes the one at 9000 made by the
  // notice.
  EXPECT_EQ(subscribes_, std::vector<msp::Subscribe>{msp::Subscribe::track_named("audio")});
  ASSERT_EQ(heard<loop::Shift>().size(), 1u);
  // A shift with neither a start time nor an error stands for the return to live.
  EXPECT_FALSE(heard<loop::Shift>()[0].start_us);
  EXPECT_FALSE(heard<loop::Shift>()[0].refused);
  EXPECT_FALSE(tracks_->table().video);
  // Closed for another reason: reset, nothing else.
  config(tm_config("video.main", 5, msp::TrackClass::video));
  (void)video_kinds();
  subscribes_.clear();
  events_.clear();
  closed(tm_closed("video.main", 5, "ended"));
  // The decoder side is reset whatever the reason for the close; only "live" also touches the
  // sound and reports a shift.
  EXPECT_EQ(video_kinds(), std::vector<std::uint8_t>{3});
  EXPECT_TRUE(subscribes_.empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(TracksMessagesTest, ReplayedConfigurationsNeitherResetNorReport) {
  // The second argument marks a configuration as replayed. The number changes from 1 to 2 between
  // these two calls, which outside a replay would cause a reset.
  config(tm_config("video.main", 1, msp::TrackClass::video), true);
  config(tm_config("video.main", 2, msp::TrackClass::video), true);
  EXPECT_EQ(video_kinds(), (std::vector<std::uint8_t>{4, 4})) << "configurations, no reset";
  config(tm_config("video.main", 3, msp::TrackClass::video));
  // The new number 3 replaces 2, so a reset is due, and it is queued after the configuration.
  EXPECT_EQ(video_kinds(), (std::vector<std::uint8_t>{4, 3}));
  config(tm_config("video.main", 3, msp::TrackClass::video));
  EXPECT_EQ(video_kinds(), (std::vector<std::uint8_t>{4})) << "the same number does not reset";
}

TEST_F(TracksMessagesTest, ModelCommandsSentEarlyGoOutInOrderOnceTheirTrackComes) {
  using brindlet_model::ModelRecord;
  std::vector<ModelRecord> sent;
  for (std::uint64_t i = 0; i < 3; ++i) {
    ModelRecord::Command command;
    command.id = i + 1;
    command.name = "press";
    sent.push_back(ModelRecord{command});
  }
  // With no model.commands track there is no number to put at the head of a stream, so the records
  // wait in the outbox and nothing is opened.
  for (const auto& r : sent) run(tracks_->push_model(r));
  EXPECT_TRUE(link_->streams.empty());
  EXPECT_EQ(tracks_->outbox().model_waiting(), 3u);
  // The configuration alone sends what was waiting: one stream carries all three records, in the
  // order they were pushed.
  config(tm_config("model.commands", 11, msp::TrackClass::records));
  ASSERT_EQ(link_->streams.size(), 1u);
  // Starting at 0 makes the check for 11 fail if the stream holds no complete head.
  std::uint16_t track = 0;
  EXPECT_EQ(tm_records_on(link_->streams[0]->bytes, track), sent);
  EXPECT_EQ(track, 11);
  EXPECT_EQ(tracks_->outbox().model_waiting(), 0u);
  // A close and a new number: the next command goes on a new stream.
  closed(tm_closed("model.commands", 11, "limit"));
  config(tm_config("model.commands", 12, msp::TrackClass::records));
  run(tracks_->push_model(sent[0]));
  // The stream opened for 11 cannot be reused, because the track number stands once at its head
  // and holds for every record on it.
  ASSERT_EQ(link_->streams.size(), 2u);
  (void)tm_records_on(link_->streams[1]->bytes, track);
  EXPECT_EQ(track, 12);
}

}  // namespace
}  // namespace brindlet_player::net
