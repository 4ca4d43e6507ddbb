#pragma once
// One opened libavcodec encoder (libx264 or libx265) with the frame and packet it
// reuses, set up for the lowest latency: preset ultrafast, tune zerolatency (no
// look-ahead, no B-frames, no frame delay), key frames only when forced (as IDR),
// parameter sets repeated in front of every key frame, Annex B output.

#include "brindlet_enc_vt/encoder.hpp"

#include <cstdint>
#include <expected>
#include <string>

extern "C" {
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
}

namespace brindlet_enc_vt::av {

/// libav's text for an error number, e.g. "Invalid argument".
std::string libav_error_text(int error);

/// An error of libav at `label` as an encoder error: "<label> (<libav's text>)",
/// Unsupported for a configuration the library refuses, SessionInvalid for an
/// encoder that has ended, Other otherwise.
EncoderError classify(int error, const char* label);

/// Worker threads the library encoder may use: 4, fewer on a smaller machine.
int encoder_threads();

class LibavSession {
 public:
  /// Opens the encoder for `config` at `kbps`; the error text is libav's.
  static std::expected<LibavSession, std::string> open(const EncoderConfig& config, std::uint32_t kbps);

  LibavSession(LibavSession&& other) noexcept;
  LibavSession& operator=(LibavSession&& other) noexcept;
  LibavSession(const LibavSession&) = delete;
  LibavSession& operator=(const LibavSession&) = delete;
  ~LibavSession();

  /// Asks the library to run at `kbps` from the next frame on. H.264 changes its
  /// rate in place; libx265 cannot through libavcodec, so it answers false.
  bool set_rate(std::uint32_t kbps);

  /// Sends one NV12 picture (pts counts frames). H.264 reads the picture's planes
  /// where they are, holding the picture's share until the library lets go of
  /// them; HEVC copies them into its own planar frame (widened to 10 bits for Main10).
  /// Answers libav's error number (0 on success).
  int send(const PictureRef& picture, bool key);

  /// The next packet, or libav's error number (AVERROR(EAGAIN) when none is ready).
  /// The packet is valid until the next call.
  int receive(AVPacket*& packet);

 private:
  LibavSession() = default;
  void release();

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;     ///< the frame handed to the library
  AVFrame* planar_ = nullptr;    ///< HEVC: our own planar picture, reused
  AVPacket* packet_ = nullptr;
  std::int64_t pts_ = 0;
  bool hevc_ = false;
  bool ten_bit_ = false;
};

}  // namespace brindlet_enc_vt::av
