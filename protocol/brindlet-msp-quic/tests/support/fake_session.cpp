/*
 * Stands in for a live session without any network. Tests push streams and datagrams into
 * FakeLink's queues, and the coroutines reading the link find them by looking again every
 * millisecond, since a push wakes nobody. FakeSession ties such a link to a SessionShared and a
 * control stream that carries nothing, and its helpers drain what the session put out. Nothing
 * moves unless the io_context is turned, which run_for() does.
 */
#include <utility>
#include "support/fake_session.hpp"

#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include "brindlet_msp/wire.hpp"

namespace brindlet_msp_quic::test_support {

namespace asio = boost::asio;
using brindlet_reach::wire::StreamRead;

namespace {

asio::awaitable<void> nap() {
  // Runs on the awaiting coroutine's own executor, so the queues are looked at from there.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  boost::system::error_code ec;
  // The error goes to `ec`, so a cancelled timer ends the nap instead of throwing.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

class FakeRecv final : public binding::RecvStream {
 public:
  // The stream state is shared with the test, but the link is a bare pointer: the FakeLink must
  // outlive each receiver it hands out.
  FakeRecv(std::shared_ptr<FakeStreamState> state, const FakeLink* link) : state_(std::move(state)), link_(link) {}
  // Lets a test see that the reader let go of the stream.
  ~FakeRecv() override { state_->dropped = true; }

  binding::Task<StreamRead> read(std::span<std::uint8_t> out, brindlet_reach::wire::Clock::time_point) override {
    for (;;) {
      // The order of these checks matters. A stop beats bytes still queued, queued bytes come
      // before the end, and a finished stream still ends in order on a closed link.
      if (state_->stopped) co_return StreamRead{StreamRead::Status::Failed, 0, "stopped"};
      if (!state_->chunks.empty()) {
        auto& front = state_->chunks.front();
        // One read takes from one chunk only: a chunk of 10 bytes read through a buffer of 4 comes
        // out as 4, 4 and 2.
        const std::size_t n = std::min(out.size(), front.size());
        std::copy_n(front.begin(), n, out.begin());
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        if (front.empty()) state_->chunks.pop_front();
        co_return StreamRead{StreamRead::Status::Data, n, {}};
      }
      if (state_->fin) co_return StreamRead{StreamRead::Status::End, 0, {}};
      if (link_->is_closed()) co_return StreamRead{StreamRead::Status::Failed, 0, "closed"};
      co_await nap();
    }
  }
  void stop(std::uint64_t code) override { state_->stopped = code; }

 private:
  std::shared_ptr<FakeStreamState> state_;
  const FakeLink* link_;
};

// The control stream of a fake session: writes are kept nowhere, reads wait.
class NullSend final : public brindlet_reach::wire::SendStream {
 public:
  binding::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t>) override {
    co_return std::expected<void, std::string>{};
  }
};
class NullRecv final : public brindlet_reach::wire::RecvStream {
 public:
  // Completes at once with End, so a loop reading this stream finishes.
  binding::Task<StreamRead> read(std::span<std::uint8_t>, brindlet_reach::wire::Clock::time_point) override {
    co_return StreamRead{StreamRead::Status::End, 0, {}};
  }
};

}  // namespace

// Streams queued before the link closed are still handed out; null comes only once the queue is
// empty.
binding::Task<std::unique_ptr<binding::RecvStream>> FakeLink::accept_uni() {
  for (;;) {
    if (!streams.empty()) {
      auto s = streams.front();
      streams.pop_front();
      co_return std::make_unique<FakeRecv>(std::move(s), this);
    }
    if (is_closed()) co_return nullptr;
    co_await nap();
  }
}

binding::Task<void> FakeLink::closed() {
  while (!is_closed()) co_await nap();
}

// Like accept_uni(), drains what is queued before it reports the close.
binding::Task<std::optional<std::vector<std::uint8_t>>> FakeLink::recv_datagram() {
  for (;;) {
    if (!datagrams.empty()) {
      auto d = std::move(datagrams.front());
      datagrams.pop_front();
      co_return d;
    }
    if (is_closed()) co_return std::nullopt;
    co_await nap();
  }
}

// Never waits, and an empty result does not tell an open link from a closed one.
std::optional<std::vector<std::uint8_t>> FakeLink::try_recv_datagram() {
  if (datagrams.empty()) return std::nullopt;
  auto d = std::move(datagrams.front());
  datagrams.pop_front();
  return d;
}

// The returned state is the one the reader will see, so the test can add chunks or set `fin`
// before or after the stream is accepted.
std::shared_ptr<FakeStreamState> FakeLink::incoming_stream() {
  auto s = std::make_shared<FakeStreamState>();
  streams.push_back(s);
  return s;
}

FakeSession::FakeSession(asio::io_context& io, bool sealed, binding::Link::Kind kind, DoorLimits limits)
    : link(std::make_shared<FakeLink>(kind)),
      shared(std::make_shared<session::SessionShared>(io.get_executor(), limits)) {
  auto control = std::make_shared<brindlet_reach::wire::Framed>(std::make_unique<NullSend>(),
                                                                std::make_unique<NullRecv>());
  if (sealed) {
    std::array<std::uint8_t, 32> bytes{};
    // A fixed pattern (1, 8, 15, up to 218) keeps runs repeatable. Both seals come from this one
    // secret, so client_seal can act as the other end.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const brindlet_msp::SessionSecret secret(bytes);
    control->install_seal(std::shared_ptr<brindlet_msp::SessionSeal>(brindlet_msp::SessionSeal::create(secret)));
    client_seal = brindlet_msp::SessionSeal::create_client(secret);
    shared->sealed = true;
  }
  shared->binding = std::make_shared<Binding>(link, control, DatagramPrefix{}, 1200);
}

void FakeSession::add_track(std::string name, std::uint16_t number, brindlet_msp::TrackClass track_class,
                            brindlet_msp::Direction direction, std::uint32_t max_record) {
  // Held over both changes, so whoever takes this mutex never sees a video track in `live` without
  // its state in `video`.
  std::lock_guard lock(shared->tracks_mutex);
  session::LiveTrack t;
  t.name = name;
  t.number = number;
  t.track_class = track_class;
  t.direction = direction;
  t.max_record = max_record;
  (void)shared->live.add(t);
  if (track_class == brindlet_msp::TrackClass::video) {
    shared->video[number] = std::make_shared<session::VideoTrackState>(name, number);
  }
}

// Takes the events out: a second call gives only what came since.
std::vector<session::SessionEvent> FakeSession::events() {
  std::vector<session::SessionEvent> out;
  while (auto e = shared->events->try_recv()) out.push_back(std::move(*e));
  return out;
}

// Empties the queue as events() does, one entry for each frame.
std::vector<Bytes> FakeSession::control_frames() {
  std::vector<Bytes> out;
  while (auto f = shared->control->take()) out.emplace_back(f->begin(), f->end());
  return out;
}

Bytes record_datagram(std::uint16_t track, std::uint8_t kind, const Bytes& body, std::uint16_t sequence) {
  // Room for 16 bytes of header and then the body: a body of 5 bytes makes a record of 21.
  Bytes out(16 + body.size());
  brindlet_msp::RecordHeader h;
  h.track = track;
  h.kind = kind;
  h.sequence = sequence;
  h.time_us = 1234;
  (void)brindlet_msp::Record::encode(h, body, out);
  return out;
}

Bytes stream_record(std::uint16_t track, std::uint8_t kind, const Bytes& body, std::uint16_t sequence) {
  Bytes record = record_datagram(track, kind, body, sequence);
  Bytes out(4);
  // The prefix counts the record without itself, so that body of 5 bytes stores 21 and gives 25
  // bytes in all.
  brindlet_msp::store_u32(out.data(), static_cast<std::uint32_t>(record.size()));
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

// The condition is tested before the clock, so one that already holds gives true even with a limit
// of zero.
bool run_for(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // An io_context that ran out of work stays stopped, and poll() would then run nothing until
    // restarted.
    io.restart();
    io.poll();
    // poll() does not wait, so this pause lets time pass for the timers without spinning.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace brindlet_msp_quic::test_support
