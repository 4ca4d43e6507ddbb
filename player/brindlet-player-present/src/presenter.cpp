/*
 * Carries a frame from acquiring the window's framebuffer to presenting it. Presenter::acquire
 * must come first, and its result is handed to present, which fits the output to the frame, draws,
 * waits if pacing is smooth, and shows the result. Changing the output invalidates the framebuffer
 * already taken, so present then acquires another. The last new frame shown is kept, so a call
 * without one can draw it again. The helpers around this choose HDR or SDR output, encode HDR
 * metadata, and report failures and the first picture.
 */
#include <brindlet_player_present/presenter.hpp>

#include <brindlet_player_present/render_shared.hpp>

#include <brindlet_media/clock.hpp>

#include <algorithm>
#include <cmath>
#include <thread>

namespace brindlet_player_present {

namespace {

using brindlet_player_decode::DecodedFrame;
using brindlet_player_decode::HdrMetadata;

constexpr std::uint8_t kTransferPq = 16;
constexpr std::uint8_t kTransferHlg = 18;

// Deadlines are steady-clock times, so a change of the wall clock neither stretches nor cuts a
// hold.
class SteadyPresentClock final : public PresentClock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(Instant deadline) override {
    // sleep_until resumes after a signal by itself: it sleeps to the deadline.
    std::this_thread::sleep_until(deadline);
  }
};

// Advances the caller's pointer, so consecutive calls append. There is no bounds check: the
// destination must have room.
void put_be16(std::uint8_t*& out, std::uint16_t v) {
  *out++ = static_cast<std::uint8_t>(v >> 8);
  *out++ = static_cast<std::uint8_t>(v);
}

void put_be32(std::uint8_t*& out, std::uint32_t v) {
  put_be16(out, static_cast<std::uint16_t>(v >> 16));
  put_be16(out, static_cast<std::uint16_t>(v));
}

PresentError surface_error(const char* detail) { return {PresentError::Kind::Surface, detail}; }

}  // namespace

PresentClock& PresentClock::system() {
  // Built on first use and kept until the program ends, so presenters can hold a plain pointer to
  // it.
  static SteadyPresentClock clock;
  return clock;
}

// Stands in for an HDR frame that carries no metadata. Chromaticities are in steps of 0.00002, so
// 35400 is 0.708; luminances are in steps of 0.0001 cd/m², so the range is 0.005 to 1000.
HdrMetadata default_hdr_metadata() {
  HdrMetadata m;
  m.mastering.red = {35400, 14600};
  m.mastering.green = {8500, 39850};
  m.mastering.blue = {6550, 2300};
  m.mastering.white = {15635, 16450};
  m.mastering.max_luminance = 10'000'000;
  m.mastering.min_luminance = 50;
  return m;
}

LayerMetadata LayerMetadata::of(const HdrMetadata& record) {
  const auto& d = record.mastering;
  const brindlet_player_decode::Chromaticity zero{};
  // Without a peak luminance or any primaries the record cannot describe a mastering display, so
  // plain luminance values are returned instead of blocks. A missing peak counts as 1000 cd/m².
  if (d.max_luminance == 0 || (d.red == zero && d.green == zero && d.blue == zero)) {
    const double max = d.max_luminance == 0 ? 1000.0 : d.max_luminance / 10000.0;
    return {Luminance{d.min_luminance / 10000.0, max, 203}};
  }
  Blocks blocks;
  std::uint8_t* out = blocks.display.data();
  // The order green, blue, red, white is part of the encoded layout and must stay. Four colours of
  // 4 bytes and two luminances of 4 bytes make 24 bytes, all big-endian.
  for (const auto& c : {d.green, d.blue, d.red, d.white}) {
    put_be16(out, c.x);
    put_be16(out, c.y);
  }
  put_be32(out, d.max_luminance);
  put_be32(out, d.min_luminance);
  if (record.content_light.any()) {
    std::array<std::uint8_t, 4> content{};
    out = content.data();
    put_be16(out, record.content_light.max_cll);
    put_be16(out, record.content_light.max_fall);
    blocks.content = content;
  }
  return {blocks};
}

// Both PQ and HLG streams lead to PQ output, provided the display is HDR capable and offers one of
// the two formats; the first match in the surface's own order wins. Everything else falls back to
// SDR.
OutputChoice choose_output(std::uint8_t transfer, bool hdr_capable, const SurfaceCapabilities& capabilities) {
  if ((transfer == kTransferPq || transfer == kTransferHlg) && hdr_capable) {
    for (const SurfaceFormat format : capabilities.pq_formats)
      if (format == SurfaceFormat::Rgb10a2Unorm || format == SurfaceFormat::Rgba16Float) return {format, true};
  }
  return {choose_format(capabilities).value_or(SurfaceFormat::Bgra8Unorm), false};
}

// Returns how long after the previous present the next one should wait. The rates are fixed by the
// first call and later arguments are ignored until a reset. At 24 fps on a 60 Hz display the hold
// is 41.67 - 8.33 = 33.33 ms, half a refresh short of the frame period.
std::chrono::nanoseconds SmoothPacing::hold(double fps, double refresh_hz, std::chrono::nanoseconds acquire_wait) {
  if (!state_) {
    // A stream without a usable rate is not held: a zero rate would hold forever.
    const double frame_period = fps > 0 && std::isfinite(fps) ? 1.0 / fps : 0.0;
    // The floor of 1 Hz keeps the division below finite when the display reports zero or nonsense.
    const double refresh = std::isfinite(refresh_hz) ? std::max(refresh_hz, 1.0) : 1.0;
    state_ = State{frame_period, 1.0 / refresh, 0};
  }
  State& s = *state_;
  double hold = std::max(s.frame_period - 0.5 * s.refresh_period, 0.0);
  const double wait = std::chrono::duration<double>(acquire_wait).count();
  if (wait >= 0.5 * s.refresh_period) {
    // The display keeps us waiting: catch up one refresh on the sixth frame.
    if (++s.late >= 6) {
      // Continuing that example, the sixth late frame in a row is held for 41.67 - 25 = 16.67 ms.
      // At 60 fps the difference is negative and the hold becomes 0.
      hold = std::max(s.frame_period - 1.5 * s.refresh_period, 0.0);
      s.late = 0;
    }
  } else {
    // One acquire shorter than half a refresh ends the run, so only consecutive late frames add
    // up.
    s.late = 0;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(hold));
}

// The drawer captures the renderer by reference, so the renderer must outlive it and any presenter
// that holds it.
FrameDrawer draw_with(Renderer& renderer) {
  return [&renderer](unsigned framebuffer, SurfaceFormat format, std::uint32_t width, std::uint32_t height,
                     const FrameParams& params) { return renderer.draw(framebuffer, format, width, height, params); };
}

// The surface, metadata sink and reporter are kept as plain pointers and must outlive the
// presenter. The reset count is read from the member target_, as the parameter has already been
// moved from, so target_ has to stay declared ahead of pacing_resets_seen_.
Presenter::Presenter(WindowTarget target, FrameSurface& frames, HdrMetadataSink& metadata, FrameDrawer draw,
                     RunReporter& reporter, OffscreenSettings offscreen, PresentClock::Instant run_start)
    : first_picture_start(run_start),
      target_(std::move(target)),
      frames_(&frames),
      metadata_sink_(&metadata),
      draw_(std::move(draw)),
      reporter_(&reporter),
      clock_(&PresentClock::system()),
      offscreen_(std::move(offscreen)),
      pacing_resets_seen_(target_.pacing_resets()) {}

std::expected<AcquiredFrame, PresentError> Presenter::acquire(bool want_glass) {
  const std::uint64_t start_us = brindlet_media::now_us();
  const PresentClock::Instant start = clock_->now();
  std::optional<GlassSlot> slot;
  if (glass_callback_ && want_glass) {
    slot.emplace();
    Glass::arm(GlassRequest{*slot, glass_callback_});
  }
  const FrameSurface::Texture texture = frames_->acquire();
  // Disarmed before the outcome is examined, so no error return leaves this request armed for a
  // later acquire.
  Glass::arm(std::nullopt);
  switch (texture.outcome) {
    case FrameSurface::Outcome::success:
    case FrameSurface::Outcome::suboptimal: break;
    case FrameSurface::Outcome::timeout: return std::unexpected(surface_error("acquire timed out"));
    case FrameSurface::Outcome::occluded: return std::unexpected(PresentError{PresentError::Kind::Occluded, {}});
    case FrameSurface::Outcome::outdated:
      // Reconfigured at once, but this attempt still fails; the next acquire works with the new
      // configuration.
      target_.configure_again();
      return std::unexpected(surface_error("surface outdated; reconfigured"));
    case FrameSurface::Outcome::validation: return std::unexpected(surface_error("validation"));
  }
  AcquiredFrame frame;
  // Pacing uses this wait as its sign of a late display, so it covers only the time up to the
  // return of the surface's acquire.
  frame.acquire_wait = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now() - start);
  frame.acquire_start_us = start_us;
  frame.acquired_us = brindlet_media::now_us();
  frame.glass_slot = std::move(slot);
  frame.texture = texture.framebuffer;
  frame.want_glass = want_glass;
  return frame;
}

std::expected<void, PresentError> Presenter::follow_output(const DecodedFrame& frame, bool& reconfigured) {
  const DisplayFacts& facts = target_.display_facts();
  const OutputChoice wanted = choose_output(frame.transfer, facts.hdr_capable, target_.capabilities());
  // Switched only on a real difference, since a switch costs the framebuffer already acquired.
  if (wanted.format != target_.configuration().format || wanted.hdr != target_.hdr_on()) {
    target_.set_output(wanted.format, wanted.hdr);
    reconfigured = true;
  }
  target_.set_output_sdr_white(facts.sdr_white);
  if (!target_.hdr_on()) return {};
  const HdrMetadata record = frame.hdr.value_or(default_hdr_metadata());
  // Metadata goes out again only when the record differs from the last one sent or the target has
  // marked it invalid.
  if (target_.hdr_metadata_valid() && metadata_cache_ == record) return {};
  metadata_sink_->set_metadata(LayerMetadata::of(record));
  metadata_cache_ = record;
  target_.set_hdr_metadata_valid(true);
  return {};
}

std::expected<PresentTimes, PresentError> Presenter::present(AcquiredFrame acquired, const DecodedFrame* frame,
                                                              double fps) {
  // SmoothPacing keeps the rates of its first call, so a reset counted by the target has to be
  // passed on before a new refresh rate takes effect.
  if (target_.pacing_resets() != pacing_resets_seen_) {
    pacing_resets_seen_ = target_.pacing_resets();
    pacing_.reset();
  }
  if (frame != nullptr) {
    bool reconfigured = false;
    if (auto done = follow_output(*frame, reconfigured); !done) return std::unexpected(done.error());
    if (reconfigured) {
      // The texture was taken in the old format: it is dropped unpresented.
      auto again = acquire(acquired.want_glass);
      if (!again) return std::unexpected(again.error());
      acquired = std::move(*again);
    }
  }

  FrameParams params;
  // Without a new frame the last one is drawn again; before any frame has been shown, the picture
  // is null.
  params.picture = frame != nullptr ? frame : (last_frame_ ? &*last_frame_ : nullptr);
  params.sdr_white = target_.output_sdr_white();
  params.pq_output = target_.hdr_on();
  params.effect = prepared.effect;
  params.view = prepared.view;
  params.draw_layers = prepared.draw_layers;
  const SurfaceConfiguration& configuration = target_.configuration();
  if (auto drawn = draw_(acquired.texture, configuration.format, configuration.width, configuration.height, params);
      !drawn)
    return std::unexpected(drawn.error());

  PresentTimes times;
  if (target_.present_choice() == PresentMode::smooth) {
    // Called even when there is no previous present to wait from, so the rates and the late count
    // start with the first frame. Drawing is already done here, leaving only the present for after
    // the deadline.
    const std::chrono::nanoseconds hold = pacing_.hold(fps, target_.refresh_rate(), acquired.acquire_wait);
    if (previous_present_) {
      const PresentClock::Instant deadline = *previous_present_ + hold;
      const PresentClock::Instant before = clock_->now();
      if (deadline > before) {
        clock_->sleep_until(deadline);
        times.held = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now() - before);
      }
    }
  }
  // The mask keeps 31 bits, so the stored number is never negative: 0x80000005 becomes 5. It is
  // stored before the present, so the slot names the frame by the time it can reach the screen.
  if (frame != nullptr && acquired.glass_slot)
    acquired.glass_slot->store(static_cast<std::int32_t>(frame->frame_seq & 0x7FFF'FFFFu));

  frames_->present(acquired.texture);
  // Read after the present returns; the next hold is measured from here.
  previous_present_ = clock_->now();
  times.presented_us = brindlet_media::now_us();
  times.acquired_us = acquired.acquired_us;
  times.hdr = target_.hdr_on();
  if (frame != nullptr) {
    times.frame_us = frame->decode_end_us;
    // Rendering cannot begin before the frame is decoded: with decoding finished at 5000 and the
    // acquire started at 4200, the start is 5000.
    times.render_start_us = std::max(frame->decode_end_us, acquired.acquire_start_us);
    times.frame_id = frame->frame_seq;
    // Replaced only after a successful present, so an error return keeps the earlier frame for
    // redrawing.
    last_frame_ = *frame;
  } else {
    times.frame_us = times.render_start_us = acquired.acquire_start_us;
  }
  return times;
}

namespace present {

void note_outcome(Presenter& presenter, RenderShared& shared, const PresentError& error) {
  switch (error.kind) {
    // Surface errors cost one frame and are passed over without a report or a flag.
    case PresentError::Kind::Surface: return;
    case PresentError::Kind::Occluded:
      shared.occluded_frames.fetch_add(1, std::memory_order_relaxed);
      // Every skipped frame is counted, but the line is written only while no start time is set,
      // so a long occlusion does not flood the report.
      if (!presenter.occluded_since) {
        presenter.occluded_since = std::chrono::steady_clock::now();
        presenter.reporter().line("brindlet-player: window occluded: frames are not presented");
      }
      return;
    case PresentError::Kind::NoAdapter:
    case PresentError::Kind::Gpu:
    case PresentError::Kind::Import:
      presenter.reporter().error_event("render", error.text());
      shared.render_error.store(1, std::memory_order_relaxed);
      return;
  }
}

}  // namespace present

void FirstPicture::emit(std::optional<PresentClock::Instant>& start, bool offscreen, RunReporter& reporter,
                        PresentClock& clock) {
  if (!start) return;
  // Emptying `start` before reporting makes this happen once: later calls with the same variable
  // return at once, whether the first picture was presented or captured off screen.
  const PresentClock::Instant began = *std::exchange(start, std::nullopt);
  const auto elapsed = clock.now() - began;
  // A negative duration becomes 0 instead of wrapping to a huge unsigned number.
  const std::uint64_t elapsed_ms =
      elapsed.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) : 0;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t unix_us =
      since_epoch.count() > 0
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count())
          : 0;
  reporter.milestone(offscreen ? "first_frame_offscreen" : "first_frame_presented");
  reporter.first_picture(elapsed_ms, unix_us, offscreen);
}

Presenter Glass::attach(WindowTarget target, FrameSurface& frames, HdrMetadataSink& metadata, FrameDrawer draw,
                        RunReporter& reporter, GlassProbe& probe, std::shared_ptr<RenderShared> shared,
                        OffscreenSettings offscreen, PresentClock::Instant run_start) {
  Presenter presenter(std::move(target), frames, metadata, std::move(draw), reporter, std::move(offscreen), run_start);
  auto callback = std::make_shared<const GlassCallback>(std::move(shared));
  // If the probe fails, the presenter still works: its callback stays empty, so acquire never arms
  // a request, and one line reports it.
  if (probe.make_probe())
    presenter.glass_callback_ = std::move(callback);
  else
    reporter.line(kNoGlassLine);
  return presenter;
}

}  // namespace brindlet_player_present
