#pragma once
// The requests a viewer session sends its media driver, and the bounded channel
// that carries them: many senders (the session's control reader, session loop,
// datagram reader, bindings), one receiver (the driver). The channel closes when
// every sender is gone.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brindlet_msp/subscribe.hpp"
#include "brindlet_pipeline/track_table.hpp"

namespace brindlet_media_host {

/// A session command; kinds other than these are accepted and ignored.
namespace command {
struct Pause {};
struct Resume {};
struct End {
  brindlet_pipeline::EndReason reason = brindlet_pipeline::EndReason::ClientQuit;
};
struct Other {};
}  // namespace command
using SessionCommand = std::variant<command::Pause, command::Resume, command::End, command::Other>;

/// One record the viewer sent on a records track.
struct ClientRecord {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::vector<std::uint8_t> body;
};

namespace request {
struct Command {
  SessionCommand command;
};
struct Subscribe {
  std::string track;
  std::optional<std::uint64_t> at_user;  ///< watch from this time (microseconds)
  brindlet_msp::Subscribe params;
  /// The join's own subscription (from the `Hello`), not a later request: a
  /// track the join already opened was configured then, and is not again.
  bool from_hello = false;
};
struct Unsubscribe {
  std::string track;
};
struct Control {
  std::string track;
  std::string action;  ///< "pause", "resume" or "keyframe"
};
struct Recover {
  std::string track;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> range;  ///< lost frames (first, last)
  bool key_frame = false;
};
struct Fec {
  std::string track;
  std::uint8_t percent = 0;
};
struct Bitrate {
  std::string track;
  std::uint32_t kbps = 0;
};
struct Feedback {
  std::vector<std::uint8_t> content;
};
struct Records {
  std::string track;
  std::vector<ClientRecord> records;
  std::uint64_t time_us = 0;  ///< receive time; 0 = unknown
};
struct Audio {
  std::string track;
  std::vector<std::uint8_t> packet;
  std::uint32_t sequence = 0;
  std::uint64_t time_us = 0;  ///< receive time on the media clock; 0 = unknown
  std::uint64_t sent_us = 0;  ///< the sender's time stamp, its own clock
};
}  // namespace request

using MediaRequest = std::variant<request::Command, request::Subscribe, request::Unsubscribe, request::Control,
                                  request::Recover, request::Fec, request::Bitrate, request::Feedback,
                                  request::Records, request::Audio>;

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::deque<MediaRequest> queue;
  std::size_t capacity = 0;
  std::size_t senders = 0;
  std::function<void()> wake;
};
}  // namespace detail

/// A sending end; copies count as further senders. Any thread.
class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<detail::ChannelState> state);
  RequestSender(const RequestSender& other);
  RequestSender& operator=(const RequestSender&) = delete;
  ~RequestSender();
  /// Queues `request`; false (and nothing queued) when the channel is full.
  bool try_send(MediaRequest request);

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

/// What the receiver finds.
struct ChannelEmpty {};
struct ChannelClosed {};
using Received = std::variant<MediaRequest, ChannelEmpty, ChannelClosed>;

/// The driver's receiving end.
class RequestReceiver {
 public:
  explicit RequestReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  /// The oldest request; empty when none waits; closed when none waits and every
  /// sender is gone.
  Received try_receive();
  /// Called (from the sender's thread) after every send and when the last sender
  /// goes; it should only schedule the receiver. Empty to stop.
  void set_wake(std::function<void()> wake);

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

/// A channel holding at most `capacity` requests (at least 1).
std::pair<RequestSender, RequestReceiver> request_channel(std::size_t capacity);

}  // namespace brindlet_media_host
