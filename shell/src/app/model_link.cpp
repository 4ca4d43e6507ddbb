/*
 * Carries model commands and door updates from the shell to a link running on its own thread. A
 * ModelLink takes one of two forms: a joinable thread fed through a LinkChannel, or a detached
 * thread fed through a send function and watched through a ThreadEnd. The sending methods prefer
 * the function and fall back to the channel, and stop ends either form. For the detached form,
 * commands are first turned into tray requests, with their JSON arguments converted to model
 * values.
 */
#include "brindlet_shell/app/model_link.hpp"

#include <brindlet_reports/crash.hpp>

#include <pthread.h>

#include <cstring>
#include <limits>
#include <system_error>

#include "brindlet_shell/app/events.hpp"
#include "brindlet_shell/door.hpp"
#include "brindlet_shell/link_session.hpp"

namespace brindlet_shell::app {

namespace {

/// How long a quitting shell waits for its link to close its connection.
constexpr std::chrono::milliseconds kLinkEndWait{2000};

}  // namespace

// Returns false, dropping the message, once the channel is closed. The lock is released before the
// notify, so the woken receiver need not wait for it.
bool LinkChannel::send(LinkMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
  return true;
}

// Blocks until there is a message or the channel closes. The queue is tested rather than closed_,
// so messages queued before the close are still handed out; none means closed and drained.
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

// Discards messages until the channel is closed and drained, so that sending keeps succeeding
// meanwhile.
void stand_in_link(LinkChannel& channel, EventProxy /*proxy*/) {
  while (channel.receive()) {
  }
}

ModelLink::ModelLink(std::shared_ptr<LinkChannel> channel, std::thread thread)
    : channel_(std::move(channel)), thread_(std::move(thread)) {}

// Setting the flag under the mutex keeps a waiter from missing it between its test and its sleep.
// A wait_for that begins after the mark returns true at once.
void ThreadEnd::mark() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  ended_.notify_all();
}

bool ThreadEnd::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [this] { return done_; });
}

ModelLink::ModelLink(std::function<bool(LinkMessage)> send, std::shared_ptr<ThreadEnd> ended)
    : send_(std::move(send)), ended_(std::move(ended)) {}

// The link held so far is stopped first, because assigning over a joinable std::thread terminates
// the program. other.send_ is cleared by hand since a moved-from std::function is in an
// unspecified state, and stop would take a non-empty one for a running link.
ModelLink& ModelLink::operator=(ModelLink&& other) noexcept {
  if (this != &other) {
    stop();
    channel_ = std::move(other.channel_);
    thread_ = std::move(other.thread_);
    send_ = std::move(other.send_);
    other.send_ = nullptr;
    ended_ = std::move(other.ended_);
  }
  return *this;
}

ModelLink::~ModelLink() { stop(); }

// Dropping send_ has to come before the wait, as the lost sender is what tells the detached link
// to finish; that wait is bounded at two seconds. The joined form has no limit, so its body must
// return once receive gives none. A second call finds nothing to wait for or join.
void ModelLink::stop() {
  const bool was_real = send_ != nullptr;
  send_ = nullptr;  // the last sender: the link's inputs close
  if (was_real && ended_) (void)ended_->wait_for(kLinkEndWait);
  ended_.reset();
  if (channel_) channel_->close();
  if (thread_.joinable()) thread_.join();
}

bool ModelLink::send_command(ModelCommand command) const {
  if (send_) return send_(std::move(command));
  return channel_ && channel_->send(std::move(command));
}

bool ModelLink::send_door(std::shared_ptr<const Door> door) const {
  if (send_) return send_(DoorUpdate{std::move(door)});
  return channel_ && channel_->send(DoorUpdate{std::move(door)});
}

// Converts recursively, and one value that cannot be converted makes the whole result none. Floats
// reach the default case, so {"a":[1,2.5]} gives none. Unsigned numbers must fit a signed 64-bit
// integer: 9223372036854775807 passes, 9223372036854775808 does not.
std::optional<brindlet_model::Value> model_value(const nlohmann::json& json) {
  namespace bm = brindlet_model;
  switch (json.type()) {
    case nlohmann::json::value_t::null: return bm::Value();
    case nlohmann::json::value_t::boolean: return bm::Value(json.get<bool>());
    case nlohmann::json::value_t::number_integer: return bm::Value(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto n = json.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return bm::Value(static_cast<std::int64_t>(n));
    }
    case nlohmann::json::value_t::string: return bm::Value(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      bm::List list;
      for (const auto& item : json) {
        auto value = model_value(item);
        if (!value) return std::nullopt;
        list.push_back(std::move(*value));
      }
      return bm::Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      bm::Map map;
      for (const auto& [key, item] : json.items()) {
        auto value = model_value(item);
        if (!value) return std::nullopt;
        map.insert_or_assign(key, std::move(*value));
      }
      return bm::Value(std::move(map));
    }
    default: return std::nullopt;
  }
}

// None when the kind has no tag or the arguments are not an object; null arguments count as an
// empty one.
std::optional<link::TrayRequest> tray_request(const ModelCommand& command) {
  const auto tag = link::tag_of_kind(command.kind);
  if (!tag) return std::nullopt;
  auto args = model_value(command.args.is_null() ? nlohmann::json::object() : command.args);
  if (!args || !args->is_map()) return std::nullopt;
  link::TrayRequest request;
  request.name = command.name;
  request.if_rev = command.if_rev;
  request.tag = *tag;
  // The scope is also sent as the value expected for hosting.scope. It must be read before args is
  // moved into the request below.
  if (command.name == "hosting.set") {
    if (const auto* scope = args->at_path(std::vector<std::string>{"scope"})) {
      request.expect = std::make_pair(std::string("hosting.scope"), *scope);
    }
  }
  request.args = std::move(*args);
  return request;
}

// The thread keeps its own shared pointer to the channel, so the reference given to body stays
// valid however long it runs. A std::thread that cannot start throws, which becomes the error text
// here.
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

namespace {

// Everything the detached thread needs, packed together because pthread_create passes a single
// pointer.
struct LinkThread {
  link::Poster poster;
  link::LinkInputs::Receiver inputs;
  std::shared_ptr<ThreadEnd> ended;
};

void* link_thread(void* arg) {
  std::unique_ptr<LinkThread> start(static_cast<LinkThread*>(arg));
  brindlet_reports::crash::prepare_thread();
  ::pthread_setname_np(::pthread_self(), "model-link");
  link::thread_main(std::move(start->poster), std::move(start->inputs));
  // Taken out before start is destroyed so that the mark comes last: a released waiter knows the
  // thread has finished with its poster and inputs.
  auto ended = std::move(start->ended);
  start.reset();
  ended->mark();
  return nullptr;
}

}  // namespace

std::expected<ModelLink, std::string> spawn_model_link(const EventProxy& proxy) {
  auto [sender, receiver] = link::LinkInputs::make();
  auto ended = std::make_shared<ThreadEnd>();
  auto start = std::make_unique<LinkThread>(LinkThread{link::proxy_poster(proxy), std::move(receiver), ended});
  // The attributes ask for a 2 MiB stack (2 << 20 = 2097152 bytes), which std::thread has no means
  // to set. The thread is detached and cannot be joined, so ThreadEnd is how its end is learned.
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, std::size_t{2} << 20);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int failed = ::pthread_create(&thread, &attr, link_thread, start.get());
  ::pthread_attr_destroy(&attr);
  if (failed != 0) return std::unexpected(std::system_category().message(failed));
  (void)start.release();  // the thread owns it now
  // std::function requires a copyable callable, so the sender is held through a shared pointer.
  // The lambda is its holder from here on, and clearing send_ therefore destroys the sender.
  auto shared_sender = std::make_shared<link::LinkInputs::Sender>(std::move(sender));
  return ModelLink([shared_sender](LinkMessage message) {
    if (auto* command = std::get_if<ModelCommand>(&message)) {
      auto request = tray_request(*command);
      if (!request) return false;
      return shared_sender->send(link::LinkInput{std::move(*request)});
    }
    auto& door = std::get<DoorUpdate>(message).door;
    // A null door is sent as its own kind of input, so the link hears that there is no door any
    // more.
    if (!door) return shared_sender->send(link::LinkInput{link::LinkInput::NoDoor{}});
    return shared_sender->send(link::LinkInput{link::LinkInput::Door{std::move(door)}});
  }, std::move(ended));
}

}  // namespace brindlet_shell::app
