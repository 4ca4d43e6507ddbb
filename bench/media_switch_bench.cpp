// Changes of what a viewer watches, on a lossy path: the fixture host sends to
// one Player at 1080p60 through its own impairment (--impair delay=40,
// loss=3%, burst=4: 40 ms from the host, bursts of a mean run of 4 lost), and
// during a minute of watching the picture changes size three times and the
// Player goes back twice:
// - a change of size is the owner's: the sharing setting "the picture for
//   guests" (`settings.set` best_picture) at 1280x720, then 960x540, then back
//   to full size, sent from the owner's side as the shell sends it; the host
//   applies it at once to the guests' picture the Player watches. Besides
//   these, the host moves the Player to another rung of the picture (another
//   track) when its rate control finds the path too narrow; the Player sees
//   those as switches too, and they are counted apart;
// - going back is the Player's own Go back (`press back` on its standard
//   input, or the bar's menu item when the bar is too narrow to hold it), the
//   way back its Back to live (`press live`). The host keeps recent media
//   because the owner turned Rewind on.
//
// Every figure comes from what the Player prints: its stream trace
// (BRINDLET_STREAM_TRACE) writes a line for each picture it presents (off-screen
// in evidence runs: "retained frame=… size=…"), each track configuration
// ("config track=… size=…") and each reset of its decoder ("video reset"); its
// events tell each shift to the past and back (`shift`).
//
// Reported:
// - longest_blank_ms: the longest time without a newly shown picture that
//   touches no switch and no trip into the past or back;
// - longest_blank_switch_ms: the longest one that touches a switch's window,
//   from the owner's command to 2 s after the Player took the new size's
//   configuration, or a move of the host's own from its configuration to 2 s
//   after;
// - longest_blank_rewind_ms: the same for the windows of going back and of
//   coming back to live (from the press to 2 s after the first picture);
// - longest_blank_replay_ms: the longest one in the past, between those
//   windows: a replay that loses a picture goes on from the next kept anchor,
//   and the keeper asks for one every 2 s, so its blanks are its own figure;
//   longest_blank_ms then holds the live picture's alone;
// - switch_first_picture_ms: the worst, over the switches, from the new
//   size's configuration to its first shown picture;
// - missing_reference_pictures: evidence pictures (about one a second) whose
//   content departs from the fixture pattern they show over kDamagedShare of
//   their pixels: what a picture decoded without its references looks like.
//   The Player's decoder drops the pictures libavcodec marks as such and says
//   nothing of them; what it shows is only seen in the pictures. Pictures
//   written while the bar's menu may have covered the picture are left out
//   (evidence_pictures counts those judged, unreadable_pictures those whose
//   frame code could not be read);
// - rewind_first_picture_ms: the worse of the two, from the press of Go back
//   to the replay's first shown picture; live_first_picture_ms the same for
//   Back to live;
// - sound_hole_ms: the longest silence in what the Player played;
// - decoded_fps: pictures decoded a second, from the Player's stats lines;
// - switches, switches_refused, switches_on_rung, host_moves, rewinds: the
//   switches the Player saw of those asked for, those the host refused, those
//   that found the Player on a rung the host had moved it to (whose size the
//   setting does not change), the host's own moves to another rung, the trips
//   into the past that came.
// A time of first picture that was never seen is -1.
//
// The programs are the test tree's, or those of the build tree that
// BRINDLET_LOAD_TREE names (an optimised one, say build/run: the sanitizers'
// cost would be measured too). One iteration a run; it takes about 80 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/owner_side.hpp"
#include "support/private_pulse.hpp"
#include "support/program.hpp"
#include "support/timed_run.hpp"
#include "support/viewer_evidence.hpp"

namespace {

using namespace brindlet_system_test;
namespace bm = brindlet_model;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = 5s;
constexpr auto kWatch = 60s;
/// How long after a switch or a shift a blank still counts as its own.
constexpr std::int64_t kAfterUs = 2'000'000;

std::int64_t unix_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// One stream trace line: when (µs since 1970) and its text.
struct Traced {
  std::int64_t unix_us = 0;
  std::string text;
};

std::vector<Traced> traced(const std::string& err) {
  std::vector<Traced> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("stream_trace unix_us=")) continue;
    const auto space = line.find(' ', 21);
    if (space == std::string::npos) continue;
    try {
      out.push_back({std::stoll(line.substr(21, space - 21)), line.substr(space + 1)});
    } catch (const std::exception&) {
    }
  }
  // Threads write their lines in turn; the times are taken before each write.
  std::stable_sort(out.begin(), out.end(), [](const Traced& a, const Traced& b) { return a.unix_us < b.unix_us; });
  return out;
}

/// The value of `key=` in a trace line's text; empty when it has none.
std::string value_of(const std::string& text, const std::string& key) {
  const std::string head = key + "=";
  std::size_t from = 0;
  if (!text.starts_with(head)) {
    const auto at = text.find(" " + head);
    if (at == std::string::npos) return {};
    from = at + 1;
  }
  from += head.size();
  const auto end = text.find(' ', from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

bool shown_line(const Traced& t) { return t.text.starts_with("retained frame=") || t.text.starts_with("presented frame="); }
bool config_line(const Traced& t) { return t.text.starts_with("config track=") && !value_of(t.text, "size").empty(); }

/// What the bench does, when.
struct Action {
  enum class Kind { size, back, live } kind;
  Clock::duration at;   ///< after the watch began
  std::string size;     ///< the picture for guests, `WxH`; empty: full size
  std::int64_t sent_us = 0;
  bool taken = false;   ///< the command was carried out / the shift came
};

std::vector<Action> plan() {
  using K = Action::Kind;
  return {{K::back, 6s, {}},          {K::live, 14s, {}}, {K::size, 20s, "1280x720"},
          {K::size, 30s, "960x540"}, {K::back, 38s, {}}, {K::live, 46s, {}},
          {K::size, 52s, {}}};
}

struct Figures {
  double blank_ms = 0, blank_switch_ms = 0, blank_rewind_ms = 0, blank_replay_ms = 0;
  double switch_first_ms = -1, rewind_first_ms = -1, live_first_ms = -1;
  double missing_refs = 0, unreadable = 0, evidence = 0, worst_departure = 0;
  double sound_hole_ms = 0, decoded_fps = 0;
  double switches = 0, switches_refused = 0, switches_on_rung = 0, host_moves = 0, rewinds = 0, pictures = 0;
};

/// A span of time in which a blank belongs to a switch or a shift.
struct Window {
  std::int64_t from = 0, to = 0;
  bool overlaps(std::int64_t a, std::int64_t b) const { return a < to && b > from; }
};

/// The Player and the owner, turned together while the bench waits.
struct Watch {
  Program& player;
  brindlet_bench::OwnerSide& owner;
  /// When the bar's menu may have covered the picture (µs since 1970): the
  /// evidence pictures of those times show the menu, not what was decoded.
  std::vector<std::pair<std::int64_t, std::int64_t>> menus;

  /// Waits until `done` holds, the Player ends or `limit` passes, turning the owner.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (player.poll() || Clock::now() >= end) return false;
      owner.keep(100ms);
    }
  }

  std::vector<nlohmann::json> shifts() const {
    std::vector<nlohmann::json> out;
    for (auto& e : player.events()) {
      if (e.value("event", "") == "shift") out.push_back(std::move(e));
    }
    return out;
  }

  /// Waits for a shift after the first `before`: true when one went the way
  /// asked (`behind`: into the past), false when none came or one was refused.
  bool shifted(std::size_t before, bool behind, std::chrono::milliseconds limit, bool& refused) {
    bool went = false;
    until([&] {
      const auto all = shifts();
      for (std::size_t i = before; i < all.size(); ++i) {
        if (all[i].contains("refused") && !all[i]["refused"].is_null()) {
          std::cerr << "refused: " << all[i].dump() << "\n";
          refused = true;
          return true;
        }
        if (all[i].value("behind", !behind) == behind) {
          went = true;
          return true;
        }
      }
      return false;
    }, limit);
    return went;
  }

  /// Presses the bar's `item` once the bar shows; true when the shift it asks
  /// for came. `sent_us` is the press that did it. Go back, where the bar is
  /// too narrow to hold it, sits in the bar's menu after Sound.
  bool press(const std::string& item, bool behind, std::int64_t& sent_us) {
    bool refused = false;
    // Only what the bar shows can be pressed, and it shows once the pointer
    // moves over the picture: a move to a new place each time.
    int moves = 0;
    const auto show_bar = [&] {
      const int at = 300 + 10 * (moves++ % 8);
      player.send_line("window move " + std::to_string(at) + " " + std::to_string(at));
      owner.keep(600ms);
    };
    for (int attempt = 0; attempt < 3 && !refused; ++attempt) {
      show_bar();
      std::size_t before = shifts().size();
      sent_us = unix_now_us();
      player.send_line("press " + item);
      if (shifted(before, behind, 1500ms, refused)) return true;
      if (item != "back" || refused) continue;
      show_bar();
      const std::int64_t menu_from = unix_now_us();
      player.send_line("press more");
      owner.keep(400ms);
      before = shifts().size();
      sent_us = unix_now_us();
      // Pressing the item closes the menu; one that could not be pressed was
      // never open.
      player.send_line("press item:1");
      const bool went = shifted(before, behind, 2500ms, refused);
      menus.emplace_back(menu_from, unix_now_us() + 1'000'000);
      if (went) return true;
    }
    return false;
  }
};

// One run; an empty text on success, else why it failed.
std::string run(const std::string& impairment, Figures& f) {
  const ProductPrograms p =
      programs_of_tree({BRINDLET_HOST_PROGRAM, BRINDLET_PLAYER_PROGRAM, BRINDLET_VIEW_LINK_PROGRAM});
  const auto folder = run_folder("media-switch-bench");
  std::string why;
  auto pulse = brindlet_audio_mac::testing::PrivatePulse::start({{"speakers", 48000, 2}}, &why);
  if (!pulse) return "no sound daemon: " + why;
  const EndsWithTheTest pulse_ends(pulse->pid());

  Program host({"host", fixture_host_args(p.host, folder / "data", {"--impair", impairment}), folder, {}});
  if (!host.wait_event("listening", 120s)) return "the host did not listen:\n" + host.printed();
  const auto link = make_view_link(p.view_link, folder / "data" / "shell.launch", folder, "link");
  if (!link) return "no view link";
  auto joined = brindlet_bench::OwnerSide::join(folder / "data" / "shell.launch", 60s);
  if (!joined) return "the owner's side did not join: " + joined.error();
  auto& owner = **joined;
  // Rewind on before the Player comes: what it goes back to is kept from its
  // arrival on.
  if (auto on = owner.command("rewind.set", bm::Value(bm::Map{{"on", bm::Value(true)}})); !on)
    return "rewind.set refused: " + on.error();
  const auto keeping = Clock::now() + 60s;
  while (host.err().find("keeping track=video.") == std::string::npos) {
    if (Clock::now() >= keeping || host.poll()) return "the host keeps no picture:\n" + host.err();
    owner.keep(100ms);
  }

  ProgramStart start = evidence_player(p.player, "player", folder, *link, {"--resolution", "1920x1080", "--fps", "60"});
  start.env["BRINDLET_STREAM_TRACE"] = "1";
  Program player(std::move(start));
  Watch watch{player, owner, {}};
  const fs::path evidence = folder / "player" / "evidence";
  const auto first = [&] {
    for (const auto& e : player.events()) {
      if (e.value("event", "") == "first_picture") return true;
    }
    return false;
  };
  if (!watch.until(first, 120s)) return "no first picture:\n" + player.printed() + host.err();
  watch.until([] { return false; }, kSettle);

  const std::size_t sound_from = sound_frames(evidence / "audio.wav");
  const std::size_t stats_from = player.events().size();
  const auto pictures_since = fs::file_time_type::clock::now();
  const std::int64_t watch_from = unix_now_us();
  const auto began = Clock::now();
  std::vector<Action> actions = plan();
  for (auto& a : actions) {
    if (!watch.until([&] { return Clock::now() - began >= a.at; }, kWatch + 10s)) break;
    if (a.kind == Action::Kind::size) {
      bm::Map setting{{"kind", bm::Value("best_picture")}};
      if (!a.size.empty()) {
        const auto x = a.size.find('x');
        setting.insert_or_assign("size", bm::Value(bm::Map{{"width", bm::Value(std::stoi(a.size.substr(0, x)))},
                                                           {"height", bm::Value(std::stoi(a.size.substr(x + 1)))}}));
      }
      a.sent_us = unix_now_us();
      auto done = owner.command("settings.set", bm::Value(bm::Map{{"setting", bm::Value(std::move(setting))}}));
      a.taken = done.has_value();
      if (!done) {
        ++f.switches_refused;
        std::cerr << "settings.set best_picture " << (a.size.empty() ? "full" : a.size) << ": " << done.error() << "\n";
      }
    } else {
      const bool back = a.kind == Action::Kind::back;
      a.taken = watch.press(back ? "back" : "live", back, a.sent_us);
      if (!a.taken) std::cerr << "press " << (back ? "back" : "live") << ": no shift came\n";
    }
  }
  watch.until([&] { return Clock::now() - began >= kWatch; }, kWatch + 10s);
  if (player.poll()) return "the Player ended:\n" + player.printed();
  const std::int64_t watch_to = unix_now_us();
  const auto events = player.events();
  player.send_line("quit");
  player.wait(60s);
  host.stop();

  // ---- what the Player printed
  const auto lines = traced(player.err());
  const auto rel_ms = [&](std::int64_t us) { return static_cast<double>(us - watch_from) / 1000.0; };
  std::vector<const Traced*> shown;
  for (const auto& t : lines) {
    if (shown_line(t) && t.unix_us >= watch_from && t.unix_us <= watch_to) shown.push_back(&t);
  }
  f.pictures = static_cast<double>(shown.size());
  const auto after = [&](std::int64_t from, std::int64_t to, const std::function<bool(const Traced&)>& match) {
    const Traced* found = nullptr;
    for (const auto& t : lines) {
      if (t.unix_us >= to) break;
      if (t.unix_us >= from && match(t)) {
        found = &t;
        break;
      }
    }
    return found;
  };
  // What the Player traced around each action besides its pictures, and the
  // shifts and errors it told, for reading a run's figures.
  const auto excerpt = [&](std::int64_t from) {
    int n = 0;
    for (const auto& t : lines) {
      if (t.unix_us < from - 100'000 || shown_line(t) || t.text.starts_with("received frame=") ||
          t.text.starts_with("decoded frame="))
        continue;
      if (t.unix_us > from + 3'000'000 || ++n > 20) break;
      std::cerr << "  " << rel_ms(t.unix_us) << " ms " << t.text << "\n";
    }
  };
  for (const auto& e : events) {
    const std::string kind = e.value("event", "");
    if (kind == "shift" || kind == "error" || kind == "notice" || kind == "connected")
      std::cerr << "event " << e.dump() << "\n";
  }

  // The picture's configurations in order. One of another track is the host
  // moving the Player to another rung; one of the same track at another size
  // is that picture's own size changing, as the owner's setting changes it.
  struct Config {
    const Traced* line;
    std::string track, size;
  };
  std::vector<Config> configs;
  for (const auto& t : lines) {
    if (config_line(t)) configs.push_back({&t, value_of(t.text, "track"), value_of(t.text, "size")});
  }
  std::vector<Window> switch_windows, shift_windows;
  // From each shift into the past the host took to the next press.
  std::vector<Window> trips;
  std::vector<const Traced*> resized;  // same track, another size
  for (std::size_t i = 1; i < configs.size(); ++i) {
    const Config& c = configs[i];
    const Config& before = configs[i - 1];
    if (c.line->unix_us < watch_from || c.line->unix_us > watch_to) continue;
    if (c.track != before.track) {
      ++f.host_moves;
      switch_windows.push_back({c.line->unix_us, c.line->unix_us + kAfterUs});
      std::cerr << "a move of the host's own at " << rel_ms(c.line->unix_us) << " ms: " << c.line->text << "\n";
    } else if (c.size != before.size) {
      resized.push_back(c.line);
    }
  }

  for (std::size_t i = 0; i < actions.size(); ++i) {
    const Action& a = actions[i];
    if (a.sent_us == 0) continue;
    excerpt(a.sent_us);
    const std::int64_t next = i + 1 < actions.size() && actions[i + 1].sent_us ? actions[i + 1].sent_us : watch_to;
    if (a.kind == Action::Kind::size) {
      const Traced* config = nullptr;
      for (const auto* r : resized) {
        if (r->unix_us >= a.sent_us && r->unix_us < next) {
          config = r;
          break;
        }
      }
      std::int64_t end = a.sent_us + kAfterUs;
      std::cerr << "picture for guests " << (a.size.empty() ? "full" : a.size) << " at " << rel_ms(a.sent_us) << " ms"
                << (a.taken ? "" : " (refused)");
      if (config) {
        ++f.switches;
        const std::string size = value_of(config->text, "size");
        end = config->unix_us + kAfterUs;
        const Traced* picture = after(config->unix_us, watch_to + 1, [&](const Traced& t) {
          return shown_line(t) && value_of(t.text, "size") == size;
        });
        std::cerr << ": configured " << size << " after " << (config->unix_us - a.sent_us) / 1000 << " ms";
        if (picture) {
          const double ms = static_cast<double>(picture->unix_us - config->unix_us) / 1000.0;
          f.switch_first_ms = std::max(f.switch_first_ms, ms);
          std::cerr << ", first shown " << ms << " ms after that";
        }
      } else {
        // On a rung the host moved it to (video.guests_540, say) the Player's
        // size need not change: a rung's size is its own, whatever the
        // guests' best picture. Such a switch is counted apart.
        const Config* on = nullptr;
        for (const auto& c : configs) {
          if (c.line->unix_us <= a.sent_us) on = &c;
        }
        std::cerr << ": no configuration of another size came";
        if (on != nullptr && on->track != configs.front().track) {
          ++f.switches_on_rung;
          std::cerr << " (the Player was on " << on->track << " at " << on->size << ", the host's move)";
        }
      }
      std::cerr << "\n";
      // A setting the host refused changes nothing: no window of its own.
      if (a.taken || config) switch_windows.push_back({a.sent_us, end});
    } else {
      // The track closes and is configured again; the decoder resets. The
      // first picture shown after both, of a unit received after both, is the
      // shift's own.
      const bool back = a.kind == Action::Kind::back;
      const std::int64_t within = std::min(next, a.sent_us + 3'000'000);
      const Traced* config = after(a.sent_us, within, config_line);
      const Traced* reset = after(a.sent_us, within, [](const Traced& t) { return t.text == "video reset"; });
      std::int64_t end = a.sent_us + kAfterUs;
      std::cerr << (back ? "back" : "live") << " at " << rel_ms(a.sent_us) << " ms" << (a.taken ? "" : " (no shift)");
      if (config && a.taken) {
        const std::int64_t from = std::max(config->unix_us, reset ? reset->unix_us : 0);
        std::vector<std::string> fresh;  // frame numbers received from then on
        const Traced* picture = nullptr;
        for (const auto& t : lines) {
          if (t.unix_us < from) continue;
          if (t.text.starts_with("received frame=")) fresh.push_back(value_of(t.text, "frame"));
          if (shown_line(t) && std::find(fresh.begin(), fresh.end(), value_of(t.text, "frame")) != fresh.end()) {
            picture = &t;
            break;
          }
        }
        std::cerr << ": configured " << value_of(config->text, "size") << " after "
                  << (config->unix_us - a.sent_us) / 1000 << " ms" << (reset ? "" : ", no decoder reset");
        if (picture) {
          const double ms = static_cast<double>(picture->unix_us - a.sent_us) / 1000.0;
          double& worst = back ? f.rewind_first_ms : f.live_first_ms;
          worst = std::max(worst, ms);
          if (back) ++f.rewinds;
          end = picture->unix_us + kAfterUs;
          std::cerr << ", first picture " << ms << " ms after the press (" << value_of(picture->text, "size") << ")";
        }
      }
      std::cerr << "\n";
      shift_windows.push_back({a.sent_us, end});
      if (back && a.taken) {
        std::int64_t until = watch_to;
        for (std::size_t j = i + 1; j < actions.size(); ++j) {
          if (actions[j].kind == Action::Kind::live && actions[j].sent_us != 0) {
            until = actions[j].sent_us;
            break;
          }
        }
        trips.push_back({a.sent_us, until});
      }
    }
  }

  // The blanks: between the watch's start, each picture shown and its end.
  std::vector<std::int64_t> times{watch_from};
  for (const auto* t : shown) times.push_back(t->unix_us);
  times.push_back(watch_to);
  const auto touches = [](const std::vector<Window>& windows, std::int64_t a, std::int64_t b) {
    return std::any_of(windows.begin(), windows.end(), [&](const Window& w) { return w.overlaps(a, b); });
  };
  for (std::size_t i = 1; i < times.size(); ++i) {
    const std::int64_t a = times[i - 1], b = times[i];
    const double ms = static_cast<double>(b - a) / 1000.0;
    const bool at_switch = touches(switch_windows, a, b);
    const bool at_shift = !at_switch && touches(shift_windows, a, b);
    const bool in_past = !at_switch && !at_shift && touches(trips, a, b);
    if (ms >= 250) {
      std::cerr << "blank of " << ms << " ms from " << rel_ms(a) << " ms"
                << (at_switch ? " (switch)" : at_shift ? " (shift)" : in_past ? " (replay)" : "") << "\n";
    }
    double& worst = at_switch ? f.blank_switch_ms : at_shift ? f.blank_rewind_ms : in_past ? f.blank_replay_ms : f.blank_ms;
    worst = std::max(worst, ms);
  }

  f.decoded_fps = mean_decoded_fps(events, stats_from);

  // The evidence pictures of the watch, but for those the bar's menu covered.
  const auto widths = announced_widths(events);
  for (const auto& png : evidence_pictures(evidence)) {
    std::error_code ec;
    const auto written = fs::last_write_time(png, ec);
    if (ec || written < pictures_since) continue;
    const std::int64_t at = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::file_clock::to_sys(written).time_since_epoch())
                                .count();
    if (std::any_of(watch.menus.begin(), watch.menus.end(),
                    [&](const auto& m) { return at >= m.first && at <= m.second; })) {
      continue;
    }
    ++f.evidence;
    const auto off = pattern_departure(png, widths);
    if (!off) {
      ++f.unreadable;
      continue;
    }
    f.worst_departure = std::max(f.worst_departure, *off);
    if (*off > kDamagedShare) {
      ++f.missing_refs;
      std::cerr << "damaged (" << *off << "): " << png.string() << " at " << rel_ms(at) << " ms\n";
    }
  }

  const auto hole = longest_gap_ms_since(evidence / "audio.wav", sound_from);
  if (!hole) return "no sound written";
  f.sound_hole_ms = *hole;
  std::cerr << "run folder " << folder << "\n";
  return {};
}

void MediaSwitch(benchmark::State& state, const std::string& impairment) {
  for (auto _ : state) {
    Figures f;
    if (!brindlet_bench::timed_run(state, [&] { return run(impairment, f); })) break;
    state.counters["longest_blank_ms"] = f.blank_ms;
    state.counters["longest_blank_switch_ms"] = f.blank_switch_ms;
    state.counters["longest_blank_rewind_ms"] = f.blank_rewind_ms;
    state.counters["longest_blank_replay_ms"] = f.blank_replay_ms;
    state.counters["switch_first_picture_ms"] = f.switch_first_ms;
    state.counters["missing_reference_pictures"] = f.missing_refs;
    state.counters["unreadable_pictures"] = f.unreadable;
    state.counters["evidence_pictures"] = f.evidence;
    state.counters["worst_departure"] = f.worst_departure;
    state.counters["rewind_first_picture_ms"] = f.rewind_first_ms;
    state.counters["live_first_picture_ms"] = f.live_first_ms;
    state.counters["sound_hole_ms"] = f.sound_hole_ms;
    state.counters["decoded_fps"] = f.decoded_fps;
    state.counters["switches"] = f.switches;
    state.counters["switches_refused"] = f.switches_refused;
    state.counters["switches_on_rung"] = f.switches_on_rung;
    state.counters["host_moves"] = f.host_moves;
    state.counters["rewinds"] = f.rewinds;
    state.counters["pictures"] = f.pictures;
  }
}

}  // namespace

// Three switches of size and two trips into the past, on the bursty lossy path.
BENCHMARK_CAPTURE(MediaSwitch, bursty_loss_3pct, std::string("delay=40,loss=3%,burst=4"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
