// The host's clipboard family over a scripted store, a recording outlet and a
// hand-driven clock.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include <stdlib.h>

#include "brindlet_media_host/clipboard.hpp"

namespace brindlet_media_host::clipboard {
namespace {

namespace bp = brindlet_pipeline;
namespace mc = brindlet_media::clipboard;
using namespace std::chrono_literals;
using Clock = ClipboardFamily::Clock;

// Shared between test and store, so the counts can still be read after the family has destroyed
// its store. `change` and `item` are used up by the first call that reads them.
struct StoreLog {
  bool change = false;
  std::optional<mc::ClipItem> item;
  std::vector<mc::ClipItem> written;
  int opened = 0, closed = 0, checks = 0;
  /// Runs inside every read (a read that takes time moves the test's clock).
  std::function<void()> on_read;
};

// Counts its own construction and destruction, which lets tests see when the family opens and
// closes a store.
class ScriptedStore final : public mc::ClipboardStore {
 public:
  explicit ScriptedStore(std::shared_ptr<StoreLog> log) : log_(std::move(log)) { ++log_->opened; }
  ~ScriptedStore() override { ++log_->closed; }
  std::expected<bool, std::string> changed() override {
    ++log_->checks;
    // Reports a scripted change once; the next check sees none until the test sets it again.
    return std::exchange(log_->change, false);
  }
  std::expected<std::optional<mc::ClipItem>, std::string> read() override {
    if (log_->on_read) log_->on_read();
    // Without a scripted item this is a successful read of nothing, which is how a copy that must
    // not be shared looks.
    return std::exchange(log_->item, {});
  }
  std::expected<void, std::string> write(mc::ClipItem item) override {
    log_->written.push_back(std::move(item));
    return {};
  }

 private:
  std::shared_ptr<StoreLog> log_;
};

// Owns its bytes, because a record's body is only a view into the sender's buffer.
struct Sent {
  std::uint8_t kind;
  std::vector<std::uint8_t> body;
};
struct OutletLog {
  std::vector<Sent> sent;
  std::deque<bp::OutletError> refuse;  // answered before anything is accepted
};

// Each queued error fails exactly one send, and a refused record is not logged, so `sent` holds
// just what the outlet accepted.
class RecordingSender final : public bp::RecordsSender {
 public:
  explicit RecordingSender(std::shared_ptr<OutletLog> log) : log_(std::move(log)) {}
  std::expected<void, bp::OutletError> send(const bp::TrackRecord& r) override {
    if (!log_->refuse.empty()) {
      auto e = log_->refuse.front();
      log_->refuse.pop_front();
      return std::unexpected(e);
    }
    // Every accepted record must carry a time stamp.
    EXPECT_NE(r.time_us, 0u);
    log_->sent.push_back({r.kind, {r.body.begin(), r.body.end()}});
    return {};
  }

 private:
  std::shared_ptr<OutletLog> log_;
};

// Dereferences the parse result unchecked, so pass only valid track names.
bp::TrackName name(std::string_view text) { return *bp::TrackName::parse(text); }

bp::SessionRights rights(std::uint64_t session, bool clipboard = true) {
  bp::SessionRights r;
  r.session = bp::SessionId{session};
  r.permissions = bp::permission::watch | (clipboard ? bp::permission::clipboard : 0);
  return r;
}

// Runs the family on a clock that moves only when a test changes `now`. The members used by the
// family's callbacks are declared before it, so they are built earlier and destroyed later.
struct ClipFamily : ::testing::Test {
  std::shared_ptr<StoreLog> store = std::make_shared<StoreLog>();
  Clock::time_point now{};
  int wakes = 0;
  ClipboardFamily family{true, [this] { ++wakes; },
                         [this] { return std::expected<std::unique_ptr<mc::ClipboardStore>, std::string>(
                                      std::make_unique<ScriptedStore>(store)); },
                         [this] { return now; }};
  std::vector<bp::FamilyEvent> events;

  // The returned log is shared with the sender inside the outlet, so it shows what this session
  // receives. Subscribing alone does not put the viewer in front; in_front() does that.
  std::shared_ptr<OutletLog> subscribe(std::uint64_t session) {
    auto log = std::make_shared<OutletLog>();
    auto opened = family.open(rights(session), name("clipboard"), bp::Outlet(std::make_unique<RecordingSender>(log)));
    EXPECT_TRUE(opened) << opened.error().message;
    return log;
  }
  std::expected<void, bp::Refusal> record(std::uint64_t session, mc::ClipRecordKind kind,
                                          std::vector<std::uint8_t> body) {
    return family.accept_records(bp::SessionId{session}, name("clipboard"),
                                 bp::TrackRecord{body, 1, static_cast<std::uint8_t>(kind), 0});
  }
  // Eligibility is a single byte: 1 puts the stream in front, and 2 is refused as malformed.
  std::expected<void, bp::Refusal> in_front(std::uint64_t session, std::uint8_t v = 1) {
    return record(session, mc::ClipRecordKind::Eligibility, {v});
  }
  // Sends a whole text item as one chunk: the total equals the data size and the offset is 0, so a
  // single record completes the item.
  std::expected<void, bp::Refusal> chunk(std::uint64_t session, std::uint64_t id, std::string data) {
    return record(session, mc::ClipRecordKind::Chunk,
                  mc::write_chunk({id, 1, static_cast<std::uint32_t>(data.size()), 0},
                                  std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
  }
  void poll() { family.poll(events); }
};

void expect_refused(const std::expected<void, bp::Refusal>& out, std::string_view code, std::string_view message) {
  // A failing ASSERT leaves only this helper, not the calling test; it is here to keep error()
  // from being read on a success.
  ASSERT_FALSE(out) << code;
  EXPECT_EQ(out.error().code, code);
  EXPECT_EQ(out.error().message, message);
}

TEST_F(ClipFamily, OpenRefusals) {
  struct Case {
    bp::SessionRights rights;
    std::string_view track;
    bool records;
    std::string_view code, message;
  };
  // Each row breaks one condition and keeps the others valid, so the expected code can come only
  // from that condition.
  const Case cases[] = {
      {rights(1, false), "clipboard", true, "clipboard_denied", "Clipboard is off for this person."},
      {rights(1), "clipboard.x", true, "unknown_track", "Clipboard has no variants."},
      {rights(1), "clipboard", false, "direction", "Clipboard needs a record outlet."},
  };
  for (const Case& c : cases) {
    bp::Outlet outlet = c.records ? bp::Outlet(std::make_unique<RecordingSender>(std::make_shared<OutletLog>()))
                                  : bp::Outlet();
    auto out = family.open(c.rights, name(c.track), std::move(outlet));
    ASSERT_FALSE(out) << c.code;
    EXPECT_EQ(out.error().code, c.code);
    EXPECT_EQ(out.error().message, c.message);
  }
  // A refused open must not have opened the store on the way.
  EXPECT_FALSE(family.store_open());
}

// The steps build on each other: not subscribed, subscribed but not in front, then in front, so
// their order matters.
TEST_F(ClipFamily, RecordRefusals) {
  expect_refused(in_front(1), "not_subscribed", "Clipboard is not subscribed.");
  subscribe(1);
  expect_refused(chunk(1, 1, "x"), "clipboard_inactive", "The stream is not in front.");
  expect_refused(record(1, mc::ClipRecordKind::Eligibility, {1, 0}), "malformed",
                 "Clipboard eligibility must be a boolean.");
  expect_refused(in_front(1, 2), "malformed", "Clipboard eligibility must be a boolean.");
  ASSERT_TRUE(in_front(1));
  ASSERT_TRUE(chunk(1, 1, "x"));
  // One millisecond short of the 250 ms that must lie between two items from a viewer.
  now += 249ms;
  expect_refused(chunk(1, 2, "y"), "clipboard_record", "Clipboard record rejected: Rate");
  // 17 bytes are a chunk header with no data after it. The answer is Malformed although the clock
  // still stands inside the rate interval.
  expect_refused(record(1, mc::ClipRecordKind::Chunk, std::vector<std::uint8_t>(17)), "clipboard_record",
                 "Clipboard record rejected: Malformed");
  EXPECT_TRUE(record(1, static_cast<mc::ClipRecordKind>(9), {1, 2, 3}));  // other kinds are ignored
}

TEST_F(ClipFamily, AViewersItemIsWrittenAndApplied) {
  auto out = subscribe(1);
  ASSERT_TRUE(in_front(1));
  ASSERT_TRUE(chunk(1, 5, "hello"));
  ASSERT_EQ(store->written.size(), 1u);
  EXPECT_EQ(store->written[0], (mc::ClipItem{mc::ClipFormat::Text, {'h', 'e', 'l', 'l', 'o'}}));
  ASSERT_EQ(out->sent.size(), 1u);
  // Kind 3 tells the viewer that its item was applied; the body is the item's id as eight bytes,
  // lowest first, so 5 becomes 5 followed by seven zeros.
  EXPECT_EQ(out->sent[0].kind, 3);
  EXPECT_EQ(out->sent[0].body, (std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0}));

  // A full outlet right after the write: the applied record follows at a later poll.
  out->refuse.push_back(bp::OutletError::queue_full());
  now += 250ms;
  ASSERT_TRUE(chunk(1, 6, "again"));
  // The chunk was accepted and written, yet the full outlet held the applied record back, so the
  // count is still 1 until the poll.
  EXPECT_EQ(out->sent.size(), 1u);
  poll();
  ASSERT_EQ(out->sent.size(), 2u);
  EXPECT_EQ(out->sent[1].body, (std::vector<std::uint8_t>{6, 0, 0, 0, 0, 0, 0, 0}));
  // Another failure of the outlet at once is the sender's text.
  out->refuse.push_back(bp::OutletError::peer_gone());
  now += 250ms;
  expect_refused(chunk(1, 7, "third"), "clipboard_send", "peer gone");
}

TEST_F(ClipFamily, AHostCopyReachesViewersInFront) {
  auto front = subscribe(1);
  auto behind = subscribe(2);
  ASSERT_TRUE(in_front(1));
  poll();  // the first poll checks at once: nothing yet
  EXPECT_EQ(store->checks, 1);
  store->change = true;
  // One byte more than the 49,152 that fit in a chunk, so the item needs exactly two chunks.
  store->item = mc::ClipItem{mc::ClipFormat::Png, std::vector<std::uint8_t>(49153, 7)};
  now += 249ms;
  poll();
  EXPECT_EQ(store->checks, 1);  // at most one check per 250 ms
  EXPECT_TRUE(front->sent.empty());
  now += 1ms;
  const int wakes_before = wakes;
  poll();
  ASSERT_EQ(front->sent.size(), 1u);  // one chunk per pass
  EXPECT_GT(wakes, wakes_before);     // more to send: the next pass at once
  auto h = mc::read_chunk_header(front->sent[0].body);
  EXPECT_EQ(h->id, 1u);
  EXPECT_EQ(h->total, 49153u);
  EXPECT_EQ(h->offset, 0u);
  // A full outlet: the same chunk again later.
  front->refuse.push_back(bp::OutletError::queue_full());
  // The first of these polls meets the full outlet and the second sends the same chunk; had the
  // offset advanced on the refusal, the last byte would be lost.
  poll();
  poll();
  ASSERT_EQ(front->sent.size(), 2u);
  EXPECT_EQ(mc::read_chunk_header(front->sent[1].body)->offset, 49152u);
  // The 17-byte header plus the one byte left over.
  EXPECT_EQ(front->sent[1].body.size(), 18u);
  poll();
  EXPECT_EQ(front->sent.size(), 2u);  // done
  EXPECT_TRUE(behind->sent.empty());   // not in front: nothing, and no later copy of that item
  // Coming to the front afterwards does not bring the earlier copy; only a new change on the host
  // would.
  ASSERT_TRUE(in_front(2));
  poll();
  EXPECT_TRUE(behind->sent.empty());
}

TEST_F(ClipFamily, ANewCopyReplacesTheOneInFlight) {
  auto front = subscribe(1);
  ASSERT_TRUE(in_front(1));
  store->change = true;
  // Three chunks' worth: 49,152 + 49,152 + 1,696. The first poll sends only one of them, so the
  // item is still in flight when the next copy arrives.
  store->item = mc::ClipItem{mc::ClipFormat::Text, std::vector<std::uint8_t>(100000, 'a')};
  poll();
  // Lets the next poll check the store again, as checks are at least 250 ms apart.
  now += 250ms;
  store->change = true;
  store->item = mc::ClipItem{mc::ClipFormat::Text, {'b'}};
  poll();
  ASSERT_EQ(front->sent.size(), 2u);
  auto second = mc::read_chunk_header(front->sent[1].body);
  // The new copy has its own id and starts at offset 0; the two chunks left of the first item are
  // dropped.
  EXPECT_EQ(second->id, 2u);
  EXPECT_EQ(second->offset, 0u);
  EXPECT_EQ(second->total, 1u);
  poll();
  EXPECT_EQ(front->sent.size(), 2u);
}

TEST_F(ClipFamily, AChangeWithNothingToShareStopsWhatWasInFlight) {
  auto front = subscribe(1);
  ASSERT_TRUE(in_front(1));
  store->change = true;
  store->item = mc::ClipItem{mc::ClipFormat::Text, std::vector<std::uint8_t>(100000, 'a')};
  poll();
  ASSERT_EQ(front->sent.size(), 1u);
  now += 250ms;
  store->change = true;  // a concealed copy: a change, read as nothing
  // The first poll finds the change and the second would send the old item's next chunk if it were
  // still in flight.
  poll();
  poll();
  EXPECT_EQ(front->sent.size(), 1u);
}

// A read that takes 200 ms: the next check comes 250 ms after the read ended, so the
// next item's first chunk is never closer than 250 ms to this one's.
TEST_F(ClipFamily, TheNextCheckCountsFromTheEndOfAReadThatGaveAnItem) {
  auto log = subscribe(1);
  ASSERT_TRUE(in_front(1));
  const Clock::time_point start = now;
  // Moves the clock from inside the read, so the read seems to last 200 ms without any real
  // waiting.
  store->on_read = [this] { now += 200ms; };
  store->change = true;
  store->item = mc::ClipItem{mc::ClipFormat::Text, {'a'}};
  poll();
  ASSERT_EQ(log->sent.size(), 1u);
  store->change = true;
  store->item = mc::ClipItem{mc::ClipFormat::Text, {'b'}};
  // 440 ms after the check began but only 240 ms after the read ended at 200 ms, so it is still
  // too early.
  now = start + 440ms;
  poll();
  EXPECT_EQ(store->checks, 1) << "250 ms after the check began, but not after the read ended";
  EXPECT_EQ(log->sent.size(), 1u);
  // 200 ms of reading plus the 250 ms interval: the first moment at which the store may be checked
  // again.
  now = start + 450ms;
  poll();
  EXPECT_EQ(store->checks, 2);
  ASSERT_EQ(log->sent.size(), 2u);
  EXPECT_EQ(mc::read_chunk_header(log->sent[1].body)->id, 2u);
}

TEST_F(ClipFamily, LosingTheRightStopsTheStore) {
  subscribe(1);
  ASSERT_TRUE(in_front(1));
  EXPECT_TRUE(family.store_open());
  EXPECT_TRUE(family.wake_running());
  // Taking the right away closes the store and ends the wake thread during this call, without
  // waiting for a poll.
  family.rights_changed(rights(1, false), name("clipboard"));
  EXPECT_FALSE(family.store_open());
  EXPECT_FALSE(family.wake_running());
  EXPECT_EQ(store->closed, 1);
  expect_refused(in_front(1), "clipboard_denied", "Clipboard is off for this person.");
  // The right comes back: the store stays closed until the viewer subscribes again.
  family.rights_changed(rights(1), name("clipboard"));
  EXPECT_FALSE(family.store_open());
  // Being put in front needs only the right, so it succeeds with the store closed; the chunk after
  // it needs the store and is refused.
  ASSERT_TRUE(in_front(1));
  expect_refused(chunk(1, 1, "x"), "clipboard_unavailable", "Clipboard is unavailable.");
  subscribe(1);
  EXPECT_TRUE(family.store_open());
  // The second subscription built a new store instead of reviving the closed one.
  EXPECT_EQ(store->opened, 2);
  // Re-subscribing replaced the subscriber: it is not in front again.
  expect_refused(chunk(1, 2, "x"), "clipboard_inactive", "The stream is not in front.");
}

TEST_F(ClipFamily, ClosingTheLastSubscriberStopsTheStore) {
  subscribe(1);
  subscribe(2);
  // One subscriber remains, which is enough to keep the store open.
  family.close(bp::SessionId{1}, name("clipboard"));
  EXPECT_TRUE(family.store_open());
  family.close(bp::SessionId{2}, name("clipboard"));
  EXPECT_FALSE(family.store_open());
  EXPECT_FALSE(family.wake_running());
}

TEST(ClipWakeThread, WakesEvery250msAnd10msWhileBusy) {
  auto busy = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> wakes{0};
  {
    auto wake = ClipWake::start(busy, [&] { ++wakes; });
    ASSERT_TRUE(wake);
    std::this_thread::sleep_for(600ms);
    // At 250 ms per wake, 600 ms should give two; one to three are accepted, since sleeps on a
    // loaded machine are inexact.
    const int idle = wakes.load();
    EXPECT_GE(idle, 1);
    EXPECT_LE(idle, 3);
    busy->store(true);
    std::this_thread::sleep_for(300ms);
    // 300 ms at 10 ms could give about 30 wakes. The low bound leaves room for a slow machine and
    // for a 250 ms wait already under way when the flag is set.
    EXPECT_GE(wakes.load() - idle, 5);
  }
  // The inner block has ended and destroyed the wake object, so the count must stand still from
  // here on.
  const int after = wakes.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wakes.load(), after);  // stopped and joined
}

// The family on the test store of a scratch folder, on the real clock, polled only
// when its wake thread wakes it (as the track table is when nothing else happens).
TEST(ClipboardScratch, CopiesAndViewersItemsThroughTheScratchFolder) {
  namespace fs = std::filesystem;
  // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/clip-family-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  ::setenv("BRINDLET_CLIPBOARD_SCRATCH", dir.c_str(), 1);

  // Atomic because the wake thread raises it while the test reads it, and declared before the
  // family so that it outlives that thread.
  std::atomic<int> wakes{0};
  ClipboardFamily family(true, [&] { ++wakes; });
  auto out = std::make_shared<OutletLog>();
  // The scratch variable must still be set during this call and is removed right after it, as the
  // environment belongs to the whole process.
  ASSERT_TRUE(family.open(rights(1), name("clipboard"), bp::Outlet(std::make_unique<RecordingSender>(out))));
  ::unsetenv("BRINDLET_CLIPBOARD_SCRATCH");
  const auto eligible = std::vector<std::uint8_t>{1};
  // Record kinds are given as plain numbers here: 2 with a body of 1 puts the viewer in front, and
  // 1 further down carries a chunk.
  ASSERT_TRUE(family.accept_records(bp::SessionId{1}, name("clipboard"), bp::TrackRecord{eligible, 1, 2, 0}));
  std::vector<bp::FamilyEvent> events;
  family.poll(events);  // the first check: no copy file yet

  // Polls at each wake until `done` or `limit`.
  auto run_until = [&](auto done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) {
      // Noted before waiting, so the loop polls only after a later wake or at the deadline.
      const int seen = wakes.load();
      while (wakes.load() == seen && Clock::now() < end) std::this_thread::sleep_for(2ms);
      family.poll(events);
    }
    // Asked once more, so that a result from the last poll at the deadline still counts.
    return done();
  };
  // Builds the copy file: the sequence as eight bytes, lowest first, then a zero byte, a byte of 1
  // and the data.
  auto write_copy = [&](std::uint64_t sequence, std::string data) {
    std::string bytes;
    for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<char>(sequence >> (8 * k)));
    // The length 2 is needed because the first byte is zero; without it the string would end there
    // and be empty.
    bytes += std::string("\0\x01", 2) + data;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the next poll looks.
    std::ofstream(dir / "copy", std::ios::binary | std::ios::trunc) << bytes;
  };

  write_copy(1, "hello");
  const auto copied = Clock::now();
  ASSERT_TRUE(run_until([&] { return !out->sent.empty(); }, 2000ms));
  // Two wakes at 250 ms make 500 ms, which leaves 100 ms of slack.
  EXPECT_LE(Clock::now() - copied, 600ms);  // within two ticks of the wake thread
  const auto h = mc::read_chunk_header(out->sent[0].body);
  EXPECT_EQ(h->id, 1u);
  EXPECT_EQ(h->format, 1);
  // Skips the 17 header bytes to reach the text.
  EXPECT_EQ(std::string(out->sent[0].body.begin() + 17, out->sent[0].body.end()), "hello");

  write_copy(1, "again");  // the same sequence: nothing
  // 700 ms cover at least two checks, so a repeated sequence number has had its chance to be sent
  // by mistake.
  EXPECT_FALSE(run_until([&] { return out->sent.size() > 1; }, 700ms));

  const std::string item = "from the viewer";
  auto body = mc::write_chunk({5, 1, static_cast<std::uint32_t>(item.size()), 0},
                              std::span(reinterpret_cast<const std::uint8_t*>(item.data()), item.size()));
  ASSERT_TRUE(family.accept_records(bp::SessionId{1}, name("clipboard"), bp::TrackRecord{body, 1, 1, 0}));
  std::ifstream in(dir / "received", std::ios::binary);
  // The received file is a byte of 1 followed by the item's bytes, with no sequence number in
  // front.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "\x01" + item);
  EXPECT_FALSE(fs::exists(dir / "received.pending"));
  ASSERT_EQ(out->sent.size(), 2u);
  EXPECT_EQ(out->sent[1].kind, 3);
  EXPECT_EQ(out->sent[1].body, (std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0}));
  // Closing the only subscriber stops the store and the wake thread before the folder under them
  // is removed.
  family.close(bp::SessionId{1}, name("clipboard"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindlet_media_host::clipboard
