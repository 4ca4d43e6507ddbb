// A desktop probe for the pointer tests: answers what the test scripts in its
// shared state, and an injector that keeps the touch and pen values it is
// handed (for the checks that compare numbers) before writing its log line.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "brindlet_input/desktop.hpp"
#include "brindlet_input/log_injector.hpp"

namespace brindlet_input::test_support {

struct PointerScript {
  bool can_confine = false;
  std::optional<DesktopPoint> pointer;
  bool own_window = false;  // every point lies on a host window
  bool on_window = true;    // every point lies on the shared window
  bool owner_busy = false;
  bool in_front = true;
  WindowFrame frame;
  std::optional<Rect> area;
};

struct PointerProbe final : DesktopProbe {
  explicit PointerProbe(std::shared_ptr<PointerScript> s) : script(std::move(s)) {}
  bool can_confine() override { return script->can_confine; }
  std::optional<DesktopPoint> pointer_location() override { return script->pointer; }
  bool window_in_front(std::uint64_t) override { return script->in_front; }
  bool point_on_window(std::uint64_t, double, double) override { return script->on_window; }
  WindowFrame window_frame(std::uint64_t) override { return script->frame; }
  std::optional<Rect> pointer_area() override { return script->area; }
  FrontWindow front_window_frame() override { return {}; }
  bool owner_busy() override { return script->owner_busy; }
  bool point_on_own_window(double, double) override { return script->own_window; }
  std::shared_ptr<PointerScript> script;
};

struct Posted {
  std::vector<std::pair<RegionPair, DesktopPoint>> points;  // mouse_absolute calls
  std::vector<ContactAction> touches;
  std::vector<PenEvent> pens;
};

class KeepingInjector final : public LogInjector {
 public:
  explicit KeepingInjector(std::shared_ptr<Posted> posted) : posted_(std::move(posted)) {}
  InputResult mouse_absolute(const RegionPair& region, float x, float y) override {
    posted_->points.emplace_back(region, DesktopPoint{x, y});
    return LogInjector::mouse_absolute(region, x, y);
  }
  InputResult touch(std::uint64_t client, const ContactAction& contact) override {
    posted_->touches.push_back(contact);
    return LogInjector::touch(client, contact);
  }
  InputResult pen(std::uint64_t client, const PenEvent& pen) override {
    posted_->pens.push_back(pen);
    return LogInjector::pen(client, pen);
  }

 private:
  std::shared_ptr<Posted> posted_;
};

}  // namespace brindlet_input::test_support
