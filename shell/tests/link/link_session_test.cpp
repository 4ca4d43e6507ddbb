// The shell link's session on a joined connection, against a scripted door:
// what it writes and when, and how it ends.
#include "brindlet_shell/link_session.hpp"

#include <gtest/gtest.h>

#include <set>

#include "brindlet_msp/record.hpp"
#include "brindlet_msp/track_config.hpp"
#include "support/scripted_door.hpp"

namespace {

using namespace brindlet_shell;
using namespace brindlet_shell::test_support::scripted_door;
namespace bm = brindlet_model;
using std::chrono::seconds;

// Both ids fit in one byte, which the Open test relies on when it picks out the state stream by
// its first byte alone.
constexpr std::uint16_t state_track = 3;
constexpr std::uint16_t commands_track = 7;

// The schema given here comes back in the schema byte of each record the shell writes on that
// track, so tests pass different values to tell that the right track's config was used.
std::string track_config(std::string name, std::uint16_t id, std::uint8_t schema = 1) {
  msp::TrackConfig c;
  c.track = std::move(name);
  c.id = id;
  c.track_class = msp::TrackClass::records;
  c.direction = msp::Direction::both;
  c.reliability = msp::Reliability::reliable_ordered;
  c.schema_version = schema;
  c.records = msp::RecordsConfig{65536, 1000};
  return c.serialize();
}

std::string track_closed(std::string name, std::uint16_t id) {
  msp::TrackClosed c{std::move(name), id, "limit"};
  return c.serialize();
}

// One record the shell wrote, as the door reads it.
struct Written {
  std::uint16_t track = 0;
  std::uint8_t schema = 0;
  std::uint16_t sequence = 0;
  bm::ModelRecord record;
};

// One stream the shell opened: its header's track and the records on it.
struct WrittenStream {
  std::uint16_t track = 0;
  std::vector<Written> records;
};

// Each stream starts with four bytes (track id low byte first, then 6 and 0), followed by units
// that each have a four-byte length, low byte first. Everything received since the start is parsed
// again on each call, so the results are cumulative.
std::vector<WrittenStream> streams_of(const ScriptedDoor::Peer& peer) {
  std::vector<WrittenStream> out;
  for (const auto& [id, bytes] : peer.streams_in) {
    WrittenStream s;
    EXPECT_GE(bytes.size(), 4u);
    if (bytes.size() < 4) continue;
    s.track = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    EXPECT_EQ(bytes[2], 6);
    EXPECT_EQ(bytes[3], 0);
    std::size_t at = 4;
    while (at + 4 <= bytes.size()) {
      // The top byte is widened before the shift, since a value of 0x80 or more moved up 24 bits
      // does not fit an int.
      const std::size_t len = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::size_t(bytes[at + 3]) << 24;
      // A unit whose bytes have not all arrived ends the loop with `at` short of the end, and the
      // size check after the loop then reports it.
      if (at + 4 + len > bytes.size()) break;
      // Offsets within a unit: track at 0, the fixed 4 and 0 at 2 and 3, record kind at 4, schema
      // at 5, sequence at 6, eight zero time bytes at 8, and the payload from 16.
      const std::uint8_t* r = bytes.data() + at + 4;
      EXPECT_EQ(r[2], 4);
      EXPECT_EQ(r[3], 0);
      for (int i = 8; i < 16; ++i) EXPECT_EQ(r[i], 0) << "time byte " << i;
      auto record = bm::ModelRecord::decode(r[4], std::span<const std::uint8_t>(r + 16, len - 16));
      EXPECT_TRUE(record);
      if (record) {
        s.records.push_back(Written{static_cast<std::uint16_t>(r[0] | r[1] << 8), r[5],
                                    static_cast<std::uint16_t>(r[6] | r[7] << 8), std::move(*record)});
      }
      at += 4 + len;
    }
    EXPECT_EQ(at, bytes.size());
    out.push_back(std::move(s));
  }
  return out;
}

// The command name is the same each time, so tests tell one request from another by its scope.
link::TrayRequest scope_request(std::string scope, std::uint8_t tag = link::tray_tag::scope) {
  link::TrayRequest r;
  r.name = "hosting.set";
  r.args = bm::Value(bm::Map{{"scope", bm::Value(scope)}});
  r.tag = tag;
  return r;
}

// A joined session against a scripted door, its tray posts kept.
struct Rig {
  // Declared first and therefore destroyed last, after the door, the connection and the channel
  // ends that use it.
  asio::io_context io;
  ScriptedDoor door{io};
  std::shared_ptr<ScriptedDoor::Peer> peer;
  door::Door joined_door;
  std::optional<link::JoinedLink> joined;
  std::vector<link::TrayPost> posts;
  // The callback holds `this`, as does the session started below, so a Rig must stay where it was
  // built.
  link::LinkState state{[this](link::TrayPost p) {
    posts.push_back(std::move(p));
    return true;
  }};
  // Optional so that a test can drop the only sender, which is how the inputs are closed.
  std::optional<link::LinkInputs::Sender> tx;
  std::optional<link::LinkInputs::Receiver> rx;
  // Empty for as long as the session runs; start() fills it when run_session returns.
  std::optional<link::SessionOutcome> outcome;

  Rig() {
    door.answer = [](ScriptedDoor::Peer& p) { p.send_frame(2, welcome_text()); };
    joined_door = door.door();
    auto j = join(io, joined_door);
    EXPECT_TRUE(j) << (j ? "" : j.error());
    if (j) joined.emplace(std::move(*j));
    if (!door.peers.empty()) peer = door.peers.at(0);
    auto [s, r] = link::LinkInputs::make();
    r.bind(io.get_executor());
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
  }

  // A fatal assertion cannot be used in a constructor, so a failed join is only recorded there and
  // each test asserts this before it touches `joined` or `peer`.
  bool ready() const { return joined.has_value() && peer != nullptr; }

  // The session is spawned detached and moves on only while `io` runs, that is inside settle() and
  // until(). The settle here lets it reach its first wait before the test acts.
  void start() {
    asio::co_spawn(
        io, [this]() -> link::Task<void> { outcome = co_await link::run_session(*joined, joined_door, state, *rx); },
        asio::detached);
    settle();
  }
  void send(link::LinkInput input) { EXPECT_TRUE(tx->send(std::move(input))); }
  // The condition is never true, so the loop runs for the whole time. This is the way to show that
  // something does not happen, or to let a frame be handled before the next step.
  void settle(milliseconds d = milliseconds(100)) { run_until(io, [] { return false; }, d); }
  bool until(const std::function<bool()>& done) { return run_until(io, done, seconds(10)); }
  // Counts every record on every stream so far, the Open included, so the numbers the tests wait
  // for only grow.
  std::size_t records_written() const {
    std::size_t n = 0;
    for (const auto& s : streams_of(*peer)) n += s.records.size();
    return n;
  }
  // The bracketed texts stand in for the other states, so a mismatch shows whether the session was
  // still running or ended in another way.
  std::string failed_why() const {
    if (!outcome) return "(running)";
    if (auto* f = std::get_if<link::SessionOutcome::Failed>(&outcome->value)) return f->why;
    return "(not failed)";
  }
};

// ---------------------------------------------------------------- what is written

TEST(LinkSession, TheStartsOpenWaitsForTheStateTrackThenGoesFirstAsThisUnit) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  rig.start();
  rig.send({scope_request("only_me")});
  rig.peer->send_frame(4, track_config("facts", 9));
  rig.settle();
  EXPECT_TRUE(rig.peer->streams_in.empty()) << "nothing before the model tracks are configured";

  // Each track waits only for its own config: the request queued earlier goes out now, while the
  // Open is still held back until model.state is configured.
  rig.peer->send_frame(4, track_config("model.commands", commands_track, 2));
  ASSERT_TRUE(rig.until([&] { return rig.records_written() == 1; }));
  rig.peer->send_frame(4, track_config("model.state", state_track, 5));
  ASSERT_TRUE(rig.until([&] { return rig.records_written() == 2; }));
  rig.settle();
  EXPECT_FALSE(rig.outcome);

  const auto streams = streams_of(*rig.peer);
  ASSERT_EQ(streams.size(), 2u);
  // The order of the two streams is not assumed; each is picked by the track id in its header.
  const WrittenStream* commands = streams[0].track == commands_track ? &streams[0] : &streams[1];
  const WrittenStream* state = streams[0].track == state_track ? &streams[0] : &streams[1];
  ASSERT_EQ(commands->records.size(), 1u);
  EXPECT_EQ(commands->records[0].schema, 2);
  const auto* command = commands->records[0].record.get_if<bm::ModelRecord::Command>();
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->name, "hosting.set");

  // The Open's whole unit on the state track's stream, as the host reads it.
  auto bytes = rig.peer->streams_in.begin()->second;
  for (const auto& [id, b] : rig.peer->streams_in) {
    if (b.size() >= 2 && b[0] == state_track) bytes = b;
  }
  ASSERT_EQ(state->records.size(), 1u);
  // Encodes a short CBOR text: one byte of 0x60 plus the length, then the characters, so "host"
  // becomes 0x64 and four letters. This form holds only for lengths below 24.
  auto text = [](std::string_view t) {
    Bytes b = {static_cast<std::uint8_t>(0x60 + t.size())};
    b.insert(b.end(), t.begin(), t.end());
    return b;
  };
  // The length 70 is the 16-byte record header plus 54 bytes of payload: 1 for the map, 7 + 5 for
  // "domain" and "host", 6 for "paths", 1 for the array head, and 8 + 7 + 6 + 6 + 7 for the five
  // paths.
  Bytes golden = {
      3,    0, 6, 0,                            // stream: track 3, kind 6, flags 0
      0x46, 0, 0, 0,                            // unit length 70
      3,    0, 4, 0, 16, 5, 0, 0,               // track, record, flags, Open, schema 5, sequence 0
      0,    0, 0, 0, 0,  0, 0, 0,               // time 0
      0xa2,                                     // a map of two: fresh false, since and epoch are left out
  };
  // 0x85 opens an array of five, so adding or removing a default path changes this byte and the
  // unit length above as well.
  for (const Bytes& part : {text("domain"), text("host"), text("paths"), Bytes{0x85}, text("hosting"), text("people"),
                            text("share"), text("clips"), text("rewind")}) {
    golden.insert(golden.end(), part.begin(), part.end());
  }
  EXPECT_EQ(bytes, golden);
  const auto* open = state->records[0].record.get_if<bm::ModelRecord::Open>();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(*open, (bm::ModelRecord::Open{"host", {"hosting", "people", "share", "clips", "rewind"}, {}, {}, false}));
}

TEST(LinkSession, AConfigAgainStartsANewStreamAtZeroAndAClosedTrackHoldsItsRecords) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  rig.start();
  rig.peer->send_frame(4, track_config("model.state", state_track));
  rig.peer->send_frame(4, track_config("model.commands", commands_track));
  ASSERT_TRUE(rig.until([&] { return rig.records_written() == 1; }));  // the Open

  // Gives one list per stream on the commands track, in the order of streams_in, so that a restart
  // of the sequence shows as a new list. A stream without commands would appear as an empty list.
  auto command_streams = [&] {
    std::vector<std::vector<std::pair<std::uint16_t, std::string>>> out;  // per stream: (sequence, scope)
    for (const auto& s : streams_of(*rig.peer)) {
      if (s.track != commands_track) continue;
      auto& list = out.emplace_back();
      for (const auto& w : s.records) {
        const auto* c = w.record.get_if<bm::ModelRecord::Command>();
        if (c == nullptr) continue;
        const auto* scope = c->args.at_path(std::vector<std::string>{"scope"});
        list.emplace_back(w.sequence, scope != nullptr && scope->if_text() ? *scope->if_text() : "");
      }
    }
    return out;
  };
  using Seen = std::vector<std::vector<std::pair<std::uint16_t, std::string>>>;

  rig.send({scope_request("a")});
  rig.send({scope_request("b")});
  ASSERT_TRUE(rig.until([&] { return rig.records_written() == 3; }));
  EXPECT_EQ(command_streams(), (Seen{{{0, "a"}, {1, "b"}}}));

  // The same config arrives again with no close in between. The settle that follows lets the
  // session take it in before "c" is sent, since "c" is expected on the new stream and not after
  // "b".
  rig.peer->send_frame(4, track_config("model.commands", commands_track));
  rig.settle();
  rig.send({scope_request("c")});
  ASSERT_TRUE(rig.until([&] { return rig.records_written() == 4; }));
  EXPECT_EQ(command_streams(), (Seen{{{0, "a"}, {1, "b"}}, {{0, "c"}}}));

  rig.peer->send_frame(16, track_closed("model.commands", commands_track));
  rig.settle();
  rig.send({scope_request("d")});
  rig.send({scope_request("e")});
  // Waits longer than usual because the check is for silence: "d" and "e" have to be held, neither
  // written nor dropped.
  rig.settle(milliseconds(300));
  EXPECT_EQ(rig.records_written(), 4u) << "nothing on a closed track";
  rig.peer->send_frame(4, track_config("model.commands", commands_track));
  ASSERT_TRUE(rig.until([&] { return rig.records_written() == 6; }));
  // The held records leave in the order they were sent, on a third stream that counts from 0
  // again.
  EXPECT_EQ(command_streams(), (Seen{{{0, "a"}, {1, "b"}}, {{0, "c"}}, {{0, "d"}, {1, "e"}}}));
  EXPECT_FALSE(rig.outcome);
}

struct OpenCase {
  const char* name;
  // Applied to the link state after the join but before the session starts, so the session finds
  // it as if left by an earlier connection.
  std::function<void(link::LinkState&)> arrange;
  std::optional<bm::ModelRecord::Open> sent;  // none: no Open at all
  bool copy_kept;
};

TEST(LinkSession, TheStartOpensWhatIsWantedCarryingOnlyAMatchingCopy) {
  const std::vector<std::string> paths = {"hosting", "people", "share", "clips", "rewind"};
  auto copy = [](std::vector<std::string> p) {
    bm::ReplicaDomain d;
    d.rev = 12;
    d.value = bm::Value(bm::Map{});
    d.paths = std::move(p);
    return d;
  };
  // The 77 here and the copy's rev of 12 are the two numbers that a resuming Open is expected to
  // carry.
  auto header = [](link::LinkState& s) { s.replica.domains_header = bm::ModelRecord::Domains{77, {}}; };
  // An Open carries 12 and 77 only when the kept copy has the wanted paths and a Domains record is
  // there. Without that record both are left out but the copy stays; with other paths the copy is
  // dropped as well.
  const std::vector<OpenCase> cases = {
      {"nothing wanted", [](link::LinkState& s) { s.replica.open_paths.clear(); }, std::nullopt, false},
      {"same paths and a Domains record",
       [&](link::LinkState& s) {
         s.replica.domains.emplace("host", copy(paths));
         header(s);
       },
       bm::ModelRecord::Open{"host", paths, 12, 77, false}, true},
      {"same paths, no Domains record", [&](link::LinkState& s) { s.replica.domains.emplace("host", copy(paths)); },
       bm::ModelRecord::Open{"host", paths, {}, {}, false}, true},
      {"other paths",
       [&](link::LinkState& s) {
         s.replica.domains.emplace("host", copy({"hosting"}));
         header(s);
       },
       bm::ModelRecord::Open{"host", paths, {}, {}, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.ready());
    c.arrange(rig.state);
    rig.start();
    rig.peer->send_frame(4, track_config("model.state", state_track));
    if (c.sent) {
      ASSERT_TRUE(rig.until([&] { return rig.records_written() == 1; }));
      // Runs on after the first record so that an unwanted second one would arrive and fail the
      // counts below.
      rig.settle();
      const auto streams = streams_of(*rig.peer);
      ASSERT_EQ(streams.size(), 1u);
      ASSERT_EQ(streams[0].records.size(), 1u);
      const auto* open = streams[0].records[0].record.get_if<bm::ModelRecord::Open>();
      ASSERT_NE(open, nullptr);
      EXPECT_EQ(*open, *c.sent);
    } else {
      rig.settle(milliseconds(300));
      EXPECT_TRUE(rig.peer->streams_in.empty());
    }
    EXPECT_EQ(rig.state.replica.domains.contains("host"), c.copy_kept);
    // Holds for the case without an Open too, so being linked does not depend on having anything
    // to open.
    EXPECT_TRUE(rig.state.linked);
  }
}

// ---------------------------------------------------------------- endings

struct EndingCase {
  const char* name;
  // Runs once the Open has been written, so each case begins with one record on the state track.
  std::function<void(Rig&)> act;
  // The reasons a failed session may give (either of two when the wait may
  // see the connection's close before its readers' end); empty: not failed.
  std::set<std::string> why;
  // Has to be set when `ends` is true and `why` is empty, since calling an empty std::function
  // throws.
  std::function<bool(const link::SessionOutcome&, Rig&)> other;  // for the other outcomes
  bool ends = true;
  std::size_t written = 1;  // the Open, and a fresh one when the host's state stayed behind
};

TEST(LinkSession, EachEndingGivesItsOutcomeAndClosesTheConnectionAsTheShell) {
  // Without an instance it expects the outcome that carries no door; with one, the door carried
  // must have that instance.
  auto is_door = [](const link::SessionOutcome& o, std::optional<std::string> instance) {
    auto* d = std::get_if<link::SessionOutcome::NewDoor>(&o.value);
    if (d == nullptr) return false;
    if (!instance) return d->door == nullptr;
    return d->door != nullptr && d->door->instance == *instance;
  };
  auto behind = [](Rig& rig) {
    // The host announces a revision of `host` it never sends; the replica's
    // clock is moved on between the announcements.
    const bm::ModelRecord fact = bm::ModelRecord::Fact{"model.revs", bm::Value(bm::Map{{"host", bm::Value(40)}})};
    // Each pass runs for about 50 ms but moves the replica's start back nine seconds, so up to 36
    // seconds seem to go by in a fraction of one. The loop stops early once the session has ended.
    for (int i = 0; i < 4 && !rig.outcome; ++i) {
      rig.peer->open_uni(host_stream(state_track, {fact}), true);
      rig.settle(milliseconds(50));
      rig.state.replica.start -= seconds(9);
    }
  };
  const std::vector<EndingCase> cases = {
      {"close frame",
       [](Rig& rig) {
         rig.send({scope_request("queued")});  // the commands track is not configured: kept back
         rig.settle();
         rig.peer->send_frame(127, R"({"code":0})");
       },
       {"bye"}, nullptr},
      {"the door closes", [](Rig& rig) { rig.peer->conn->close(0, "gone"); }, {"closed", "connection ended"}, nullptr},
      {"a write fails",
       [](Rig& rig) {
         // The host stops the stream the Open went on; the next record on it fails.
         for (const auto& [id, bytes] : rig.peer->streams_in) rig.peer->conn->reset_stream(id, 9);
         // Lets the reset reach the shell first, so that the Close queued next is written to a
         // stream already stopped.
         rig.settle();
         rig.state.replica.outbox.push_back(bm::ModelRecord::Close{"host", {"people"}});
         rig.peer->send_frame(14, "{}");  // any frame makes the session flush
       },
       {"no such stream"}, nullptr},  // the QUIC layer's own text
      {"stale revisions", behind, {"the host's state stopped arriving"}, nullptr, true, 2},
      {"the same door", [](Rig& rig) { rig.send({link::LinkInput::Door{std::make_shared<door::Door>(rig.joined_door)}}); },
       {}, nullptr, false},
      {"a door differing in its instance",
       [](Rig& rig) {
         // A copy with a single field changed, so the instance alone has to make it a new door.
         // The pid case below leaves the instance at "run-1" and expects that value back.
         auto d = rig.joined_door;
         d.instance = "run-2";
         rig.send({link::LinkInput::Door{std::make_shared<door::Door>(d)}});
       },
       {}, [&](const link::SessionOutcome& o, Rig&) { return is_door(o, "run-2"); }},
      {"a door differing in its pid",
       [](Rig& rig) {
         auto d = rig.joined_door;
         d.pid = 4242;
         rig.send({link::LinkInput::Door{std::make_shared<door::Door>(d)}});
       },
       {}, [&](const link::SessionOutcome& o, Rig&) { return is_door(o, "run-1"); }},
      {"no door", [](Rig& rig) { rig.send({link::LinkInput::NoDoor{}}); }, {},
       [&](const link::SessionOutcome& o, Rig&) { return is_door(o, std::nullopt); }},
      {"the inputs close", [](Rig& rig) { rig.tx.reset(); }, {},
       [](const link::SessionOutcome& o, Rig&) { return std::holds_alternative<link::SessionOutcome::Stopped>(o.value); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.ready());
    rig.start();
    rig.peer->send_frame(4, track_config("model.state", state_track));
    ASSERT_TRUE(rig.until([&] { return rig.records_written() == 1; }));
    c.act(rig);
    if (!c.ends) {
      // An equal door must change nothing, so the session is given time to end wrongly before the
      // checks.
      rig.settle(milliseconds(300));
      EXPECT_FALSE(rig.outcome);
      EXPECT_FALSE(rig.peer->closed);
      // Still serving: a request goes out once its track is there.
      rig.peer->send_frame(4, track_config("model.commands", commands_track));
      rig.send({scope_request("after")});
      EXPECT_TRUE(rig.until([&] { return rig.records_written() == 2; }));
      continue;
    }
    ASSERT_TRUE(rig.until([&] { return rig.outcome.has_value(); }));
    if (!c.why.empty()) {
      EXPECT_TRUE(c.why.contains(rig.failed_why())) << rig.failed_why();
    } else {
      EXPECT_TRUE(c.other(*rig.outcome, rig));
    }
    // In that case the door itself closed the connection, so there is no close from the shell to
    // look for.
    if (std::string(c.name) != "the door closes") {
      ASSERT_TRUE(rig.until([&] { return rig.peer->closed.has_value(); }));
      EXPECT_EQ(rig.peer->closed->code, 0u);
      EXPECT_EQ(rig.peer->closed->reason, "shell");
    }
    // Checked after the end, so it also shows that ending writes nothing more: the request queued
    // in the close frame case never goes out.
    EXPECT_EQ(rig.records_written(), c.written);
  }
}

}  // namespace
