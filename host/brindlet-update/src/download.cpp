// The package download: resume, range checks, the signed size and digest.
#include "brindlet_update/download.hpp"

#include "package_writer.hpp"
#include "posix_file.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brindlet_update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t rehash_piece = 256 * 1024;

// Reports progress only when the whole percentage changes; the first report is
// always made.
class Reporter {
 public:
  Reporter(Progress sink, std::uint64_t size) : sink_(std::move(sink)), size_(size) {}
  // The flag is needed beside last_, which starts at 0: without it a first report at 0 percent
  // would look unchanged and be dropped. With a size of 1000, 509 and 510 bytes give 50 and 51
  // percent, so both are reported, while 511 is not.
  void operator()(std::uint64_t done) {
    const std::uint64_t percent = percent_of(done);
    if (reported_ && percent == last_) return;
    reported_ = true;
    last_ = percent;
    if (sink_) sink_(done, size_);
  }

 private:
  // The product is taken in 128 bits because done * 100 can pass 64 bits for a very large count. A
  // size of 0 divides by 1 instead.
  std::uint64_t percent_of(std::uint64_t done) const {
    const std::uint64_t whole = size_ < 2 ? 1 : size_;
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(done) * 100 / whole);
  }
  Progress sink_;
  std::uint64_t size_;
  std::uint64_t last_ = 0;
  bool reported_ = false;
};

DownloadError network(std::string message) { return {DownloadError::Kind::Network, std::move(message)}; }
DownloadError not_signed(std::string message) { return {DownloadError::Kind::NotSigned, std::move(message)}; }
std::unexpected<DownloadError> failed(const IoError& error) { return std::unexpected(DownloadError::of(error)); }

// Feeds the first `length` bytes of the file to `sha`, in 256 KiB pieces.
std::expected<void, IoError> rehash(int fd, std::uint64_t length, Sha256& sha) {
  std::vector<std::uint8_t> piece(rehash_piece);
  std::uint64_t at = 0;
  while (at < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - at));
    // pread takes its position from `at` and leaves the descriptor's own file position alone. A
    // short read is fine, since `at` moves on by what really came.
    const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix::last_error());
    }
    // The length came from an earlier fstat, so the file can have shrunk since. Without this exit
    // a read of 0 would repeat forever.
    if (n == 0) return std::unexpected(IoError{0, "the partial file ended early"});
    sha.feed({piece.data(), static_cast<std::size_t>(n)});
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

// "bytes {offset}-…": the range must start exactly at `offset`.
bool range_starts_at(std::optional<std::string_view> content_range, std::uint64_t offset) {
  // With offset 500, "bytes 500-999/1000" passes and "bytes 0-999/1000" does not; a missing header
  // fails too. The part after the dash is not looked at, as download counts the bytes itself.
  if (!content_range || !content_range->starts_with("bytes ")) return false;
  std::string_view rest = content_range->substr(6);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  const auto start = text::plus_decimal(rest.substr(0, dash), UINT64_MAX);
  return start && *start == offset;
}

}  // namespace

DownloadError DownloadError::of(const IoError& error) {
  // A full disk gets its own kind, with no message because text() and code() use fixed words for
  // it.
  if (error.number == ENOSPC) return {Kind::DiskFull, {}};
  return {Kind::Io, error.message};
}

std::string DownloadError::text() const {
  switch (kind) {
    case Kind::Network: return "network: " + message;
    case Kind::NotSigned: return "not the signed package: " + message;
    case Kind::DiskFull: return "not enough space";
    case Kind::Io: return message;
  }
  return message;
}

std::string_view DownloadError::code() const {
  switch (kind) {
    case Kind::Network: return "no_connection";
    case Kind::NotSigned: return "bad_package";
    case Kind::DiskFull: return "no_space";
    case Kind::Io: return "failed";
  }
  return "failed";
}

// "a/b.tar.gz" gives "gz". In "dir.d/file" the last dot belongs to the folder, and a slash in the
// result would change the path built from it, so that gives "pkg".
std::string package_extension(std::string_view file) {
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos) return "pkg";
  const std::string_view extension = file.substr(dot + 1);
  // An empty extension would leave a name ending in a dot.
  if (extension.empty() || extension.find('/') != std::string_view::npos) return "pkg";
  return std::string(extension);
}

// The partial name depends on the version alone, which is how a later attempt finds what an
// earlier one left. Both names lie in one folder, so the closing rename does not have to cross
// file systems.
PackagePaths package_paths(const fs::path& update_folder, const Offer& offer) {
  const std::string version = offer.version.text();
  return {update_folder / (version + ".part"), update_folder / (version + "." + package_extension(offer.package.file))};
}

// The arguments are taken by value because the coroutine suspends, and references to a caller's
// temporaries could dangle by the time it resumes.
boost::asio::awaitable<std::expected<fs::path, DownloadError>> download(fs::path update_folder, Offer offer,
                                                                        http::Options http, Progress progress) {
  const std::uint64_t size = offer.package.size;
  // 1-2. The folder and the two names.
  {
    std::error_code ec;
    fs::create_directories(update_folder, ec);
    if (ec) co_return failed(IoError::of(ec.value()));
  }
  const auto [partial_path, final_path] = package_paths(update_folder, offer);

  // 3. A verified package from an earlier download is used as it is.
  {
    std::error_code ec;
    if (fs::is_regular_file(final_path, ec)) {
      const auto digest = sha256_file(final_path);
      if (!digest) co_return failed(digest.error());
      // A file with the wrong digest is removed and the download goes on as if it had not been
      // there.
      if (*digest == offer.package.sha256) {
        if (progress) progress(size, size);
        co_return final_path;
      }
      fs::remove(final_path, ec);
    }
  }

  // 4-7. The partial file: its length is where this attempt starts, and what
  // it holds is hashed again.
  posix::Fd partial(::open(partial_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  // The file is opened for reading as well as writing, since the kept bytes are hashed again, and
  // without O_TRUNC, which would throw them away.
  if (!partial) co_return failed(posix::last_error());
  struct stat st {};
  if (::fstat(partial.get(), &st) != 0) co_return failed(posix::last_error());
  std::uint64_t offset = static_cast<std::uint64_t>(st.st_size);
  // More bytes than the signed size cannot be the start of the package, so nothing is kept. A
  // length equal to the size stays, and the digest decides.
  if (offset > size) {
    if (::ftruncate(partial.get(), 0) != 0) co_return failed(posix::last_error());
    offset = 0;
  }
  Sha256 sha;
  // The signed digest covers the whole package, so the hash must have taken in bytes 0 to offset
  // before new ones are added.
  if (auto hashed = rehash(partial.get(), offset, sha); !hashed) co_return failed(hashed.error());
  Reporter report(std::move(progress), size);
  report(offset);

  // 8. The rest, in one request: a body that ends short of the size fails, so
  // there is never a second one.
  std::string digest;
  if (offset < size) {
    auto response = co_await http::get(http, offer.url, offset);
    if (!response) co_return std::unexpected(network(response.error()));
    if (response->status == 200) {
      // The server sends the whole package.
      if (::ftruncate(partial.get(), 0) != 0) co_return failed(posix::last_error());
      // File, offset and hash go back to the start together. If 400 bytes had been kept and the
      // hash were not restarted, the digest would cover those 400 bytes and then the whole
      // package.
      offset = 0;
      sha.restart();
    } else if (response->status == 206 && offset > 0) {
      // A 206 counts only when a resume was asked for. Bytes from another start would be written
      // at the wrong place, so the partial file is left as it was.
      if (!range_starts_at(http::header(response->headers, "content-range"), offset)) {
        co_return std::unexpected(network(fmt::format("a range that does not start at {}", offset)));
      }
    } else {
      co_return std::unexpected(network(fmt::format("status {}", response->status)));
    }
    // The running hash moves into the writer, and finish() gives back the digest; `sha` is not
    // used again on this branch.
    PackageWriter writer(partial.get(), std::move(sha));
    while (true) {
      auto piece = co_await response->body.next_chunk();
      if (!piece) {
        // What came is kept for the next attempt.
        (void)writer.finish();
        co_return std::unexpected(network(piece.error()));
      }
      if (!*piece) break;
      const auto bytes = **piece;
      // offset never exceeds size here, so the subtraction cannot wrap, while adding the two
      // lengths could. With size 1000 and offset 900, a piece of 100 bytes fits and one of 101
      // fails.
      if (bytes.size() > size - offset) {
        (void)writer.finish();
        partial.reset();
        std::error_code ignored;
        fs::remove(partial_path, ignored);
        co_return std::unexpected(not_signed(fmt::format("more than the signed {} bytes", size)));
      }
      if (auto written = writer.write(offset, bytes); !written) co_return failed(written.error());
      offset += bytes.size();
      report(offset);
    }
    auto finished = writer.finish();
    if (!finished) co_return failed(finished.error());
    // A body that runs until the connection closes cannot tell an early end from a real one, so
    // the count is checked here. The partial file stays for the next attempt.
    if (offset < size) co_return std::unexpected(network(fmt::format("{} of {} bytes", offset, size)));
    digest = std::move(*finished);
  } else {
    digest = sha.hex();
  }

  // 10-12. Kept on disk, checked, named.
  if (auto synced = posix::sync(partial.get()); !synced) co_return failed(synced.error());
  if (auto closed = partial.close(); !closed) co_return failed(closed.error());
  // The partial file must go: at full length it would make each later attempt skip the request,
  // hash the same bytes and fail again.
  if (digest != offer.package.sha256) {
    std::error_code ignored;
    fs::remove(partial_path, ignored);
    co_return std::unexpected(not_signed("sha256 " + digest));
  }
  // The final name is given only after the digest matched, and rename replaces any file of that
  // name in one step.
  if (::rename(partial_path.c_str(), final_path.c_str()) != 0) co_return failed(posix::last_error());
  co_return final_path;
}

}  // namespace brindlet_update
