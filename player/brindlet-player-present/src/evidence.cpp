#include <brindlet_player_present/evidence.hpp>

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace brindlet_player_present::evidence {

std::uint64_t padded_row(std::uint32_t width) { return (std::uint64_t{width} * 4 + 255) / 256 * 256; }

std::string file_name(std::uint32_t count, std::uint64_t generation) {
  return fmt::format("frame-{:05}-ui{}.png", count, generation);
}

std::vector<std::uint8_t> top_down(std::span<const std::uint8_t> rows, std::uint32_t width, std::uint32_t height,
                                   std::uint64_t padded) {
  const std::size_t tight = std::size_t{width} * 4;
  std::vector<std::uint8_t> out(tight * height);
  if (padded < tight || rows.size() < padded * height) return {};
  for (std::uint32_t row = 0; row < height; ++row)
    std::memcpy(out.data() + tight * row, rows.data() + padded * (height - 1 - row), tight);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> premultiplied) {
  const auto refused = [&] {
    return std::unexpected(fmt::format("brindlet-player: evidence: could not encode {}×{}", width, height));
  };
  if (width == 0 || height == 0 || width >= (1u << 29) ||
      premultiplied.size() != std::uint64_t{width} * height * 4)
    return refused();
  // Straight alpha, as PNG keeps it; the captures are opaque, so colour
  // passes through unchanged.
  std::vector<std::uint8_t> straight(premultiplied.begin(), premultiplied.end());
  for (std::size_t at = 0; at < straight.size(); at += 4) {
    const unsigned alpha = straight[at + 3];
    if (alpha == 255) continue;
    for (std::size_t c = 0; c < 3; ++c)
      straight[at + c] =
          alpha == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (straight[at + c] * 255u + alpha / 2) / alpha));
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  const auto stride = static_cast<png_int_32>(width * 4);
  if (png_image_write_get_memory_size(image, size, 0, straight.data(), stride, nullptr) == 0) {
    png_image_free(&image);
    return refused();
  }
  std::vector<std::uint8_t> bytes(size);
  if (png_image_write_to_memory(&image, bytes.data(), &size, 0, straight.data(), stride, nullptr) == 0) {
    png_image_free(&image);
    return refused();
  }
  bytes.resize(size);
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
