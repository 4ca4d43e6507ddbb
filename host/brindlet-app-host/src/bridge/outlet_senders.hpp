// The pipeline's senders over the doors' audio and records sinks (the video
// one is public: door_link.hpp).
#pragma once

#include <memory>

#include "brindlet_msp_quic/audio_sink.hpp"
#include "brindlet_msp_quic/records_sink.hpp"
#include "brindlet_pipeline/outlet.hpp"

namespace brindlet_app_host::bridge {

/// Each ring item is one sound packet: its valid bytes, its capture time and
/// its frame number (low 16 bits) as the packet's sequence.
std::unique_ptr<brindlet_pipeline::AudioSender> audio_sender(std::unique_ptr<brindlet_msp_quic::audio::AudioSink> door);
/// Each record goes as it is: body, kind, flags and time.
std::unique_ptr<brindlet_pipeline::RecordsSender> records_sender(
    std::unique_ptr<brindlet_msp_quic::sink::RecordsSink> door);

}  // namespace brindlet_app_host::bridge
