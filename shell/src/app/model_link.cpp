#include "brindlet_shell/app/model_link.hpp"

#include <brindlet_reports/crash.hpp>

#include <pthread.h>

#include <system_error>

#include "brindlet_shell/app/events.hpp"

namespace brindlet_shell::app {

bool LinkChannel::send(LinkMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
  return true;
}

std::optional<LinkMessage> LinkChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  LinkMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void LinkChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void stand_in_link(LinkChannel& channel, EventProxy /*proxy*/) {
  while (channel.receive()) {
  }
}

ModelLink::ModelLink(std::shared_ptr<LinkChannel> channel, std::thread thread)
    : channel_(std::move(channel)), thread_(std::move(thread)) {}

ModelLink& ModelLink::operator=(ModelLink&& other) noexcept {
  if (this != &other) {
    stop();
    channel_ = std::move(other.channel_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ModelLink::~ModelLink() { stop(); }

void ModelLink::stop() {
  if (channel_) channel_->close();
  if (thread_.joinable()) thread_.join();
}

bool ModelLink::send_command(ModelCommand command) const {
  return channel_ && channel_->send(std::move(command));
}

bool ModelLink::send_door(std::shared_ptr<const Door> door) const {
  return channel_ && channel_->send(DoorUpdate{std::move(door)});
}

std::expected<ModelLink, std::string> spawn_model_link(const EventProxy& proxy, LinkBody body) {
  auto channel = std::make_shared<LinkChannel>();
  try {
    std::thread thread([channel, proxy, body = std::move(body)] {
      brindlet_reports::crash::prepare_thread();
      ::pthread_setname_np(::pthread_self(), "model-link");
      body(*channel, proxy);
    });
    return ModelLink(channel, std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

}  // namespace brindlet_shell::app
