// Shared capture: the hub, attaching and detaching tiers, the mailboxes, the shared
// source and the pacer.
#include "media/capture_failure.hpp"
#include "brindlet_pipeline/shared_capture.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace brindlet_pipeline {
namespace {

using Clock = std::chrono::steady_clock;
using brindlet_capture_mac::CaptureError;

// Gives the reason for each refusal. Attached falls through to an empty string, which attach never
// shows, because it asks for a text only after the result turned out to be something else.
std::string attach_text(AttachResult r) {
  switch (r) {
    case AttachResult::NoFreeSlot: return fmt::format("all {} subscriber slots are in use", kSubscriberSlots);
    case AttachResult::AlreadyAttached: return "this subscriber is already attached";
    case AttachResult::Stopped: return "the pipeline has stopped";
    case AttachResult::ThreadRefused: return "the OS refused a subscriber thread";
    case AttachResult::Attached: break;
  }
  return {};
}

StageError build_error(Severity severity, std::string message) {
  return StageError{StageError::Build{severity, std::move(message)}};
}

// Joins a runner's subscriber to a tier's mailbox. It shares ownership of the mailbox with the
// SharedSource, so the mailbox outlives whichever side goes first.
class MailboxSink final : public SubscriberSink {
 public:
  explicit MailboxSink(std::shared_ptr<CaptureMailbox> mailbox) : mailbox_(std::move(mailbox)) {}
  std::expected<void, SinkError> send(const RingItem& item, std::uint32_t) override {
    // A closed mailbox is the only refusal. It becomes PeerGone, the way the runner learns that
    // the tier has left.
    if (!mailbox_->deliver(item)) return std::unexpected(SinkError{SinkError::Kind::PeerGone, {}});
    return {};
  }

 private:
  std::shared_ptr<CaptureMailbox> mailbox_;
};

}  // namespace

// Wraps open_source so that the hub and the chain need not know the capture layer's options, which
// the returned function owns and reuses for every open. Capture errors keep their own mapping
// through capture_failure; build errors keep their message, and their fatal flag picks between
// Fatal and Rebuild.
CaptureOpener capture_layer_opener(brindlet_capture_mac::OpenOptions options) {
  return [options = std::move(options)](const SourceSpec& spec, std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                                        bool hdr) -> std::expected<std::unique_ptr<CaptureSource>, StageError> {
    auto opened = brindlet_capture_mac::capture::open_source(spec, w, h, fps, hdr, options);
    if (opened) return std::move(*opened);
    if (auto* c = std::get_if<CaptureError>(&opened.error().value)) {
      return std::unexpected(capture_failure(std::move(*c)));
    }
    auto& b = std::get<brindlet_capture_mac::OpenError::Build>(opened.error().value);
    return std::unexpected(build_error(b.fatal ? Severity::Fatal : Severity::Rebuild, std::move(b.message)));
  };
}

// --- pacer ---------------------------------------------------------------------------

std::expected<CapturedFrame, CaptureError> FramePacer::next_frame(std::chrono::microseconds timeout) {
  // The target is read afresh on every call, so a tier that joins or leaves changes the pace from
  // the next frame on. No rate object, or a rate of 0, means no pacing.
  const auto r = rate_ ? rate_->load() : 0;
  // last_ is empty until a first frame has arrived, so that frame is never held back.
  if (r != 0 && last_) {
    const auto interval = r == 1 ? std::chrono::nanoseconds(1'000'000'000) : std::chrono::nanoseconds(1'000'000'000 / r);
    const auto due = *last_ + interval;
    const auto now = Clock::now();
    if (now < due) {
      // The next frame is due beyond the caller's timeout, so the inner source is left alone. At
      // 10 fps with the last frame 20 ms ago, 80 ms remain: a 50 ms timeout sleeps its 50 ms and
      // reports Timeout.
      if (due - now >= timeout) {
        std::this_thread::sleep_for(timeout);
        return std::unexpected(CaptureError{CaptureError::Timeout{}});
      }
      // The inner source still gets the full timeout after this sleep, so one call can last nearly
      // twice the timeout.
      std::this_thread::sleep_until(due);
    }
  }
  auto frame = inner_->next_frame(timeout);
  // Only a delivered frame restarts the interval, and it counts from the arrival, not from the due
  // time, so a late frame is not followed by a hurried one.
  if (frame) last_ = Clock::now();
  return frame;
}

// --- mailbox -------------------------------------------------------------------------

bool CaptureMailbox::deliver(const RingItem& item) {
  {
    std::lock_guard lock(lock_);
    if (closed_) return false;
    // An untaken picture is about to be overwritten. The mailbox holds one picture, so a slow tier
    // skips to the newest instead of falling behind.
    if (pending_) ++replaced_;
    pending_ = item.clone();  // the overwritten frame's lease is released here
  }
  cv_.notify_one();
  return true;
}

std::optional<RingItem> CaptureMailbox::take(std::chrono::microseconds timeout) {
  // The deadline is fixed once, so spurious wakeups cannot stretch the wait.
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(lock_);
  while (!pending_) {
    // pending_ is looked at again after a timeout, since a delivery can land just as the wait runs
    // out.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !pending_) return std::nullopt;
  }
  std::optional<RingItem> out = std::move(pending_);
  // A moved-from optional still counts as holding a value. Without the reset the next take would
  // return an emptied item and the next deliver would count a replacement.
  pending_.reset();
  return out;
}

void CaptureMailbox::close() {
  // Declared outside the locked block so that the picture is released after the mutex is free.
  std::optional<RingItem> dropped;
  {
    std::lock_guard lock(lock_);
    closed_ = true;
    dropped = std::move(pending_);
    pending_.reset();
  }
}

std::uint64_t CaptureMailbox::replaced() const {
  std::lock_guard lock(lock_);
  return replaced_;
}

std::unique_ptr<SubscriberSink> mailbox_sink(std::shared_ptr<CaptureMailbox> mailbox) {
  return std::make_unique<MailboxSink>(std::move(mailbox));
}

// --- the capture ---------------------------------------------------------------------

SharedCapture::~SharedCapture() {
  // The stop is requested before the message is sent, so a worker that receives the nudge finds
  // the request already made.
  runner_->request_stop();
  runner_->channel().send({WorkerMessage::Nudge{}});
}

std::optional<SharedCapture::Description> SharedCapture::description() const {
  std::lock_guard lock(description_lock_);
  return description_;
}

// Called from every build of the chain, so a rebuild replaces the size and format that later
// attaches will see. Mailboxes made earlier keep the old ones.
void SharedCapture::set_description(Description d) {
  std::lock_guard lock(description_lock_);
  description_ = d;
}

// Records what one tier wants and sets the shared rate to the highest wish: tiers at 30 and 60
// give 60. A second call for the same subscriber replaces its first.
void SharedCapture::demand(std::uint64_t subscriber, std::uint32_t fps) {
  std::lock_guard lock(demand_lock_);
  demand_[subscriber] = fps;
  std::uint32_t top = 0;
  for (const auto& [_, r] : demand_) top = std::max(top, r);
  // Stored while demand_lock_ is held, so two changes at once cannot leave an outdated maximum
  // behind.
  rate_->store(top);
}

// Recomputes the maximum without this tier. Once the last one is gone the rate is 0, which the
// pacer takes as no limit.
void SharedCapture::forget(std::uint64_t subscriber) {
  std::lock_guard lock(demand_lock_);
  demand_.erase(subscriber);
  std::uint32_t top = 0;
  for (const auto& [_, r] : demand_) top = std::max(top, r);
  rate_->store(top);
}

// --- the shared source ---------------------------------------------------------------

SharedSource::~SharedSource() {
  // The rate drops first, then the closed mailbox makes the next send report PeerGone. The
  // reference to the capture goes last, with the members, and may be the one that stops it.
  capture_->forget(subscriber_);
  mailbox_->close();
}

std::expected<CapturedFrame, CaptureError> SharedSource::next_frame(std::chrono::microseconds timeout) {
  auto item = mailbox_->take(timeout);
  // An empty mailbox looks like a screen without changes, so a tier handles it as it would with a
  // capture of its own.
  if (!item) return std::unexpected(CaptureError{CaptureError::Timeout{}});
  CapturedFrame frame;
  frame.capture_us = item->capture_us;
  frame.arrival_us = item->capture_us;
  frame.picture = std::move(item->surface);
  const auto f = mailbox_->format();
  // Takes bytes 1 to 4 of the format, lowest first, and skips byte 0: 0x0403020107 gives 1, 2, 3,
  // 4.
  for (int i = 0; i < 4; ++i) frame.colour[i] = static_cast<std::uint8_t>(f >> (8 * (i + 1)));
  // Numbers the pictures this tier took, from 1. Pictures replaced in the mailbox leave no gap;
  // replaced() counts them.
  frame.frame_number = ++frames_;
  return frame;
}

std::expected<void, CaptureError> SharedSource::reconfigure(const brindlet_capture_mac::SourceSettings&) {
  return std::unexpected(CaptureError{CaptureError::Unsupported{"a shared capture is configured through its own pipeline"}});
}

// --- the hub -------------------------------------------------------------------------

SharedCaptures::SharedCaptures(RunnerConfig config, CaptureOpener opener, std::uint32_t width, std::uint32_t height,
                               std::uint32_t rate)
    : config_(std::move(config)), opener_(std::move(opener)), width_(width), height_(height), rate_(rate) {}

// Applies to captures started from now on. A running capture keeps the settings it was started
// with, and attach can still join it.
void SharedCaptures::set_capture_settings(std::uint32_t width, std::uint32_t height, std::uint32_t rate) {
  std::lock_guard lock(settings_lock_);
  width_ = width;
  height_ = height;
  rate_ = rate;
}

std::size_t SharedCaptures::live_captures() {
  std::lock_guard lock(captures_lock_);
  return static_cast<std::size_t>(
      std::count_if(captures_.begin(), captures_.end(), [](const Entry& e) { return !e.capture.expired(); }));
}

// Joins the live capture with the same spec and hdr, or starts one, then waits for its description
// and subscribes a new mailbox. The hub keeps only weak references: the returned sources keep a
// capture alive, and dropping the last one stops it. On each error return the local reference is
// dropped too, so a capture nobody else uses goes away.
std::expected<std::unique_ptr<SharedSource>, StageError> SharedCaptures::attach(const SourceSpec& spec,
                                                                               std::uint32_t fps, bool hdr) {
  std::shared_ptr<SharedCapture> capture;
  {
    std::lock_guard lock(captures_lock_);
    std::erase_if(captures_, [](const Entry& e) { return e.capture.expired(); });
    for (const auto& e : captures_) {
      if (e.spec == spec && e.hdr == hdr) {
        // The lock can still fail after the clean-up above, because the last tier may let go at
        // any moment without holding the hub's lock.
        capture = e.capture.lock();
        if (capture) break;
      }
    }
    if (!capture) {
      const auto n = counter_.fetch_add(1);
      RunnerConfig cfg = config_;
      cfg.name = fmt::format("capture{}", n);
      CaptureSettings settings{spec, 0, 0, 0, hdr};
      {
        std::lock_guard s(settings_lock_);
        settings.width = width_;
        settings.height = height_;
        settings.fps = rate_;
      }
      {
        std::lock_guard p(previous_lock_);
        // Hands the new runner the exit gate of the previous capture of the same source, or null
        // when there was none.
        cfg.successor = nullptr;
        for (const auto& [key, gate] : previous_) {
          if (key.first == spec && key.second == hdr) cfg.successor = gate;
        }
      }
      auto runner = Runner::create(std::move(cfg), RingKind::Capture);
      capture = std::make_shared<SharedCapture>(runner);
      // The chain kind receives the capture as a weak reference. A strong one would let the runner
      // keep its own owner alive, and the destructor that stops it would never run.
      auto started = start_supervisor(runner, settings, thread_launcher(capture_chain_kind(opener_, capture)));
      if (!started) {
        return std::unexpected(build_error(Severity::Fatal, "capture pipeline thread: " + started.error()));
      }
      {
        std::lock_guard p(previous_lock_);
        // Keeps one gate for each spec and hdr pair, that of the newest runner.
        std::erase_if(previous_, [&](const auto& e) { return e.first.first == spec && e.first.second == hdr; });
        previous_.emplace_back(std::pair(spec, hdr), runner->exit_gate_handle());
      }
      captures_.push_back(Entry{spec, hdr, capture});
    }
  }

  // Wait (without the hub's lock) until the capture has described its pictures.
  const auto deadline = Clock::now() + config_.build_stall_after;
  std::optional<SharedCapture::Description> description;
  for (;;) {
    const auto state = capture->runner()->state();
    if (state == RunnerState::Stopped) return std::unexpected(build_error(Severity::Rebuild, "shared capture stopped"));
    // A description alone is not enough: build stores it before the chain exists, so the runner
    // must also have got past building.
    if (state == RunnerState::Running || state == RunnerState::Degraded || state == RunnerState::Paused) {
      description = capture->description();
      if (description) break;
    }
    if (Clock::now() >= deadline) {
      return std::unexpected(build_error(Severity::Rebuild, "shared capture did not start in time"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  auto mailbox = std::make_shared<CaptureMailbox>(description->width, description->height, description->format);
  const auto subscriber = capture->next_subscriber();
  const auto attached = capture->runner()->spawn_subscriber(subscriber, mailbox_sink(mailbox));
  if (attached != AttachResult::Attached) {
    // No demand has been registered yet, so closing the mailbox is all there is to undo.
    mailbox->close();
    return std::unexpected(build_error(Severity::Rebuild, "shared capture: " + attach_text(attached)));
  }
  // Comes after the subscription succeeded, so a refused tier never raises the capture rate.
  capture->demand(subscriber, fps);
  return std::make_unique<SharedSource>(std::move(mailbox), std::move(capture), subscriber);
}

}  // namespace brindlet_pipeline
