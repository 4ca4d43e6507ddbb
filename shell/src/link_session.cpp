// One session of the shell's model link on a joined connection: the readers,
// the replica kept current, the tray told, and the records the replica and the
// tray queue written on the tracks the host configured.
#include "brindlet_shell/link_session.hpp"

#include "fast_random.hpp"

#include <array>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_link/frame_kind.hpp"
#include "brindlet_msp/record.hpp"
#include "brindlet_msp/track_config.hpp"

namespace brindlet_shell::link {

namespace asio = boost::asio;
namespace bm = brindlet_model;
namespace wire = brindlet_reach::wire;

// ---------------------------------------------------------------- wake-up

void Wake::bind(asio::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  executor_ = std::move(executor);
}

// Safe to call with nobody waiting: the flag stays set and the next wait_until returns at once.
// The cancel is posted rather than done here because a timer must not be touched from two threads
// at once, and the captured shared pointer keeps the Wake alive until it runs. Before bind only
// the flag is set.
void Wake::notify() {
  std::lock_guard lock(mutex_);
  pending_ = true;
  if (executor_) asio::post(*executor_, [self = shared_from_this()] { self->fire(); });
}

// Cancelling completes the pending async_wait early, which is how the waiter resumes; without a
// waiter this does nothing.
void Wake::fire() {
  if (waiter_) static_cast<asio::steady_timer*>(waiter_.get())->cancel();
}

// Returns on a wake-up or at the deadline without telling which, so callers check their conditions
// again. There is room for one waiter at a time, as a second would replace the first one's timer
// in waiter_.
Task<void> Wake::wait_until(std::chrono::steady_clock::time_point deadline) {
  // Keeps this Wake alive while the coroutine is suspended, even if its other owners let go.
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    if (pending_) {
      pending_ = false;
      co_return;
    }
  }
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  waiter_ = timer;
  // A cancelled wait is the normal wake-up; the error goes here because use_awaitable would
  // otherwise throw it.
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waiter_.reset();
  // Whatever woke it, the waiter looks at everything again: a wake-up given
  // meanwhile is taken with this return.
  std::lock_guard lock(mutex_);
  pending_ = false;
}

// ---------------------------------------------------------------- input channel

LinkInputs::Sender::Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {
  // The count of live senders is what tells the receiver that no more input can come, so each
  // constructor that takes a core adds one and the destructor removes it.
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

LinkInputs::Sender::Sender(const Sender& other) : core_(other.core_) {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

LinkInputs::Sender::~Sender() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  // The last sender wakes the receiver so that it finds Closed instead of sleeping on; with the
  // receiver gone there is nobody to wake.
  if (--core_->senders == 0 && core_->receiver) core_->wake->notify();
}

// False means the input was dropped because the receiver is gone. The wake-up is given with the
// core's mutex held, so the lock order is core first, then Wake; code in Wake must not take the
// core's mutex.
bool LinkInputs::Sender::send(LinkInput input) const {
  if (!core_) return false;
  std::lock_guard lock(core_->mutex);
  if (!core_->receiver) return false;
  core_->items.push_back(std::move(input));
  core_->wake->notify();
  return true;
}

LinkInputs::Receiver::~Receiver() {
  if (!core_) return;
  // Declared before the lock so that it is destroyed after it: the leftover inputs are freed with
  // the mutex released, and their destructors may use a sender of this same channel.
  std::deque<LinkInput> dropped;
  std::lock_guard lock(core_->mutex);
  core_->receiver = false;
  dropped.swap(core_->items);
}

// Queued inputs come before Closed, so nothing sent is lost when the senders leave: after two
// sends and the last sender's end, take gives both inputs and then Closed.
LinkInputs::Receiver::Taken LinkInputs::Receiver::take() {
  std::lock_guard lock(core_->mutex);
  if (!core_->items.empty()) {
    LinkInput input = std::move(core_->items.front());
    core_->items.pop_front();
    return input;
  }
  if (core_->senders == 0) return Closed{};
  return Empty{};
}

// May be true while inputs are still queued; take reports Closed only after those.
bool LinkInputs::Receiver::senders_gone() const {
  std::lock_guard lock(core_->mutex);
  return core_->senders == 0;
}

std::pair<LinkInputs::Sender, LinkInputs::Receiver> LinkInputs::make() {
  auto core = std::make_shared<Core>();
  core->wake = std::make_shared<Wake>();
  return {Sender(core), Receiver(core)};
}

// ---------------------------------------------------------------- control frames

namespace {

constexpr std::uint8_t kind_track_config = 4;
constexpr std::uint8_t kind_track_closed = 16;
constexpr std::uint8_t kind_close = 127;
constexpr std::uint8_t unit_kind_track_stream = 6;

// The view borrows the frame's body and must not outlive it.
std::string_view text_of(const std::vector<std::uint8_t>& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

}  // namespace

// Keeps the two maps in step with what the host says of its tracks: open_tracks by name, streams
// by track id. True only for the host's close; a body that does not parse changes nothing and the
// session goes on.
bool take_control(const wire::ControlFrame& frame, std::map<std::string, OpenTrack>& open_tracks,
                  std::map<std::uint16_t, TrackStream>& streams) {
  switch (brindlet_link::FrameKind::from_byte(frame.kind)) {
    case kind_track_config: {
      auto config = brindlet_msp::TrackConfig::deserialize(text_of(frame.body));
      if (!config) return false;
      // A track configured again starts over: its next record opens a new stream.
      streams.erase(config->id);
      open_tracks.insert_or_assign(config->track, OpenTrack{config->id, config->schema_version});
      return false;
    }
    case kind_track_closed: {
      auto closed = brindlet_msp::TrackClosed::deserialize(text_of(frame.body));
      if (!closed) return false;
      auto it = open_tracks.find(closed->track);
      if (it == open_tracks.end()) return false;
      // The stream goes first, because its id is read from the entry that the next line erases.
      streams.erase(it->second.track);
      open_tracks.erase(it);
      return false;
    }
    case kind_close: return true;
    default: return false;
  }
}

// ---------------------------------------------------------------- the session

namespace {

// What the session shares with its helper tasks, which may outlive it.
struct Shared {
  std::shared_ptr<Wake> wake;  // the session's
  // Tells forward_readers that the slot below was emptied or that the session is over.
  std::shared_ptr<Wake> room = std::make_shared<Wake>();
  std::optional<ReaderItem> item;  // taken from the reader channel, not yet handled
  bool readers_ended = false;
  // Set once by the session as it ends; the helpers look at it after each wait and then stop.
  bool over = false;
};

// Moves one reader item at a time from the reader channel to the session, so
// that the session can look at its three inputs without taking any of them.
Task<void> forward_readers(std::shared_ptr<Shared> shared, ReaderChannel::Receiver rx) {
  // The slot holds one item, so a slow session leaves the rest in the bounded reader channel and
  // the readers wait in turn. The end is reported only when the slot is empty, so the last item is
  // handled before it.
  for (;;) {
    while (shared->item && !shared->over) co_await shared->room->wait_until(std::chrono::steady_clock::time_point::max());
    if (shared->over) co_return;
    auto item = co_await rx.recv();
    if (shared->over) co_return;
    if (!item) {
      shared->readers_ended = true;
      shared->wake->notify();
      co_return;
    }
    shared->item = std::move(item);
    shared->wake->notify();
  }
}

// Gives the session a wake-up once the connection has closed.
Task<void> watch_close(std::shared_ptr<Shared> shared, std::shared_ptr<brindlet_msp_quic::binding::QuicStreams> hub) {
  while (!hub->closed() && !shared->over) co_await hub->wait_event(std::chrono::steady_clock::time_point::max());
  shared->wake->notify();
}

// Low byte of the track first, then the kind, then a zero: track 0x0102 gives 02 01 06 00.
// UnitCutter expects the kind at the same place, index 2, in the host's streams.
std::vector<std::uint8_t> unit_header(std::uint16_t track) {
  return {static_cast<std::uint8_t>(track & 0xff), static_cast<std::uint8_t>(track >> 8), unit_kind_track_stream, 0};
}

// Writes the replica's queued records for one link. batch_ outlives each flush and holds the
// records whose track is not configured yet.
class Session {
 public:
  Session(JoinedLink& joined, LinkState& state) : joined_(joined), state_(state) {}

  // Moves the outbox to the batch and writes every record whose track is
  // configured; the others wait, in order, ahead of newer ones. A failed
  // write gives its text.
  Task<std::optional<std::string>> flush() {
    auto& outbox = state_.replica.outbox;
    while (!outbox.empty()) {
      batch_.push_back(std::move(outbox.front()));
      outbox.pop_front();
    }
    std::vector<bm::ModelRecord> kept;
    for (auto& record : batch_) {
      // Commands and all other records go on separate tracks, so one kind may be held back while
      // the other is written.
      const char* name = record.get_if<bm::ModelRecord::Command>() != nullptr ? "model.commands" : "model.state";
      auto open = joined_.open_tracks.find(name);
      if (open == joined_.open_tracks.end()) {
        kept.push_back(std::move(record));
        continue;
      }
      const OpenTrack track = open->second;
      auto stream = joined_.streams.find(track.track);
      if (stream == joined_.streams.end()) {
        // The first record on a track opens its one-way stream and writes the 4-byte header; later
        // ones find the stream in the map. It is stored only after the header went out, so a
        // stored stream is ready for units.
        auto id = joined_.connection()->open_stream(false, 0);
        if (!id) co_return std::move(id.error());
        TrackStream opened{joined_.hub->send(*id), 0};
        const auto header = unit_header(track.track);
        auto written = co_await opened.send->write_all(header);
        if (!written) co_return std::move(written.error());
        stream = joined_.streams.emplace(track.track, std::move(opened)).first;
      }
      const auto encoded = record.encode();
      brindlet_msp::RecordHeader header;
      header.track = track.track;
      header.kind = encoded.kind;
      header.schema = track.schema;
      // Numbers count per stream from 0, so a track that was configured again starts at 0 with its
      // new stream.
      header.sequence = stream->second.next_sequence++;
      const auto bytes = brindlet_msp::Record::to_vec(header, encoded.body);
      // The length counts the record without its own four bytes, low byte first: 300 bytes give 2C
      // 01 00 00 and a unit of 304.
      std::vector<std::uint8_t> unit(4 + bytes.size());
      const auto length = static_cast<std::uint32_t>(bytes.size());
      for (int i = 0; i < 4; ++i) unit[i] = static_cast<std::uint8_t>(length >> (8 * i));
      std::copy(bytes.begin(), bytes.end(), unit.begin() + 4);
      auto written = co_await stream->second.send->write_all(unit);
      if (!written) co_return std::move(written.error());
    }
    // An earlier return leaves batch_ with records already moved out, so flush must not be called
    // again after a failure; run_session ends then.
    batch_ = std::move(kept);
    co_return std::nullopt;
  }

 private:
  JoinedLink& joined_;
  LinkState& state_;
  std::vector<bm::ModelRecord> batch_;
};

// The start's Opens: for each wanted domain, in name order; `since` and
// `epoch` only for a copy opened with the same paths while a Domains record
// is stored. Copies opened otherwise go.
void open_wanted(bm::Replica& replica) {
  // Revisions awaited on an earlier link mean nothing to this one.
  replica.awaited_revisions.clear();
  for (const auto& [name, paths] : replica.open_paths) {
    bm::ModelRecord::Open open{name, paths, std::nullopt, std::nullopt, false};
    auto held = replica.domains.find(name);
    // `since` and `epoch` are set together or not at all, as a revision can be placed only within
    // its epoch.
    if (held != replica.domains.end() && held->second.paths == paths && replica.domains_header) {
      open.since = held->second.rev;
      open.epoch = replica.domains_header->epoch;
    }
    replica.outbox.push_back(std::move(open));
  }
  std::erase_if(replica.domains, [&](const auto& entry) {
    auto wanted = replica.open_paths.find(entry.first);
    return wanted == replica.open_paths.end() || wanted->second != entry.second.paths;
  });
}

}  // namespace

// Runs until an outcome is set: each turn handles at most one thing from the readers, the inputs
// or the connection's close, and sleeps when none has anything. Only this coroutine changes the
// replica and the track maps here; the helper tasks just fill Shared and wake it.
Task<SessionOutcome> run_session(JoinedLink& joined, const door::Door& door, LinkState& state,
                                 LinkInputs::Receiver& inputs) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>();
  // Sharing the inputs' own Wake lets one wait cover all three sources.
  shared->wake = inputs.wake();
  shared->room->bind(executor);

  // The local sender is given up after the two spawns; if it lived on, the channel would never end
  // and readers_ended would never be set.
  auto [tx, rx] = reader_channel(executor);
  asio::co_spawn(executor, control_reader(joined.control, tx), asio::detached);
  asio::co_spawn(executor, stream_acceptor(joined.hub, tx), asio::detached);
  { auto gone = std::move(tx); }
  asio::co_spawn(executor, forward_readers(shared, std::move(rx)), asio::detached);
  asio::co_spawn(executor, watch_close(shared, joined.hub), asio::detached);

  state.linked = true;
  (void)state.replica.fail_pending();  // answered before, when the last link ended
  // The Opens only enter the outbox here; they go out with the first flush after the host has
  // configured the model.state track.
  open_wanted(state.replica);

  Session session(joined, state);
  std::optional<SessionOutcome> outcome;
  while (!outcome) {
    bool handled = false;
    // A random starting point keeps a busy source from starving the others, since a turn stops at
    // the first one handled. With first = 2 the order is close, readers, inputs.
    const unsigned first = std::uniform_int_distribution<unsigned>(0, 2)(fast_random());
    for (unsigned i = 0; i < 3 && !handled && !outcome; ++i) {
      switch ((first + i) % 3) {
        case 0: {
          if (shared->item) {
            ReaderItem item = std::move(*shared->item);
            shared->item.reset();
            shared->room->notify();
            handled = true;
            // A control frame is followed by a flush too, since it may have configured the track
            // that kept records wait for.
            bool flush = true;
            if (auto* record = std::get_if<ReaderItem::Record>(&item.value)) {
              auto events = state.replica.take_bytes(record->bytes, state.replica.clock_ms(std::chrono::steady_clock::now()));
              if (!events) {
                flush = false;
              } else {
                // Asked before the events are moved away; the tray still gets them, answers
                // included, before the link ends.
                const bool ends = bm::ReplicaEvent::ends_link(*events);
                state.publish_tray(std::move(*events));
                if (ends) {
                  outcome = SessionOutcome{SessionOutcome::Failed{"the host's state stopped arriving"}};
                  flush = false;
                }
              }
            } else {
              const auto& frame = std::get<ReaderItem::Control>(item.value).frame;
              if (take_control(frame, joined.open_tracks, joined.streams)) {
                outcome = SessionOutcome{SessionOutcome::Failed{"bye"}};
                flush = false;
              }
            }
            if (flush) {
              auto failed = co_await session.flush();
              if (failed) outcome = SessionOutcome{SessionOutcome::Failed{std::move(*failed)}};
            }
          } else if (shared->readers_ended) {
            outcome = SessionOutcome{SessionOutcome::Failed{"connection ended"}};
          }
          break;
        }
        case 1: {
          auto taken = inputs.take();
          if (std::holds_alternative<LinkInputs::Receiver::Empty>(taken)) break;
          handled = true;
          if (std::holds_alternative<LinkInputs::Receiver::Closed>(taken)) {
            outcome = SessionOutcome{SessionOutcome::Stopped{}};
            break;
          }
          auto& input = std::get<LinkInput>(taken);
          if (auto* request = std::get_if<TrayRequest>(&input.value)) {
            state.send_tray_request(std::move(*request));
            auto failed = co_await session.flush();
            if (failed) outcome = SessionOutcome{SessionOutcome::Failed{std::move(*failed)}};
          } else if (auto* next = std::get_if<LinkInput::Door>(&input.value)) {
            // The same door again changes nothing; a missing or different one ends this session
            // and is handed to the caller.
            if (!next->door || !(*next->door == door)) outcome = SessionOutcome{SessionOutcome::NewDoor{next->door}};
          } else {
            outcome = SessionOutcome{SessionOutcome::NewDoor{nullptr}};
          }
          break;
        }
        default:
          if (joined.hub->closed()) outcome = SessionOutcome{SessionOutcome::Failed{"closed"}};
          break;
      }
    }
    // Reached only after a full pass found nothing. Something that came in after its source was
    // checked has left the flag set, so this wait returns at once and it is not missed.
    if (!handled && !outcome) co_await shared->wake->wait_until(std::chrono::steady_clock::time_point::max());
  }

  joined.connection()->close(0, "shell");
  // Set before the wake-up, so that forward_readers sees it when it resumes; watch_close is
  // released by the close above.
  shared->over = true;
  shared->room->notify();
  co_return std::move(*outcome);
}

}  // namespace brindlet_shell::link
