/*
 * Turns one command from the player into the control messages it needs. carry_out() picks the
 * branch by the command's kind, and three small coroutines serialize a message and hand its kind
 * and body to ports.control. Clipboard records go to ports.clipboard instead, and are dropped when
 * that port is not set. Local track state is changed before the matching message is written.
 */
#include "brindlet_player/net/net_commands.hpp"

#include <utility>

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_player/net/subscriptions.hpp"
#include "../overloaded.hpp"

namespace brindlet_player::net {

namespace msp = brindlet_msp;

namespace {

constexpr auto subscribe_kind = static_cast<std::uint8_t>(msp::ControlKind::subscribe);
constexpr auto unsubscribe_kind = static_cast<std::uint8_t>(msp::ControlKind::unsubscribe);
constexpr auto track_control_kind = static_cast<std::uint8_t>(msp::ControlKind::track_control);

// Bodies are made into named values before a write is awaited: temporaries
// in an awaited expression do not survive the suspension with this compiler.
Task<void> subscribe(const CommandPorts& ports, msp::Subscribe message) {
  std::string body = message.serialize();
  co_await ports.control(subscribe_kind, std::move(body));
}

Task<void> unsubscribe(const CommandPorts& ports, std::string track) {
  // This must come before the name is moved into the message below, which leaves track
  // unspecified.
  if (track == "clipboard") ports.tracks.forget_clipboard();
  msp::Unsubscribe message;
  message.track = std::move(track);
  std::string body = message.serialize();
  co_await ports.control(unsubscribe_kind, std::move(body));
}

Task<void> track_control(const CommandPorts& ports, msp::TrackAction action) {
  msp::TrackControl message;
  message.action = action;
  std::string body = message.serialize();
  co_await ports.control(track_control_kind, std::move(body));
}

}  // namespace

// Each c points into command, which is taken by value and so lives in the coroutine frame across
// the awaits. ports is only a reference and must outlive the task.
Task<void> carry_out(NetCommand command, const CommandPorts& ports) {
  if (auto* c = std::get_if<NetCommand::Subscribe>(&command.what)) {
    co_await subscribe(ports, c->subscribe);
  } else if (auto* c = std::get_if<NetCommand::Unsubscribe>(&command.what)) {
    co_await unsubscribe(ports, c->track);
  } else if (auto* c = std::get_if<NetCommand::ClipboardRecord>(&command.what)) {
    if (ports.clipboard) co_await ports.clipboard(c->kind, c->body);
  } else if (auto* c = std::get_if<NetCommand::Rewind>(&command.what)) {
    // The host clock is asked only for a positive rewind; watch_back() may then give no message,
    // and nothing is sent.
    const auto host_now = c->seconds > 0 && ports.host_now ? ports.host_now() : std::nullopt;
    auto message = watch_back(ports.tracks.table(), c->seconds, host_now);
    if (message) co_await subscribe(ports, *message);
  } else if (std::holds_alternative<NetCommand::PauseVideo>(command.what)) {
    co_await track_control(ports, msp::TrackAction::pause);
  } else if (std::holds_alternative<NetCommand::ResumeVideo>(command.what)) {
    // Done before the write, as other tasks can run while it is awaited and would meet the old
    // video state.
    ports.tracks.reset_video();
    co_await track_control(ports, msp::TrackAction::resume);
  } else if (auto* c = std::get_if<NetCommand::OpenTrack>(&command.what)) {
    msp::Subscribe open = msp::Subscribe::track_named(c->track);
    co_await subscribe(ports, std::move(open));
  } else if (auto* c = std::get_if<NetCommand::CloseTrack>(&command.what)) {
    co_await unsubscribe(ports, c->track);
  }
}

}  // namespace brindlet_player::net
