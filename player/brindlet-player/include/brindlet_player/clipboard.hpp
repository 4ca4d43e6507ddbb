// The Player's side of the clipboard exchange: `Exchange` keeps the viewer's
// clipboard and the host's in step over the session's `clipboard` track while
// the session allows it and the Player window has the keyboard focus.
//
// Outgoing: the store is polled at most every 250 ms; an item copied while the
// window has the focus waits until the window next gains the focus (or the
// interface offers the clipboard at once), then goes out in chunk records of
// at most 49,152 bytes, one per main-loop pass, at most one item every 250 ms.
// Incoming: chunk records are put together (`ClipAssembler`), checked in the
// order the track fixes, and the finished item is written into the store,
// with a notice for pictures ("Copied from", and "Pasted on" once the host
// confirms a picture of the Player's).
//
// Items never reach a log line: error texts carry reasons and store texts only.
// Everything here runs on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "brindlet_media/clipboard.hpp"
#include "brindlet_player/net_channels.hpp"
#include "brindlet_player/run_companions.hpp"

namespace brindlet_player::clipboard {

/// How often the store is asked for a change, and the least time between the
/// starts of two outgoing items.
inline constexpr std::chrono::milliseconds poll_interval{250};
inline constexpr std::chrono::milliseconds item_spacing{250};

/// The texts `tick` gives when a command to the net thread cannot be queued.
inline constexpr std::string_view full_text = "no available capacity";
inline constexpr std::string_view closed_text = "channel closed";
/// The error of a finished incoming item when there is no store to write it to.
inline constexpr std::string_view unavailable_text = "Clipboard is unavailable.";

/// Makes the store of an enabled clipboard: called each time the clipboard
/// becomes enabled; a failure is the text the run logs (the clipboard then has
/// no store until it is enabled again).
using StoreMaker =
    std::function<std::expected<std::unique_ptr<brindlet_media::clipboard::ClipboardStore>, std::string>()>;

/// The store of a run. Normal runs: the X11 CLIPBOARD selection
/// (`PasteboardStore`, on its own `clipboard` thread). Evidence and test-window
/// runs (`test_clipboard`) never touch the selection: the scratch store on the
/// folder `BRINDLET_CLIPBOARD_SCRATCH` names, else an in-memory store.
StoreMaker store_for_run(bool test_clipboard);

/// "Clipboard record rejected: " and the reason's name.
std::string rejected_text(brindlet_media::clipboard::ClipReject reason);

class Exchange final : public PlayerClipboard {
 public:
  explicit Exchange(StoreMaker make_store);
  ~Exchange() override;

  /// One pass of the main loop (see the file comment): enables or disables the
  /// clipboard (store, `Subscribe`/`Unsubscribe` of "clipboard"), polls the
  /// store, announces taking part (kind 2) when it changes, starts the pending
  /// item when due and sends one chunk (kind 1). Gives the first error met: a
  /// command that could not be queued, a store's failure.
  std::optional<std::string> tick(bool connected, bool allowed, bool focused, const Tx<NetCommand>& net_tx,
                                  Clock::time_point now) override;
  /// One record of the host, taken only while enabled and taking part: kind 3
  /// confirms an item of the Player's, kind 1 carries a chunk; other kinds and
  /// records outside those times are ignored. A rejected record leaves the
  /// clipboard as it was.
  Received receive(std::uint8_t kind, std::span<const std::uint8_t> bytes, const std::string& computer,
                   Clock::time_point now) override;
  bool idle() const override;
  void track_opened() override { track_open_ = true; }
  /// Offers the clipboard at once (a paste towards the host): polls now and,
  /// while enabled and taking part, sends what is on the clipboard without
  /// waiting for the next gain of focus.
  std::optional<std::string> offer_now(bool connected, bool allowed, bool focused, const Tx<NetCommand>& net_tx,
                                       Clock::time_point now) override;

  bool enabled() const { return enabled_; }
  bool active() const { return active_; }
  bool has_store() const { return store_ != nullptr; }

 private:
  std::optional<std::string> poll(Clock::time_point now);
  void forget_exchange();

  StoreMaker make_store_;
  std::unique_ptr<brindlet_media::clipboard::ClipboardStore> store_;
  bool enabled_ = false;
  bool track_open_ = false;
  bool active_ = false;
  Clock::time_point next_poll_{};
  std::optional<brindlet_media::clipboard::ClipItem> pending_;
  bool pending_flag_ = false;
  std::optional<brindlet_media::clipboard::ClipOutgoing> outgoing_;
  std::uint64_t sequence_ = 0;
  std::optional<Clock::time_point> last_start_;
  std::optional<std::uint64_t> awaiting_;
  std::optional<std::uint64_t> notice_on_confirmation_;
  brindlet_media::clipboard::ClipAssembler incoming_;
};

}  // namespace brindlet_player::clipboard
