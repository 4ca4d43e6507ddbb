// The reports folder, its switch and the process-wide setup.
#include "brindlet_reports/folder.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace brindlet_reports {

namespace fs = std::filesystem;

namespace {

std::unexpected<FsError> fs_failure(fs::path path, int error) {
  return std::unexpected(FsError{std::move(path), std::error_code(error, std::generic_category())});
}

// The crash slot with the texts it points into; the slot comes first, so the
// one pointer kept is the allocation's own.
struct HeldCrashSlot {
  CrashSlot slot;
  std::string path;
  std::string program;
};

std::atomic<const ReportsSetup*> g_setup{nullptr};
std::atomic<const CrashSlot*> g_crash_slot{nullptr};
std::mutex g_install_mutex;

}  // namespace

std::string FsError::message() const { return fmt::format("{}: {}", path.string(), code.message()); }

fs::path reports_dir(const fs::path& data_folder) {
  const fs::path parent = data_folder.parent_path();
  if (parent.empty() || parent == data_folder) return data_folder / "reports";
  return parent / "reports";
}

bool enabled(const fs::path& folder) {
  struct stat st {};
  return ::stat((folder / "off").c_str(), &st) != 0;
}

std::expected<void, FsError> set_enabled(const fs::path& folder, bool on) {
  const fs::path off = folder / "off";
  if (on) {
    // unlink, not remove: an "off" that is a folder keeps reports off and says so.
    if (::unlink(off.c_str()) != 0 && errno != ENOENT) return fs_failure(off, errno);
    return {};
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(FsError{folder, ec});
  const int fd = ::open(off.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fs_failure(off, errno);
  ::close(fd);

  // What waited and what was recorded goes; failures are passed over.
  fs::remove_all(folder / "queue", ec);
  ec.clear();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "recent" || name == "install" || name.starts_with("crash-")) ::unlink(it->path().c_str());
  }
  return {};
}

std::string clean_word(std::string_view text) { return is_word(text) ? std::string(text) : std::string("other"); }

QueueEntries::QueueEntries(const fs::path& folder) {
  std::error_code ec;
  it_ = fs::directory_iterator(folder, ec);
  if (ec) it_ = fs::directory_iterator();
}

std::optional<QueueEntry> QueueEntries::next() {
  std::error_code ec;
  for (; it_ != fs::directory_iterator(); it_.increment(ec)) {
    if (ec) {
      // A listing that cannot go on ends here.
      it_ = fs::directory_iterator();
      break;
    }
    const fs::path path = it_->path();
    const std::string name = path.filename().string();
    if (!name.ends_with(".json")) continue;
    struct stat st {};
    const std::uint64_t size = ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    it_.increment(ec);
    if (ec) it_ = fs::directory_iterator();
    return QueueEntry{path, size};
  }
  return std::nullopt;
}

bool install_setup(ReportsSetup setup) {
  std::lock_guard lock(g_install_mutex);
  if (g_setup.load(std::memory_order_acquire) != nullptr) return false;
  // Kept for the life of the process: readers hold plain pointers.
  g_setup.store(new ReportsSetup(std::move(setup)), std::memory_order_release);
  return true;
}

const ReportsSetup* reports_setup() { return g_setup.load(std::memory_order_acquire); }

bool install_crash_slot(const fs::path& crash_path, std::string_view program) {
  const std::string& path = crash_path.native();
  if (path.find('\0') != std::string::npos) return false;
  std::lock_guard lock(g_install_mutex);
  if (g_crash_slot.load(std::memory_order_acquire) != nullptr) return false;
  // Both texts and the slot are kept for the life of the process: a signal
  // handler may read them at any moment.
  auto* held = new HeldCrashSlot{{}, path, std::string(program)};
  held->slot = CrashSlot{held->path.c_str(), held->program.c_str()};
  g_crash_slot.store(&held->slot, std::memory_order_release);
  return true;
}

const CrashSlot* crash_slot() { return g_crash_slot.load(std::memory_order_acquire); }

}  // namespace brindlet_reports
