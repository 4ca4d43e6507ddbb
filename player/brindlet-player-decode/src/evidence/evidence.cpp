/*
 * Saves a limited number of decoded pictures to disk as raw planar files, with one JSON line per
 * picture in a shared frames.jsonl. Opening makes the folder and the index file and sets how many
 * pictures may be saved. A write then makes one numbered picture file, closes it, and only after
 * that adds its line. Both kinds of file go through the same buffered writer, whose errors carry
 * the path. Once the allowance is used up, further writes succeed and do nothing.
 */
#include "brindlet_player_decode/evidence.hpp"

#include "brindlet_player_decode/probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace brindlet_player_decode {

// A file written through an 8 KiB buffer; writes larger than the buffer go
// straight to the file once the buffer is drained.
class DecodedEvidence::File {
 public:
  static std::expected<std::unique_ptr<File>, EvidenceError> create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(io_error(path, errno));
    return std::unique_ptr<File>(new File(fd, path));
  }
  // Bytes still in the buffer are dropped here, since a destructor could not report a failed
  // write; callers must flush() or close() first.
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, EvidenceError> write(const void* data, std::size_t n) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // With 8000 bytes waiting, 300 more do not fit in 8192: the 8000 are drained first and the 300
    // then start the empty buffer.
    if (used_ + n <= kBuffer) {
      std::memcpy(buffer_ + used_, bytes, n);
      used_ += n;
      return {};
    }
    if (auto drained = flush(); !drained) return drained;
    if (n < kBuffer) {
      std::memcpy(buffer_, bytes, n);
      used_ = n;
      return {};
    }
    return write_all(bytes, n);
  }

  std::expected<void, EvidenceError> flush() {
    const std::size_t n = used_;
    used_ = 0;
    return write_all(buffer_, n);
  }

  std::expected<void, EvidenceError> close() {
    auto flushed = flush();
    const int rc = ::close(fd_);
    // Marks the descriptor as gone so that the destructor does not close it a second time. A flush
    // error takes precedence over one from closing.
    fd_ = -1;
    if (!flushed) return flushed;
    if (rc != 0) return std::unexpected(io_error(path_, errno));
    return {};
  }

  static EvidenceError io_error(const std::filesystem::path& path, int code) {
    return {fmt::format("{}: {}", path.native(), std::generic_category().message(code))};
  }

 private:
  static constexpr std::size_t kBuffer = 8192;
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  std::expected<void, EvidenceError> write_all(const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
      const ssize_t done = ::write(fd_, bytes, n);
      if (done < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno and would loop forever, so it is reported as EIO.
      if (done <= 0) return std::unexpected(io_error(path_, done < 0 ? errno : EIO));
      bytes += done;
      n -= static_cast<std::size_t>(done);
    }
    return {};
  }

  int fd_;
  std::filesystem::path path_;
  std::uint8_t buffer_[kBuffer];
  // Bytes waiting in buffer_, at most kBuffer.
  std::size_t used_ = 0;
};

DecodedEvidence::DecodedEvidence(std::filesystem::path folder, std::unique_ptr<File> lines, std::uint32_t frames)
    : folder_(std::move(folder)), lines_(std::move(lines)), remaining_(frames) {}
// Defaulted here rather than in the class because unique_ptr can destroy a File only where File is
// a complete type.
DecodedEvidence::DecodedEvidence(DecodedEvidence&&) noexcept = default;
DecodedEvidence& DecodedEvidence::operator=(DecodedEvidence&&) noexcept = default;
DecodedEvidence::~DecodedEvidence() = default;

std::expected<DecodedEvidence, EvidenceError> DecodedEvidence::open(const std::filesystem::path& dir,
                                                                    std::uint32_t frames) {
  auto folder = dir / "decoded";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // mkdir's 0777, less the umask
  if (ec) return std::unexpected(EvidenceError{fmt::format("{}: {}", folder.native(), ec.message())});
  auto lines = File::create(folder / "frames.jsonl");
  if (!lines) return std::unexpected(lines.error());
  return DecodedEvidence(std::move(folder), std::move(*lines), frames);
}

std::expected<void, EvidenceError> DecodedEvidence::write(const DecodedFrame& frame, const EvidenceUnit& unit,
                                                          std::uint64_t encoded_bytes) {
  // A spent allowance is not an error, so callers may go on passing every frame.
  if (remaining_ == 0) return {};
  if (!frame.image.memory) return std::unexpected(EvidenceError{"quality evidence requires the decoder's own pictures"});
  // The planes are read where the decoder left them (the checks of the read-back,
  // without its copy): the file's bytes are made from them directly.
  auto views = view_planes(frame.image, frame.yuv444, frame.ten_bit, frame.display_width, frame.display_height);
  if (!views) return std::unexpected(EvidenceError{"decoded picture readback failed"});
  const PlaneViews* planes = &*views;

  // The name comes from our own count, never from the stream.
  const std::string name = fmt::format("{:06}.yuv", index_);
  auto file = File::create(folder_ / name);
  if (!file) return std::unexpected(file.error());
  const bool wide = planes->depth > 8;
  for (const auto& plane : planes->planes) {
    const std::size_t n = std::size_t{plane.width} * plane.height;
    if (wide && std::endian::native == std::endian::little && plane.stride == plane.width) {
      // The samples are already the file's little-endian words.
      if (auto written = (*file)->write(plane.samples, n * 2); !written) return written;
      continue;
    }
    // The scratch buffer is kept between planes and frames and only grows; two bytes per sample is
    // enough for either depth.
    if (scratch_.size() < n * 2) scratch_.resize(n * 2);
    std::uint8_t* out = scratch_.data();
    for (std::size_t r = 0; r < plane.height; ++r) {
      // The stride counts samples, not bytes; the samples past the width are left out of the file.
      const std::uint16_t* row = plane.samples + r * plane.stride;
      if (wide) {
        for (std::size_t x = 0; x < plane.width; ++x) {
          *out++ = static_cast<std::uint8_t>(row[x]);
          *out++ = static_cast<std::uint8_t>(row[x] >> 8);
        }
      } else {
        // Samples of 8 bits also sit in 16-bit words here; only the low byte is written.
        for (std::size_t x = 0; x < plane.width; ++x) *out++ = static_cast<std::uint8_t>(row[x]);
      }
    }
    if (auto written = (*file)->write(scratch_.data(), wide ? n * 2 : n); !written) return written;
  }
  // Closed explicitly, so that a late write error is seen before the index names the file.
  if (auto closed = (*file)->close(); !closed) return closed;

  const std::string line = fmt::format(
      R"({{"chroma":"{}","depth":{},"encode_us":{},"encoded_bytes":{},"file":"{}","frame":{},"height":{},"keyframe":{},"width":{}}})"
      "\n",
      planes->yuv444 ? "Yuv444" : "Yuv420", planes->depth, unit.encode_us, encoded_bytes, name, unit.frame_seq,
      planes->height, unit.keyframe, planes->width);
  if (auto written = lines_->write(line.data(), line.size()); !written) return written;
  // Flushed per line, so the index on disk keeps up with the finished pictures.
  if (auto flushed = lines_->flush(); !flushed) return flushed;
  // Both counts move only after full success: a failed frame uses up no allowance, and the next
  // one truncates and reuses its file name.
  --remaining_;
  ++index_;
  return {};
}

}  // namespace brindlet_player_decode
