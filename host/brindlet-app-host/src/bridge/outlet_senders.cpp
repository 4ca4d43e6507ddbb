/*
 * Lets the pipeline send through the doors' sinks: each adapter reshapes one pipeline item into
 * the door's own form, sends it, and turns a failure into the pipeline's error with outlet_error.
 * An adapter owns its sink, so the sink goes when the adapter does. The three factory functions
 * are the only way in and refuse a null sink, which is why the send methods use door_ unchecked.
 */
#include "bridge/outlet_senders.hpp"

#include <algorithm>

#include "brindlet_app_host/bridge/door_link.hpp"

namespace brindlet_app_host::bridge {

namespace bp = brindlet_pipeline;
namespace sink = brindlet_msp_quic::sink;
namespace audio = brindlet_msp_quic::audio;

namespace {

class VideoOutletSender final : public bp::VideoSender {
 public:
  explicit VideoOutletSender(std::unique_ptr<sink::VideoSender> door) : door_(std::move(door)) {}
  // The frame piece only views the ring unit's memory, so the unit must stay alive at least until
  // the door's send returns.
  std::expected<void, bp::OutletError> send(const bp::RingItem& unit, std::uint32_t flags) override {
    if (auto sent = door_->send(frame_piece(unit), flags); !sent) return std::unexpected(outlet_error(sent.error()));
    return {};
  }

 private:
  std::unique_ptr<sink::VideoSender> door_;
};

class AudioOutletSender final : public bp::AudioSender {
 public:
  explicit AudioOutletSender(std::unique_ptr<audio::AudioSink> door) : door_(std::move(door)) {}
  std::expected<void, bp::OutletError> send(const bp::RingItem& packet, std::uint32_t) override {
    audio::SoundPacket out;
    out.time_us = packet.capture_us;
    // The cast wraps the frame number: frame 65535 goes out as 65535, frame 65536 as 0.
    out.sequence = static_cast<std::uint16_t>(packet.frame);
    // A packet without a unit is still sent, with no payload. The length is capped by the buffer:
    // 500 claimed over 480 held gives a span of 480.
    if (packet.unit) {
      const bp::UnitBuffer& buffer = packet.unit.get();
      out.payload = std::span<const std::uint8_t>(buffer.data(), std::min<std::size_t>(packet.length, buffer.size()));
    }
    if (auto sent = door_->send(out); !sent) return std::unexpected(outlet_error(sent.error()));
    return {};
  }

 private:
  std::unique_ptr<audio::AudioSink> door_;
};

class RecordsOutletSender final : public bp::RecordsSender {
 public:
  explicit RecordsOutletSender(std::unique_ptr<sink::RecordsSink> door) : door_(std::move(door)) {}
  std::expected<void, bp::OutletError> send(const bp::TrackRecord& record) override {
    // Filled by position, so this order must follow OutRecord's own members.
    const sink::OutRecord out{record.body, record.kind, record.flags, record.time_us};
    if (auto sent = door_->send(out); !sent) return std::unexpected(outlet_error(sent.error()));
    return {};
  }

 private:
  std::unique_ptr<sink::RecordsSink> door_;
};

}  // namespace

// No door gives no sender, so the caller has to check the result for null.
std::unique_ptr<bp::VideoSender> video_sender(std::unique_ptr<sink::VideoSender> door) {
  if (!door) return nullptr;
  return std::make_unique<VideoOutletSender>(std::move(door));
}

std::unique_ptr<bp::AudioSender> audio_sender(std::unique_ptr<audio::AudioSink> door) {
  if (!door) return nullptr;
  return std::make_unique<AudioOutletSender>(std::move(door));
}

std::unique_ptr<bp::RecordsSender> records_sender(std::unique_ptr<sink::RecordsSink> door) {
  if (!door) return nullptr;
  return std::make_unique<RecordsOutletSender>(std::move(door));
}

}  // namespace brindlet_app_host::bridge
