// The clip service over a real rewind keeper: clips made from its rings, cut,
// saved into a folder, deleted, linked and served by the page server.
#include "brindlet_app_host/clips/service.hpp"

#include "brindlet_app_host/program/picture_plan.hpp"
#include "page/page_server_fixture.hpp"

#include <brindlet_model/command_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace brindlet_app_host::clips {
namespace {

namespace bm = brindlet_model;
namespace bp = brindlet_pipeline;
namespace br = brindlet_rewind;
namespace fs = std::filesystem;

// Frame times in the ring start here and count microseconds, while kClipServiceNow is wall-clock
// time in milliseconds. The two are not related to each other; a clip's length comes from the
// first, its expiry and file name from the second.
constexpr std::uint64_t kClipServiceT0 = 1'000'000'000;
// 2026-12-12 22:05:09.250 UTC.
constexpr std::int64_t kClipServiceNow = 1'797'113'109'250;

// A synthetic H.264 access unit: delimiter, parameter sets on keyframes (unless
// left out), one slice naming the frame.
std::vector<std::uint8_t> clip_service_unit(int index, bool key, bool sps) {
  std::vector<std::uint8_t> out{0, 0, 0, 1, 0x09, 0xF0};
  // Without the parameter sets a frame pushed as a keyframe is still no usable start for a clip,
  // which is how a test reaches "no keyframe in the range".
  if (key && sps) {
    for (std::uint8_t b : {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0xAC, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80}) out.push_back(b);
  }
  for (std::uint8_t b : {0, 0, 0, 1}) out.push_back(b);
  out.push_back(key ? 0x65 : 0x41);
  // The frame number is split into two groups of 7 bits with the top bit set, so neither byte can
  // be zero and form a false start code. Frame 200 becomes 0x81 0xC8. Numbers repeat after 16,384
  // frames, far above the 720 of the longest test.
  out.push_back(static_cast<std::uint8_t>(0x80 | ((index >> 7) & 0x7F)));
  out.push_back(static_cast<std::uint8_t>(0x80 | (index & 0x7F)));
  // Filler without zero bytes, for the same reason, which also gives each frame a real size.
  out.insert(out.end(), 200, 0x5A);
  return out;
}

// "code key=value ...", the values in key order.
std::string clip_service_code(const bm::CommandError& e) {
  // Puts code and parameters into one string, so a test checks both at once, as in "too_short
  // have_ms=4999 min_ms=5000". A value that is neither text nor integer leaves its key with
  // nothing after the equals sign.
  std::string out = e.code;
  for (const auto& [key, value] : e.params) {
    out += " " + key + "=";
    if (const auto* text = value.if_text()) out += *text;
    if (const auto* number = value.if_int()) out += std::to_string(*number);
  }
  return out;
}

class ClipServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keeper_ = std::make_shared<br::Rewind>(1'000'000'000);
    br::RewindSettings s;
    s.track = "video.main";
    s.length_s = 60;
    s.on = true;
    // The settings switch the track on before its ring is asked for; the assertion below stops the
    // test if no ring comes back.
    keeper_->set_settings(s);
    bp::VideoMedia v;
    v.fps = {60, 1};
    v.size = {320, 180};
    v.bitrate_kbps = 1000;
    ring_ = keeper_->ring_for("video.main", bp::TrackMedia{v});
    ASSERT_NE(ring_, nullptr);
    shared_ = make_shared_state(keeper_);
    // This folder is not made here. Saving creates it, and some tests rely on it being absent
    // until then.
    shared_->store.folder = dir_.path() / "Movies" / "brindlet";
    // Called with a clip buffer's memory as the buffer goes. The sizes tell which buffers went and
    // when; not_zeroed_ counts those that still had a byte other than zero.
    shared_->zeroed = [this](std::span<const std::uint8_t> bytes) {
      zeroed_.push_back(bytes.size());
      if (!std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) ++not_zeroed_;
    };
    service_ = std::make_shared<Service>(shared_);
  }

  // `seconds` of 60 fps video, a keyframe every second.
  void keep(int seconds, bool sps = true) {
    for (int i = 0; i < seconds * 60; ++i) {
      br::RewindEntry e;
      // Multiplied before dividing, so rounding does not add up: frame 1 is at 16,666 us and frame
      // 60 at exactly 1,000,000. Keyframes therefore fall on whole seconds, which the lengths in
      // the tests depend on.
      e.time_us = kClipServiceT0 + static_cast<std::uint64_t>(i) * 1'000'000 / 60;
      const bool key = i % 60 == 0;
      e.flags = static_cast<std::uint8_t>(br::unit_flags::counted | (key ? br::unit_flags::anchor : 0));
      // A failed assertion leaves this helper, not the test that called it.
      ASSERT_TRUE(ring_->write()->push(e, clip_service_unit(i, key, sps)));
    }
  }

  // A clip of the last 10 s, released.
  bm::MadeClip made(std::int64_t now = kClipServiceNow) {
    // A clip has to be released before link, save_file and trim know its id, so tests that are not
    // about that step use this helper instead of calling make themselves.
    auto m = service_->make(10, now);
    EXPECT_TRUE(m.has_value()) << (m ? "" : clip_service_code(m.error()));
    if (!m) return {};
    service_->release(m->id);
    return *m;
  }

  // Takes the 6 characters of "/clip/" and the 4 of ".mp4" off a link's address, leaving the
  // token.
  static std::string token_of(const std::string& address) {
    std::string t = address;
    if (t.starts_with("/clip/")) t.erase(0, 6);
    if (t.ends_with(".mp4")) t.resize(t.size() - 4);
    return t;
  }

  // Takes the shared mutex itself, so call it without holding that lock. It gives null for an
  // unknown or expired token; otherwise the caller shares the buffer and keeps its bytes alive.
  ClipBuffer by_token(const std::string& token, std::uint64_t now) {
    std::lock_guard lock(shared_->mutex);
    return Clips::open_by_token(shared_->store, token, now, shared_->zeroed);
  }

  // What the zeroing watch saw; declared first, as clips still held when the
  // fixture goes are zero-filled after the members below them are gone.
  std::vector<std::size_t> zeroed_;
  int not_zeroed_ = 0;
  page_test::TempDir dir_;
  std::shared_ptr<br::Rewind> keeper_;
  std::shared_ptr<br::RewindRing> ring_;
  std::shared_ptr<ClipsShared> shared_;
  std::shared_ptr<Service> service_;
};

TEST_F(ClipServiceTest, MakeAnswersNothingKeptOrNoKeyframe) {
  // Asked before any frame was pushed, so the ring is empty. After keep(3, false) there are frames
  // but none a file could start with, which is a different error.
  auto m = service_->make(10, kClipServiceNow);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(clip_service_code(m.error()), "nothing_kept");
  keep(3, false);
  m = service_->make(10, kClipServiceNow);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(clip_service_code(m.error()), "clip_file reason=no keyframe in the range");
}

TEST_F(ClipServiceTest, MadeClipIsUnknownUntilReleasedTrimmedClipAtOnce) {
  keep(12);
  const auto m = service_->make(10, kClipServiceNow);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id.size(), 12u);
  EXPECT_TRUE(std::all_of(m->id.begin(), m->id.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  // 10 s back from the newest frame is the keyframe at 1 s... 11 s of 12 kept.
  EXPECT_EQ(m->length_ms, 11'000);
  // An unsaved clip is set to go 600,000 ms after it was made, which is 10 minutes.
  EXPECT_EQ(m->goes_at, kClipServiceNow + 600'000);
  // The cuts are the keyframes counted from the clip's start: 0, 1000 and so on up to 10,000 ms,
  // 11 in all.
  EXPECT_EQ(m->cuts.size(), 11u);
  EXPECT_EQ(m->cuts[1], 1000);
  const std::string unknown = "unknown_clip id=" + m->id;
  const auto linked = service_->link(m->id);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(clip_service_code(linked.error()), unknown);
  const auto saved = service_->save_file(m->id);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(clip_service_code(saved.error()), unknown);
  // The range of 6 s is long enough, so the refusal can come only from the clip not being
  // released.
  const auto cut = service_->trim(m->id, 0, 6000, kClipServiceNow);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(clip_service_code(cut.error()), unknown);
  EXPECT_FALSE(fs::exists(shared_->store.folder));

  service_->release(m->id);
  const auto trimmed = service_->trim(m->id, 2500, 9000, kClipServiceNow + 1);
  ASSERT_TRUE(trimmed.has_value()) << clip_service_code(trimmed.error());
  // The cut starts at the keyframe at or before 2.5 s.
  EXPECT_EQ(trimmed->length_ms, 7000);
  EXPECT_NE(trimmed->id, m->id);
  const auto link = service_->link(trimmed->id);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->bytes, trimmed->bytes);
  EXPECT_TRUE(service_->link(m->id).has_value());
}

TEST_F(ClipServiceTest, TrimUnderFiveSecondsIsTooShort) {
  keep(12);
  const auto m = made();
  // 3000 ms is itself a keyframe, so moving the start back adds nothing and the cut stays at 4999
  // ms, one below the limit.
  const auto cut = service_->trim(m.id, 3000, 7999, kClipServiceNow);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(clip_service_code(cut.error()), "too_short have_ms=4999 min_ms=5000");
}

TEST_F(ClipServiceTest, SavesUnderTheStampNumberedAndOnce) {
  keep(12);
  const auto a = made(kClipServiceNow);
  // The stamp's second already has 250 ms on it. Adding 300 or 700 gives 550 and 950, still the
  // same second, so all three clips want the same file name.
  const auto b = made(kClipServiceNow + 300);
  const auto c = made(kClipServiceNow + 700);
  const fs::path folder = shared_->store.folder;
  EXPECT_EQ(service_->save_file(a.id), (folder / "brindlet 2026-12-12 22.05.09.mp4").string());
  EXPECT_EQ(service_->save_file(b.id), (folder / "brindlet 2026-12-12 22.05.09 2.mp4").string());
  EXPECT_EQ(service_->save_file(c.id), (folder / "brindlet 2026-12-12 22.05.09 3.mp4").string());
  // Saving the same clip again answers with the path it already has, without a fourth file; the
  // count of 3 below confirms it.
  EXPECT_EQ(service_->save_file(b.id), (folder / "brindlet 2026-12-12 22.05.09 2.mp4").string());
  EXPECT_EQ(fs::file_size(folder / "brindlet 2026-12-12 22.05.09.mp4"), static_cast<std::uintmax_t>(a.bytes));
  EXPECT_EQ(service_->folder_stats().files, 3);
  // The held memory went with each save, zero-filled.
  EXPECT_EQ(zeroed_.size(), 3u);
  EXPECT_EQ(not_zeroed_, 0);
}

TEST_F(ClipServiceTest, AFailingMoveLeavesNoPartFileAndTheClipHeld) {
  keep(12);
  const auto m = made();
  // Stands in for the last step of a save, the move to the final name, and answers with an error
  // number as a failed move would.
  shared_->move_file = [](const fs::path&, const fs::path&) { return EIO; };
  const auto saved = service_->save_file(m.id);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code, "clip_file");
  // Listing the folder works because the save had created it before the move failed; that it is
  // empty shows the partly written file was removed.
  const std::vector<fs::path> left{fs::directory_iterator(shared_->store.folder), fs::directory_iterator()};
  EXPECT_TRUE(left.empty()) << left.front();
  // No buffer was given up, so a failed save loses nothing: the clip can still be linked and read.
  EXPECT_TRUE(zeroed_.empty());
  const auto link = service_->link(m.id);
  ASSERT_TRUE(link.has_value());
  ASSERT_NE(by_token(token_of(link->address), shared_->wall_ms()), nullptr);

  // A folder that cannot be made says so.
  shared_->move_file = nullptr;
  // A plain file now sits where a parent folder is needed, so the clip folder below it cannot be
  // created.
  std::ofstream(dir_.path() / "file") << "x";
  shared_->store.folder = dir_.path() / "file" / "clips";
  const auto no_folder = service_->save_file(m.id);
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().code, "clip_file");
  EXPECT_TRUE(clip_service_code(no_folder.error()).starts_with("clip_file reason=folder: "))
      << clip_service_code(no_folder.error());
}

TEST_F(ClipServiceTest, ASavedClipIsReadFromItsFile) {
  keep(12);
  const auto m = made();
  const auto link = service_->link(m.id);
  ASSERT_TRUE(link.has_value());
  const auto before = by_token(token_of(link->address), shared_->wall_ms());
  ASSERT_NE(before, nullptr);
  // A copy of its own, so the comparison does not rest on the buffer that the save gives up.
  // Holding before also keeps its memory in use, which makes the different pointers below
  // meaningful.
  const std::vector<std::uint8_t> bytes = *before;
  const auto saved = service_->save_file(m.id);
  ASSERT_TRUE(saved.has_value());
  // The page reads the file now: the same bytes, in a buffer of their own.
  const auto after = by_token(token_of(link->address), shared_->wall_ms());
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after.get(), before.get());
  EXPECT_EQ(*after, bytes);
  EXPECT_TRUE(service_->link(m.id).has_value());
  EXPECT_TRUE(service_->trim(m.id, 0, 6000, kClipServiceNow).has_value());
  // A file that is gone is a file error.
  fs::remove(*saved);
  // The same cut worked a moment ago, so the error comes from the removed file: once saved, the
  // clip has no copy in memory to fall back on.
  const auto cut = service_->trim(m.id, 0, 6000, kClipServiceNow);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().code, "clip_file");
}

TEST_F(ClipServiceTest, ATokenServesUntilItsExpiry) {
  keep(12);
  const auto m = made();
  // Link expiry is counted from this clock, so fixing it makes the end exact: 5,000,000 + 300,000
  // ms, or 5 minutes.
  shared_->wall_ms = [] { return std::uint64_t{5'000'000}; };
  const auto link = service_->link(m.id);
  ASSERT_TRUE(link.has_value());
  const std::string token = token_of(link->address);
  EXPECT_EQ(link->address, "/clip/" + token + ".mp4");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(link->bytes, m.bytes);
  // The expiry itself is already too late: the token works at 5,299,999 and no longer at
  // 5,300,000.
  EXPECT_NE(by_token(token, 5'000'000 + 300'000 - 1), nullptr);
  EXPECT_EQ(by_token(token, 5'000'000 + 300'000), nullptr);
  // The page server's lookup reads the same links.
  auto page = std::make_shared<PageClips>(shared_);
  EXPECT_NE(tasks::clip_lookup(*page, token, 5'000'000 + 299'999), nullptr);
  EXPECT_EQ(tasks::clip_lookup(*page, token, 5'000'000 + 300'000), nullptr);
  EXPECT_EQ(tasks::clip_lookup(*page, "00", 5'000'000), nullptr);
  // A later link purges the expired one.
  shared_->wall_ms = [] { return std::uint64_t{5'300'000}; };
  ASSERT_TRUE(service_->link(m.id).has_value());
  std::lock_guard lock(shared_->mutex);
  EXPECT_EQ(shared_->store.links.size(), 1u);
  EXPECT_FALSE(shared_->store.links.contains(token));
}

TEST_F(ClipServiceTest, ForgetRemovesTheFileAndEveryToken) {
  keep(12);
  EXPECT_FALSE(service_->forget("000000000000"));
  const auto m = made();
  // Two links to one clip, each with its own entry. Only the first token is looked up afterwards;
  // the empty link table covers the second.
  const auto first = service_->link(m.id);
  const auto second = service_->link(m.id);
  ASSERT_TRUE(first && second);
  const auto saved = service_->save_file(m.id);
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(fs::exists(*saved));
  EXPECT_TRUE(service_->forget(m.id));
  EXPECT_FALSE(fs::exists(*saved));
  EXPECT_EQ(by_token(token_of(first->address), shared_->wall_ms()), nullptr);
  std::lock_guard lock(shared_->mutex);
  EXPECT_TRUE(shared_->store.links.empty());
  EXPECT_TRUE(shared_->store.clips.empty());
}

TEST_F(ClipServiceTest, ADownloadKeepsItsBytesThroughADeleteThenTheyAreZeros) {
  keep(12);
  const auto m = made();
  const auto link = service_->link(m.id);
  ASSERT_TRUE(link.has_value());
  // Shares the held buffer just as a running download does, so the clip's memory has two owners
  // when the clip is forgotten.
  ClipBuffer download = by_token(token_of(link->address), shared_->wall_ms());
  ASSERT_NE(download, nullptr);
  const std::vector<std::uint8_t> copy = *download;
  EXPECT_TRUE(service_->forget(m.id));
  EXPECT_TRUE(zeroed_.empty());
  EXPECT_EQ(*download, copy);
  // The last owner lets go, and only now are the bytes zero-filled and reported.
  download.reset();
  EXPECT_EQ(zeroed_, std::vector<std::size_t>{copy.size()});
  EXPECT_EQ(not_zeroed_, 0);
}

TEST_F(ClipServiceTest, FolderUsageCountsMp4FilesInAnyCase) {
  const fs::path folder = shared_->store.folder;
  // A folder that does not exist counts as empty instead of being an error.
  EXPECT_EQ(service_->folder_stats(), (bm::FolderStats{0, 0}));
  fs::create_directories(folder);
  const auto write = [&](const char* name, std::size_t n) { std::ofstream(folder / name) << std::string(n, 'x'); };
  write("a.mp4", 700'000);
  write("b.MP4", 600'000);
  // The three files that must not count are 5 MB each, so including one by mistake would show in
  // the bytes as well as in the number. This one is a name without an extension, as a leading dot
  // does not start one.
  write(".mp4", 5'000'000);
  write("c.mp4.part", 5'000'000);
  write("d.mov", 5'000'000);
  EXPECT_EQ(service_->folder_stats(), (bm::FolderStats{2, 1'300'000}));
  ExecutorClips executor(shared_);
  // The second number is in whole megabytes rounded down: 1,300,000 bytes give 1. It also moves
  // the store to the given folder, as checked below.
  EXPECT_EQ(executor.set_folder(folder), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_EQ(executor.set_folder(dir_.path() / "elsewhere"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(shared_->store.folder, dir_.path() / "elsewhere");
  // This executor part was built without clip links, so it has no clip server to name.
  EXPECT_FALSE(executor.server().has_value());
}

TEST_F(ClipServiceTest, EstimateOfTheTierTheSizeUses) {
  EXPECT_EQ(PicturePlan::rewind_bytes(8000, 60, 30), 41'024'256u);
  // The estimate is in megabytes rounded up, 41,024,256 bytes giving 42. The flag turns true when
  // the need is above the limit, so a limit of exactly that many bytes still fits and one byte
  // less does not.
  EXPECT_EQ(estimate_of(TierRate{60, 8000}, 30, 4'000'000'000), (bm::RewindEstimate{false, 42}));
  EXPECT_EQ(estimate_of(TierRate{60, 8000}, 30, 41'024'255), (bm::RewindEstimate{true, 42}));
  EXPECT_EQ(estimate_of(TierRate{60, 8000}, 30, 41'024'256), (bm::RewindEstimate{false, 42}));
  // With no tier for the size there is nothing to estimate, and the answer is flagged with 0
  // megabytes.
  EXPECT_EQ(estimate_of(std::nullopt, 30, 4'000'000'000), (bm::RewindEstimate{true, 0}));
  // Through the service: the video settings name the tier of a size.
  shared_->video_settings = [](std::uint64_t w, std::uint64_t h) -> std::optional<TierRate> {
    if (w == 1920 && h == 1080) return TierRate{60, 8000};
    return std::nullopt;
  };
  EXPECT_EQ(service_->estimate_rewind(bm::Size{1920, 1080}, 30), (bm::RewindEstimate{false, 42}));
  EXPECT_EQ(service_->estimate_rewind(bm::Size{1000, 1000}, 30), (bm::RewindEstimate{true, 0}));
  // Seconds below 1 count as 1.
  EXPECT_EQ(service_->estimate_rewind(bm::Size{1920, 1080}, 0), estimate_of(TierRate{60, 8000}, 1, 1'000'000'000));
}

TEST_F(ClipServiceTest, ThePageServerServesALinkedClipWholeAndByRange) {
  keep(12);
  const auto m = made();
  const auto link = service_->link(m.id);
  ASSERT_TRUE(link.has_value());
  // Filled in a block of its own, so the buffer is let go before the page server is asked and only
  // the copy remains for comparing.
  std::vector<std::uint8_t> whole;
  {
    const auto bytes = by_token(token_of(link->address), shared_->wall_ms());
    ASSERT_NE(bytes, nullptr);
    whole = *bytes;
  }
  auto answers = tasks::page_answers(nullptr, std::make_shared<PageClips>(shared_), std::nullopt, dir_.path());
  page::PageState state;
  state.page_folder = dir_.path();
  state.clip_by_link = answers.clip_by_link;
  page_test::RunningPage page(std::move(state));
  const std::string url = "http://127.0.0.1:" + std::to_string(page.port()) + link->address;
  const fs::path got = dir_.path() / "got.mp4";
  // The body goes to the file and the status code to the output, so both can be checked
  // separately.
  auto [status, out] = page_test::run_command("curl -s -o '" + got.string() + "' -w '%{http_code}' '" + url + "'");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "200");
  std::ifstream in(got, std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), whole);
  std::tie(status, out) = page_test::run_command("curl -s -r 1000-1999 -o '" + got.string() + "' -w '%{http_code}' '" + url + "'");
  EXPECT_EQ(out, "206");
  std::ifstream part(got, std::ios::binary);
  // An HTTP range includes both ends: 1000-1999 is 1000 bytes, the same as the half-open range
  // from 1000 to 2000 here.
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(part), {}),
            std::vector<std::uint8_t>(whole.begin() + 1000, whole.begin() + 2000));
  // A forgotten clip is not found.
  service_->forget(m.id);
  std::tie(status, out) = page_test::run_command("curl -s -o /dev/null -w '%{http_code}' '" + url + "'");
  EXPECT_EQ(out, "404");
}

}  // namespace
}  // namespace brindlet_app_host::clips
