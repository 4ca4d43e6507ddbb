// One host per data folder: the single-instance lock on host.lock, the run's
// instance id and the launch file shell.launch that tells the shell (and a
// second host, and --stop) where the running host is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brindlet_app_host::instance {

/// Why the lock was not taken.
struct LockError {
  enum class Kind { held, io };
  Kind kind;
  std::error_code error;  // for io

  /// "another brindlet host of this user is running" or "the instance lock: {e}".
  std::string text() const;
};

/// host.lock, open and locked exclusively (flock). The lock lasts while the
/// object lives; the operating system also drops it when the process ends. The
/// descriptor is close-on-exec, so successors never inherit the lock.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { release(); }

  /// Closes the file, which releases the lock.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Opens `path` (created 0666 before the umask, never truncated, never through
/// a symbolic link: a link in its place is an io error) and locks it without
/// waiting.
std::expected<InstanceLock, LockError> take_lock(const std::filesystem::path& path);

/// As take_lock, but while the lock is held by another process retries every
/// 50 ms until `wait` has passed (15 s for a host started after a panic).
std::expected<InstanceLock, LockError> take_lock_after_panic(
    const std::filesystem::path& path,
    std::chrono::milliseconds wait = std::chrono::seconds(15));

/// True when some process holds the lock on `path` right now. Opens (creating
/// it 0666 when missing, never through a symbolic link) and probes without
/// keeping it; false when the file cannot be opened or locked for another
/// reason than "would block".
bool lock_is_held(const std::filesystem::path& path);

/// 2n lowercase hexadecimal characters from n bytes of the operating system's
/// random source. The run's instance id uses n = 16. A failing random source
/// ends the process as a panic does.
std::string new_instance_id(std::size_t n);

/// n random bytes in the URL-safe Base64 alphabet without padding (the shell's
/// secret: 32 bytes, 43 characters).
std::string new_secret(std::size_t n = 32);

/// The record of shell.launch, its keys written in this order.
struct LaunchFile {
  std::uint32_t v = 1;
  std::string instance;
  std::uint32_t pid = 0;
  std::string url;                 // "https://127.0.0.1:{port}/msp"
  std::string native;              // "127.0.0.1:{port}"
  std::string native_cert_sha256;  // 64 lowercase hex
  std::string cert_sha256;         // 64 lowercase hex
  std::int64_t started_at = 0;     // ms since the Unix epoch of the first write
  std::string secret;              // 43 characters; never logged

  bool operator==(const LaunchFile&) const = default;
};

/// The file's bytes: a JSON object, one member per line indented by two blanks,
/// "}" alone on the last line with no line break after it.
std::string render_launch_file(const LaunchFile& file);

/// Reads the bytes of a launch file: an object with all nine keys in any order
/// (others skipped; a key twice is refused) or an array of the nine values in
/// order; v and pid must fit 32 unsigned bits, started_at 64 signed bits; only
/// blanks may follow. Anything else: nothing.
std::optional<LaunchFile> parse_launch_file(std::string_view bytes);

/// Writes shell.launch in `folder` through write_file_atomically (mode 0600).
std::expected<void, std::error_code> write_launch_file(const LaunchFile& file,
                                                       const std::filesystem::path& folder);

/// shell.launch of `folder`, or nothing when it is missing, too large or not a
/// launch file.
std::optional<LaunchFile> read_launch_file(const std::filesystem::path& folder);

/// The install folder that holds `program` ("F/bin/program" beside F's
/// identity file `share/install.json`), or nothing: a program run from the
/// build tree lies in no install folder.
std::optional<std::filesystem::path> app_bundle_of(const std::filesystem::path& program);

/// The running program's own path (/proc/self/exe), or nothing.
std::optional<std::filesystem::path> own_program_path();

}  // namespace brindlet_app_host::instance
