/*
 * Starts the input runtime from three parts picked by mode: an injector, a pad driver and a
 * desktop probe. Real mode uses XTest and uinput, and the other running mode uses the logging
 * pair. The runtime takes ownership of all three.
 */
#include "brindlet_app_host/program/input_start.hpp"

#include "brindlet_app_host/log.hpp"

#include <brindlet_input/log_injector.hpp>
#include <brindlet_input_mac/uinput_pad_driver.hpp>
#include <brindlet_input_mac/x11_desktop_probe.hpp>
#include <brindlet_input_mac/xtest_injector.hpp>

namespace brindlet_app_host {

namespace bi = brindlet_input;

std::expected<std::shared_ptr<bi::InputRuntime>, std::string> start_input_runtime(const InputStart& start) {
  // Off is a success that holds a null pointer, not an error.
  if (start.mode == InputMode::off) return std::shared_ptr<bi::InputRuntime>();
  const char* display = start.display ? start.display->c_str() : nullptr;
  std::unique_ptr<bi::DesktopProbe> probe;
  if (start.x11_platform) probe = brindlet_input_mac::X11DesktopProbe::open(display);
  // Also covers an X11 probe that could not be opened, so the runtime always gets a probe.
  if (!probe) probe = std::make_unique<bi::UnknowingDesktopProbe>();
  std::unique_ptr<bi::Injector> injector;
  std::unique_ptr<bi::PadDriver> pads;
  if (start.mode == InputMode::real) {
    auto xtest = brindlet_input_mac::XTestInjector::open(display);
    // An unavailable injector is only logged; the start goes on with it.
    if (const auto why = xtest->unavailable()) {
      log::to("host")->warn("{}", bi::InputError(bi::InputError::Unavailable{*why}).fmt());
    }
    injector = std::move(xtest);
    pads = std::make_unique<brindlet_input_mac::UinputPadDriver>();
  } else {
    injector = std::make_unique<bi::LogInjector>();
    pads = std::make_unique<bi::LogPadDriver>();
  }
  auto runtime = bi::InputRuntime::start(bi::InputConfig::defaults(), std::move(injector), std::move(pads),
                                         std::move(probe));
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  return std::make_shared<bi::InputRuntime>(std::move(*runtime));
}

}  // namespace brindlet_app_host
