/*
 * Gives each filled pad slot its own uinput descriptor, reader thread and feedback target, all
 * owned by one `Pad`. State flows down: `update` turns a `PadState` into evdev events and writes
 * them in one call. Rumble flows up: the reader polls the same descriptor, answers effect uploads
 * and erases, and hands plays to the current sink. `create` must succeed before `reattach` or
 * `update` can reach a device, and dropping the `Pad` stops the thread before the device goes.
 */
#include "brindlet_input_mac/uinput_pad_driver.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "uinput_report.hpp"

namespace brindlet_input_mac {

using brindlet_input::FeedbackSink;
using brindlet_input::InputError;
using brindlet_input::InputResult;
using brindlet_input::PadDescription;
using brindlet_input::PadFeedback;
using brindlet_input::PadState;

namespace {

std::string system_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Reads `errno`, so call it straight after the failing call, before anything else can overwrite
// it.
InputError failed(std::string_view what) { return InputError(InputError::Failed{system_text(what)}); }

}  // namespace

// The reader holds a bare pointer to this object, so it must not move in memory; moving the
// `unique_ptr` that owns it leaves it in place.
struct UinputPadDriver::Pad {
  int fd = -1;
  int stop_fd = -1;
  std::thread reader;
  std::string sysname;

  std::mutex mutex;  // guards `sink` and `controller` against the reader
  std::shared_ptr<FeedbackSink> sink;
  std::uint8_t controller = 0;

  report::Effects effects;  // touched only by the reader

  // Order matters: the eventfd write wakes the poll, the join waits out any feedback call in
  // progress, and only then are the descriptors closed, so the reader never uses a closed or
  // reused number. A `Pad` dropped halfway through `create` has no thread and skips the first
  // step.
  ~Pad() {
    if (reader.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      reader.join();
    }
    if (fd >= 0) {
      ::ioctl(fd, UI_DEV_DESTROY);
      ::close(fd);
    }
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void feedback(const PadFeedback::Rumble& rumble) {
    std::shared_ptr<FeedbackSink> to;
    std::uint8_t n = 0;
    {
      // Copies under the lock and calls the sink after it, so a slow sink does not hold up
      // `reattach`, and the copied pointer keeps the old sink alive if it is replaced meanwhile.
      std::lock_guard lock(mutex);
      to = sink;
      n = controller;
    }
    if (to) to->controller_feedback(PadFeedback{n, rumble});
  }

  // Answers the kernel's force-feedback requests until told to stop.
  void read_loop() {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      // Without this return a broken device would make each following poll return at once, and the
      // loop would spin.
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      // The descriptor is non-blocking, so an empty queue ends the inner loop instead of hanging
      // the thread where a stop could not reach it.
      input_event ev{};
      while (::read(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) handle(ev);
    }
  }

  void handle(const input_event& ev) {
    if (ev.type == EV_UINPUT && ev.code == UI_FF_UPLOAD) {
      uinput_ff_upload up{};
      // The event's value is the request id; the begin call uses it to fill in the effect, and the
      // game's own upload call waits until the end call hands back `retval`.
      up.request_id = static_cast<std::uint32_t>(ev.value);
      if (::ioctl(fd, UI_BEGIN_FF_UPLOAD, &up) < 0) return;
      up.retval = effects.upload(up.effect);
      ::ioctl(fd, UI_END_FF_UPLOAD, &up);
    } else if (ev.type == EV_UINPUT && ev.code == UI_FF_ERASE) {
      uinput_ff_erase er{};
      er.request_id = static_cast<std::uint32_t>(ev.value);
      if (::ioctl(fd, UI_BEGIN_FF_ERASE, &er) < 0) return;
      effects.erase(er.effect_id);
      er.retval = 0;
      ::ioctl(fd, UI_END_FF_ERASE, &er);
    } else if (ev.type == EV_FF) {
      if (const auto rumble = effects.play(ev.code, ev.value)) feedback(*rumble);
    }
  }
};

UinputPadDriver::UinputPadDriver(std::string device) : device_(std::move(device)) {}

UinputPadDriver::~UinputPadDriver() = default;

InputResult UinputPadDriver::create(std::uint8_t slot, std::uint8_t controller, const PadDescription&,
                                    std::shared_ptr<FeedbackSink> sink) {
  if (slot >= pads_.size()) return std::unexpected(InputError(InputError::SlotNotAttached{slot}));
  // The old device goes first, so a failure further down leaves the slot empty.
  pads_[slot].reset();
  auto pad = std::make_unique<Pad>();
  pad->fd = ::open(device_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (pad->fd < 0) return std::unexpected(InputError(InputError::Unavailable{refusal}));
  pad->sink = std::move(sink);
  pad->controller = controller;
  const int fd = pad->fd;

  auto set = [&](unsigned long request, int value) { return ::ioctl(fd, request, value) >= 0; };
  bool ok = set(UI_SET_EVBIT, EV_KEY) && set(UI_SET_EVBIT, EV_ABS) && set(UI_SET_EVBIT, EV_FF) &&
            set(UI_SET_FFBIT, FF_RUMBLE);
  // Once one call fails the rest are skipped, which keeps its `errno` for the message.
  for (const report::ButtonKey& b : report::button_keys) ok = ok && set(UI_SET_KEYBIT, b.code);
  if (!ok) return std::unexpected(failed("set up the virtual gamepad"));

  for (const report::Axis& a : report::axes) {
    uinput_abs_setup setup{};
    setup.code = a.code;
    setup.absinfo.minimum = a.min;
    setup.absinfo.maximum = a.max;
    setup.absinfo.flat = a.flat;
    ok = ok && ::ioctl(fd, UI_ABS_SETUP, &setup) >= 0;
  }
  if (!ok) return std::unexpected(failed("set up the virtual gamepad's axes"));

  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.version = 1;
  // The name shows the slot only: the identity derives from the viewer's
  // key, which other users of this computer have no business seeing.
  const auto name = fmt::format("Brindlet virtual gamepad {}", slot);
  std::snprintf(setup.name, sizeof setup.name, "%s", name.c_str());
  // Matches the table in `Effects`: the kernel then hands out ids 0 to 15.
  setup.ff_effects_max = report::Effects::capacity;
  if (::ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ::ioctl(fd, UI_DEV_CREATE) < 0) {
    return std::unexpected(failed("create the virtual gamepad"));
  }
  char sys[64] = {};
  // One byte is held back so that the zeroed buffer stays terminated; a failure here only leaves
  // the name empty.
  if (::ioctl(fd, UI_GET_SYSNAME(sizeof sys - 1), sys) >= 0) pad->sysname = sys;

  pad->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (pad->stop_fd < 0) return std::unexpected(failed("create the virtual gamepad's wake"));
  try {
    Pad* raw = pad.get();
    pad->reader = std::thread([raw] { raw->read_loop(); });
  } catch (const std::system_error&) {
    return std::unexpected(InputError(InputError::Failed{"spawn the virtual gamepad's feedback thread"}));
  }
  pads_[slot] = std::move(pad);
  return {};
}

InputResult UinputPadDriver::reattach(std::uint8_t slot, std::uint8_t controller, std::shared_ptr<FeedbackSink> sink) {
  if (slot >= pads_.size() || !pads_[slot]) return std::unexpected(InputError(InputError::SlotNotAttached{slot}));
  Pad& pad = *pads_[slot];
  std::lock_guard lock(pad.mutex);
  pad.sink = std::move(sink);
  pad.controller = controller;
  return {};
}

void UinputPadDriver::release(std::uint8_t slot) {
  if (slot < pads_.size()) pads_[slot].reset();
}

InputResult UinputPadDriver::update(std::uint8_t slot, const PadState& s) {
  if (slot >= pads_.size() || !pads_[slot]) return {};
  const report::Report events = report::state_report(s);
  const auto bytes = static_cast<ssize_t>(sizeof events);
  if (::write(pads_[slot]->fd, events.data(), static_cast<std::size_t>(bytes)) != bytes) {
    return std::unexpected(failed("write to the virtual gamepad"));
  }
  return {};
}

std::optional<std::string> UinputPadDriver::sysname(std::uint8_t slot) const {
  if (slot >= pads_.size() || !pads_[slot] || pads_[slot]->sysname.empty()) return std::nullopt;
  return pads_[slot]->sysname;
}

}  // namespace brindlet_input_mac
