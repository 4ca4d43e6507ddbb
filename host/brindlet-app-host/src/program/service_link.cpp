/*
 * Connects to the model service and passes on the records its link receives. The outcome of an
 * attempt becomes a shared ModelServiceLink, a refusal with its status, or the error's text.
 */
#include "brindlet_app_host/program/service_link.hpp"

namespace brindlet_app_host {

namespace asio = boost::asio;

asio::awaitable<std::optional<brindlet_model::ModelRecord>> ModelServiceLink::next() {
  co_return co_await link_.inbound.next();
}

asio::awaitable<tasks::ConnectResult> connect_service_link(std::string address, std::string token, std::string name,
                                                           brindlet_link::ConnectOptions options) {
  auto opened = co_await brindlet_link::Link::connect(std::move(address), std::move(token), std::move(name),
                                                      std::move(options));
  if (opened) co_return tasks::ConnectResult(std::make_shared<ModelServiceLink>(std::move(*opened)));
  // A refusal keeps its own type because AccountSocialPorts::connect shows the service as
  // unreachable for a text result.
  if (opened.error().kind == brindlet_link::LinkError::Kind::Refused) {
    co_return tasks::ConnectResult(tasks::LinkRefused{opened.error().status});
  }
  co_return tasks::ConnectResult(opened.error().display());
}

}  // namespace brindlet_app_host
