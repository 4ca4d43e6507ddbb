// Test doubles of the hub's neighbours: a settable host clock, outlets that record
// what they take (or answer an error), an observer and a record sink that record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "brindlet_marks/hub.hpp"

namespace marks_test {

inline std::uint64_t fake_now = 1;
inline std::uint64_t fake_clock() { return fake_now; }

/// One record an outlet took.
struct Sent {
  std::vector<std::uint8_t> body;
  std::uint64_t time = 0;
  std::uint8_t kind = 0;
};

/// What a recording outlet answers and what it took; shared with the test.
struct OutletLog {
  std::vector<Sent> sent;
  std::optional<brindlet_pipeline::OutletError> answer;  ///< none = take the record
  int attempts = 0;

  /// The `MarkMessage`s taken, decoded.
  [[nodiscard]] std::vector<brindlet_marks::MarkMessage> messages() const {
    std::vector<brindlet_marks::MarkMessage> out;
    for (const Sent& s : sent) out.push_back(*brindlet_marks::MarkMessage::decode(s.kind, s.body));
    return out;
  }
};

class RecordingSender final : public brindlet_pipeline::RecordsSender {
 public:
  explicit RecordingSender(std::shared_ptr<OutletLog> log) : log_(std::move(log)) {}
  std::expected<void, brindlet_pipeline::OutletError> send(const brindlet_pipeline::TrackRecord& r) override {
    ++log_->attempts;
    if (log_->answer) return std::unexpected(*log_->answer);
    log_->sent.push_back(Sent{{r.body.begin(), r.body.end()}, r.time_us, r.kind});
    return {};
  }

 private:
  std::shared_ptr<OutletLog> log_;
};

/// Gives `session` a marks outlet (track "marks") that records into the returned log.
inline std::shared_ptr<OutletLog> attach_marks(brindlet_marks::MarksHub& hub, brindlet_marks::SessionId session) {
  auto log = std::make_shared<OutletLog>();
  hub.peer_entry(session).marks_outlet = brindlet_marks::PeerOutlet{std::make_unique<RecordingSender>(log), "marks"};
  return log;
}

inline std::shared_ptr<OutletLog> attach_pointers(brindlet_marks::MarksHub& hub, brindlet_marks::SessionId session) {
  auto log = std::make_shared<OutletLog>();
  hub.peer_entry(session).pointers_outlet =
      brindlet_marks::PeerOutlet{std::make_unique<RecordingSender>(log), "pointers"};
  return log;
}

struct ObserverLog {
  std::vector<brindlet_marks::MarkMessage> messages;
  std::vector<std::tuple<std::uint64_t, std::uint16_t, std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t>> pointers;
  std::vector<brindlet_marks::MarksSettings> settings;
};

class RecordingObserver final : public brindlet_marks::MarksObserver {
 public:
  explicit RecordingObserver(std::shared_ptr<ObserverLog> log) : log_(std::move(log)) {}
  void message(const brindlet_marks::MarkMessage& m) override { log_->messages.push_back(m); }
  void pointer(std::uint64_t t, std::uint16_t x, std::uint16_t y, std::uint8_t slot, std::uint8_t f0,
               std::uint8_t f1) override {
    log_->pointers.emplace_back(t, x, y, slot, f0, f1);
  }
  void settings(const brindlet_marks::MarksSettings& s) override { log_->settings.push_back(s); }

 private:
  std::shared_ptr<ObserverLog> log_;
};

/// A record sink that keeps everything in memory and answers every kept record
/// whose time lies in [from, to].
class MemorySink final : public brindlet_marks::MarksRecordSink {
 public:
  struct Kept {
    std::string track;
    std::uint8_t kind = 0;
    std::uint64_t time = 0;
    std::vector<std::uint8_t> body;
  };
  std::vector<Kept> kept;

  void record(std::string_view track, std::uint8_t kind, std::uint64_t time,
              std::span<const std::uint8_t> body) override {
    kept.push_back(Kept{std::string(track), kind, time, {body.begin(), body.end()}});
  }
  void records_between(std::string_view track, std::uint64_t from, std::uint64_t to, const Visitor& visit) override {
    for (const Kept& k : kept) {
      if (k.track == track && k.time >= from && k.time <= to) visit(k.time, k.kind, k.body);
    }
  }
};

/// A stroke piece of `count` points.
inline brindlet_marks::Stroke piece(std::uint32_t id, std::size_t count, bool first, bool last, std::uint8_t slot = 0,
                                    std::uint64_t start = 1000) {
  brindlet_marks::Stroke s;
  s.points.resize(count, brindlet_marks::StrokePoint{100, 200, 0, 1});
  s.start = start;
  s.id = id;
  s.first = first;
  s.last = last;
  s.slot = slot;
  return s;
}

}  // namespace marks_test
