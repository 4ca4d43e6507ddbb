// The real clipboard store: the X11 CLIPBOARD selection, served by a thread of its
// own ("clipboard") that alone talks to the display. Host and Player use it alike.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_media/clipboard.hpp"

namespace brindlet_media::clipboard {

/// The X11 CLIPBOARD selection behind `ClipboardStore`. Every request is handed to
/// the worker thread, which answers it in turn; callers wait for the answer without
/// a time limit (the worker itself gives up on another program after 10 s).
///
/// Types: `Text` is UTF8_STRING, `Html` text/html, `Rtf` text/rtf, `Png` image/png;
/// a `Rich` item is never a type of its own. An owner that offers
/// x-kde-passwordManagerHint, org.nspasteboard.ConcealedType or
/// org.nspasteboard.TransientType is a change with nothing to share. Items the store
/// owns are served to other programs, the ones larger than one X request through
/// the incremental transfer.
class PasteboardStore final : public ClipboardStore {
 public:
  /// Connects to `display` (the environment's DISPLAY when null) and starts the
  /// worker; what the selection holds then is taken as seen. Fails with "The
  /// display cannot be reached." or the system's text when the thread cannot start.
  static std::expected<std::unique_ptr<PasteboardStore>, std::string> start(const char* display = nullptr);
  /// Stops the worker and joins it.
  ~PasteboardStore() override;

  /// Whether another program took the selection since the last call.
  std::expected<bool, std::string> changed() override;
  /// The first of PNG; HTML (packed with the plain text into a `Rich` item when the
  /// owner offers text too, the text limited so the item stays within 16 MiB); RTF
  /// likewise; plain text; each up to 16 MiB. None when nothing is offered, when a
  /// concealed marker is offered, or when the owner changed during the read.
  std::expected<std::optional<ClipItem>, std::string> read() override;
  /// Takes the selection with the item (a `Rich` item as its HTML or RTF part and its
  /// text). "Clipboard item size is invalid." for 0 bytes or more than 16 MiB,
  /// "Invalid rich clipboard item: <reason>" for a `Rich` item that does not unpack.
  std::expected<void, std::string> write(ClipItem item) override;

  /// One type of the selection as it stands, for tests: none when it is not offered
  /// or empty; "Clipboard items can be up to 16 MB." above `limit`.
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_format(ClipFormat format,
                                                                                std::size_t limit);

  struct State;

 private:
  explicit PasteboardStore(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace brindlet_media::clipboard
