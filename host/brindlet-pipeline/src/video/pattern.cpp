// The NV12 test pattern: drawing and pacing.
#include <brindlet_pipeline/pattern.hpp>

#include <brindlet_media/clock.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace brindlet_pipeline {

namespace {

// Where block k of the frame code starts: 16 pixels a block from 512 pixels
// wide; a narrower picture gets the same code squeezed to its whole width, as
// the 512-pixel pattern scaled down to it would look, so a reader takes it as
// the pattern drawn 512 wide.
std::uint32_t code_block_start(std::uint32_t width, std::uint32_t k) {
  // Called with k up to 32, so block 31 ends exactly at the last column: a width of 500 gives
  // starts of 0, 15, 31, 46 and an end of 500, with no gap between blocks.
  return width >= 512 ? 16 * k : static_cast<std::uint32_t>(std::uint64_t{width} * k / 32);
}

}  // namespace

// Every luma and chroma byte is rewritten, so nothing of a reused picture's last frame shows
// through. The noise state carries on from frame to frame and must not be zero, because the shifts
// and xors would keep it at zero.
void draw_pattern(Nv12Picture& picture, std::uint32_t c, bool drag, std::uint64_t& noise) {
  const std::uint32_t w = picture.width, h = picture.height;
  std::uint8_t* luma = picture.luma.data();
  const bool noisy = drag && c % 360 >= 180;
  // The bar moves 8 pixels a frame and is cut at the right edge instead of wrapping: at width 640,
  // frame 79 puts it at 632 with 8 pixels left, and frame 80 starts again at 0.
  const std::uint64_t bar_x = (8ull * c) % w;
  const std::size_t bar_len = std::min<std::uint64_t>(w, bar_x + 32) - bar_x;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = luma + std::size_t{y} * w;
    // With the 32 rows or more that create demands, the lower half starts below the frame code, so
    // noise leaves the code readable.
    if (noisy && y >= h / 2) {
      std::uint64_t s = noise;
      for (std::uint32_t x = 0; x < w; ++x) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // Keeps the noise within 16 to 235: a top byte of 219 gives 235, while 220 to 255 wrap in
        // eight bits to 16 to 51.
        row[x] = static_cast<std::uint8_t>((s >> 58) < 55 ? (s >> 56) + 16 : (s >> 56) + 52);
      }
      noise = s;
      continue;
    }
    std::memset(row, static_cast<int>((4ull * c + y) % 200 + 16), w);
    std::memset(row + bar_x, 235, bar_len);
    if (y < 16) {
      // Drawn over ramp and bar, highest bit first: in frame 5 only blocks 29 and 31 are bright.
      for (std::uint32_t k = 0; k < 32; ++k) {
        const std::uint32_t from = code_block_start(w, k);
        std::memset(row + from, ((c >> (31 - k)) & 1u) != 0 ? 235 : 16, code_block_start(w, k + 1) - from);
      }
    }
  }
  // A warm tint over the upper half, neutral below: the first warm row is built
  // pair by pair, the other warm rows are copies of it.
  std::uint8_t* chroma = picture.chroma.data();
  const std::uint32_t warm_rows = h / 4;
  for (std::uint32_t x = 0; warm_rows > 0 && x < w; x += 2) {
    chroma[x] = 90;
    chroma[x + 1] = 160;
  }
  for (std::uint32_t k = 1; k < warm_rows; ++k) std::memcpy(chroma + std::size_t{k} * w, chroma, w);
  std::memset(chroma + std::size_t{warm_rows} * w, 128, std::size_t{h / 2 - warm_rows} * w);
}

std::uint64_t pattern_interval_us(std::uint32_t rate_num, std::uint32_t rate_den) {
  if (rate_num == 0) return 0;
  // Adding half the divisor rounds to the nearest microsecond: 60/1 gives 16667 and 30000/1001
  // gives 33367.
  return (std::uint64_t{rate_den} * 1'000'000 + rate_num / 2) / rate_num;
}

std::expected<PatternSource, PatternError> PatternSource::create(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t fps, bool drag) {
  if (width < kPatternMinWidth || height < 32 || width % 2 != 0 || height % 2 != 0) {
    return std::unexpected(PatternError{PatternError::Kind::unsupported, fmt::format("pattern size {}x{}", width, height)});
  }
  std::vector<Nv12Picture> pictures(4);
  for (auto& p : pictures) {
    p.width = width;
    p.height = height;
    p.luma.assign(std::size_t{width} * height, 0);
    p.chroma.assign(std::size_t{width} * (height / 2), 0);
  }
  PatternSource source;
  source.pool_ = brindlet_media::Pool<Nv12Picture>::create(std::move(pictures));
  source.width_ = width;
  source.height_ = height;
  source.rate_num_ = fps;
  source.rate_den_ = 1;
  source.drag_ = drag;
  return source;
}

std::expected<PatternFrame, PatternError> PatternSource::next_frame(std::chrono::microseconds timeout) {
  const auto interval = std::chrono::microseconds(pattern_interval_us(rate_num_, rate_den_));
  const auto now = Clock::now();
  if (!deadline_) deadline_ = now;
  if (now < *deadline_) {
    // A timeout leaves the deadline as it is, so the next call goes on waiting for the same slot.
    if (timeout < *deadline_ - now) {
      std::this_thread::sleep_for(timeout);
      return std::unexpected(PatternError{PatternError::Kind::timeout, {}});
    }
    std::this_thread::sleep_until(*deadline_);
  }
  // A short delay keeps the grid and a long one restarts it: with a 20 ms interval and a deadline
  // at 100, a call at 105 leads to 120, but a call at 200 leads to 200, so missed frames don't
  // follow in a burst. An empty pool below still uses up the slot.
  deadline_ = std::max<Clock::time_point>(*deadline_ + interval, now);

  auto lease = pool_->take();
  if (!lease) return std::unexpected(PatternError{PatternError::Kind::pool_empty, {}});
  const std::uint32_t c = counter_++;
  Nv12Picture* picture = lease->get_mut();
  if (picture == nullptr) return std::unexpected(PatternError{PatternError::Kind::pool_empty, {}});
  draw_pattern(*picture, c, drag_, noise_);
  PatternFrame frame;
  frame.capture_us = brindlet_media::now_us();
  frame.frame = c;
  frame.lease = std::move(*lease);
  return frame;
}

std::expected<void, PatternError> PatternSource::reconfigure(std::uint32_t rate_num, std::uint32_t rate_den,
                                                             bool region) {
  // Refused before the rate is stored, so a failed call changes nothing.
  if (region) return std::unexpected(PatternError{PatternError::Kind::unsupported, "pattern regions"});
  rate_num_ = rate_num;
  rate_den_ = rate_den;
  return {};
}

}  // namespace brindlet_pipeline
