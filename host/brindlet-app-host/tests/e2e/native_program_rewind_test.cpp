// The real `brindlet` program keeps recent media while rewind is on in its
// settings file: from the start, unwatched, it keeps the picture track of the
// kept size (the video tier of that size, the guests' tiers looked at first),
// and a viewer of the facts track reads what is held in the `buffer` fact. A
// viewer that asks for the kept picture from some seconds back is sent it from
// a key frame at or before that moment, at its recorded pace.
#include "e2e/program_host.hpp"
#include "support/frame_codes.hpp"

#include "brindlet_app_host/store/settings.hpp"

#include <brindlet_model/record.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace brindlet_app_host::test_support {
namespace {

namespace bm = brindlet_model;

class NativeProgramRewind : public ProgramHost {};

TEST_F(NativeProgramRewind, KeepsThePictureOfItsSettingsAndTellsWhatItHolds) {
  store::Stored stored;
  stored.rewind = store::StoredRewind{};
  stored.rewind->on = true;
  write_settings(stored);
  ASSERT_TRUE(start_host({"--input", "off"})) << printed();
  ASSERT_TRUE(entry_test::eventually([&] { return printed().find("keeping track=video.") != std::string::npos; },
                                     kProgramLimit))
      << printed();
  std::this_thread::sleep_for(std::chrono::seconds(3));

  boost::asio::io_context io;
  ViewOptions options = view_options();
  options.track.clear();
  options.records = {"facts"};
  ViewClient viewer(io, options);
  std::optional<bm::Value> last;
  const auto held = [&] {
    while (auto r = viewer.take_record()) {
      if (r->track != "facts") continue;
      auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
      if (!decoded) continue;
      if (const auto* fact = decoded->get_if<bm::ModelRecord::Fact>(); fact && fact->kind == "buffer") {
        last = fact->data;
      }
    }
    if (!last) return false;
    const auto* s = last->get("held_s").if_int();
    const auto* mb = last->get("held_mb").if_int();
    return s != nullptr && mb != nullptr && *s >= 2 && *mb > 0;
  };
  const auto shown = [&](const char* key) {
    const auto* v = last ? last->get(key).if_int() : nullptr;
    return v ? std::to_string(*v) : std::string("none");
  };
  EXPECT_TRUE(turn_until(nullptr, io, {&viewer}, held, kProgramLimit))
      << "held_s " << shown("held_s") << ", held_mb " << shown("held_mb") << "\n" << printed();
}


// The names of the host's threads that replay what was kept ("rewind-…").
std::vector<std::string> replay_threads(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    if (name.starts_with("rewind-")) names.push_back(name);
  }
  return names;
}

// The owner's viewer watches live for ten seconds, then asks for the kept
// picture from five seconds back: the replay begins with a key frame at or
// before that moment, every picture decodes, the frame codes rise, and the
// pictures come at their recorded pace. Given up, the replay's thread is gone
// within a second.
TEST_F(NativeProgramRewind, AViewerGoesFiveSecondsBackAndSeesThoseFramesAgain) {
  store::Stored stored;
  stored.rewind = store::StoredRewind{};
  stored.rewind->on = true;
  write_settings(stored);
  ASSERT_TRUE(start_host({"--input", "off"})) << printed();
  std::string text;
  std::smatch kept;
  const std::regex keeping("keeping track=(video\\.[a-z0-9_]+)");
  ASSERT_TRUE(entry_test::eventually(
      [&] {
        text = printed();
        return std::regex_search(text, kept, keeping);
      },
      kProgramLimit))
      << printed();
  const std::string track = kept[1];

  boost::asio::io_context io;
  ViewClient viewer(io, view_options());
  PictureDecoder decoder;
  std::size_t live = 0;      // pictures decoded live
  std::uint64_t newest = 0;  // the newest one's capture time (host media clock)
  std::uint64_t first_live_us = 0;
  // Ten seconds from the first picture, not from the join's start: a session
  // may not go back before its arrival (its replay then begins at the first
  // key frame after it), so the moment asked for must lie well past the
  // arrival however long the join took on a loaded machine.
  std::optional<std::chrono::steady_clock::time_point> watched_since;
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] {
    while (auto unit = viewer.take_unit()) {
      if (!unit->decodable) continue;
      for (const auto& picture : decoder.decode(unit->bytes)) {
        if (pattern_code(picture)) {
          ++live;
          newest = std::max(newest, unit->capture_us);
          if (!watched_since) {
            watched_since = std::chrono::steady_clock::now();
            first_live_us = unit->capture_us;
          }
        }
      }
    }
    return (watched_since && std::chrono::steady_clock::now() - *watched_since >= std::chrono::seconds(10)) ||
           viewer.closed();
  }, kProgramLimit + std::chrono::seconds(10)));
  ASSERT_FALSE(viewer.closed()) << viewer.closed()->reason << printed();
  ASSERT_GE(live, 60u) << ::testing::PrintToString(viewer.seen()) << printed();
  const std::uint64_t at = newest - 5'000'000;

  // The owner watches the main tier; what is kept may be another tier of the same
  // capture, whose frame codes count on their own: the viewer leaves the live
  // picture and asks for the kept track from five seconds back.
  if (viewer.config()->track != track) viewer.unsubscribe(viewer.config()->track);
  const auto asked = std::chrono::steady_clock::now();
  viewer.subscribe_from(track, at);
  PictureDecoder past_decoder;
  std::vector<std::uint64_t> times;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::vector<std::uint32_t> codes;
  std::vector<bool> from_key;
  std::optional<bool> first_key;
  std::uint64_t unreadable = 0;
  std::string first_units;  // the replay's first units as they came, for a failure's message
  const auto datagrams_before = viewer.stats().datagrams;
  const bool replayed = turn_until(nullptr, io, {&viewer}, [&] {
    while (auto unit = viewer.take_unit()) {
      // Units of the live picture still on their way end with the shift.
      if (unit->capture_us > at + 4'000'000 && times.empty()) continue;
      if (!first_key) first_key = unit->keyframe;
      if (times.size() < 3 && first_units.size() < 400) {
        first_units += std::to_string(unit->capture_us) + (unit->keyframe ? "k" : "") + (unit->decodable ? "" : "u") + " ";
      }
      for (const auto& picture : past_decoder.decode(unit->bytes)) {
        if (auto code = pattern_code(picture)) {
          times.push_back(unit->capture_us);
          arrivals.push_back(std::chrono::steady_clock::now());
          codes.push_back(*code);
          from_key.push_back(unit->keyframe);
        } else {
          ++unreadable;
        }
      }
    }
    return codes.size() >= 90 || viewer.closed();
  }, kProgramLimit);
  ASSERT_TRUE(replayed) << "pictures: " << codes.size() << ", seen: " << ::testing::PrintToString(viewer.seen())
                        << printed();
  ASSERT_FALSE(viewer.closed()) << viewer.closed()->reason << ", pictures: " << codes.size() << printed();
  ASSERT_TRUE(first_key.has_value());
  // How long the viewer waited for the replay's first picture, for the record
  // (a replay that lost its first key frame shows its first picture two
  // seconds later, at the next one).
  RecordProperty("replay_first_picture_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(arrivals.front() - asked).count()));
  RecordProperty("replay_starts_before_asked_ms", static_cast<int>((static_cast<std::int64_t>(at) -
                                                                      static_cast<std::int64_t>(times.front())) / 1000));
  const std::string replay_start = "first units: " + first_units + "; at " + std::to_string(at) +
                                   "; first live picture " + std::to_string(first_live_us) +
                                   "; key frame requests: " + std::to_string(viewer.stats().keyframe_requests) +
                                   "; datagrams: " + std::to_string(viewer.stats().datagrams - datagrams_before) +
                                   "; packets lost: " + std::to_string(viewer.stats().packets_lost);
  EXPECT_TRUE(*first_key) << replay_start << "; seen: " << ::testing::PrintToString(viewer.seen());
  // From a key frame at or before the moment asked for, and not long before it:
  // the host asks for a key frame once 2 s pass without one, and it comes a
  // few pictures later (2.03 s after the one before, seen on a loaded machine).
  EXPECT_LE(times.front(), at) << replay_start << "\n" << printed();
  EXPECT_GE(times.front() + 2'500'000, at);
  EXPECT_EQ(past_decoder.corrupt, 0u);
  EXPECT_EQ(past_decoder.errors, 0u);
  EXPECT_EQ(unreadable, 0u);
  const auto restarts = test_support::pattern_restarts(codes, from_key);
  ASSERT_TRUE(restarts) << restarts.error();
  EXPECT_EQ(*restarts, 0u);
  // Paced as recorded: the pictures of a span of capture time take about as long
  // to come (five seconds behind, the replay never catches up with live here).
  const auto capture_span = std::chrono::microseconds(times.back() - times.front());
  EXPECT_GE(arrivals.back() - arrivals.front(), capture_span - std::chrono::milliseconds(300));

  // Given up, the replay ends and its thread with it.
  ASSERT_FALSE(replay_threads(host_->pid()).empty()) << "no replay thread while replaying";
  viewer.unsubscribe(track);
  const auto dropped = std::chrono::steady_clock::now();
  EXPECT_TRUE(turn_until(nullptr, io, {&viewer}, [&] {
    return std::chrono::steady_clock::now() - dropped >= std::chrono::milliseconds(200) &&
           replay_threads(host_->pid()).empty();
  }, std::chrono::seconds(1)))
      << ::testing::PrintToString(replay_threads(host_->pid()));
}

}  // namespace
}  // namespace brindlet_app_host::test_support
