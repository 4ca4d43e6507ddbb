/*
 * Exchanges clipboard items with another computer over a subscribed track. tick drives it: each
 * pass opens or closes the store when access changes, polls when due, announces whether this side
 * takes part, starts a waiting item and queues one chunk. A copied item moves from pending_ to
 * outgoing_, and its sequence number stays in awaiting_ until receive gets the matching
 * confirmation. receive also assembles incoming chunks and writes the finished item to the store,
 * but only while tick has left enabled_ and active_ set.
 */
#include "brindlet_player/clipboard.hpp"

#include <limits>
#include <utility>

#include "brindlet_media/pasteboard.hpp"
#include "brindlet_msp/subscribe.hpp"

namespace brindlet_player::clipboard {

namespace mc = brindlet_media::clipboard;

namespace {

constexpr std::string_view track_name = "clipboard";
constexpr std::uint8_t kind_chunk = static_cast<std::uint8_t>(mc::ClipRecordKind::Chunk);
constexpr std::uint8_t kind_taking_part = static_cast<std::uint8_t>(mc::ClipRecordKind::Eligibility);
constexpr std::uint8_t kind_confirmation = static_cast<std::uint8_t>(mc::ClipRecordKind::Applied);

// Queues one command; the text of a full or closed channel, else nothing.
std::optional<std::string> queue(const Tx<NetCommand>& net_tx, NetCommand command) {
  switch (net_tx.try_send(std::move(command))) {
    case brindlet_msp_quic::TrySend::Sent:
      return std::nullopt;
    case brindlet_msp_quic::TrySend::Full:
      return std::string(full_text);
    case brindlet_msp_quic::TrySend::Closed:
      break;
  }
  return std::string(closed_text);
}

std::uint64_t read_u64(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  // Byte 0 is the lowest: 01 02 followed by six zeros gives 1 | 2 << 8 = 513. The span must hold
  // at least 8 bytes, which receive checks before calling.
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

// Keeps the first error of a pass.
void keep_first(std::optional<std::string>& first, std::optional<std::string> next) {
  if (!first && next) first = std::move(next);
}

}  // namespace

// Only picks the maker. tick calls it each time the exchange is enabled, so a store dropped on
// disabling is replaced by a new one.
StoreMaker store_for_run(bool test_clipboard) {
  if (test_clipboard) {
    return []() -> std::expected<std::unique_ptr<mc::ClipboardStore>, std::string> { return mc::open_store(); };
  }
  return []() -> std::expected<std::unique_ptr<mc::ClipboardStore>, std::string> {
    auto store = mc::PasteboardStore::start();
    if (!store) return std::unexpected(std::move(store.error()));
    return std::unique_ptr<mc::ClipboardStore>(std::move(*store));
  };
}

std::string rejected_text(mc::ClipReject reason) {
  return "Clipboard record rejected: " + std::string(mc::reject_name(reason));
}

Exchange::Exchange(StoreMaker make_store) : make_store_(std::move(make_store)) {}

Exchange::~Exchange() = default;

// Clears both directions when the exchange is switched on or off. sequence_ and last_start_ are
// left alone, so after a reconnect the numbering goes on and the spacing between items still
// holds.
void Exchange::forget_exchange() {
  incoming_ = mc::ClipAssembler{};
  pending_.reset();
  pending_flag_ = false;
  outgoing_.reset();
  awaiting_.reset();
  notice_on_confirmation_.reset();
  active_ = false;
  track_open_ = false;
}

std::optional<std::string> Exchange::poll(Clock::time_point now) {
  // Set before the early returns, so a failing store is asked again after poll_interval and not on
  // the next pass.
  next_poll_ = now + poll_interval;
  if (!store_) return std::nullopt;
  auto changed = store_->changed();
  if (!changed) return std::move(changed.error());
  if (!*changed) return std::nullopt;
  // A new copy replaces whatever was waiting or on its way.
  pending_.reset();
  outgoing_.reset();
  awaiting_.reset();
  notice_on_confirmation_.reset();
  pending_flag_ = false;
  auto item = store_->read();
  if (!item) return std::move(item.error());
  // pending_flag_ stays false here: a copy found by a routine poll waits until the focus is gained
  // or offer_now raises the flag.
  pending_ = std::move(*item);
  return std::nullopt;
}

std::optional<std::string> Exchange::tick(bool connected, bool allowed, bool focused, const Tx<NetCommand>& net_tx,
                                          Clock::time_point now) {
  std::optional<std::string> error;
  // 1. Enabling.
  const bool enable = connected && allowed;
  if (enable != enabled_) {
    // Taken over before anything can fail, so a store that does not open is reported once and not
    // on every pass.
    enabled_ = enable;
    forget_exchange();
    if (enable) {
      auto made = make_store_();
      // Held back because the subscription is queued even without a store, and an error from that
      // queue comes first.
      std::optional<std::string> store_error;
      if (made) {
        store_ = std::move(*made);
      } else {
        store_error = std::move(made.error());
      }
      brindlet_msp::Subscribe subscribe;
      subscribe.track = std::string(track_name);
      keep_first(error, queue(net_tx, NetCommand{NetCommand::Subscribe{std::move(subscribe)}}));
      keep_first(error, std::move(store_error));
      // Makes step 3 poll in this same pass.
      next_poll_ = now;
    } else {
      store_.reset();
      if (connected) keep_first(error, queue(net_tx, NetCommand{NetCommand::Unsubscribe{std::string(track_name)}}));
    }
  }
  // 2.
  if (!enabled_) return error;
  // 3. Poll.
  if (now >= next_poll_) keep_first(error, poll(now));
  // 4. Taking part.
  const bool taking_part = track_open_ && focused;
  if (taking_part != active_) {
    active_ = taking_part;
    keep_first(error, queue(net_tx, NetCommand{NetCommand::ClipboardRecord{
                                        kind_taking_part, {static_cast<std::uint8_t>(taking_part ? 1 : 0)}}}));
    if (taking_part) {
      // The clipboard as it stands is offered as the window gains the focus.
      keep_first(error, poll(now));
      // Raised even when the poll saw no change, so an item put back on losing the focus is
      // offered again.
      pending_flag_ = pending_.has_value();
    } else {
      incoming_.reset();
      // A partly sent item goes back whole and later starts again from offset 0 under a new
      // number. It is copied because outgoing_ shares it as const.
      if (outgoing_) pending_ = mc::ClipItem(*outgoing_->item);
      outgoing_.reset();
      awaiting_.reset();
      notice_on_confirmation_.reset();
      pending_flag_ = false;
    }
  }
  // 5. Start the pending item when the spacing allows.
  if (active_ && pending_flag_ && pending_ && (!last_start_ || now - *last_start_ >= item_spacing)) {
    // Stays at the highest value instead of wrapping to 0.
    if (sequence_ != std::numeric_limits<std::uint64_t>::max()) ++sequence_;
    // Must be read before the item is moved out of pending_ below.
    const bool picture = pending_->format == mc::ClipFormat::Png;
    outgoing_ = mc::ClipOutgoing{std::make_shared<const mc::ClipItem>(std::move(*pending_)), sequence_, 0};
    pending_.reset();
    awaiting_ = sequence_;
    if (picture) {
      notice_on_confirmation_ = sequence_;
    } else {
      notice_on_confirmation_.reset();
    }
    pending_flag_ = false;
    // Spacing runs from start to start. An item that comes too soon keeps pending_flag_ raised,
    // and a later pass starts it.
    last_start_ = now;
  }
  // 6. One chunk per pass.
  if (outgoing_) {
    mc::ClipChunk chunk = outgoing_->next_chunk();
    if (auto failed = queue(net_tx, NetCommand{NetCommand::ClipboardRecord{kind_chunk, std::move(chunk.body)}})) {
      // The host drops the partial item when the next one starts; resending the
      // rest later would only be refused as out of order.
      outgoing_.reset();
      keep_first(error, std::move(failed));
    } else if (chunk.last) {
      // Everything is queued, but awaiting_ stays set, so idle remains false until the
      // confirmation comes.
      outgoing_.reset();
    } else {
      outgoing_->offset = chunk.end;
    }
  }
  return error;
}

std::optional<std::string> Exchange::offer_now(bool connected, bool allowed, bool focused,
                                               const Tx<NetCommand>& net_tx, Clock::time_point now) {
  // Forces the first tick to poll. A fresh copy found there clears pending_flag_, so the flag is
  // raised afterwards and a second tick starts the item.
  next_poll_ = now;
  std::optional<std::string> error = tick(connected, allowed, focused, net_tx, now);
  if (enabled_ && active_ && pending_) pending_flag_ = true;
  keep_first(error, tick(connected, allowed, focused, net_tx, now));
  return error;
}

PlayerClipboard::Received Exchange::receive(std::uint8_t kind, std::span<const std::uint8_t> bytes,
                                            const std::string& computer, Clock::time_point now) {
  Received out;
  if (!enabled_ || !active_) return out;
  if (kind == kind_confirmation) {
    if (bytes.size() != 8) return out;
    const std::uint64_t sequence = read_u64(bytes);
    // A late confirmation of a replaced item carries another number and is ignored.
    if (!awaiting_ || sequence != *awaiting_) return out;
    awaiting_.reset();
    if (notice_on_confirmation_ && sequence == *notice_on_confirmation_) {
      notice_on_confirmation_.reset();
      out.notice = "Pasted on " + computer;
    }
    return out;
  }
  if (kind != kind_chunk) return out;
  auto accepted = incoming_.accept(bytes, now);
  if (!accepted) {
    out.error = rejected_text(accepted.error());
    return out;
  }
  // No error and no item means that more chunks are due.
  if (!accepted->has_value()) return out;
  mc::ClipItem item = std::move(**accepted);
  if (!store_) {
    out.error = std::string(unavailable_text);
    return out;
  }
  const bool picture = item.format == mc::ClipFormat::Png;
  if (auto written = store_->write(std::move(item)); !written) {
    out.error = std::move(written.error());
    return out;
  }
  if (picture) out.notice = "Copied from " + computer;
  return out;
}

// An item that only waits in pending_ does not count as activity.
bool Exchange::idle() const { return !incoming_.in_progress() && !outgoing_ && !awaiting_; }

}  // namespace brindlet_player::clipboard
