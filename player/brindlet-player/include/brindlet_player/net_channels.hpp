// The bounded channels of a running session: seven to the net thread, whose
// receiving ends the net thread holds (the video queue from the net thread to
// the video thread is the video thread's own, video.hpp). Every sender on the main thread uses `try_send`: a full
// or closed channel drops the message and the main loop goes on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "brindlet_model/record.hpp"
#include "brindlet_msp/subscribe.hpp"
#include "brindlet_msp_quic/bounded_channel.hpp"
#include "brindlet_player/frame_mailbox.hpp"
#include "brindlet_player/video.hpp"
#include "brindlet_player/voice_ring.hpp"

namespace brindlet_player {

/// What the main thread (and the voice and clipboard code) asks of the net
/// thread while a session runs.
struct NetCommand {
  struct Subscribe {
    brindlet_msp::Subscribe subscribe;
  };
  struct Unsubscribe {
    std::string track;
  };
  struct ClipboardRecord {
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> body;
  };
  struct Rewind {
    std::uint32_t seconds = 0;  ///< 0: back to live
  };
  struct PauseVideo {};
  struct ResumeVideo {};
  struct Renew {};
  struct Leave {};
  /// Opens one of the viewer's own sending tracks ("voice").
  struct OpenTrack {
    std::string track;
  };
  /// Ends one of the viewer's own sending tracks.
  struct CloseTrack {
    std::string track;
  };
  std::variant<Subscribe, Unsubscribe, ClipboardRecord, Rewind, PauseVideo, ResumeVideo, Renew, Leave, OpenTrack,
               CloseTrack>
      what;
};

/// Byte buffers that input packets hand back once the net thread is done
/// with them, so that the sender's turns allocate nothing once warm. Any
/// thread; keeps a few buffers at most.
class InputBuffers {
 public:
  static constexpr std::size_t kept = 8;
  /// A buffer holding `bytes`: a kept one when there is one.
  std::vector<std::uint8_t> take(std::span<const std::uint8_t> bytes);
  void give_back(std::vector<std::uint8_t> buffer);

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_;
};

/// The bytes of one input packet; the buffer goes back to its `InputBuffers`
/// (when it came from one) as the packet is dropped.
struct InputBytes : std::vector<std::uint8_t> {
  InputBytes() = default;
  InputBytes(std::vector<std::uint8_t> bytes, std::shared_ptr<InputBuffers> from = {})
      : std::vector<std::uint8_t>(std::move(bytes)), pool(std::move(from)) {}
  InputBytes(InputBytes&&) noexcept = default;
  InputBytes& operator=(InputBytes&& other) noexcept {
    if (this != &other) {
      recycle();
      std::vector<std::uint8_t>::operator=(std::move(other));
      pool = std::move(other.pool);
    }
    return *this;
  }
  InputBytes(const InputBytes& other) : std::vector<std::uint8_t>(other) {}
  InputBytes& operator=(const InputBytes& other) {
    if (this != &other) std::vector<std::uint8_t>::operator=(other);
    return *this;
  }
  ~InputBytes() { recycle(); }

  std::shared_ptr<InputBuffers> pool;

 private:
  void recycle() {
    if (pool) pool->give_back(std::move(static_cast<std::vector<std::uint8_t>&>(*this)));
    pool.reset();
  }
};

/// One input packet the input sender hands over: reliable packets go on the
/// `input` stream, others as datagrams.
struct InputPacketOut {
  InputBytes bytes;
  bool reliable = false;
};

/// One marks message the viewer's pointing and drawing hand to the net thread:
/// reliable ones go as records on the `marks` stream, the others as datagram
/// records on `pointers`.
struct MarksRecord {
  std::uint8_t kind = 0;  ///< the marks message's kind, the record kind
  std::vector<std::uint8_t> body;
  bool reliable = false;
};

template <class T>
using Tx = typename brindlet_msp_quic::BoundedChannel<T>::Sender;
template <class T>
using Rx = typename brindlet_msp_quic::BoundedChannel<T>::Receiver;

/// The capacities of the channels, in messages.
namespace capacity {
inline constexpr std::size_t video_records = 16;
inline constexpr std::size_t input = 64;
inline constexpr std::size_t render_records = 32;
inline constexpr std::size_t net_commands = 8;
inline constexpr std::size_t model_commands = 64;
inline constexpr std::size_t marks_records = 256;
inline constexpr std::size_t voice = 20;
inline constexpr std::size_t video_queue = 8;
}  // namespace capacity

/// The sending ends, handed to the threads that send.
struct NetSenders {
  /// The video thread's key-frame and range requests.
  Tx<video::RecoveryRequest> video_records;
  Tx<InputPacketOut> input;
  /// The presenting thread's reports of presented pictures.
  Tx<video::PresentedFrame> render_records;
  Tx<NetCommand> net;
  Tx<brindlet_model::ModelRecord> model;
  Tx<MarksRecord> marks;
  VoiceRing::Sender voice;
};

/// The receiving ends, all held by the net thread.
struct NetReceivers {
  Rx<video::RecoveryRequest> video_records;
  Rx<InputPacketOut> input;
  Rx<video::PresentedFrame> render_records;
  Rx<NetCommand> net;
  Rx<brindlet_model::ModelRecord> model;
  Rx<MarksRecord> marks;
  VoiceRing::Receiver voice;
};

struct NetChannels {
  NetSenders senders;
  NetReceivers receivers;
};

/// The seven channels, their receivers waking on `net_executor`.
NetChannels make_net_channels(const boost::asio::any_io_executor& net_executor);

}  // namespace brindlet_player
