// The host's clipboard as the clipboard track reaches it: the item formats, the
// reasons an item is rejected, the packed rich item, and two stores behind one
// interface (`ClipboardStore`): the scratch-file store (a folder shared with a tool
// outside the host, chosen with BRINDLET_CLIPBOARD_SCRATCH) and the pasteboard
// worker, which owns and reads the X11 CLIPBOARD selection on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindlet_pipeline {

/// A clipboard item's format (one byte).
enum class ClipFormat : std::uint8_t {
  text = 1,  ///< plain text, UTF-8
  html = 2,
  rtf = 3,
  png = 4,
  rich = 5,  ///< packed plain text with HTML or RTF; unpacked before it reaches the system clipboard
};

/// Why a clipboard item was rejected; the names appear in messages.
enum class ClipErrorKind : std::uint8_t { Malformed = 0, Format = 1, Size = 2, Rate = 3, Stale = 4, Order = 5 };
/// "Malformed", "Format", "Size", "Rate", "Stale", "Order".
std::string_view clip_error_name(ClipErrorKind kind) noexcept;

/// The most bytes one item may have: 16 MiB.
inline constexpr std::size_t clip_item_limit = 16u * 1024 * 1024;
/// The message for an item over the limit.
inline constexpr std::string_view clip_too_large = "Clipboard items can be up to 16 MB.";

/// One clipboard item.
struct ClipItem {
  ClipFormat format = ClipFormat::text;
  std::vector<std::uint8_t> bytes;
  bool operator==(const ClipItem&) const = default;
};

/// A rich item taken apart: its plain text and its HTML (format 2) or RTF (3).
struct RichParts {
  std::string text;
  ClipFormat other = ClipFormat::html;
  std::vector<std::uint8_t> other_bytes;
};

/// Packs text with HTML or RTF: the format byte, the text's length (u32,
/// little-endian), the text, then the other part.
std::vector<std::uint8_t> pack_rich(std::string_view text, ClipFormat other, std::span<const std::uint8_t> other_bytes);
/// Takes a packed rich item apart: `Malformed` when it is too short, its text length
/// runs past the end or its text is not UTF-8; `Format` when its format byte is
/// neither 2 nor 3.
std::expected<RichParts, ClipErrorKind> unpack_rich(std::span<const std::uint8_t> bytes);

/// Whether the host clipboard changed since the last call.
enum class ClipChange : std::uint8_t { unchanged, changed };

/// The host clipboard as the clipboard track uses it. Called from one thread at a
/// time.
class ClipboardStore {
 public:
  virtual ~ClipboardStore() = default;
  /// Whether the clipboard changed since the last call; on a change the new item
  /// (or nothing, when the clipboard was emptied) is kept for `read`. Failures are
  /// short sentences for the clipboard track to show or log.
  virtual std::expected<ClipChange, std::string> changed() = 0;
  /// Hands out the kept item and forgets it.
  virtual std::optional<ClipItem> read() = 0;
  /// Puts an item from a viewer on the host clipboard.
  virtual std::expected<void, std::string> write(const ClipItem& item) = 0;
};

/// The scratch-file store. The folder holds "copy", written by the tool outside:
/// serial (u64 LE, changes with the content), cleared byte (non-zero: empty), format
/// byte (1..5), then the item (at most 16 MiB); and "received", written here: the
/// format byte and the item.
///
/// Both files hold viewers' clipboards, so the folder is made private to the user
/// (0700) and "received" is written readable and writable by the user only (0600).
class ScratchStore final : public ClipboardStore {
 public:
  explicit ScratchStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  /// Reads "copy": a missing file is unchanged; a short header, format 0 or above 5
  /// ("Scratch clipboard format is invalid."), a payload over 16 MiB ("Scratch
  /// clipboard size is invalid.") or a rich item that does not unpack ("Invalid
  /// scratch rich text: <kind>") fail; the same serial as last time is unchanged. A
  /// failure after a new serial was seen leaves no item until the serial changes.
  std::expected<ClipChange, std::string> changed() override;
  std::optional<ClipItem> read() override;
  /// Creates the folder (0700) when missing, writes "received.pending" (0600) with
  /// the format byte and the item, then renames it to "received".
  std::expected<void, std::string> write(const ClipItem& item) override;

 private:
  std::filesystem::path folder_;
  std::optional<std::uint64_t> serial_;
  std::optional<ClipItem> item_;
};

/// Opens the store of this host: the scratch store when `BRINDLET_CLIPBOARD_SCRATCH`
/// names a folder, else the pasteboard worker on `display` (none when the display
/// cannot be reached).
std::unique_ptr<ClipboardStore> open_clipboard_store(const char* display);

/// The X11 CLIPBOARD selection behind `ClipboardStore`, served by a thread of its own
/// with its own window on the display. Text is offered and read as UTF8_STRING, HTML
/// as text/html, RTF as text/rtf, PNG as image/png. Writing takes ownership of the
/// selection and answers other programs' requests until another owner takes it.
class PasteboardWorker final : public ClipboardStore {
 public:
  /// None when the display cannot be reached.
  static std::unique_ptr<PasteboardWorker> open(const char* display);
  ~PasteboardWorker() override;

  /// Reads, when another program took the selection since the last call, the first
  /// of PNG, HTML (with the plain text packed into a rich item), RTF (likewise) and
  /// plain text that it offers, each up to 16 MiB. What was read is dropped when the
  /// selection changed owner meanwhile.
  std::expected<ClipChange, std::string> changed() override;
  std::optional<ClipItem> read() override;
  /// Rich items are unpacked first and offered in both their formats; format 5 as
  /// such fails with "A rich clipboard item must be unpacked first.".
  std::expected<void, std::string> write(const ClipItem& item) override;

  /// One format of the selection as it stands: none when it is not offered or empty;
  /// fails with "Clipboard items can be up to 16 MB." above `limit`.
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_format(ClipFormat format,
                                                                                std::size_t limit);
  /// Puts items on the selection (formats 1..4, each offered once), taking it over.
  std::expected<void, std::string> put(std::vector<ClipItem> items);

  struct State;

 private:
  explicit PasteboardWorker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::optional<ClipItem> item_;
  std::uint64_t seen_changes_ = 0;
};

}  // namespace brindlet_pipeline
