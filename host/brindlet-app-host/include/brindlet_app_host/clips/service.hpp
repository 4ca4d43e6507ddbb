// The clip service: the clips of this computer, held in memory until they are
// saved, made from what rewind kept, cut, saved into the clips folder, deleted,
// and handed out for a few minutes under addresses the page server answers.
//
// One `ClipsShared` exists per host. The model reaches it through `Service` (the
// model's `ClipService`), the command executor through `ExecutorClips` (the clips
// folder) and the page server through `PageClips` (`/clip/{token}.mp4`).
//
// Locks: one mutex guards the whole `ClipStore`. `make` gathers from rewind before
// it takes that mutex; every other operation holds it for its whole work, file
// writing included. The store mutex is never held while a rewind lock is taken.
// `stored_text` has its own mutex. No token appears in a log line.
#pragma once

#include "brindlet_app_host/clips/links.hpp"
#include "brindlet_app_host/executor/context.hpp"
#include "brindlet_app_host/page/server.hpp"
#include "brindlet_app_host/tasks/page_answers.hpp"

#include <brindlet_clips/clip_media.hpp>
#include <brindlet_clips/clip_reader.hpp>
#include <brindlet_model/host/clip_service.hpp>
#include <brindlet_rewind/keeper.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brindlet_app_host::clips {

/// A link is good for 5 minutes.
inline constexpr std::uint64_t kLinkMs = 300'000;
/// An unsaved clip goes 10 minutes after it was made (its keeper acts on it).
inline constexpr std::uint64_t kGoesAfterMs = 600'000;

/// A clip's MP4 file shared read-only between the store and the downloads
/// serving it; its bytes are zero-filled when the last holder lets go.
using ClipBuffer = page::ClipBytes;

/// Sees a buffer's bytes once they are zero-filled, just before they are freed.
using ZeroedWatch = std::function<void(std::span<const std::uint8_t>)>;

/// `bytes` as a `ClipBuffer`; `zeroed`, when given, is told of the zero-filled
/// bytes when the last holder lets go.
ClipBuffer share_bytes(std::vector<std::uint8_t> bytes, ZeroedWatch zeroed = {});

/// What `make` and `trim` answer about a new clip.
struct ClipInfo {
  std::string id;
  /// Each video keyframe's time minus `start_us`, in whole ms.
  std::vector<std::uint64_t> cut_points_ms;
  std::uint64_t duration_ms = 0;
  std::uint64_t start_us = 0;
  std::uint64_t end_us = 0;
  /// The MP4 file's length in bytes.
  std::uint64_t size = 0;
  std::uint64_t goes_at = 0;
  friend bool operator==(const ClipInfo&, const ClipInfo&) = default;
};

/// One clip of the store.
struct ClipEntry {
  std::vector<std::uint64_t> cut_points_ms;
  /// The file it was saved to.
  std::optional<std::filesystem::path> saved_path;
  /// The caller's "now" (wall-clock ms) when it was made.
  std::uint64_t made_at = 0;
  std::uint64_t goes_at = 0;
  /// The first video sample's time and the clip's end, on the clip's clock.
  std::uint64_t start_us = 0;
  std::uint64_t end_us = 0;
  /// (end − start + 500) / 1000; 0 when the end lies before the start.
  std::uint64_t duration_ms = 0;
  std::uint64_t size = 0;
  /// The file while it is held in memory.
  ClipBuffer bytes;
  /// The file may be fetched (linked, saved, cut, served).
  bool released = false;
  /// The clip is open in the editor.
  bool held = false;
};

/// The clips and their links; reach it only with `ClipsShared::mutex` held.
struct ClipStore {
  /// The clips folder: the one chosen, else the default one.
  std::filesystem::path folder;
  struct Link {
    std::string clip_id;
    std::uint64_t expires_at = 0;
  };
  /// Token → the clip it names and until when (wall-clock ms).
  std::unordered_map<std::string, Link> links;
  /// Clip id → the upload making its link at the service now (its link id and
  /// when it began): only that upload's states reach the model.
  struct Upload {
    std::string link_id;
    std::int64_t at = 0;
  };
  std::map<std::string, Upload, std::less<>> uploads;
  std::map<std::string, ClipEntry, std::less<>> clips;
};

/// Why a clip could not be reached or made.
struct ClipAccessError {
  enum class Kind { Unknown, NotReleased, Clip, File };
  Kind kind = Kind::Unknown;
  /// `Unknown` and `NotReleased`: the id asked for.
  std::string id;
  /// `Clip`: what the reader or the cut said.
  std::optional<brindlet_clips::ClipError> clip;
  /// `File`: the system's text.
  std::string reason;

  static ClipAccessError unknown(std::string_view id) { return {Kind::Unknown, std::string(id), {}, {}}; }
  static ClipAccessError not_released(std::string_view id) { return {Kind::NotReleased, std::string(id), {}, {}}; }
  static ClipAccessError of_clip(brindlet_clips::ClipError e) { return {Kind::Clip, {}, std::move(e), {}}; }
  static ClipAccessError file(std::string reason) { return {Kind::File, {}, {}, std::move(reason)}; }

  /// The command's answer: "unknown_clip" {id} (unknown or not released),
  /// "too_short" {have_ms, min_ms}, "clip_file" {reason}.
  brindlet_model::CommandError to_outcome() const;
};

/// The inner operations on the store; every one is called with the mutex held.
struct Clips {
  /// Puts a new entry (replacing one with the same id) holding `mp4`, made at
  /// `now` and going 10 minutes later; its start is the first video sample's
  /// time (the end without video) and its cut points every key sample's.
  static ClipInfo insert(ClipStore& store, std::string id, const brindlet_clips::ClipMedia& clip, ClipBuffer mp4,
                         std::uint64_t now, bool released);
  /// The clip's file: its held bytes, else its saved file read whole into a new
  /// buffer. `Unknown`, `NotReleased`, or `File` when the saved file cannot be read.
  static std::expected<ClipBuffer, ClipAccessError> open(const ClipStore& store, std::string_view id,
                                                         const ZeroedWatch& zeroed = {});
  /// Links `token` to the clip until `now` + 5 minutes, after dropping every
  /// expired link; answers the clip's size. `Unknown` or `NotReleased`.
  static std::expected<std::uint64_t, ClipAccessError> link_for(ClipStore& store, std::string_view id,
                                                               std::string token, std::uint64_t now);
  /// The clip a token names, while `now` is before its expiry and the clip opens;
  /// else null. Never removes a link.
  static ClipBuffer open_by_token(const ClipStore& store, std::string_view token, std::uint64_t now,
                                  const ZeroedWatch& zeroed = {});
};

/// A video tier's frame rate (frames per second) and bit rate (kbit/s).
struct TierRate {
  std::uint64_t fps = 0;
  std::uint64_t kbps = 0;
};

/// The state the interface object, the executor and the page server share.
struct ClipsShared {
  /// The rewind keeper: where clips come from, and its memory limit.
  std::shared_ptr<brindlet_rewind::Rewind> rewind;
  /// The rate of the video track the host's video settings use for a picture
  /// size; none when no track fits. Takes its own locks.
  std::function<std::optional<TierRate>(std::uint64_t width, std::uint64_t height)> video_settings;
  std::mutex mutex;
  ClipStore store;
  /// Put in front of every address `link` gives: the page's own address when
  /// the host serves one; none without a page (the path alone).
  std::optional<std::string> page_prefix;
  /// `n` random bytes as 2n lowercase hexadecimal characters: 6 for clip ids, 16
  /// for tokens. The system's random source unless a test sets another.
  std::function<std::string(std::size_t n)> random_hex;
  /// Wall-clock ms since 1970 for `link`; the system clock unless a test sets one.
  std::function<std::uint64_t()> wall_ms;
  /// Moves a saved clip's part file into place (`::rename` unless a test sets
  /// another); answers 0 or an errno value.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> move_file;
  /// Told of every clip buffer once it is zero-filled; tests watch it.
  ZeroedWatch zeroed;

  std::mutex stored_text_mutex;
  std::optional<std::string> stored_text;
};

/// A shared state over `rewind` with the system's random source and clock, no
/// folder and no video settings.
std::shared_ptr<ClipsShared> make_shared_state(std::shared_ptr<brindlet_rewind::Rewind> rewind);

/// The rewind memory a picture of `kbps` and `fps` takes for `seconds` (at least 1)
/// with sound and the index: N × 192,000 / 10 + kbps × N × 1500 / 10 +
/// (⌈fps × N × 1.2⌉ + ⌈N × 100 × 1.2⌉) × 32 + 4,263,936; over the keeper's limit,
/// and in megabytes rounded up.
brindlet_model::RewindEstimate estimate_of(std::optional<TierRate> rate, std::uint64_t seconds, std::uint64_t limit);

/// The file name a clip made at `made_at` (wall-clock ms) is saved under:
/// "brindlet {Y-M-D H.M.S}.mp4" in UTC, then " 2", " 3", … before the extension
/// while `taken` says a name is in use.
std::string save_name(std::uint64_t made_at, const std::function<bool(const std::string&)>& taken);

/// The model's clip service over the shared state.
class Service final : public brindlet_model::ClipService {
 public:
  explicit Service(std::shared_ptr<ClipsShared> shared) : shared_(std::move(shared)) {}

  brindlet_model::RewindEstimate estimate_rewind(brindlet_model::Size size, std::int64_t length_s) override;
  std::expected<brindlet_model::MadeClip, brindlet_model::CommandError> make(std::int64_t seconds,
                                                                            std::int64_t now) override;
  void release(std::string_view id) override;
  std::expected<brindlet_model::MadeClip, brindlet_model::CommandError> trim(std::string_view id, std::int64_t from_ms,
                                                                            std::int64_t to_ms,
                                                                            std::int64_t now) override;
  std::expected<std::string, brindlet_model::CommandError> save_file(std::string_view id) override;
  /// Deletes the clip: its links, its entry and its saved file.
  bool forget(std::string_view id) override;
  void hold(std::string_view id, bool on) override;
  std::expected<brindlet_model::ClipAddress, brindlet_model::CommandError> link(std::string_view id) override;
  brindlet_model::FolderStats folder_stats() override;
  std::optional<std::string> title_candidate() override;

  /// The clip as the model lists it.
  static brindlet_model::MadeClip made_clip(const ClipInfo& info);

 private:
  std::shared_ptr<ClipsShared> shared_;
};

/// The page server's view: a token's expiry and its clip's bytes.
class PageClips final : public tasks::ClipStore {
 public:
  explicit PageClips(std::shared_ptr<ClipsShared> shared) : shared_(std::move(shared)) {}
  std::mutex& mutex() override { return shared_->mutex; }
  std::optional<std::int64_t> expiry(std::string_view token) override;
  page::ClipBytes open(std::string_view token) override;

 private:
  std::shared_ptr<ClipsShared> shared_;
};

/// The executor's view: the clips folder, and the clip links at the service.
/// Without `links` (no clip server and no service) a shared link is refused and
/// nothing is uploaded or removed; the link tasks run on `runtime`.
class ExecutorClips final : public executor::Clips {
 public:
  explicit ExecutorClips(std::shared_ptr<ClipsShared> shared, std::shared_ptr<ClipLinks> links = nullptr,
                         std::optional<boost::asio::any_io_executor> runtime = std::nullopt)
      : shared_(std::move(shared)), links_(std::move(links)), runtime_(std::move(runtime)) {}
  /// The clip server's address, else the service's; none without links.
  std::optional<std::string> server() const override;
  /// Notes `link_id` as the clip's upload now; false for a clip the store
  /// does not have.
  bool enter_link(std::string_view clip_id, std::string_view link_id, std::int64_t now_ms) override;
  /// Starts the upload of the clip's file (its maker: who made it, when not
  /// the owner); a clip whose file cannot be opened fails at once.
  void start_link(std::string clip_id, std::string link_id, std::optional<brindlet_model::ClipEntry> clip,
                  brindlet_model::Audience audience) override;
  /// Starts taking the link at `address` down at the service.
  void start_removal(std::string clip_id, std::string address) override;
  /// Writes the folder into the store and answers what it holds (count, MB).
  std::pair<std::uint64_t, std::uint64_t> set_folder(const std::filesystem::path& folder) override;

 private:
  std::shared_ptr<ClipsShared> shared_;
  std::shared_ptr<ClipLinks> links_;
  std::optional<boost::asio::any_io_executor> runtime_;
};

}  // namespace brindlet_app_host::clips
