// The clip service: the store's inner operations, the model's ten operations and
// the page server's and the executor's views of the same store.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "brindlet_app_host/clips/service.hpp"

#include "brindlet_app_host/instance.hpp"
#include "brindlet_app_host/program/picture_plan.hpp"
#include "brindlet_app_host/program/start_steps.hpp"

#include <brindlet_clips/maker.hpp>
#include <brindlet_clips/mp4_writer.hpp>
#include <brindlet_model/command_error.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <string.h>
#include <system_error>
#include <unistd.h>

namespace brindlet_app_host::clips {

namespace fs = std::filesystem;
namespace bm = brindlet_model;
using brindlet_clips::ClipError;

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The model counts in signed numbers and the store in unsigned ones. Negative input becomes 0
// here, and as_int caps values that are too large instead of letting them turn negative.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
std::int64_t as_int(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// A system clock set before 1970 reads as 0 instead of wrapping to a huge time.
std::uint64_t system_wall_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

int system_rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Writes all of `bytes` to `path` (created or truncated) and flushes it to disk;
// 0 or an errno value.
int write_whole(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int error = 0;
  // write may take only part of the bytes, so the loop goes on from where it stopped; a call
  // interrupted by a signal is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The first error is the one returned. The descriptor is closed on every path, and a failing
  // close counts only when nothing failed before it.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// The whole file at `path`, or the system's text.
std::expected<std::vector<std::uint8_t>, std::string> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied first because close may overwrite it.
      const int error = errno;
      ::close(fd);
      return std::unexpected(errno_text(error));
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  ::close(fd);
  return out;
}

bm::CommandError answer_of(const ClipAccessError& e) { return e.to_outcome(); }

}  // namespace

// Wraps the bytes in a shared buffer whose deleter wipes them, so they last until the last holder
// lets go. The vector is created non-const, which is what allows the deleter to cast const away
// and write zeros into it.
ClipBuffer share_bytes(std::vector<std::uint8_t> bytes, ZeroedWatch zeroed) {
  auto* held = new std::vector<std::uint8_t>(std::move(bytes));
  return ClipBuffer(held, [zeroed = std::move(zeroed)](const std::vector<std::uint8_t>* p) {
    auto* bytes = const_cast<std::vector<std::uint8_t>*>(p);
    // Clip bytes are pictures of the owner's screen: nothing of them stays in
    // freed memory.
    if (!bytes->empty()) ::explicit_bzero(bytes->data(), bytes->size());
    // The watcher runs between the wipe and the delete, so it sees the zeros while the memory
    // still exists.
    if (zeroed) zeroed(*bytes);
    delete bytes;
  });
}

// Turns a store error into the answer for the model. An unreleased clip gets the same answer as an
// unknown one, so a caller cannot tell that it exists. A clip that is too short reports both
// lengths; the other failures become clip_file with a reason.
bm::CommandError ClipAccessError::to_outcome() const {
  namespace ce = bm::command_error;
  switch (kind) {
    case Kind::Unknown:
    case Kind::NotReleased:
      return ce::with_text(ce::make("unknown_clip"), "id", id);
    case Kind::Clip:
      if (clip && clip->kind() == ClipError::Kind::TooShort) {
        return ce::with_int(ce::with_int(ce::make("too_short"), "have_ms", as_int(clip->have_ms())), "min_ms",
                            as_int(clip->min_ms()));
      }
      return ce::with_text(ce::make("clip_file"), "reason", clip ? clip->fmt() : std::string());
    case Kind::File:
      break;
  }
  return ce::with_text(ce::make("clip_file"), "reason", reason);
}

// Adds the clip to the store and returns a summary of it. No lock is taken here: make and trim
// hold the store's mutex around the call. An entry already under the same id is replaced.
ClipInfo Clips::insert(ClipStore& store, std::string id, const brindlet_clips::ClipMedia& clip, ClipBuffer mp4,
                       std::uint64_t now, bool released) {
  ClipEntry entry;
  // A clip without video samples starts at its own end, which gives it a duration of 0 and no cut
  // points.
  entry.start_us = clip.video.empty() ? clip.end_us : clip.video.front().time_us;
  entry.end_us = clip.end_us;
  for (const auto& s : clip.video) {
    // Cut points are the key frames, counted from the start of the clip in whole milliseconds,
    // rounded down: a key frame at 2,500,900 us in a clip that starts at 1,000,000 us gives 1500.
    if (s.key) entry.cut_points_ms.push_back((s.time_us - entry.start_us) / 1000);
  }
  entry.made_at = now;
  entry.goes_at = now + kGoesAfterMs;
  // Rounds to the nearest millisecond: 1,499 us gives 1 and 1,500 us gives 2. An end before the
  // start counts as 0, since the subtraction would make no sense.
  entry.duration_ms = entry.end_us < entry.start_us ? 0 : (entry.end_us - entry.start_us + 500) / 1000;
  // The size is read before the next line moves the buffer away. It stays in the entry after
  // save_file drops the bytes, so link_for can still report it.
  entry.size = mp4 ? mp4->size() : 0;
  entry.bytes = std::move(mp4);
  entry.released = released;
  // Built before id and entry are moved into the map, because both are empty shells afterwards.
  ClipInfo info{id, entry.cut_points_ms, entry.duration_ms, entry.start_us, entry.end_us, entry.size, entry.goes_at};
  store.clips.insert_or_assign(std::move(id), std::move(entry));
  return info;
}

// Gives the clip's bytes from memory or, once it has been saved, from its file. Bytes in memory
// are shared with the caller; a saved clip is read again on every call into a new buffer that is
// wiped in the same way. An entry with neither counts as unknown.
std::expected<ClipBuffer, ClipAccessError> Clips::open(const ClipStore& store, std::string_view id,
                                                      const ZeroedWatch& zeroed) {
  const auto it = store.clips.find(id);
  if (it == store.clips.end()) return std::unexpected(ClipAccessError::unknown(id));
  const ClipEntry& e = it->second;
  if (!e.released) return std::unexpected(ClipAccessError::not_released(id));
  if (e.bytes) return e.bytes;
  if (e.saved_path) {
    auto read = read_whole(*e.saved_path);
    if (!read) return std::unexpected(ClipAccessError::file(std::move(read.error())));
    return share_bytes(std::move(*read), zeroed);
  }
  return std::unexpected(ClipAccessError::unknown(id));
}

// Registers a token for a released clip and returns the clip's size. The link runs for kLinkMs
// from now; a token already in the table is pointed at the new clip.
std::expected<std::uint64_t, ClipAccessError> Clips::link_for(ClipStore& store, std::string_view id,
                                                             std::string token, std::uint64_t now) {
  const auto it = store.clips.find(id);
  if (it == store.clips.end()) return std::unexpected(ClipAccessError::unknown(id));
  if (!it->second.released) return std::unexpected(ClipAccessError::not_released(id));
  // Links that have run out are swept whenever a new one is made, which keeps the table from
  // filling up with dead tokens.
  std::erase_if(store.links, [now](const auto& link) { return link.second.expires_at <= now; });
  store.links.insert_or_assign(std::move(token), ClipStore::Link{std::string(id), now + kLinkMs});
  return it->second.size;
}

// Null covers every refusal: an unknown token, a link that has run out, and a clip that open
// refuses. A link is already over at the exact millisecond of expires_at, the same boundary
// link_for uses for its sweep.
ClipBuffer Clips::open_by_token(const ClipStore& store, std::string_view token, std::uint64_t now,
                                const ZeroedWatch& zeroed) {
  const auto it = store.links.find(std::string(token));
  if (it == store.links.end() || now >= it->second.expires_at) return nullptr;
  auto opened = open(store, it->second.clip_id, zeroed);
  return opened ? std::move(*opened) : nullptr;
}

// Fills in the system's clock, rename and id source. link and save_file fall back to the system
// functions when wall_ms or move_file is empty, but make, trim and link call random_hex without a
// check, so it must stay set.
std::shared_ptr<ClipsShared> make_shared_state(std::shared_ptr<brindlet_rewind::Rewind> rewind) {
  auto shared = std::make_shared<ClipsShared>();
  shared->rewind = std::move(rewind);
  shared->random_hex = [](std::size_t n) { return instance::new_instance_id(n); };
  shared->wall_ms = system_wall_ms;
  shared->move_file = system_rename;
  return shared;
}

// Without a rate the answer is over the limit with 0 megabytes. A length of 0 seconds is reckoned
// as 1, and an estimate exactly equal to the limit still fits.
bm::RewindEstimate estimate_of(std::optional<TierRate> rate, std::uint64_t seconds, std::uint64_t limit) {
  if (!rate) return bm::RewindEstimate{true, 0};
  const std::uint64_t bytes = PicturePlan::rewind_bytes(rate->kbps, rate->fps, std::max<std::uint64_t>(seconds, 1));
  return bm::RewindEstimate{bytes > limit, as_int(brindlet_rewind::megabytes(bytes))};
}

// Names the file after the UTC time the clip was made, to the second: a made_at of 61,000 ms is 61
// s, so the time part reads 00.01.01. Dots stand between the hours, minutes and seconds.
std::string save_name(std::uint64_t made_at, const std::function<bool(const std::string&)>& taken) {
  const auto seconds = static_cast<std::time_t>(made_at / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  const std::string base = fmt::format("brindlet {:04}-{:02}-{:02} {:02}.{:02}.{:02}", utc.tm_year + 1900,
                                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string name = base + ".mp4";
  // The first name has no number; if it is taken, " 2", " 3" and so on are tried. The loop ends
  // only when taken answers false.
  for (std::uint64_t n = 2; taken(name); ++n) name = fmt::format("{} {}.mp4", base, n);
  return name;
}

bm::MadeClip Service::made_clip(const ClipInfo& info) {
  bm::MadeClip out;
  out.id = info.id;
  for (const auto ms : info.cut_points_ms) out.cuts.push_back(as_int(ms));
  out.length_ms = as_int(info.duration_ms);
  out.bytes = as_int(info.size);
  out.goes_at = as_int(info.goes_at);
  out.from_us = as_int(info.start_us);
  out.to_us = as_int(info.end_us);
  return out;
}

// Negative sizes and lengths count as 0. With no rewind the limit is 0, so any estimate above zero
// bytes is over it.
bm::RewindEstimate Service::estimate_rewind(bm::Size size, std::int64_t length_s) {
  std::optional<TierRate> rate;
  if (shared_->video_settings) rate = shared_->video_settings(non_negative(size.width), non_negative(size.height));
  const std::uint64_t limit = shared_->rewind ? shared_->rewind->limit() : 0;
  return estimate_of(rate, non_negative(length_s), limit);
}

// Makes a clip from the last seconds of the rewind and stores it unreleased: until release is
// called with its id, Clips::open and link_for refuse it.
std::expected<bm::MadeClip, bm::CommandError> Service::make(std::int64_t seconds, std::int64_t now) {
  namespace ce = bm::command_error;
  if (!shared_->rewind) return std::unexpected(ce::make("nothing_kept"));
  // Gathering takes the rewind locks: the store lock is taken only afterwards.
  auto gathered = brindlet_clips::ClipMaker::gather(*shared_->rewind, non_negative(seconds));
  if (!gathered) {
    if (gathered.error() == brindlet_clips::GatherError::NothingKept) return std::unexpected(ce::make("nothing_kept"));
    // Gather errors other than NothingKept are all answered as a missing key frame.
    return std::unexpected(ClipAccessError::of_clip(ClipError::no_keyframe()).to_outcome());
  }
  std::string id = shared_->random_hex(6);
  std::lock_guard lock(shared_->mutex);
  auto mp4 = share_bytes(brindlet_clips::Mp4Writer::write(*gathered), shared_->zeroed);
  return made_clip(Clips::insert(shared_->store, std::move(id), *gathered, std::move(mp4), non_negative(now), false));
}

// Lets the clip be opened, linked, trimmed and saved from now on. An unknown id is ignored without
// an answer.
void Service::release(std::string_view id) {
  std::lock_guard lock(shared_->mutex);
  if (auto it = shared_->store.clips.find(id); it != shared_->store.clips.end()) it->second.released = true;
}

// Cuts a new clip out of an existing one. The source entry is left as it was; the result gets its
// own id, its own expiry and its own bytes, and is released at once, unlike a clip from make.
std::expected<bm::MadeClip, bm::CommandError> Service::trim(std::string_view id, std::int64_t from_ms,
                                                            std::int64_t to_ms, std::int64_t now) {
  std::string new_id = shared_->random_hex(6);
  std::lock_guard lock(shared_->mutex);
  auto& store = shared_->store;
  auto opened = Clips::open(store, id, shared_->zeroed);
  if (!opened) return std::unexpected(answer_of(opened.error()));
  auto read = brindlet_clips::ClipReader::read(**opened);
  if (!read) return std::unexpected(answer_of(ClipAccessError::of_clip(read.error())));
  auto cut = brindlet_clips::ClipReader::cut(*read, from_ms, to_ms);
  if (!cut) return std::unexpected(answer_of(ClipAccessError::of_clip(cut.error())));
  auto mp4 = share_bytes(brindlet_clips::Mp4Writer::write(*cut), shared_->zeroed);
  return made_clip(Clips::insert(store, std::move(new_id), *cut, std::move(mp4), non_negative(now), true));
}

// Saves the clip once: a second call finds saved_path and returns the same path without writing
// again. The store's lock is held throughout, so two saves cannot pick the same name.
std::expected<std::string, bm::CommandError> Service::save_file(std::string_view id) {
  std::lock_guard lock(shared_->mutex);
  auto& store = shared_->store;
  if (auto it = store.clips.find(id); it != store.clips.end() && it->second.saved_path) {
    return it->second.saved_path->string();
  }
  auto opened = Clips::open(store, id, shared_->zeroed);
  if (!opened) return std::unexpected(answer_of(opened.error()));

  std::error_code ec;
  fs::create_directories(store.folder, ec);
  if (ec) return std::unexpected(answer_of(ClipAccessError::file(fmt::format("folder: {}", ec.message()))));
  // The name is the service's own stamp: nothing of it comes from a peer.
  ClipEntry& entry = store.clips.find(id)->second;
  const std::string name = save_name(entry.made_at, [&](const std::string& candidate) {
    std::error_code probe;
    // symlink_status does not follow links, so a link that points nowhere still counts as a taken
    // name. A probe that fails counts as free, which keeps save_name from looping on it.
    const auto status = fs::symlink_status(store.folder / candidate, probe);
    return !probe && status.type() != fs::file_type::not_found;
  });
  const fs::path target = store.folder / name;
  // The bytes are written and flushed under a .part name in the same folder and then renamed, so
  // the final name appears only with the whole clip behind it.
  const fs::path part = fs::path(target.native() + ".part");
  int error = write_whole(part, **opened);
  if (error == 0) error = shared_->move_file ? shared_->move_file(part, target) : system_rename(part, target);
  // On failure the part is removed and the entry is left unchanged: the clip stays in memory and
  // can be saved again.
  if (error != 0) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return std::unexpected(answer_of(ClipAccessError::file(errno_text(error))));
  }
  // With the path set, Clips::open reads from the file once the bytes are gone. Dropping the bytes
  // without it would make the clip unknown.
  entry.saved_path = target;
  // The memory goes once the last download lets go of it.
  entry.bytes.reset();
  return target.string();
}

// Deletes a clip with its links, its upload and its saved file. Links and the upload are removed
// even when the clip itself is no longer there, in which case the answer is false.
bool Service::forget(std::string_view id) {
  ClipBuffer dropped;
  std::optional<fs::path> saved;
  {
    std::lock_guard lock(shared_->mutex);
    auto& store = shared_->store;
    std::erase_if(store.links, [id](const auto& link) { return link.second.clip_id == id; });
    // Without this entry UploadHost::record_link drops whatever the clip's running upload still
    // reports.
    if (auto upload = store.uploads.find(id); upload != store.uploads.end()) store.uploads.erase(upload);
    const auto it = store.clips.find(id);
    if (it == store.clips.end()) return false;
    // Bytes and path are moved out before the erase ends the entry. The buffer outlives the lock's
    // scope, so wiping a large clip does not keep the store locked.
    dropped = std::move(it->second.bytes);
    saved = std::move(it->second.saved_path);
    store.clips.erase(it);
    if (saved) {
      std::error_code ignored;
      fs::remove(*saved, ignored);
    }
  }
  // Zero-filled here, or later by the last download still holding the bytes.
  dropped.reset();
  return true;
}

void Service::hold(std::string_view id, bool on) {
  std::lock_guard lock(shared_->mutex);
  if (auto it = shared_->store.clips.find(id); it != shared_->store.clips.end()) it->second.held = on;
}

// Makes a new token on each call, so earlier links to the same clip stay valid until they run out.
// The page prefix is copied under the lock; without one the address starts at /clip/.
std::expected<bm::ClipAddress, bm::CommandError> Service::link(std::string_view id) {
  const std::string token = shared_->random_hex(16);
  std::expected<std::uint64_t, ClipAccessError> size;
  std::optional<std::string> prefix;
  {
    std::lock_guard lock(shared_->mutex);
    const std::uint64_t now = shared_->wall_ms ? shared_->wall_ms() : system_wall_ms();
    size = Clips::link_for(shared_->store, id, token, now);
    prefix = shared_->page_prefix;
  }
  if (!size) return std::unexpected(answer_of(size.error()));
  return bm::ClipAddress{fmt::format("{}/clip/{}.mp4", prefix.value_or(std::string()), token), as_int(*size)};
}

// Counted from the folder on disk at each call, not from the store, so clips held only in memory
// are not included.
bm::FolderStats Service::folder_stats() {
  std::lock_guard lock(shared_->mutex);
  const auto counted = start::count_clips(shared_->store.folder);
  return bm::FolderStats{as_int(counted.count), as_int(counted.bytes)};
}

std::optional<std::string> Service::title_candidate() {
  std::lock_guard lock(shared_->stored_text_mutex);
  return shared_->stored_text;
}

// A link that has run out but has not been swept by link_for still reports its time. No value
// means the token is not in the table.
std::optional<std::int64_t> PageClips::expiry(std::string_view token) {
  const auto& links = shared_->store.links;
  const auto it = links.find(std::string(token));
  if (it == links.end()) return std::nullopt;
  return as_int(it->second.expires_at);
}

page::ClipBytes PageClips::open(std::string_view token) {
  const auto& links = shared_->store.links;
  const auto it = links.find(std::string(token));
  if (it == links.end()) return nullptr;
  auto opened = Clips::open(shared_->store, it->second.clip_id, shared_->zeroed);
  return opened ? std::move(*opened) : nullptr;
}

namespace {

// One upload's view of the links: its states reach the model only while it is
// still the clip's upload (a newer `clip.share` or the clip's deletion ends that).
class UploadHost final : public upload::LinkHost {
 public:
  UploadHost(std::shared_ptr<ClipLinks> links, std::shared_ptr<ClipsShared> shared, std::string link_id)
      : links_(std::move(links)), shared_(std::move(shared)), link_id_(std::move(link_id)) {}
  std::optional<upload::LinkTarget> clip_server() const override { return links_->clip_server(); }
  std::optional<http::Client> service() const override { return links_->service(); }
  boost::asio::awaitable<std::expected<std::string, std::string>> session_token() override {
    return links_->session_token();
  }
  void record_link(const std::string& clip_id, const upload::ClipLinkRecord& record) override {
    {
      // The store's lock is let go before the model's is taken: the model's
      // commands take the store's lock inside the model's.
      std::lock_guard lock(shared_->mutex);
      const auto it = shared_->store.uploads.find(clip_id);
      // When enter_link has put a newer link id over this one, the ids differ and the older
      // upload's states end here, although its task may still be running.
      if (it == shared_->store.uploads.end() || it->second.link_id != link_id_) return;
    }
    links_->record_link(clip_id, record);
  }

 private:
  std::shared_ptr<ClipLinks> links_;
  std::shared_ptr<ClipsShared> shared_;
  std::string link_id_;
};

}  // namespace

// Without a runtime no upload could be started, so no address is offered either.
std::optional<std::string> ExecutorClips::server() const {
  if (!links_ || !runtime_) return std::nullopt;
  return links_->address();
}

// Has to run before start_link with the same link id: record_link drops the states of an upload
// that is not entered here. A new entry replaces the clip's earlier one, which silences that
// upload.
bool ExecutorClips::enter_link(std::string_view clip_id, std::string_view link_id, std::int64_t now_ms) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->store.clips.contains(clip_id)) return false;
  shared_->store.uploads.insert_or_assign(std::string(clip_id), ClipStore::Upload{std::string(link_id), now_ms});
  return true;
}

void ExecutorClips::start_link(std::string clip_id, std::string link_id, std::optional<bm::ClipEntry> clip,
                               bm::Audience audience) {
  if (!links_ || !runtime_) return;
  auto host = std::make_shared<UploadHost>(links_, shared_, std::move(link_id));
  // The two Audience types are converted by number, here and back in write_link_record, so their
  // values must stay the same.
  const auto word = static_cast<upload::Audience>(audience);
  std::expected<ClipBuffer, ClipAccessError> opened;
  {
    // The lock ends with this block because record_link below takes the same mutex again.
    std::lock_guard lock(shared_->mutex);
    opened = clips::Clips::open(shared_->store, clip_id, shared_->zeroed);
  }
  // Each refusal, a file that cannot be read included, is recorded as unknown_clip.
  if (!opened) {
    host->record_link(clip_id, upload::ClipLinkRecord::failed_with(word, "unknown_clip"));
    return;
  }
  std::optional<std::string> maker = clip ? clip->by : std::nullopt;
  // The task is detached, so nobody waits for its result; what becomes of the upload reaches the
  // model through the host's record_link.
  boost::asio::co_spawn(*runtime_,
                        upload::share_clip(std::move(clip_id), std::move(*opened), word, std::move(maker),
                                           std::move(host)),
                        boost::asio::detached);
}

// An address from which no id can be taken is dropped without a request. The removal is given
// links_ itself, not an UploadHost, so it does not depend on an entry in uploads.
void ExecutorClips::start_removal(std::string clip_id, std::string address) {
  if (!links_ || !runtime_) return;
  auto id = link_id_of(address);
  if (!id) return;
  boost::asio::co_spawn(*runtime_, upload::remove_link(std::move(*id), std::move(clip_id), links_),
                        boost::asio::detached);
}

// Applies to later saves only: clips already saved keep their full path and are still opened from
// the old folder.
std::pair<std::uint64_t, std::uint64_t> ExecutorClips::set_folder(const fs::path& folder) {
  std::lock_guard lock(shared_->mutex);
  shared_->store.folder = folder;
  const auto counted = start::count_clips(folder);
  return {counted.count, counted.megabytes};
}

}  // namespace brindlet_app_host::clips
