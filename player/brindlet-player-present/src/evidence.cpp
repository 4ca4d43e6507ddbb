#include <brindlet_player_present/evidence.hpp>

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace brindlet_player_present::evidence {

std::uint64_t padded_row(std::uint32_t width) { return (std::uint64_t{width} * 4 + 255) / 256 * 256; }

std::string file_name(std::uint32_t count, std::uint64_t generation) {
  return fmt::format("frame-{:05}-ui{}.png", count, generation);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> premultiplied) {
  if (premultiplied.size() != std::uint64_t{width} * height * 4)
    return std::unexpected(fmt::format("brindlet-player: evidence: could not encode {}×{}", width, height));
  return encode_png(width, height, premultiplied, std::uint64_t{width} * 4, false);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> premultiplied,
                                                                 std::uint64_t stride, bool bottom_up) {
  const auto refused = [&] {
    return std::unexpected(fmt::format("brindlet-player: evidence: could not encode {}×{}", width, height));
  };
  const std::uint64_t tight = std::uint64_t{width} * 4;
  if (width == 0 || height == 0 || width >= (1u << 29) || stride < tight ||
      stride > std::uint64_t{std::numeric_limits<png_int_32>::max()} ||
      premultiplied.size() < tight || (premultiplied.size() - tight) / stride < height - 1)
    return refused();
  // Row `row` from the top, wherever the rows lie.
  const auto source_row = [&](std::uint32_t row) {
    return premultiplied.data() + stride * (bottom_up ? height - 1 - row : row);
  };
  bool opaque = true;
  for (std::uint32_t row = 0; row < height && opaque; ++row) {
    const std::uint8_t* at = source_row(row);
    for (std::uint64_t x = 3; x < tight; x += 4) {
      if (at[x] != 255) {
        opaque = false;
        break;
      }
    }
  }
  // Straight alpha, as PNG keeps it; the captures are opaque, so colour
  // passes through unchanged and they are encoded from where they lie. The
  // copies here are memcpy's: a copy through std::copy becomes an
  // instrumented memmove, byte by byte, in a sanitized build.
  const std::uint8_t* rows = premultiplied.data();
  std::unique_ptr<std::uint8_t[]> straight;
  if (!opaque) {
    straight = std::make_unique_for_overwrite<std::uint8_t[]>(tight * height);
    for (std::uint32_t row = 0; row < height; ++row) {
      std::uint8_t* out = straight.get() + tight * row;
      std::memcpy(out, source_row(row), tight);
      for (std::uint64_t at = 0; at < tight; at += 4) {
        const unsigned alpha = out[at + 3];
        if (alpha == 255) continue;
        for (std::size_t c = 0; c < 3; ++c)
          out[at + c] =
              alpha == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (out[at + c] * 255u + alpha / 2) / alpha));
      }
    }
    rows = straight.get();
    stride = tight;
    bottom_up = false;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // No row filters and zlib level 3: several times faster than the default
  // for a larger file.
  image.flags = PNG_IMAGE_FLAG_FAST;
  // In components (bytes here); negative for rows that start at the bottom.
  const auto row_stride = static_cast<png_int_32>(stride) * (bottom_up ? -1 : 1);
  // One pass into room for the largest encoding, which libpng's bound
  // guarantees whatever the compression achieves (asking it for the size first
  // encodes the picture twice); only the pages it writes are touched.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  if (png_image_write_to_memory(&image, buffer.get(), &size, 0, rows, row_stride, nullptr) == 0) {
    png_image_free(&image);
    return refused();
  }
  std::vector<std::uint8_t> bytes(size);
  std::memcpy(bytes.data(), buffer.get(), size);
  return bytes;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const auto failed = [&](int error) {
    return std::unexpected(fmt::format("brindlet-player: evidence {}: {}", path.string(), std::strerror(error)));
  };
  // A leftover of this name goes first (a planted link only loses itself),
  // so the exclusive create below never writes through anything.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed(errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failed(errno);
  return {};
}

}  // namespace brindlet_player_present::evidence
