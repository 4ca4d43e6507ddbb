/*
 * Keeps one host per user by a file lock, makes random ids and secrets, and stores the running
 * host's details in a launch file. An InstanceLock owns the descriptor that carries the flock, so
 * the lock lasts until that object is released or the process ends. Ids and secrets draw on the
 * same random source and differ only in how the bytes are spelled. The launch file is rendered and
 * parsed with the same nine keys, and a reader gets either a complete LaunchFile or nothing.
 */
#include "brindlet_app_host/instance.hpp"

#include "brindlet_app_host/files.hpp"
#include "brindlet_netctl/strict_json.hpp"
#include <brindlet_update/bundle.hpp>

#include <array>
#include <cerrno>
#include <system_error>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <thread>
#include <unistd.h>

namespace brindlet_app_host::instance {

namespace fs = std::filesystem;
using brindlet_netctl::json_integer;
using brindlet_netctl::json_text;

std::string LockError::text() const {
  if (kind == Kind::held) return "another brindlet host of this user is running";
  return "the instance lock: " + error.message();
}

// Gives up the lock held so far before taking over the other one. The source is left at -1, so
// that one object alone closes the descriptor.
InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor drops the flock; the file itself stays in place. A second call finds -1
// and does nothing.
void InstanceLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<InstanceLock, LockError> take_lock(const fs::path& path) {
  // A link planted in the lock's place must not make the host create or lock a
  // file elsewhere: the open fails instead (ELOOP).
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(LockError{LockError::Kind::io, {errno, std::system_category()}});
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since the close below may change errno.
    int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    // A flock belongs to the opened file, not to the process, so a second take_lock within the
    // same process is also answered with `held`.
    if (e == EWOULDBLOCK) return std::unexpected(LockError{LockError::Kind::held, {}});
    return std::unexpected(LockError{LockError::Kind::io, {e, std::system_category()}});
  }
  return InstanceLock(fd);
}

// Retries only while the lock is held; an io error is returned at once. The deadline is checked
// after each attempt, so a zero wait still tries once, and a wait of 120 ms tries at about 0, 50,
// 100 and 150 ms.
std::expected<InstanceLock, LockError> take_lock_after_panic(const fs::path& path,
                                                             std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto r = take_lock(path);
    if (r || r.error().kind == LockError::Kind::io) return r;
    if (std::chrono::steady_clock::now() >= deadline) return r;
    // sleep_for resumes after a signal for the rest of the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Finds out by trying to take the lock; the close gives it back at once if that worked. The answer
// holds for that moment only. The file is created if absent, and one that cannot be opened counts
// as not held.
bool lock_is_held(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Worked out before the close, which may change errno.
  bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

namespace {

void fill_random(unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // getentropy refuses more than 256 bytes in one call, so 600 bytes are fetched as 256, 256 and
    // 88.
    std::size_t piece = std::min<std::size_t>(n - done, 256);
    if (::getentropy(out + done, piece) != 0) {
      // The host cannot go on without ids nobody else can guess: uncaught, this
      // ends the process through the panic hook.
      throw std::system_error(errno, std::system_category(), "the OS random source");
    }
    done += piece;
  }
}

}  // namespace

// Takes `n` random bytes, not characters: the id has 2 * n hex digits, so 16 bytes give 32.
std::string new_instance_id(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  fill_random(bytes.data(), n);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Spells `n` random bytes in URL-safe base64 without padding. 32 bytes make ten groups of three
// (40 characters) and leave two bytes for 3 more, 43 in all.
std::string new_secret(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  fill_random(bytes.data(), n);
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes are joined into 24 bits and cut into four indexes of 6 bits each.
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (n - i == 1) {
    // The 8 bits left fill one character and the top two bits of a second; the rest of that one is
    // zero.
    unsigned v = bytes[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
  } else if (n - i == 2) {
    // The 16 bits left need three characters, the last with its two low bits zero.
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

// The ordered type writes the keys in the order they are set, the same order parse_launch_file
// uses for its array form.
std::string render_launch_file(const LaunchFile& f) {
  nlohmann::ordered_json j;
  j["v"] = f.v;
  j["instance"] = f.instance;
  j["pid"] = f.pid;
  j["url"] = f.url;
  j["native"] = f.native;
  j["native_cert_sha256"] = f.native_cert_sha256;
  j["cert_sha256"] = f.cert_sha256;
  j["started_at"] = f.started_at;
  j["secret"] = f.secret;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Accepts an object with the nine keys, where further keys are ignored, or an array of exactly
// nine values in the order of `keys`. A missing key or a value of the wrong type refuses the whole
// file. The number in "v" is handed on without being compared here.
std::optional<LaunchFile> parse_launch_file(std::string_view bytes) {
  auto parsed = brindlet_netctl::parse_strict_json(bytes);
  if (!parsed) return std::nullopt;
  static constexpr std::array<const char*, 9> keys = {
      "v", "instance", "pid", "url", "native", "native_cert_sha256", "cert_sha256",
      "started_at", "secret"};
  // Points into `parsed`, which has to live until the values have been converted.
  std::array<const nlohmann::json*, 9> values{};
  if (parsed->is_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = parsed->find(keys[i]);
      if (it == parsed->end()) return std::nullopt;
      values[i] = &*it;
    }
  } else if (parsed->is_array()) {
    if (parsed->size() != keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < keys.size(); ++i) values[i] = &(*parsed)[i];
  } else {
    return std::nullopt;
  }
  LaunchFile f;
  auto v = json_integer<std::uint32_t>(*values[0]);
  auto instance = json_text(*values[1]);
  auto pid = json_integer<std::uint32_t>(*values[2]);
  auto url = json_text(*values[3]);
  auto native = json_text(*values[4]);
  auto native_cert = json_text(*values[5]);
  auto cert = json_text(*values[6]);
  auto started_at = json_integer<std::int64_t>(*values[7]);
  auto secret = json_text(*values[8]);
  if (!v || !instance || !pid || !url || !native || !native_cert || !cert || !started_at ||
      !secret) {
    return std::nullopt;
  }
  f.v = *v;
  f.instance = std::move(*instance);
  f.pid = *pid;
  f.url = std::move(*url);
  f.native = std::move(*native);
  f.native_cert_sha256 = std::move(*native_cert);
  f.cert_sha256 = std::move(*cert);
  f.started_at = *started_at;
  f.secret = std::move(*secret);
  return f;
}

std::expected<void, std::error_code> write_launch_file(const LaunchFile& file,
                                                       const fs::path& folder) {
  return files::write_file_atomically(folder / "shell.launch", render_launch_file(file));
}

// A file that cannot be read and one that does not parse look the same to the caller.
std::optional<LaunchFile> read_launch_file(const fs::path& folder) {
  auto text = files::read_small_file(folder / "shell.launch");
  if (!text) return std::nullopt;
  return parse_launch_file(*text);
}

std::optional<fs::path> app_bundle_of(const fs::path& program) {
  return brindlet_update::install_folder_of(program);
}

// Relies on Linux's /proc, where this link names the running executable.
std::optional<fs::path> own_program_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace brindlet_app_host::instance
