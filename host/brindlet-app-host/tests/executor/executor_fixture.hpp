// The executor against doubles that record what it asked of the host, with a
// real gate and a real settings store in a scratch folder.
#pragma once

#include "brindlet_app_host/executor/executor.hpp"
#include "brindlet_app_host/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brindlet_app_host::executor::test {

/// Records each call as a line: "close_person f:abc Kicked", "end_by_key v1 NotHosting",
/// "close_picture 3 not_hosting", "unsubscribe_pictures unsubscribed",
/// "rights f:abc 2 0", "maintain video", "clip_failed c1 no_server", ...
struct Calls {
  // One list shared by the doubles of a Host, so a test that compares it whole also checks the
  // order of calls across sessions, tracks, marks and clips.
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
};

inline std::string reason_text(SessionEnd r) { return std::string(brindlet_pipeline::end_reason_name(r)); }

struct FakeSessions final : Sessions {
  explicit FakeSessions(Calls& calls) : calls(calls) {}
  void close_person(std::string_view id, SessionEnd r) override {
    calls.add("close_person " + std::string(id) + " " + reason_text(r));
  }
  void end_by_key(std::string_view key, SessionEnd r) override {
    calls.add("end_by_key " + std::string(key) + " " + reason_text(r));
  }
  void close_picture(SessionId s, std::string_view text) override {
    calls.add("close_picture " + std::to_string(s.value) + " " + std::string(text));
  }
  Calls& calls;
};

struct FakeTracks final : TrackOps {
  explicit FakeTracks(Calls& calls) : calls(calls) {}
  // Returns whatever the test put in picture_sessions; the executor is then expected to close each
  // of them, as with 3 and 7 in the scope test.
  std::vector<SessionId> unsubscribe_pictures(std::string_view cause) override {
    calls.add("unsubscribe_pictures " + std::string(cause));
    return picture_sessions;
  }
  // The level is written as its number: WatchOnly 0, Controller 1, MouseAndKeys 2. The last digit
  // is the off flag, so "rights q:abc 2 1" is MouseAndKeys with off set.
  void rights_changed(std::string_view id, Level level, bool off) override {
    calls.add("rights " + std::string(id) + " " + std::to_string(static_cast<int>(level)) + " " +
              std::to_string(off ? 1 : 0));
  }
  void maintain(std::string_view family) override { calls.add("maintain " + std::string(family)); }
  std::vector<SessionId> picture_sessions;
  Calls& calls;
};

struct FakeModel final : ModelPart {
  explicit FakeModel(Calls& calls) : calls(calls) {}
  std::vector<Rights> people_rights() override { return people; }
  std::optional<brindlet_model::PersonRow> person_row(std::string_view id) override {
    for (const auto& row : rows) {
      if (row.id == id) return row;
    }
    return std::nullopt;
  }
  void set_clip_link_failed(std::string_view clip, std::string_view code) override {
    calls.add("clip_failed " + std::string(clip) + " " + std::string(code));
  }
  std::optional<std::optional<brindlet_model::Size>> rewind_size() override { return rewind; }
  std::vector<std::string> never_recorded() override { return never; }
  std::optional<brindlet_model::ClipEntry> clip(std::string_view) override { return std::nullopt; }
  void clips_counted(std::uint64_t count, std::uint64_t mb) override {
    calls.add("clips_counted " + std::to_string(count) + " " + std::to_string(mb));
  }
  std::vector<Rights> people;
  std::vector<brindlet_model::PersonRow> rows;
  // Two layers: the outer one starts empty, and assigning a Size fills both at once. A test that
  // needs a kept size sets it here.
  std::optional<std::optional<brindlet_model::Size>> rewind;
  std::vector<std::string> never;
  Calls& calls;
};

struct FakeClips final : Clips {
  explicit FakeClips(Calls& calls) : calls(calls) {}
  std::optional<std::string> server() const override { return server_address; }
  // The answer comes from takes_link. When it is false the executor must stop after this call,
  // without start_link.
  bool enter_link(std::string_view clip, std::string_view link, std::int64_t) override {
    calls.add("enter_link " + std::string(clip) + " " + std::string(link));
    return takes_link;
  }
  void start_link(std::string clip, std::string link, std::optional<brindlet_model::ClipEntry>,
                  brindlet_model::Audience) override {
    calls.add("start_link " + clip + " " + link);
  }
  void start_removal(std::string clip, std::string address) override {
    calls.add("start_removal " + clip + " " + address);
  }
  // The fixed pair is a count of 2 and 40 MB; it should turn up again as "clips_counted 2 40" from
  // FakeModel.
  std::pair<std::uint64_t, std::uint64_t> set_folder(const std::filesystem::path& folder) override {
    calls.add("set_folder " + folder.string());
    return {2, 40};
  }
  std::optional<std::string> server_address;
  bool takes_link = true;
  Calls& calls;
};

struct FakeMarks final : Marks {
  explicit FakeMarks(Calls& calls) : calls(calls) {}
  std::optional<MarksDisplay> display() override { return shown; }
  // Keeps the value so that the next display() gives it back; without this a repeated setting
  // would look like a change each time.
  void set_display(const MarksDisplay& d) override {
    shown = d;
    calls.add("marks_display " + std::to_string(d.fade_ms));
  }
  void resync_peers() override { calls.add("marks_resync"); }
  void clear_owner(std::uint64_t t) override { calls.add("marks_clear " + std::to_string(t)); }
  // A person missing from modes gets an empty answer and leaves no line. Otherwise the new mode is
  // stored and the old one returned, so the caller can tell what it replaced.
  std::optional<std::uint8_t> set_mode(std::string_view id, std::uint8_t mode) override {
    const auto it = modes.find(std::string(id));
    if (it == modes.end()) return std::nullopt;
    calls.add("marks_mode " + std::string(id) + " " + std::to_string(mode));
    return std::exchange(it->second, mode);
  }
  void end_strokes(std::string_view id, std::uint64_t t) override {
    calls.add("marks_end_strokes " + std::string(id) + " " + std::to_string(t));
  }
  std::optional<MarksDisplay> shown;
  std::map<std::string, std::uint8_t> modes;
  Calls& calls;
};

/// A random source that gives 0x00, 0x01, 0x02, … 
struct CountingRandom final : brindlet_admission::RandomSource {
  // Counts on from one call to the next and wraps from 0xff to 0x00. The first 16 bytes of a fresh
  // Host are therefore 00 to 0f, which makes link ids predictable.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next++;
  }
  std::uint8_t next = 0;
};

/// Warn lines logged under one target while the capture lives, as "<level> <message>".
class LogCapture {
 public:
  // Keeps up to 32 lines; past that the ring drops the oldest. Every level the logger lets through
  // is kept, so info lines are seen as well.
  explicit LogCapture(std::string target)
      : target_(std::move(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32)) {
    sink_->set_pattern("%l %v");
    log::to(target_)->sinks().push_back(sink_);
  }
  // The logger can outlive the capture, so the sink has to be taken off again or later tests would
  // go on writing to it. Only this capture's own sink is matched.
  ~LogCapture() { std::erase(log::to(target_)->sinks(), sink_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out = sink_->last_formatted();
    for (auto& line : out) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return out;
  }

 private:
  std::string target_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

/// One executor context over doubles; the wall clock reads `now`.
struct Host {
  Host() {
    char pattern[] = "/tmp/brindlet-exec-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a string literal.
    folder = ::mkdtemp(pattern);
    settings.store.path = folder / "settings.json";
    c.settings = &settings;
    c.gate = &gate;
    c.view_link = &view_link;
    c.sessions = &sessions;
    c.tracks = &tracks;
    c.model = &model;
    c.tiers = &tiers;
    c.activity = &activity;
    c.marks = &marks;
    c.clips = &clips;
    c.random = &random;
    c.hosting_on = &hosting_on;
    c.set_hosting_off = [this](bool off) { calls.add(std::string("hosting_off ") + (off ? "1" : "0")); };
    c.refresh_picture = [this] { calls.add("refresh_picture"); };
    activity.wake = [this] { calls.add("activity_wake"); };
    c.data_folder = folder / "host";
    c.clips_default_folder = folder / "clips";
    // Read on each call, so a test moves the wall clock by assigning to now.
    c.now_ms = [this] { return now; };
    // A fixed media time, recognisable as the 77 in "marks_end_strokes f:abc 77".
    c.media_now_us = [] { return std::uint64_t{77}; };
  }
  ~Host() {
    // The error_code overload reports failure instead of throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  // The context points at this object's own members and its lambdas capture this, so a copy would
  // still drive the first Host.
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  /// The settings as saved in the file; empty when nothing was saved.
  std::string saved() const {
    std::ifstream in(settings.store.path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  /// Calls that start with `prefix`.
  std::vector<std::string> calls_of(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& line : calls.lines) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  void run(brindlet_model::ProgramCommand command) { execute(c, std::move(command)); }

  std::filesystem::path folder;
  // Comes before the doubles because each binds a reference to it when constructed.
  Calls calls;
  std::mutex settings_mutex;
  store::SettingsStore settings_store;
  Settings settings{settings_mutex, settings_store};
  brindlet_admission::SharedGate gate{brindlet_admission::GateConfig{}};
  ViewLinkState view_link;
  FakeSessions sessions{calls};
  FakeTracks tracks{calls};
  FakeModel model{calls};
  std::shared_mutex plan_mutex;
  PicturePlan plan;
  PictureTiers tiers{plan_mutex, plan};
  Activity activity;
  FakeMarks marks{calls};
  FakeClips clips{calls};
  CountingRandom random;
  std::atomic<bool> hosting_on{true};
  std::int64_t now = 1'700'000'000'000;
  // Declared last, so it goes first on destruction, before the members it points to.
  Context c;
};

}  // namespace brindlet_app_host::executor::test
