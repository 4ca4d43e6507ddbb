// Records from viewers into the `marks` and `pointers` families over one hub: any
// sequence of (session, family, kind, body), with the host clock moving on. Three
// sessions hold both tracks open: the owner, a person who may draw and one who
// watches from a squad. Afterwards the hub's point count equals its history's,
// and no session received a slot's stroke, one-slot clear or pointer before that
// slot's chip.
//
// Input: repeated steps of a control byte (bits 0-1 the session, 1..3, 0 moves the
// clock by the next byte in 10 ms steps; bit 2 the family, pointers when set), a
// kind byte, a length byte, then that many body bytes (fewer at the end).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "brindlet_marks/families.hpp"

namespace {

namespace bmk = brindlet_marks;
namespace bp = brindlet_pipeline;

std::uint64_t fuzz_now = 1'000'000;
std::uint64_t fuzz_clock() { return fuzz_now; }

// Everything every session received, in the order it was sent.
struct Received {
  std::uint64_t session = 0;
  bool pointers = false;
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> body;
};

class FuzzSender final : public bp::RecordsSender {
 public:
  FuzzSender(std::vector<Received>& log, std::uint64_t session, bool pointers)
      : log_(log), session_(session), pointers_(pointers) {}
  std::expected<void, bp::OutletError> send(const bp::TrackRecord& r) override {
    log_.push_back(Received{session_, pointers_, r.kind, {r.body.begin(), r.body.end()}});
    return {};
  }

 private:
  std::vector<Received>& log_;
  std::uint64_t session_;
  bool pointers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_now = 1'000'000;
  auto hub = std::make_shared<bmk::SharedMarksHub>(bmk::MarksSettings{.keep_ms = 2000}, fuzz_clock);
  bmk::MarksFamily marks(hub);
  bmk::PointersFamily pointers(hub);
  std::vector<Received> log;
  const char* persons[] = {"owner", "f:a", "q:b"};
  const bmk::MarkRight rights[] = {bmk::MarkRight::may_draw, bmk::MarkRight::may_draw, bmk::MarkRight::squad};
  const auto marks_name = *bp::TrackName::parse("marks");
  const auto pointers_name = *bp::TrackName::parse("pointers");
  for (std::uint64_t s = 1; s <= 3; ++s) {
    hub->with([&](bmk::MarksHub& h) {
      h.set_person(persons[s - 1], persons[s - 1], persons[s - 1]);
      h.persons.at(persons[s - 1]).right = rights[s - 1];
      h.peer_entry(bp::SessionId{s}).person = persons[s - 1];
    });
    bp::SessionRights who;
    who.session = bp::SessionId{s};
    if (!marks.open(who, marks_name, bp::Outlet(std::make_unique<FuzzSender>(log, s, false)))) std::abort();
    if (!pointers.open(who, pointers_name, bp::Outlet(std::make_unique<FuzzSender>(log, s, true)))) std::abort();
  }

  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t control = data[at];
    const std::uint8_t kind = data[at + 1];
    const std::size_t length = data[at + 2];
    at += 3;
    const std::size_t take = std::min(length, size - at);
    // A copy of exactly the body's size, so that the sanitizer sees any read past it.
    const std::vector<std::uint8_t> body(data + at, data + at + take);
    at += take;
    const std::uint64_t session = control & 3;
    if (session == 0) {
      fuzz_now += std::uint64_t{kind} * 10'000;
      continue;
    }
    const bp::TrackRecord record{body, fuzz_now, kind, 0};
    if ((control & 4) != 0) {
      (void)pointers.accept_records(bp::SessionId{session}, pointers_name, record);
    } else {
      (void)marks.accept_records(bp::SessionId{session}, marks_name, record);
    }
  }

  hub->with([](bmk::MarksHub& h) {
    std::uint64_t points = 0;
    for (const auto& stroke : h.history) points += stroke.points;
    if (points != h.history_points) std::abort();
  });

  // Per session, the slots whose chip it has received so far.
  std::vector<std::vector<bool>> known(4, std::vector<bool>(256, false));
  for (const Received& r : log) {
    auto& mine = known[r.session];
    if (r.pointers) {
      if (r.body.size() < 14 || !mine[r.body[0]]) std::abort();
      continue;
    }
    const auto m = bmk::MarkMessage::decode(r.kind, r.body);
    if (!m) std::abort();  // the host sends only what reads back
    if (const auto* chip = std::get_if<bmk::Chip>(&m->value)) {
      mine[chip->slot] = true;
    } else if (const auto* s = std::get_if<bmk::Stroke>(&m->value)) {
      if (!mine[s->slot]) std::abort();
    } else if (const auto* c = std::get_if<bmk::Clear>(&m->value); c && !c->all) {
      if (!mine[c->slot]) std::abort();
    }
  }
  return 0;
}
