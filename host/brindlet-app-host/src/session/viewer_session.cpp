#include "brindlet_app_host/session/viewer_session.hpp"

#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/run/memory.hpp"
#include "brindlet_app_host/session/viewer_rules.hpp"
#include "brindlet_media/clock.hpp"
#include "brindlet_media_host/driver.hpp"
#include "brindlet_pipeline/rights.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace brindlet_app_host::session {

namespace bp = brindlet_pipeline;
namespace ba = brindlet_admission;

namespace {

bool offers(const ViewerSession& session, std::string_view name) {
  return std::find(session.offered.begin(), session.offered.end(), name) != session.offered.end();
}

std::int64_t wall_ms(const SessionProgram& p) {
  if (p.wall_ms) return p.wall_ms();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

void raise(const std::function<void()>& f) {
  if (f) f();
}

// Steps 6 and 7's refusal: the session ends in the table, is closed and forgotten.
std::unexpected<std::string> turn_away(SessionProgram& p, const ViewerSession& session, const std::string& visit,
                                       std::string error) {
  p.acceptor->table()->with([&](bp::Tracks& t) { (void)t.end_session(session.id, bp::EndReason::NotHosting); });
  session.close(2);
  forget_session(p, session.id, visit);
  return std::unexpected(std::move(error));
}

PersonRow arriving_row(const ba::AdmissionResult& admitted, const ViewerSession& session, std::int64_t now) {
  const auto& a = admitted.admission;
  PersonRow row;
  row.id = a.person->id;
  row.name = arrival_name(a.person->name, session.hello.client.name);
  row.face = a.person->face;
  row.came_by = a.came_by;
  if (a.device.kind == ba::DeviceStanding::Kind::waiting) row.waiting_until = a.device.until;
  row.level = a.level;
  row.arrived_at = now;
  return row;
}

std::uint64_t marks_now_us(const SessionProgram& p) {
  return p.marks_now_us ? p.marks_now_us() : brindlet_media::now_us();
}

// The level's bits, with the clipboard's when the host model allows the person
// the clipboard (asked before the table is locked: the two locks never nest).
void apply_rights(SessionProgram& p, bp::SessionId id, const std::string& person, brindlet_model::Level level,
                  bool controls_off) {
  auto bits = bp::level_bits(level, controls_off);
  if (p.model->clipboard_allowed(person)) bits |= bp::permission::clipboard;
  p.acceptor->table()->with([&](bp::Tracks& t) { t.apply_rights(id, bits, p.input_core); });
}

// The person's entry in the marks hub and the session's peer. The row is the
// admission's person's; the hub knows the person by the grant's text.
void enter_marks(SessionProgram& p, bp::SessionId id, const std::string& grant_person,
                 const std::optional<PersonRow>& row) {
  MarksPerson facts;
  if (row) {
    facts.has_row = true;
    facts.came_by = row->came_by;
    facts.waiting = row->waiting_until.has_value();
    facts.point_and_draw = row->point_and_draw;
  }
  MarksEntry entry;
  entry.key = grant_person;
  entry.mode = marks_mode(grant_person, facts);
  entry.face = row && row->face ? *row->face : grant_person;
  if (row) {
    entry.name = row->name;
  } else if (grant_person == "owner" && p.owner_name) {
    entry.name = p.owner_name();
  }
  entry.colour = marks_colour(entry.face);
  const auto before = p.marks->set_person(entry);
  if (before == MarksMode::may_draw && entry.mode != MarksMode::may_draw) {
    p.marks->end_person_strokes(entry.key, marks_now_us(p));
  }
  p.marks->sync_peer(id, entry.key);
}

// Answers whether a video track other than the picture was subscribed.
bool open_first_tracks(SessionProgram& p, const ViewerSession& session, const std::optional<std::string>& track) {
  bool screen = false;
  p.acceptor->table()->with([&](bp::Tracks& t) {
    if (track && !(*track == picture_track && !t.gate().hosting())) {
      if (auto subscribed = t.subscribe(session.id, *track); !subscribed) {
        log::warn("session", fmt::format("session {}: {}: {}", session.id.value, *track, subscribed.error().display()));
      } else {
        screen = *track != picture_track;
      }
    }
    if (track && *track != picture_track && offers(session, "audio")) (void)t.subscribe(session.id, "audio");
    const auto* entry = t.session(session.id);
    if (entry && (entry->permissions & bp::permission::input_mask) != 0 && offers(session, "input")) {
      (void)t.subscribe(session.id, "input");
    }
  });
  return screen;
}

void forget_activity(SessionProgram& p, const std::string& person) {
  if (p.activity) p.activity->forget(person);
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> sessions(std::shared_ptr<SessionProgram> program,
                                                                  ViewerSession session) {
  SessionProgram& p = *program;
  // 1. The admission the acceptor left for this session.
  auto pending = p.acceptor->take_pending(session.id);
  if (!pending) {
    session.close(2);
    co_return std::unexpected(fmt::format("session {} was not admitted by this door", session.id.value));
  }
  // A view link's visitors are admitted with an empty person: the gate names each
  // only by the fresh key it drew ("l:" and random text). That key is their person
  // id from here on, so that every visitor has a row, a grant and a session of
  // their own; under one empty id each arrival would close the visitor before.
  if (auto& person = pending->admission.admission.person; person && person->id.empty()) {
    person->id = pending->admission.person_key;
  }
  const ba::AdmissionResult& admitted = pending->admission;
  const ba::Admission& admission = admitted.admission;
  const std::string visit = admitted.visit_id;

  // 2.-3. The video track and its tier; "main" always fits. The offer holds the
  // picture in every codec the host makes: the client's codecs pick among them.
  std::vector<std::string> decodes;
  for (const auto& cap : session.hello.caps.codecs) decodes.push_back(cap.codec);
  const TierCodecOf codec_of = [&p](std::string_view tier) -> std::optional<std::string> {
    if (!p.fit_tier) return std::nullopt;
    const auto fitted = p.fit_tier(tier);
    if (!fitted) return std::nullopt;
    return std::string(brindlet_pipeline::codec_text(fitted->codec));
  };
  const auto track = choose_video_track(session.hello.subscribe, session.offered, decodes, codec_of);
  MediaPlan plan{tier_of(track), std::nullopt, track};
  if (p.fit_tier) {
    plan.settings = p.fit_tier(plan.tier);
    if (!plan.settings) {
      plan.tier = "main";
      plan.settings = p.fit_tier(plan.tier);
    }
  }

  // 4. What holds the link now reaches this session.
  if (p.attach) p.attach(*pending, session);

  // 5. The participant's grant.
  const auto standing = standing_of(admission);
  p.model->set_grant(session.id, ParticipantGrant{admitted.person_key, standing == AdmissionStanding::guest,
                                                  standing != AdmissionStanding::guest, admission});

  // 6.-7. The person: back from a kept visit, or arriving.
  std::optional<std::string> person;
  if (admission.person) person = admission.person->id;
  if (person) {
    if (admitted.returning) {
      if (!p.model->person(*person)) {
        co_return turn_away(p, session, visit, fmt::format("visit {}: its person has left", visit));
      }
    } else {
      const bool waiting = admission.device.kind == ba::DeviceStanding::Kind::waiting;
      if (auto allowed = scope_admits(p.model->scope(), admission.came_by, waiting); !allowed) {
        co_return turn_away(p, session, visit, "not admitted by the scope: " + allowed.error().text());
      }
      p.model->arrive(arriving_row(admitted, session, wall_ms(p)));
      restore_clipboard_switch(p, *person);
    }
  }

  // 8. The program's tables.
  std::optional<bp::SessionId> replaced;
  const auto rate = display_rate(track, session.hello.display.refresh_hz, session.hello.subscribe);
  {
    std::lock_guard lock(p.tables->mutex);
    auto& t = *p.tables;
    t.kept_visits.erase(visit);
    if (person) {
      auto [it, inserted] = t.by_person.try_emplace(*person, session.id);
      if (!inserted && it->second != session.id) replaced = it->second;
      it->second = session.id;
    }
    t.by_visit[visit] = session.id;
    auto [live, inserted] = t.live.try_emplace(session.id);
    if (inserted) {
      live->second.close = [close = session.close](bp::EndReason reason) {
        close(brindlet_media_host::close_code(reason));
      };
    }
    live->second.person = person;
    live->second.display_rate = rate;
  }
  // 9. One person, one session.
  if (replaced) close_session(program, *replaced, bp::EndReason::TransportLost);
  raise(p.follow_fastest_display);

  // 10. The person's rights as the row holds them now.
  const std::optional<PersonRow> row = person ? p.model->person(*person) : std::nullopt;
  if (row) apply_rights(p, session.id, *person, row->level, row->controls_off);
  // 11. The marks hub.
  if (p.marks) enter_marks(p, session.id, admitted.person_key, row);
  // 12. The person's voice plays here when their microphone is on. Only the owner's
  // own devices may send a voice at all; a device in its waiting period from its end.
  if (admission.came_by == ba::CameBy::OwnDevice) {
    const bool waiting = admission.device.kind == ba::DeviceStanding::Kind::waiting;
    p.acceptor->table()->with([&](bp::Tracks& t) {
      t.gate().set_voice(session.id, waiting ? std::optional<std::int64_t>(admission.device.until) : std::nullopt);
    });
  }
  if (row && row->microphone) set_voice_into(p, *person, true);
  // How far back this session may watch what was kept: the gate bounds it by the
  // session's arrival on the media clock, unless how it came lifts the bound under
  // the owner's rewind settings (kind = how it came; 255 when the gate named none).
  {
    const std::uint8_t kind = admission.came_by ? static_cast<std::uint8_t>(*admission.came_by) : std::uint8_t{255};
    p.acceptor->table()->with([&](bp::Tracks& t) {
      t.gate().set_past_record(session.id, bp::PastRecord{brindlet_media::now_us(), kind, false});
    });
  }

  // 13.-14. The first tracks.
  const bool screen = open_first_tracks(p, session, track);
  if (screen && person && p.arm_input_timer) p.arm_input_timer();
  raise(p.wake_pump);

  // 15. The media run, until the session ends.
  if (p.media) co_await p.media->run(session, *pending, plan);

  // 16. The end.
  bool closed_by_program = false;
  bool last_session = false;
  bool visit_session = false;
  bool person_session = false;
  {
    std::lock_guard lock(p.tables->mutex);
    auto& t = *p.tables;
    closed_by_program = t.closing.erase(session.id) > 0;
    std::optional<std::string> named;
    if (const auto it = t.live.find(session.id); it != t.live.end()) {
      named = it->second.person;
      t.live.erase(it);
      last_session = t.live.empty();
    }
    if (const auto it = t.by_visit.find(visit); it != t.by_visit.end() && it->second == session.id) {
      t.by_visit.erase(it);
      visit_session = true;
    }
    if (named) {
      if (const auto it = t.by_person.find(*named); it != t.by_person.end() && it->second == session.id) {
        t.by_person.erase(it);
        person_session = true;
      }
    }
  }
  // 17.
  raise(p.follow_fastest_display);
  // 18. Keep the visit for its grace, let the person leave, or just forget.
  const std::optional<std::string> own_visit = visit_session ? std::optional<std::string>(visit) : std::nullopt;
  if (!person_session) {
    forget_session(p, session.id, own_visit);
  } else if (visit_session && !closed_by_program) {
    p.model->remove_grant(session.id);
    // A viewer who left of their own accord does not come back with this
    // visit: its place on the link is free now, not after the grace.
    const bool given_back = p.said_goodbye && p.said_goodbye(*pending);
    if (given_back) {
      {
        std::lock_guard lock(p.acceptor->admissions()->mutex);
        p.acceptor->admissions()->by_key.erase(visit);
      }
      if (const auto gate = p.acceptor->gate()) gate->forget_visit(visit);
    }
    std::uint64_t stamp = 0;
    {
      std::lock_guard lock(p.tables->mutex);
      stamp = ++p.tables->visit_stamp;
      p.tables->kept_visits[visit] = KeptVisit{*person, stamp, given_back};
    }
    boost::asio::co_spawn(p.executor, visit_grace(program, visit, *person, stamp, p.visit_grace),
                          boost::asio::detached);
  } else {
    p.model->leave(*person, wall_ms(p));
    forget_activity(p, *person);
    forget_session(p, session.id, own_visit);
  }
  // 19. The session's peer leaves the marks hub.
  if (p.marks) p.marks->remove_peer(session.id, marks_now_us(p));
  // 20.
  raise(p.wake_pump);
  if (last_session) boost::asio::co_spawn(p.executor, give_back_when_idle(program), boost::asio::detached);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> session_task(std::shared_ptr<SessionProgram> program, ViewerSession session,
                                          std::string door) {
  auto outcome = co_await sessions(std::move(program), std::move(session));
  if (!outcome) log::warn("brindlet_app_host::program", fmt::format("{} session: {}", door, outcome.error()));
}

void close_session(const std::shared_ptr<SessionProgram>& program, bp::SessionId id, bp::EndReason reason) {
  std::function<void(bp::EndReason)> close;
  {
    std::lock_guard lock(program->tables->mutex);
    if (const auto it = program->tables->live.find(id); it != program->tables->live.end()) {
      program->tables->closing.insert(id);
      close = it->second.close;
    }
  }
  if (close) {
    boost::asio::post(program->executor, [close = std::move(close), reason] { close(reason); });
  } else {
    program->acceptor->table()->with([&](bp::Tracks& t) { (void)t.end_session(id, reason); });
  }
}

void person_rights_changed(SessionProgram& p, const std::string& person, brindlet_model::Level level,
                           bool controls_off) {
  std::optional<bp::SessionId> id;
  {
    std::lock_guard lock(p.tables->mutex);
    if (const auto it = p.tables->by_person.find(person); it != p.tables->by_person.end()) id = it->second;
  }
  if (id) apply_rights(p, *id, person, level, controls_off);
}

void set_voice_into(SessionProgram& p, const std::string& person, bool on) {
  if (p.set_voice_into) p.set_voice_into(person, on);
}

void restore_clipboard_switch(SessionProgram& p, const std::string& person) {
  // An empty id names nobody in particular (every link visitor has it today):
  // a switch kept under it would reach whoever comes next.
  if (!p.clipboard_switches || person.empty()) return;
  std::optional<bool> on;
  {
    std::lock_guard lock(p.clipboard_switches->mutex);
    if (const auto it = p.clipboard_switches->by_person.find(person); it != p.clipboard_switches->by_person.end()) {
      on = it->second;
    }
  }
  if (on) p.model->restore_clipboard_switch(person, *on);
}

void forget_session(SessionProgram& p, bp::SessionId id, const std::optional<std::string>& visit) {
  p.acceptor->door_admissions().forget(id);
  p.acceptor->table()->with([&](bp::Tracks& t) {
    t.gate().remove_voice(id);
    t.gate().remove_past_record(id);
  });
  if (p.forget_voice) p.forget_voice(id);
  if (visit) {
    {
      std::lock_guard lock(p.acceptor->admissions()->mutex);
      p.acceptor->admissions()->by_key.erase(*visit);
    }
    if (const auto gate = p.acceptor->gate()) gate->forget_visit(*visit);
  }
  p.model->remove_grant(id);
}

boost::asio::awaitable<void> give_back_when_idle(std::shared_ptr<SessionProgram> program) {
  SessionProgram& p = *program;
  // The ended session's threads (its pacer, the picture's pipeline and
  // encoder when it was the picture's last viewer) finish over the next
  // moments; the memory they leave is given back once soon after and once
  // more when even a slow pipeline has stopped, unless a session came since.
  boost::asio::steady_timer timer(p.executor);
  for (const auto wait : {std::chrono::seconds(2), std::chrono::seconds(8)}) {
    timer.expires_after(wait);
    boost::system::error_code error;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
    if (error) co_return;  // the runtime is stopping
    {
      std::lock_guard lock(p.tables->mutex);
      if (!p.tables->live.empty()) co_return;
    }
    run::give_back_memory();
  }
}

boost::asio::awaitable<void> visit_grace(std::shared_ptr<SessionProgram> program, std::string visit,
                                         std::string person, std::uint64_t stamp,
                                         std::chrono::nanoseconds duration) {
  SessionProgram& p = *program;
  bool given_back = false;
  boost::asio::steady_timer timer(p.executor);
  timer.expires_after(duration);
  boost::system::error_code error;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
  if (error) co_return;  // the runtime is stopping
  {
    std::lock_guard lock(p.tables->mutex);
    const auto it = p.tables->kept_visits.find(visit);
    if (it == p.tables->kept_visits.end() || it->second.stamp != stamp) co_return;
    given_back = it->second.visit_given_back;
    p.tables->kept_visits.erase(it);
  }
  // A visit given back when its viewer left is forgotten once, then; by now
  // the gate may hold a new visit of the same key.
  if (!given_back) {
    {
      std::lock_guard lock(p.acceptor->admissions()->mutex);
      p.acceptor->admissions()->by_key.erase(visit);
    }
    if (const auto gate = p.acceptor->gate()) gate->forget_visit(visit);
  }
  p.model->leave(person, wall_ms(p));
  forget_activity(p, person);
  raise(p.wake_pump);
}

}  // namespace brindlet_app_host::session
