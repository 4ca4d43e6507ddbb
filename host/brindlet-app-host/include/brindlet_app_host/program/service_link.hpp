// The social mirror task's link to the service's model, over the real link of
// `brindlet_link`: `connect_service_link` opens it and gives what the task's
// `connect` port gives, and `ModelServiceLink` hands the task the records the
// service sends.
#pragma once

#include "brindlet_app_host/tasks/social_mirror.hpp"

#include <brindlet_link/link.hpp>

#include <optional>
#include <utility>
#include <string>

namespace brindlet_app_host {

/// One connected link to the service's model.
class ModelServiceLink final : public tasks::ServiceLink {
 public:
  explicit ModelServiceLink(brindlet_link::Link link) : link_(std::move(link)), outbox_(std::move(link_.outbox)) {}

  /// The next record from the service; none once the link has ended.
  boost::asio::awaitable<std::optional<brindlet_model::ModelRecord>> next() override;

  /// The link's outbox, once: whoever installs the link holds it from then on.
  /// While the link holds it, the link stays open as long as this object lives.
  std::optional<brindlet_link::LinkOutbox> take_outbox() { return std::exchange(outbox_, std::nullopt); }

  /// The Welcome the service answered the join with.
  const brindlet_msp::Welcome& welcome() const { return link_.welcome; }
  /// Whether the running link has ended.
  bool ended() const { return link_.task.ended(); }

 private:
  brindlet_link::Link link_;
  std::optional<brindlet_link::LinkOutbox> outbox_;  // moved out of `link_`: one sending end
};

/// Opens the link at the model `address` with `token` and this computer's
/// `name` (the Hello's client name). A refusal by the service gives
/// `LinkRefused` with its status; every other failure its display text (which
/// never holds the token). Runs on the runtime the link is to run on.
boost::asio::awaitable<tasks::ConnectResult> connect_service_link(std::string address, std::string token,
                                                                  std::string name,
                                                                  brindlet_link::ConnectOptions options = {});

}  // namespace brindlet_app_host
