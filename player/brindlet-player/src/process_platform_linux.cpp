/*
 * Provides the Linux process hooks, which do nothing, so callers can use the common interface
 * without asking for the platform.
 */
#include "brindlet_player/process_platform.hpp"

namespace brindlet_player {
namespace {

class LinuxProcess final : public ProcessPlatform {
 public:
  void prohibit_activation() override {}
  void begin_activity(std::string_view) override {}
  void end_activity() override {}
};

}  // namespace

std::unique_ptr<ProcessPlatform> make_process_platform() { return std::make_unique<LinuxProcess>(); }

}  // namespace brindlet_player
