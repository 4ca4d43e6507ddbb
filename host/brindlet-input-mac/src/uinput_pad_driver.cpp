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
#include <thread>
#include <system_error>

#include <fmt/format.h>

namespace brindlet_input_mac {

using brindlet_input::FeedbackSink;
using brindlet_input::InputError;
using brindlet_input::InputResult;
using brindlet_input::PadDescription;
using brindlet_input::PadFeedback;
using brindlet_input::PadState;

namespace {

constexpr int max_effects = 16;

// The pad state's buttons (XInput layout) as evdev keys. The face buttons
// follow the Linux Xbox driver (X is BTN_X, Y is BTN_Y), which is what games
// and SDL on Linux expect of a pad of this layout.
struct ButtonKey {
  std::uint32_t bit;
  std::uint16_t code;
};
constexpr ButtonKey button_keys[] = {
    {0x1000, BTN_A},      {0x2000, BTN_B},     {0x4000, BTN_X},      {0x8000, BTN_Y},
    {0x0100, BTN_TL},     {0x0200, BTN_TR},    {0x0020, BTN_SELECT}, {0x0010, BTN_START},
    {0x0400, BTN_MODE},   {0x0040, BTN_THUMBL}, {0x0080, BTN_THUMBR},
};
constexpr std::uint32_t dpad_up = 0x1, dpad_down = 0x2, dpad_left = 0x4, dpad_right = 0x8;

std::string system_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

InputError failed(std::string_view what) { return InputError(InputError::Failed{system_text(what)}); }

// Sticks arrive with y upwards; evdev's y grows downwards.
std::int32_t down_axis(std::int16_t up) { return std::clamp(-std::int32_t{up}, -32768, 32767); }

}  // namespace

struct UinputPadDriver::Pad {
  int fd = -1;
  int stop_fd = -1;
  std::thread reader;
  std::string sysname;

  std::mutex mutex;  // guards `sink` and `controller` against the reader
  std::shared_ptr<FeedbackSink> sink;
  std::uint8_t controller = 0;

  // Uploaded rumble effects (strong, weak), by effect id; touched only by the reader.
  std::array<std::pair<std::uint16_t, std::uint16_t>, max_effects> effects{};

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

  void feedback(std::uint16_t strong, std::uint16_t weak) {
    std::shared_ptr<FeedbackSink> to;
    std::uint8_t n = 0;
    {
      std::lock_guard lock(mutex);
      to = sink;
      n = controller;
    }
    if (to) to->controller_feedback(PadFeedback{n, PadFeedback::Rumble{strong, weak}});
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
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      input_event ev{};
      while (::read(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) handle(ev);
    }
  }

  void handle(const input_event& ev) {
    if (ev.type == EV_UINPUT && ev.code == UI_FF_UPLOAD) {
      uinput_ff_upload up{};
      up.request_id = static_cast<std::uint32_t>(ev.value);
      if (::ioctl(fd, UI_BEGIN_FF_UPLOAD, &up) < 0) return;
      if (up.effect.type == FF_RUMBLE && up.effect.id >= 0 && up.effect.id < max_effects) {
        effects[static_cast<std::size_t>(up.effect.id)] = {up.effect.u.rumble.strong_magnitude,
                                                           up.effect.u.rumble.weak_magnitude};
        up.retval = 0;
      } else {
        up.retval = -EINVAL;
      }
      ::ioctl(fd, UI_END_FF_UPLOAD, &up);
    } else if (ev.type == EV_UINPUT && ev.code == UI_FF_ERASE) {
      uinput_ff_erase er{};
      er.request_id = static_cast<std::uint32_t>(ev.value);
      if (::ioctl(fd, UI_BEGIN_FF_ERASE, &er) < 0) return;
      if (er.effect_id < static_cast<std::uint32_t>(max_effects)) effects[er.effect_id] = {};
      er.retval = 0;
      ::ioctl(fd, UI_END_FF_ERASE, &er);
    } else if (ev.type == EV_FF && ev.code < max_effects) {
      // A play (value: repeat count) or a stop (0) of an uploaded effect.
      const auto [strong, weak] = effects[ev.code];
      if (ev.value > 0) {
        feedback(strong, weak);
      } else {
        feedback(0, 0);
      }
    }
  }
};

UinputPadDriver::UinputPadDriver(std::string device) : device_(std::move(device)) {}

UinputPadDriver::~UinputPadDriver() = default;

InputResult UinputPadDriver::create(std::uint8_t slot, std::uint8_t controller, const PadDescription& description,
                                    std::shared_ptr<FeedbackSink> sink) {
  if (slot >= pads_.size()) return std::unexpected(InputError(InputError::SlotNotAttached{slot}));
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
  for (const ButtonKey& b : button_keys) ok = ok && set(UI_SET_KEYBIT, b.code);
  if (!ok) return std::unexpected(failed("set up the virtual gamepad"));

  auto axis = [&](std::uint16_t code, std::int32_t min, std::int32_t max, std::int32_t flat) {
    uinput_abs_setup a{};
    a.code = code;
    a.absinfo.minimum = min;
    a.absinfo.maximum = max;
    a.absinfo.flat = flat;
    return ::ioctl(fd, UI_ABS_SETUP, &a) >= 0;
  };
  ok = axis(ABS_X, -32768, 32767, 128) && axis(ABS_Y, -32768, 32767, 128) && axis(ABS_RX, -32768, 32767, 128) &&
       axis(ABS_RY, -32768, 32767, 128) && axis(ABS_Z, 0, 255, 0) && axis(ABS_RZ, 0, 255, 0) &&
       axis(ABS_HAT0X, -1, 1, 0) && axis(ABS_HAT0Y, -1, 1, 0);
  if (!ok) return std::unexpected(failed("set up the virtual gamepad's axes"));

  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.version = 1;
  // The identity tells the viewer's controllers apart on this computer.
  const auto name = fmt::format("Brindlet virtual gamepad {} ({:016x})", slot, description.identity);
  std::snprintf(setup.name, sizeof setup.name, "%s", name.c_str());
  setup.ff_effects_max = max_effects;
  if (::ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ::ioctl(fd, UI_DEV_CREATE) < 0) {
    return std::unexpected(failed("create the virtual gamepad"));
  }
  char sys[64] = {};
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
  // One report per state: every button, the eight axes, then the report's end.
  std::array<input_event, std::size(button_keys) + 9> events{};
  std::size_t count = 0;
  auto put = [&](std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event& ev = events[count++];
    ev.type = type;
    ev.code = code;
    ev.value = value;
  };
  for (const ButtonKey& b : button_keys) put(EV_KEY, b.code, (s.buttons & b.bit) ? 1 : 0);
  put(EV_ABS, ABS_X, s.left_x);
  put(EV_ABS, ABS_Y, down_axis(s.left_y));
  put(EV_ABS, ABS_RX, s.right_x);
  put(EV_ABS, ABS_RY, down_axis(s.right_y));
  put(EV_ABS, ABS_Z, s.left_trigger);
  put(EV_ABS, ABS_RZ, s.right_trigger);
  put(EV_ABS, ABS_HAT0X, ((s.buttons & dpad_right) ? 1 : 0) - ((s.buttons & dpad_left) ? 1 : 0));
  put(EV_ABS, ABS_HAT0Y, ((s.buttons & dpad_down) ? 1 : 0) - ((s.buttons & dpad_up) ? 1 : 0));
  put(EV_SYN, SYN_REPORT, 0);
  const auto bytes = static_cast<ssize_t>(count * sizeof(input_event));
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
