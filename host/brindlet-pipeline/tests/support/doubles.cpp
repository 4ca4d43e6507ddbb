/*
 * Each double first writes its call as a text line into a log shared by the whole bench, so family
 * and link lines stand in the order they happened, and then answers from fields the test sets.
 * Bench ties them together: it opens the gate, registers one family per info, and then adds
 * sessions whose links make the outlets. Calls that go on to fail are logged too; only
 * LoggingSender leaves refused records out of what it notes.
 */
#include "support/doubles.hpp"

#include <fmt/format.h>

namespace brindlet_pipeline::testing {

std::string outlet_word(OutletClass c) {
  switch (c) {
    case OutletClass::video: return "video";
    case OutletClass::audio: return "audio";
    case OutletClass::records: return "records";
    case OutletClass::none: return "none";
  }
  return "?";
}

std::expected<void, OutletError> LoggingSender::send(const TrackRecord& record) {
  // Each send uses up one scripted answer, and an empty one means success. With answers {nullopt,
  // error}, the first record is noted, the second fails and leaves no stamp, and the third is
  // noted because the script has run out.
  if (!shared_->answers.empty()) {
    auto answer = shared_->answers.front();
    shared_->answers.pop_front();
    if (answer) return std::unexpected(*answer);
  }
  shared_->stamps.push_back(record.time_us);
  shared_->kinds.push_back(record.kind);
  return {};
}

std::expected<TrackMedia, Refusal> FakeFamily::open(const SessionRights& rights, const TrackName& track,
                                                    Outlet outlet) {
  log_->push_back(fmt::format("{}.open {} {} {}", info_.name, rights.session.value, track.text(),
                              outlet_word(outlet.outlet_class())));
  // The log line above is written even for a refused open. The outlet came by value, so it ends
  // with this call instead of entering the map.
  if (refusal) return std::unexpected(*refusal);
  outlets.insert_or_assign({rights.session.value, std::string(track.text())}, std::move(outlet));
  return media;
}

void FakeFamily::close(SessionId session, const TrackName& track) {
  log_->push_back(fmt::format("{}.close {} {}", info_.name, session.value, track.text()));
  outlets.erase({session.value, std::string(track.text())});
}

void FakeFamily::control(SessionId session, const TrackName& track, const MediaControl& control) {
  // Only the alternative's index is logged, so two controls of the same kind with different
  // contents give the same line.
  log_->push_back(fmt::format("{}.control {} {} {}", info_.name, session.value, track.text(), control.index()));
}

void FakeFamily::rights_changed(const SessionRights& rights, const TrackName& track) {
  log_->push_back(fmt::format("{}.rights {} {} {:#x}", info_.name, rights.session.value, track.text(),
                              rights.permissions));
}

void FakeFamily::poll(std::vector<FamilyEvent>& events) {
  for (auto& e : pending) events.push_back(std::move(e));
  // Moving the events out leaves hollow elements behind; without the clear the next poll would
  // hand them out again.
  pending.clear();
}

void FakeFamily::maintain(std::vector<MediaChange>& out) {
  for (auto& c : changes) out.push_back(std::move(c));
  changes.clear();
}

namespace {

// Callers name the sender's base type, so the pointer converts before Outlet's constructor sees
// it. The sender already exists when the error is checked, so a failed records request still
// raises the shared `destroyed` count.
template <typename Sender>
std::expected<Outlet, OutletError> make_outlet(const std::optional<OutletError>& error, std::unique_ptr<Sender> s) {
  if (error) return std::unexpected(*error);
  return Outlet(std::move(s));
}

}  // namespace

std::expected<Outlet, OutletError> FakeLink::video_outlet(const TrackName& track) {
  log_->push_back(fmt::format("link{}.video_outlet {}", id_, track.text()));
  return make_outlet<VideoSender>(outlet_error, std::make_unique<NullVideoSender>());
}

std::expected<Outlet, OutletError> FakeLink::audio_outlet(const TrackName& track) {
  log_->push_back(fmt::format("link{}.audio_outlet {}", id_, track.text()));
  return make_outlet<AudioSender>(outlet_error, std::make_unique<NullAudioSender>());
}

std::expected<Outlet, OutletError> FakeLink::records_outlet(const TrackName& track) {
  log_->push_back(fmt::format("link{}.records_outlet {}", id_, track.text()));
  // All records outlets of a link share `senders`: their stamps mix in one list and they draw on
  // one script of answers.
  return make_outlet<RecordsSender>(outlet_error, std::make_unique<LoggingSender>(senders));
}

void FakeLink::opened(const TrackName& track, const TrackMedia& media) {
  log_->push_back(fmt::format("link{}.opened {}", id_, track.text()));
  opened_media.push_back(media);
}

void FakeLink::rights(Role role, Permissions permissions) {
  log_->push_back(fmt::format("link{}.rights {} {:#x}", id_, role_name(role), permissions));
}

void FakeLink::ended(EndReason reason) { log_->push_back(fmt::format("link{}.ended {}", id_, end_reason_name(reason))); }

Bench::Bench(std::initializer_list<TrackInfo> infos) {
  gate->set_hosting(true);
  for (const TrackInfo& info : infos) {
    auto family = std::make_unique<FakeFamily>(info, log);
    // The raw pointer must be taken before the move below, which hands ownership to the table. It
    // is good only while the table keeps the family.
    families.emplace(std::string(info.name), family.get());
    if (!tracks.add_family(std::move(family))) throw std::logic_error("family refused");
  }
}

FakeLink& Bench::connecting(std::uint64_t id) {
  auto link = std::make_shared<FakeLink>(id, log);
  // The map's share keeps the returned reference valid. Using the same id again replaces the
  // entry.
  links[id] = link;
  tracks.add_session(SessionId{id}, link);
  return *link;
}

FakeLink& Bench::admitted(std::uint64_t id, Role role, Permissions permissions) {
  FakeLink& link = connecting(id);
  if (!tracks.apply(SessionId{id}, session_event::Admit{role, permissions, nullptr})) {
    throw std::logic_error("admit failed");
  }
  (void)tracks.drain_events();
  return link;
}

std::initializer_list<TrackInfo> all_infos() {
  // Copying an initializer_list doesn't copy its elements, so the list must be static or the
  // caller would get a dangling array.
  static const std::initializer_list<TrackInfo> all{infos::video,  infos::audio,    infos::voice, infos::input,
                                                    infos::cursor, infos::shapes,   infos::marks, infos::pointers,
                                                    infos::model,  infos::facts,    infos::clipboard};
  return all;
}

}  // namespace brindlet_pipeline::testing
