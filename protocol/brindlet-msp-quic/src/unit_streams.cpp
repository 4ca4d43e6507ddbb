// The unit-stream sender of a track and the send task of each unit.
#include "brindlet_msp_quic/unit_streams.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "brindlet_media/clock.hpp"
#include "brindlet_msp/seal.hpp"

namespace brindlet_msp_quic::session {

namespace asio = boost::asio;

namespace {

constexpr std::size_t plain_prefix = 12;

// The sealed form of `unit`, or nothing when it is dropped.
std::optional<UnitBytes> seal_unit(Binding& binding, std::span<const std::uint8_t> unit) {
  if (unit.size() < plain_prefix) return std::nullopt;
  auto slot = binding.control()->sending_seal();
  std::vector<std::uint8_t> out(unit.size() + brindlet_msp::seal_overhead);
  std::lock_guard lock(slot->mutex);
  if (!slot->seal) return std::nullopt;
  auto sealed = slot->seal->seal_prefixed_unit(unit, out);
  if (!sealed) return std::nullopt;
  out.resize(*sealed);
  return UnitBytes::of(std::move(out));
}

void count(std::uint64_t& sum, std::uint32_t& max, std::uint32_t& n, std::uint32_t value) {
  sum += value;
  max = std::max(max, value);
  ++n;
}

}  // namespace

UnitBytes UnitBytes::of(std::vector<std::uint8_t> bytes) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  std::span<const std::uint8_t> view(*owner);
  return UnitBytes{std::move(owner), view};
}

UnitBytes UnitBytes::of(ring::SharedBytes bytes) {
  auto owner = std::make_shared<ring::SharedBytes>(std::move(bytes));
  std::span<const std::uint8_t> view = owner->bytes();
  return UnitBytes{std::move(owner), view};
}

void GenerationWatch::publish() {
  ++generation_;
  wake();
}

void GenerationWatch::close() {
  closed_ = true;
  wake();
}

void GenerationWatch::listen(std::uint64_t seen, const std::shared_ptr<Signal>& listener) {
  if (closed_ || seen != generation_) {
    listener->raise();
    return;
  }
  std::erase_if(listeners_, [](const std::weak_ptr<Signal>& w) { return w.expired(); });
  listeners_.push_back(listener);
}

void GenerationWatch::wake() {
  auto listening = std::move(listeners_);
  listeners_.clear();
  for (auto& w : listening) {
    if (auto s = w.lock()) s->raise();
  }
}

std::uint32_t capped_micros(std::uint64_t from_us, std::uint64_t to_us) {
  if (to_us <= from_us) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(to_us - from_us, std::numeric_limits<std::uint32_t>::max()));
}

asio::awaitable<void> unit_stream_sender(std::shared_ptr<Binding> binding, std::shared_ptr<UnitStreamStats> stats,
                                         UnitBytes unit, std::uint64_t generation,
                                         std::shared_ptr<GenerationWatch> watch, std::uint64_t enqueued_us,
                                         std::uint32_t /*frame*/, std::int32_t priority, std::uint16_t /*track*/) {
  std::shared_ptr<binding::SendStream> stream = co_await binding->open_uni();
  if (!stream) co_return;
  stream->set_priority(priority);
  // A picture is of use only whole and in order: units must not take turns,
  // or a small unit overtakes the large one before it (a key frame) and the
  // peer decodes them out of order.
  stream->set_sequential();

  const std::uint64_t opened_us = brindlet_media::now_us();
  count(stats->open_delay_sum, stats->open_delay_max, stats->opens, capped_micros(enqueued_us, opened_us));

  // The write and the generation race; whichever ends first raises `settled`.
  // A generation that has already moved on wins at once: the unit is stale.
  auto settled = std::make_shared<Signal>();
  watch->listen(generation, settled);
  if (settled->raised()) {
    stream->reset(0);
    co_return;
  }
  struct Outcome {
    bool done = false;
    std::expected<void, std::string> wrote;
  };
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<binding::SendStream> s, UnitBytes u, std::shared_ptr<Outcome> out,
         std::shared_ptr<Signal> done) -> asio::awaitable<void> {
        out->wrote = co_await s->write(u.bytes);
        out->done = true;
        done->raise();
      }(stream, unit, outcome, settled),
      asio::detached);
  co_await settled->wait();

  if (!outcome->done) {
    // The generation moved on while the unit was still being written.
    stream->reset(0);
    co_return;
  }
  if (!outcome->wrote) co_return;
  co_await stream->finish();
  stats->bytes += unit.bytes.size();
  count(stats->write_time_sum, stats->write_time_max, stats->writes,
        capped_micros(opened_us, brindlet_media::now_us()));
}

asio::awaitable<void> unit_streams(std::shared_ptr<sink::UnitChannel> channel, std::shared_ptr<Binding> binding,
                                   bool sealed, std::uint16_t track, std::shared_ptr<UnitStreamStats> stats) {
  auto watch = std::make_shared<GenerationWatch>();
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto unit = co_await channel->recv();
    if (!unit) break;
    if (unit->new_generation) watch->publish();
    UnitBytes bytes;
    if (sealed) {
      auto sealed_unit = seal_unit(*binding, unit->bytes.bytes());
      if (!sealed_unit) continue;
      bytes = std::move(*sealed_unit);
    } else {
      bytes = UnitBytes::of(std::move(unit->bytes));
    }
    asio::co_spawn(executor,
                   unit_stream_sender(binding, stats, std::move(bytes), watch->generation(), watch,
                                      unit->encoded_us, unit->frame, unit_stream_priority, track),
                   asio::detached);
  }
  channel->close();
  watch->close();
}

std::function<void(std::shared_ptr<VideoTrackState>, std::shared_ptr<sink::UnitChannel>)> unit_streams_starter(
    std::shared_ptr<SessionShared> session, asio::any_io_executor executor, std::shared_ptr<UnitStreamStats> stats) {
  if (!stats) stats = std::make_shared<UnitStreamStats>();
  // The task keeps the binding, not the session: it ends with its channel.
  return [binding = session->binding, sealed = session->sealed, executor, stats](
             std::shared_ptr<VideoTrackState> track, std::shared_ptr<sink::UnitChannel> channel) {
    asio::co_spawn(executor, unit_streams(std::move(channel), binding, sealed, track->number, stats),
                   asio::detached);
  };
}

}  // namespace brindlet_msp_quic::session
