#include "brindlet_app_host/program/marks_start.hpp"

#include "brindlet_app_host/log.hpp"

namespace brindlet_app_host {

std::optional<MarksParts> start_marks(platform::MarksOverlay* overlay, MarksOverlayService* service,
                                      std::shared_ptr<brindlet_marks::MarksRecordSink> records, std::function<void()> wake,
                                      std::uint32_t width, std::uint32_t height) {
  if (overlay == nullptr || service == nullptr) return std::nullopt;
  MarksParts parts;
  parts.hub = service->make_hub(std::move(records), wake);
  parts.inbox = std::make_shared<OverlaySink<MarkMessage>>(std::move(wake));
  service->start(*overlay, parts.hub, width, height, parts.inbox);
  if (auto keys = service->register_draw_keys(); !keys) log::warn("marks", "the Draw keys: " + keys.error());
  return parts;
}

}  // namespace brindlet_app_host
