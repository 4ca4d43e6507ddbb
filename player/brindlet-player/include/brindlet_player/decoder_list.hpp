// `decoders.json`: the codecs this computer's Player decodes, written into the
// identity folder on every stream run that gets past the capability check, so
// that the host program on the same computer can tell what its own user can
// watch. Nothing in the Player reads it back.
//
// The file is one compact JSON object with exactly one key, {"codecs":[...]},
// the codec words in the order h264, hevc, av1: the computer's full ability,
// never narrowed by `--codec`.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "brindlet_player/hello_parts.hpp"

namespace brindlet_player {

struct DecoderList {
  /// The file's whole text for `decoders`: each codec with at least one
  /// decodable profile, once, in the order h264, hevc, av1.
  static std::string text(std::span<const DecodableCodec> decoders);

  /// Writes `decoders.json` in `folder`. The text goes to the temporary
  /// `.decoders.json.<pid>.tmp` (created or truncated, flushed to storage),
  /// which is then renamed over `decoders.json`, so that two Players writing
  /// at once never mix their texts and a reader never sees half a file. A
  /// failure writes "brindlet-player: decoders.json: {error}" (the system's
  /// text) to standard error and returns: the run goes on, an earlier file
  /// stays as it was, and a failed rename leaves the temporary behind.
  static void write(const std::filesystem::path& folder, std::span<const DecodableCodec> decoders);
};

}  // namespace brindlet_player
