// The clipboard as both programs carry it: the item model (`ClipItem`, `ClipFormat`
// and the packed rich item), the chunk records of the `clipboard` track with their
// sending side (`ClipOutgoing`) and receiving side (`ClipAssembler`), the reasons a
// record or item is refused (`ClipReject`), and the stores behind `ClipboardStore`
// (`MemoryStore`, `ScratchStore`, chosen by `open_store`).
//
// Nothing here touches a system clipboard; the host's pasteboard store lives beside
// the host's track families and talks to the X11 selection on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_media::clipboard {

/// The most bytes one item may have: 16 MiB.
inline constexpr std::size_t max_item = 16u * 1024 * 1024;
/// The most data bytes one chunk carries: 48 KiB.
inline constexpr std::size_t max_chunk_data = 49152;
/// The chunk header: id u64, format u8, total u32, offset u32, little-endian.
inline constexpr std::size_t chunk_header = 17;
/// The shortest and longest chunk bodies.
inline constexpr std::size_t min_chunk_body = chunk_header + 1;
inline constexpr std::size_t max_chunk_body = chunk_header + max_chunk_data;
/// A new item may begin no sooner than this after the previous accepted one.
inline constexpr std::chrono::milliseconds item_interval{250};
/// The text for a pasteboard type over its limit.
inline constexpr std::string_view too_large_text = "Clipboard items can be up to 16 MB.";

/// What an item's bytes are (the byte on the wire).
enum class ClipFormat : std::uint8_t {
  Text = 1,  ///< plain text, UTF-8
  Html = 2,  ///< an HTML document
  Rtf = 3,   ///< an RTF document
  Png = 4,   ///< a PNG image
  Rich = 5,  ///< plain text packed with HTML or RTF (see `ClipItem::pack_rich`)
};
/// Whether `byte` is a format (1 to 5).
constexpr bool is_format(std::uint8_t byte) noexcept { return byte >= 1 && byte <= 5; }

/// Record kinds of the `clipboard` track; other kinds are ignored by receivers.
enum class ClipRecordKind : std::uint8_t {
  Chunk = 1,        ///< both ways: a chunk header and 1 to 49,152 data bytes
  Eligibility = 2,  ///< viewer to host: one byte, 1 when the viewer's window is in front
  Applied = 3,      ///< host to viewer: the u64 id of the viewer's item now on the host clipboard
};

/// Why a record or a rich item is refused. The names are the words shown in messages.
enum class ClipReject : std::uint8_t { Malformed = 0, Format = 1, Size = 2, Rate = 3, Stale = 4, Order = 5 };
/// "Malformed", "Format", "Size", "Rate", "Stale" or "Order".
std::string_view reject_name(ClipReject reason) noexcept;

/// Whether `bytes` is valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

/// A rich item taken apart: views into the item's own bytes.
struct RichParts {
  ClipFormat inner = ClipFormat::Html;  ///< `Html` or `Rtf`
  std::string_view text;                ///< the plain text, valid UTF-8, possibly empty
  std::span<const std::uint8_t> rest;   ///< the HTML or RTF bytes, never empty
};

/// Takes packed rich bytes apart: inner format u8 (2 or 3), text length n u32 LE, the
/// text, then at least one byte of HTML or RTF. `Malformed` when the bytes are not 6
/// to 16 MiB long, when n + 5 is not below their length or when the text is not
/// UTF-8; `Format` for another inner format.
std::expected<RichParts, ClipReject> unpack_rich(std::span<const std::uint8_t> bytes);

/// One clipboard item: 1 to 16 MiB of bytes (an empty item does not exist).
struct ClipItem {
  ClipFormat format = ClipFormat::Text;
  std::vector<std::uint8_t> data;

  /// For a `Rich` item, its parts as views into `data`.
  std::expected<RichParts, ClipReject> unpack_rich() const { return clipboard::unpack_rich(data); }
  /// Builds a `Rich` item in one allocation: `Size` when 5 + text + rest would pass
  /// 16 MiB or the rest is empty, `Malformed` when the text is not UTF-8. `inner` is
  /// written as given; callers pass `Html` or `Rtf`.
  static std::expected<ClipItem, ClipReject> pack_rich(ClipFormat inner, std::string_view text,
                                                       std::span<const std::uint8_t> rest);

  bool operator==(const ClipItem&) const = default;
};

/// The most text bytes that can go with an HTML or RTF document of `doc` bytes in one
/// `Rich` item of at most 16 MiB: 0 when the document leaves no room, so that any text
/// then fails a read with the size text.
constexpr std::size_t rich_text_room(std::size_t doc) noexcept { return doc + 5 > max_item ? 0 : max_item - 5 - doc; }

/// A chunk header as read from a body.
struct ChunkHeader {
  std::uint64_t id = 0;
  std::uint8_t format = 0;
  std::uint32_t total = 0;
  std::uint32_t offset = 0;
};
/// Writes a chunk body: the header, then `data` (the caller keeps it within 49,152 bytes).
std::vector<std::uint8_t> write_chunk(const ChunkHeader& header, std::span<const std::uint8_t> data);
/// Reads the header of a body of at least 17 bytes; none when it is shorter.
std::optional<ChunkHeader> read_chunk_header(std::span<const std::uint8_t> body) noexcept;

/// One chunk ready to send and where the item's offset moves once it was accepted.
struct ClipChunk {
  std::vector<std::uint8_t> body;
  std::uint32_t end = 0;  ///< the offset just past this chunk's data
  bool last = false;      ///< `end` is the item's end: the item is done once this is sent
};

/// An item on its way to one receiving peer. The item itself is shared by every peer
/// that receives it; each chunk copies only its own bytes.
struct ClipOutgoing {
  std::shared_ptr<const ClipItem> item;
  std::uint64_t id = 0;
  std::uint32_t offset = 0;

  /// The next chunk: the header (id, the item's format, its length, the offset) and
  /// the data from the offset up to the item's end or 49,152 bytes further. The
  /// caller sends it as one `Chunk` record and only then moves `offset` to `end`.
  ClipChunk next_chunk() const;
};

/// What `ClipAssembler::accept` answers: an item when one is finished, none while
/// the current item is incomplete, or the reason a chunk was refused.
using ClipAccept = std::expected<std::optional<ClipItem>, ClipReject>;

/// Puts together the items one sending peer cuts into chunks. One per peer; not
/// thread-safe.
class ClipAssembler {
 public:
  using Clock = std::chrono::steady_clock;

  /// Takes one chunk body and its arrival time. The first chunk of an item reserves
  /// the whole announced size, and the finished item takes that buffer over. Refusals
  /// in order: `Malformed` (body not 18 to 49,169 bytes), `Format` (format not 1 to
  /// 5), `Stale` (a lower id, or the current id with no item in progress), `Order`
  /// (another total or format, a first chunk not at offset 0, a gap, an overlap or
  /// data past the total), `Size` (a total of 0 or over 16 MiB), `Rate` (a new item
  /// less than 250 ms after the last accepted one began), and the reason of a
  /// finished `Rich` item that does not unpack. A new id drops an unfinished item,
  /// and a refused first chunk still makes the rest of its item `Stale`. After
  /// `Order` and after a refused `Rich` item no buffer is held.
  ClipAccept accept(std::span<const std::uint8_t> body, Clock::time_point now);
  /// Drops the item in progress; the current id and the last start stay.
  void reset() noexcept;
  /// Whether an item is being put together.
  bool in_progress() const noexcept { return buffer_.has_value(); }

 private:
  bool has_current_ = false;
  std::uint64_t current_id_ = 0;
  std::optional<std::vector<std::uint8_t>> buffer_;
  std::uint32_t expected_total_ = 0;
  ClipFormat format_ = ClipFormat::Text;
  std::optional<Clock::time_point> last_start_;
};

/// A clipboard as the clipboard track uses it: has it changed, what is on it, put
/// this item on it. Called from one thread at a time; each call may block until the
/// clipboard answers. Failures are short English sentences, handed on unchanged.
class ClipboardStore {
 public:
  virtual ~ClipboardStore() = default;
  /// Whether the clipboard changed since the last call.
  virtual std::expected<bool, std::string> changed() = 0;
  /// What is on the clipboard now; none when nothing there can be shared.
  virtual std::expected<std::optional<ClipItem>, std::string> read() = 0;
  /// Puts `item` on the clipboard. A store's own write is not a change.
  virtual std::expected<void, std::string> write(ClipItem item) = 0;
};

/// Keeps the item last written and nothing else; never reports a change.
class MemoryStore final : public ClipboardStore {
 public:
  std::expected<bool, std::string> changed() override { return false; }
  /// A copy of the kept item, or none.
  std::expected<std::optional<ClipItem>, std::string> read() override { return item_; }
  std::expected<void, std::string> write(ClipItem item) override {
    item_ = std::move(item);
    return {};
  }

 private:
  std::optional<ClipItem> item_;
};

/// Exchanges items with a test through files in a folder. "copy", written by the
/// test: sequence u64 LE, empty flag u8 (non-zero: nothing to share), format u8, then
/// the data (up to 16 MiB). "received", written here: the format byte and the data,
/// written as "received.pending" first and renamed, so it is never seen half written.
///
/// Both files hold viewers' clipboards: the folder is made private to the user
/// (0700) and "received" is readable and writable by the user only (0600).
class ScratchStore final : public ClipboardStore {
 public:
  /// `seen` is the sequence number taken as already seen, if any.
  explicit ScratchStore(std::filesystem::path folder, std::optional<std::uint64_t> seen = std::nullopt)
      : folder_(std::move(folder)), seen_(seen) {}

  /// Reads "copy": no file, or the sequence already seen, is no change. A new
  /// sequence is remembered and is a change, with the file's item waiting for `read`
  /// unless the empty flag is set or the data is empty. Fails with the system's text,
  /// "The scratch clipboard file is shorter than its header.", "Scratch clipboard
  /// format is invalid.", "Scratch clipboard size is invalid." (over 16 MiB) or
  /// "Invalid scratch rich text: <reason>"; a failed sequence is not read again.
  std::expected<bool, std::string> changed() override;
  /// Hands out the waiting item, once.
  std::expected<std::optional<ClipItem>, std::string> read() override;
  /// Creates the folder with its parents when missing, writes "received.pending" and
  /// renames it to "received". Fails with the system's text.
  std::expected<void, std::string> write(ClipItem item) override;

 private:
  std::filesystem::path folder_;
  std::optional<std::uint64_t> seen_;
  std::optional<ClipItem> waiting_;
};

/// The test store: a `ScratchStore` on the folder `BRINDLET_CLIPBOARD_SCRATCH` names,
/// taking the sequence of a "copy" already there as seen; a `MemoryStore` when the
/// variable is not set (or empty). Never fails.
std::unique_ptr<ClipboardStore> open_store();

}  // namespace brindlet_media::clipboard
