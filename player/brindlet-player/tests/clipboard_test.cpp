// The Player's clipboard exchange against the memory and scratch stores, the
// records taken from the net thread's command channel as the net thread would.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_media/clipboard.hpp"
#include "brindlet_player/clipboard.hpp"

namespace brindlet_player {
namespace {

namespace clip_media = brindlet_media::clipboard;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ClipboardChannel = brindlet_msp_quic::BoundedChannel<NetCommand>;

// One record the exchange asked the net thread to send, or a subscription.
struct ClipboardSent {
  // For the two subscription commands the track name follows a colon, as in "sub:clipboard". Kind
  // and body keep their defaults unless this is a record.
  std::string what;  // "sub", "unsub", "record"
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> body;
};

// Byte i is seed + 7i, cut to eight bits, so the data is the same on each run and differs by seed:
// clipboard_bytes(4, 2) gives 2, 9, 16, 23.
std::vector<std::uint8_t> clipboard_bytes(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

std::vector<std::uint8_t> clipboard_text(std::string_view s) { return {s.begin(), s.end()}; }

// A chunk record body as the host writes it.
std::vector<std::uint8_t> clipboard_chunk(std::uint64_t id, std::uint8_t format, std::uint32_t total,
                                          std::uint32_t offset, std::size_t len) {
  // The data is seeded from the low byte of the id and starts afresh at any offset. Nothing ties
  // len to total or offset, which lets tests build chunks that do not fit their header.
  return clip_media::write_chunk(clip_media::ChunkHeader{id, format, total, offset}, clipboard_bytes(len, static_cast<std::uint8_t>(id)));
}

std::vector<std::uint8_t> clipboard_confirmation(std::uint64_t id) {
  std::vector<std::uint8_t> v(8);
  // Lowest byte first: id 1 becomes a 1 followed by seven zeros.
  for (int i = 0; i < 8; ++i) v[i] = static_cast<std::uint8_t>(id >> (8 * i));
  return v;
}

// Writes the scratch store's "copy" file: sequence, empty flag 0, format, data.
void clipboard_copy_file(const fs::path& dir, std::uint64_t sequence, clip_media::ClipFormat format,
                         const std::vector<std::uint8_t>& data) {
  // Ten header bytes, zeroed: 0 to 7 take the sequence, lowest byte first, byte 8 stays 0 as the
  // empty flag, and byte 9 takes the format.
  std::vector<std::uint8_t> file(10);
  for (int i = 0; i < 8; ++i) file[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  file[9] = static_cast<std::uint8_t>(format);
  file.insert(file.end(), data.begin(), data.end());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the rename below.
  std::ofstream(dir / "copy.tmp", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // Renaming within one folder replaces the old file in a single step, so a reader of "copy" finds
  // a whole item and not a half-written one.
  fs::rename(dir / "copy.tmp", dir / "copy");
}

// Drives one Exchange by hand: tests pass in the connection state, permission, focus and time,
// then read what it queued from the other end of the channel. No thread runs and nothing sleeps.
class ClipboardExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/player-clipboard-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // An exchange on a scratch store in `dir`, or on `store` when one is given.
  void make(std::unique_ptr<clip_media::ClipboardStore> store = nullptr) {
    if (!store) store = std::make_unique<clip_media::ScratchStore>(dir);
    // The shared pointer keeps the lambda below copyable although a store can only be moved. The
    // opener hands its store over once; a second call would return a null pointer, so one make
    // covers one enabling.
    auto held = std::make_shared<std::unique_ptr<clip_media::ClipboardStore>>(std::move(store));
    // Taken before the store moves into the exchange. Moving the unique_ptr leaves the object
    // where it is, so the pointer holds for as long as the exchange keeps the store. It is null
    // for a scratch store.
    memory = dynamic_cast<clip_media::MemoryStore*>(held->get());
    exchange = std::make_unique<clipboard::Exchange>(
        [held]() -> std::expected<std::unique_ptr<clip_media::ClipboardStore>, std::string> { return std::move(*held); });
  }

  std::optional<std::string> tick(bool focused, bool connected = true, bool allowed = true) {
    // The order changes here: the helper takes focus first because tests vary it most often, while
    // the exchange takes connected, allowed, focused.
    return exchange->tick(connected, allowed, focused, tx, now);
  }

  // Enabled, the track open, taking part: what was sent so far is dropped.
  void take_part() {
    // The order matters: this unfocused tick enables the clipboard and opens the store, the track
    // then opens, and only the focused tick makes the exchange active. A copy already in the
    // scratch folder sends its first chunk in that last tick, and the drain drops it too.
    ASSERT_EQ(tick(false), std::nullopt);
    exchange->track_opened();
    ASSERT_EQ(tick(true), std::nullopt);
    ASSERT_TRUE(exchange->active());
    drain();
  }

  std::vector<ClipboardSent> drain() {
    std::vector<ClipboardSent> out;
    // Takes what is queued without waiting, so an empty result means that nothing was sent. Other
    // kinds of command are discarded.
    while (auto c = rx.try_recv()) {
      if (auto* s = std::get_if<NetCommand::Subscribe>(&c->what)) {
        out.push_back({"sub:" + s->subscribe.track, 0, {}});
      } else if (auto* u = std::get_if<NetCommand::Unsubscribe>(&c->what)) {
        out.push_back({"unsub:" + u->track, 0, {}});
      } else if (auto* r = std::get_if<NetCommand::ClipboardRecord>(&c->what)) {
        out.push_back({"record", r->kind, r->body});
      }
    }
    return out;
  }

  PlayerClipboard::Received receive(std::uint8_t kind, const std::vector<std::uint8_t>& bytes) {
    // This is the name that the notices show, as in "Copied from Studio".
    return exchange->receive(kind, bytes, "Studio", now);
  }

  // Members are built in the order of declaration: the channel needs this context's executor, and
  // tx and rx refer into the channel, so the order of these four must stay.
  boost::asio::io_context io;
  std::pair<ClipboardChannel::Sender, ClipboardChannel::Receiver> channel = ClipboardChannel::make(io.get_executor(), 64);
  ClipboardChannel::Sender& tx = channel.first;
  ClipboardChannel::Receiver& rx = channel.second;
  fs::path dir;
  // Tests move time by adding to this value, which makes each interval exact.
  Clock::time_point now = Clock::time_point{} + 1h;
  std::unique_ptr<clipboard::Exchange> exchange;
  clip_media::MemoryStore* memory = nullptr;

};

// The chunk records of `sent`: (offset, data length) of each, checking id and total.
std::vector<std::pair<std::uint32_t, std::size_t>> clipboard_chunks(const std::vector<ClipboardSent>& sent,
                                                                     std::uint64_t id, std::uint32_t total) {
  std::vector<std::pair<std::uint32_t, std::size_t>> out;
  for (const auto& s : sent) {
    // Kind 1 is a chunk. Focus announcements, kind 2, and subscriptions are passed over, so
    // callers can hand in everything they drained.
    if (s.what != "record" || s.kind != 1) continue;
    auto h = clip_media::read_chunk_header(s.body);
    EXPECT_TRUE(h);
    // EXPECT_TRUE does not end the function, so a header that failed to parse must be skipped
    // before it is read.
    if (!h) continue;
    EXPECT_EQ(h->id, id);
    EXPECT_EQ(h->total, total);
    out.emplace_back(h->offset, s.body.size() - clip_media::chunk_header);
  }
  return out;
}

TEST_F(ClipboardExchangeTest, EnablingSubscribesAndDisablingUnsubscribesWhileConnected) {
  make();
  EXPECT_EQ(tick(true, true, false), std::nullopt);  // not allowed: nothing
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(tick(true), std::nullopt);
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].what, "sub:clipboard");
  EXPECT_TRUE(exchange->has_store());
  EXPECT_FALSE(exchange->active());  // the track is not open yet

  // Still connected, so the host is told with an unsubscribe. The next test loses the connection
  // instead and expects no command.
  EXPECT_EQ(tick(true, true, false), std::nullopt);  // the host withdrew the clipboard
  sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].what, "unsub:clipboard");
  EXPECT_FALSE(exchange->has_store());
}

TEST_F(ClipboardExchangeTest, TheSessionsEndDropsTheStoreWithoutUnsubscribing) {
  make();
  take_part();
  EXPECT_EQ(tick(true, false, true), std::nullopt);
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(exchange->has_store());
  EXPECT_FALSE(exchange->active());
}

TEST_F(ClipboardExchangeTest, AHundredThousandByteItemGoesOutInThreeChunksOnePerPass) {
  // Written before the exchange exists, so the item is there when the store is first opened.
  clipboard_copy_file(dir, 5, clip_media::ClipFormat::Text, clipboard_bytes(100'000));
  make();
  ASSERT_EQ(tick(false), std::nullopt);  // enabled; the copy is read but not sent
  exchange->track_opened();
  EXPECT_EQ(drain().size(), 1u);  // the subscription

  ASSERT_EQ(tick(true), std::nullopt);  // the focus comes: taking part, then the first chunk
  auto sent = drain();
  // The focus announcement, kind 2 with body 1, goes ahead of the first chunk.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].kind, 2);
  EXPECT_EQ(sent[0].body, std::vector<std::uint8_t>{1});
  std::vector<std::pair<std::uint32_t, std::size_t>> chunks = clipboard_chunks(sent, 1, 100'000);
  // Two chunks remain, so the third pass also shows that nothing follows the last one.
  for (int pass = 0; pass < 3; ++pass) {
    now += 1ms;
    ASSERT_EQ(tick(true), std::nullopt);
    auto more = clipboard_chunks(drain(), 1, 100'000);
    EXPECT_LE(more.size(), 1u);
    chunks.insert(chunks.end(), more.begin(), more.end());
  }
  // 100,000 bytes split at 49,152 give two full chunks, ending at 98,304, and a rest of 1,696.
  EXPECT_EQ(chunks, (std::vector<std::pair<std::uint32_t, std::size_t>>{{0, 49'152}, {49'152, 49'152}, {98'304, 1'696}}));
  EXPECT_FALSE(exchange->idle());  // the host has not confirmed it yet
  EXPECT_EQ(receive(3, clipboard_confirmation(1)).notice, std::nullopt);  // text: no notice
  EXPECT_TRUE(exchange->idle());
}

TEST_F(ClipboardExchangeTest, ACopyWhileFocusedWaitsForTheNextGainOfFocus) {
  make();
  take_part();
  clipboard_copy_file(dir, 9, clip_media::ClipFormat::Text, clipboard_text("copied while in front"));
  for (int pass = 0; pass < 4; ++pass) {
    now += 300ms;  // past the poll interval: the copy is read
    ASSERT_EQ(tick(true), std::nullopt);
  }
  // The copy has been read by now but is held back, since the focus was not gained after it was
  // made.
  EXPECT_TRUE(drain().empty());

  ASSERT_EQ(tick(false), std::nullopt);
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, std::vector<std::uint8_t>{0});
  ASSERT_EQ(tick(true), std::nullopt);
  sent = drain();
  // Gaining the focus sends the announcement and then the held item, whose 21 bytes fit in one
  // chunk.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, std::vector<std::uint8_t>{1});
  ASSERT_EQ(clipboard_chunks(sent, 1, 21).size(), 1u);
  EXPECT_EQ(std::string(sent[1].body.begin() + clip_media::chunk_header, sent[1].body.end()), "copied while in front");
}

TEST_F(ClipboardExchangeTest, LosingTheFocusKeepsTheUnsentRestForTheNextItemAfterTheSpacing) {
  clipboard_copy_file(dir, 5, clip_media::ClipFormat::Png, clipboard_bytes(100'000));
  make();
  take_part();  // the first chunk of item 1 went out with the focus
  now += 10ms;
  ASSERT_EQ(tick(false), std::nullopt);
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 2);
  EXPECT_EQ(sent[0].body, std::vector<std::uint8_t>{0});

  now += 10ms;  // back in front 20 ms after item 1 began: announced, the item waits
  ASSERT_EQ(tick(true), std::nullopt);
  sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, std::vector<std::uint8_t>{1});
  // 120 ms after item 1 began, still short of the 250 ms spacing.
  now += 100ms;
  ASSERT_EQ(tick(true), std::nullopt);
  EXPECT_TRUE(drain().empty());
  now += 130ms;  // 250 ms after item 1 began
  ASSERT_EQ(tick(true), std::nullopt);
  // The item starts again from offset 0 under id 2; it does not resume item 1 at 49,152.
  EXPECT_EQ(clipboard_chunks(drain(), 2, 100'000),
            (std::vector<std::pair<std::uint32_t, std::size_t>>{{0, 49'152}}));

  // A picture of mine confirmed: the notice once.
  EXPECT_EQ(receive(3, clipboard_confirmation(1)).notice, std::nullopt);
  // Item 1 was replaced by item 2, so its confirmation gave no notice. The confirmation of 2 gives
  // one and uses it up, so the repeat below is silent.
  EXPECT_EQ(receive(3, clipboard_confirmation(2)).notice, std::optional<std::string>("Pasted on Studio"));
  EXPECT_EQ(receive(3, clipboard_confirmation(2)).notice, std::nullopt);
}

TEST_F(ClipboardExchangeTest, OfferingAtOnceSendsTheCopyWithoutWaitingForFocus) {
  make();
  take_part();
  clipboard_copy_file(dir, 9, clip_media::ClipFormat::Text, clipboard_text("paste me"));
  // Time has not moved since take_part, so the copy is found without waiting for the next poll.
  EXPECT_EQ(exchange->offer_now(true, true, true, tx, now), std::nullopt);
  auto sent = drain();
  ASSERT_EQ(clipboard_chunks(sent, 1, 8).size(), 1u);
  EXPECT_FALSE(exchange->idle());
}

TEST_F(ClipboardExchangeTest, CommandsThatCannotBeQueuedAreReported) {
  make();
  auto [small_tx, small_rx] = ClipboardChannel::make(io.get_executor(), 1);
  // Fills the only slot, so the subscription that the next tick wants to queue has no room.
  ASSERT_EQ(small_tx.try_send(NetCommand{NetCommand::Leave{}}), brindlet_msp_quic::TrySend::Sent);
  EXPECT_EQ(exchange->tick(true, true, true, small_tx, now), std::optional<std::string>("no available capacity"));
  small_rx.close();
  EXPECT_EQ(exchange->tick(true, false, true, small_tx, now), std::optional<std::string>("channel closed"));
}

TEST_F(ClipboardExchangeTest, AStoreThatCannotOpenLeavesTheClipboardUnavailable) {
  exchange = std::make_unique<clipboard::Exchange>(
      []() -> std::expected<std::unique_ptr<clip_media::ClipboardStore>, std::string> {
        return std::unexpected(std::string("The display cannot be reached."));
      });
  // The opener's own text is returned by the tick that tries to enable the clipboard. The later
  // tick returns nothing, so the failure is reported once.
  EXPECT_EQ(tick(false), std::optional<std::string>("The display cannot be reached."));
  exchange->track_opened();
  ASSERT_EQ(tick(true), std::nullopt);
  EXPECT_EQ(receive(1, clipboard_chunk(1, 1, 10, 0, 10)).error, std::optional<std::string>("Clipboard is unavailable."));
}

TEST_F(ClipboardExchangeTest, RecordsAreTakenOnlyWhileTakingPart) {
  make(std::make_unique<clip_media::MemoryStore>());
  ASSERT_EQ(tick(false), std::nullopt);
  // The track has not opened, so the record is dropped without an error. A store that failed to
  // open gives an error instead, as the test above shows.
  EXPECT_EQ(receive(1, clipboard_chunk(1, 1, 10, 0, 10)).error, std::nullopt);
  // The outer result says whether the read worked; the inner optional is empty because nothing was
  // written.
  EXPECT_EQ(*memory->read(), std::nullopt);
}

// One record to check, with the records that set up the state before it. An empty error means that
// the record is accepted or ignored without complaint.
struct ClipboardReceiveCase {
  const char* name;
  // Records given before the checked one (each must pass), at 300 ms apart.
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> before;
  std::uint8_t kind;
  std::vector<std::uint8_t> record;
  std::chrono::milliseconds after_last;  // time since the records before
  std::optional<std::string> error;
};

TEST_F(ClipboardExchangeTest, ReceivedRecordsAreCheckedInOrder) {
  const auto rejected = [](const char* reason) { return std::optional<std::string>(std::string("Clipboard record rejected: ") + reason); };
  // Each row breaks one rule. 49,153 data bytes are one over the chunk limit, and 16,777,217 is
  // one over 16 MiB. In the wrong-offset row 10 bytes have arrived, so 10 is due and 11 leaves a
  // gap. The mid-item rows come after 1 ms and fail on Order, not Rate, since the spacing applies
  // to new items. An unknown kind or a short confirmation is ignored.
  const ClipboardReceiveCase cases[] = {
      {"header only", {}, 1, clipboard_chunk(1, 1, 10, 0, 0), 300ms, rejected("Malformed")},
      {"one byte too many", {}, 1, clipboard_chunk(1, 1, 60'000, 0, 49'153), 300ms, rejected("Malformed")},
      {"format 6", {}, 1, clipboard_chunk(1, 6, 10, 0, 10), 300ms, rejected("Format")},
      {"16 MiB and one", {}, 1, clipboard_chunk(1, 1, 16'777'217, 0, 10), 300ms, rejected("Size")},
      {"100 ms after the last", {{1, clipboard_chunk(1, 1, 10, 0, 10)}}, 1, clipboard_chunk(2, 1, 10, 0, 10), 100ms,
       rejected("Rate")},
      {"an older sequence", {{1, clipboard_chunk(4, 1, 10, 0, 10)}}, 1, clipboard_chunk(3, 1, 10, 0, 10), 300ms,
       rejected("Stale")},
      {"a wrong offset", {{1, clipboard_chunk(1, 1, 20, 0, 10)}}, 1, clipboard_chunk(1, 1, 20, 11, 9), 1ms,
       rejected("Order")},
      {"a first chunk at offset 5", {}, 1, clipboard_chunk(1, 1, 20, 5, 10), 300ms, rejected("Order")},
      {"another total mid-item", {{1, clipboard_chunk(1, 1, 20, 0, 10)}}, 1, clipboard_chunk(1, 1, 21, 10, 10), 1ms,
       rejected("Order")},
      {"a broken rich item", {}, 1, clip_media::write_chunk({1, 5, 3, 0}, std::vector<std::uint8_t>{2, 0, 0}), 300ms,
       rejected("Malformed")},
      {"a kind nobody knows", {}, 9, clipboard_chunk(1, 1, 10, 0, 10), 300ms, std::nullopt},
      {"a confirmation of 7 bytes", {}, 3, std::vector<std::uint8_t>(7), 300ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new exchange and store for each case, because the last id, the time of the last item and
    // any partial item would otherwise carry over. Only the time runs on.
    make(std::make_unique<clip_media::MemoryStore>());
    take_part();
    for (const auto& [kind, record] : c.before) {
      // Keeps the set-up records clear of the rate limit.
      now += 300ms;
      EXPECT_EQ(receive(kind, record).error, std::nullopt);
    }
    // Taken after the set-up records and before the checked one, so the comparison below covers
    // the checked record alone.
    const auto kept = *memory->read();
    now += c.after_last;
    EXPECT_EQ(receive(c.kind, c.record).error, c.error);
    EXPECT_EQ(*memory->read(), kept);  // a rejected record leaves the clipboard as it was
  }
}

TEST_F(ClipboardExchangeTest, AnOrderFaultDropsThePartialItem) {
  make(std::make_unique<clip_media::MemoryStore>());
  take_part();
  EXPECT_EQ(receive(1, clipboard_chunk(1, 1, 20, 0, 10)).error, std::nullopt);
  // 10 bytes have arrived, so offset 12 leaves a gap of two.
  EXPECT_TRUE(receive(1, clipboard_chunk(1, 1, 20, 12, 8)).error);
  // The rest of the dropped item is stale; the next item starts afresh.
  EXPECT_EQ(receive(1, clipboard_chunk(1, 1, 20, 10, 10)).error,
            std::optional<std::string>("Clipboard record rejected: Stale"));
  // Time has stood still since item 1 began, so without this step item 2 would come too soon.
  now += 300ms;
  EXPECT_EQ(receive(1, clipboard_chunk(2, 1, 4, 0, 4)).error, std::nullopt);
  // The helper seeds its data from the id, so item 2 holds 2, 9, 16, 23 and nothing of item 1.
  EXPECT_EQ(*memory->read(), (clip_media::ClipItem{clip_media::ClipFormat::Text, clipboard_bytes(4, 2)}));
}

TEST_F(ClipboardExchangeTest, AReceivedPictureIsWrittenAndAnnounced) {
  make(std::make_unique<clip_media::MemoryStore>());
  take_part();
  auto first = receive(1, clipboard_chunk(7, 4, 60'000, 0, 49'152));
  EXPECT_EQ(first.notice, std::nullopt);
  EXPECT_EQ(first.error, std::nullopt);
  // 49,152 of 60,000 bytes are in, and a partly received item counts as work in progress.
  EXPECT_FALSE(exchange->idle());
  // The remaining 10,848 bytes complete the picture, and only then is it written and announced.
  auto last = receive(1, clip_media::write_chunk({7, 4, 60'000, 49'152}, clipboard_bytes(60'000 - 49'152, 7)));
  EXPECT_EQ(last.notice, std::optional<std::string>("Copied from Studio"));
  auto stored = *memory->read();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->format, clip_media::ClipFormat::Png);
  EXPECT_EQ(stored->data.size(), 60'000u);
  EXPECT_TRUE(exchange->idle());

  now += 300ms;  // text: written, no notice
  auto text = receive(1, clip_media::write_chunk({8, 1, 2, 0}, clipboard_text("hi")));
  EXPECT_EQ(text.notice, std::nullopt);
  EXPECT_EQ(*memory->read(), (clip_media::ClipItem{clip_media::ClipFormat::Text, clipboard_text("hi")}));
}

TEST_F(ClipboardExchangeTest, TheScratchStoreOfATestRunWritesWhatArrives) {
  // Set before take_part, which is when the store is made, and unset after it so that later tests
  // in this process do not inherit it.
  ASSERT_EQ(setenv("BRINDLET_CLIPBOARD_SCRATCH", dir.c_str(), 1), 0);
  exchange = std::make_unique<clipboard::Exchange>(clipboard::store_for_run(true));
  take_part();  // the store is made as the clipboard is enabled
  unsetenv("BRINDLET_CLIPBOARD_SCRATCH");
  EXPECT_EQ(receive(1, clip_media::write_chunk({1, 1, 5, 0}, clipboard_text("hello"))).error, std::nullopt);
  std::ifstream in(dir / "received", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file starts with the format byte, 1 for text, and the data follows. The escape ends after
  // 01 because h is not a hex digit; text beginning with a to f would be read as part of it.
  EXPECT_EQ(got, std::string("\x01hello"));
}

TEST_F(ClipboardExchangeTest, ATestRunWithoutTheScratchFolderKeepsItemsInMemory) {
  // Clears a value that the process may have inherited, which would select the scratch store.
  unsetenv("BRINDLET_CLIPBOARD_SCRATCH");
  exchange = std::make_unique<clipboard::Exchange>(clipboard::store_for_run(true));
  take_part();
  EXPECT_EQ(receive(1, clip_media::write_chunk({1, 1, 5, 0}, clipboard_text("hello"))).error, std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "received"));
  // The memory store never reports a change: nothing goes back.
  now += 1s;
  // Losing and regaining the focus is what would send a fresh copy, so the received text would
  // show up here as a chunk if it were taken for a local one. Focus announcements are kind 2 and
  // pass the check.
  ASSERT_EQ(tick(false), std::nullopt);
  ASSERT_EQ(tick(true), std::nullopt);
  for (const auto& s : drain()) EXPECT_NE(s.kind, 1);
}

}  // namespace
}  // namespace brindlet_player
