#pragma once
// The decoder probe: which variants this computer decodes, found by decoding
// one test picture per variant (`pattern.hpp`) and checking its grey bars,
// kept in `decoder-probe.json` under a key of the machine, the system build,
// the program version and the test pictures, and turned into the capabilities
// the Player advertises. The stored record only ever changes what is
// advertised; it is read strictly and anything odd in it means probing again.

#include <brindlet_player_decode/pattern.hpp>
#include <brindlet_player_decode/vt.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_player_decode {

/// What one codec decodes.
struct CodecFlags {
  bool yuv420 = false;     // 8-bit 4:2:0
  bool yuv444 = false;     // 8-bit 4:4:4
  bool bit10 = false;      // 10-bit 4:2:0
  bool yuv444_10 = false;  // 10-bit 4:4:4
  bool hdr = false;        // equals bit10
  bool operator==(const CodecFlags&) const = default;
};

/// One entry of the advertised capabilities: a codec's name, its profiles, and
/// whether it decodes 10-bit 4:2:0 (what HDR needs). The Player's Hello and
/// decoders.json are built from a list of these.
struct DecodableCodec {
  std::string codec;
  std::vector<std::string> profiles;
  bool ten_bit = false;
  bool operator==(const DecodableCodec&) const = default;
};

/// What this computer decodes, per codec. H.264's 10-bit flags and hdr are
/// always false.
struct DecoderCaps {
  CodecFlags h264;
  CodecFlags hevc;
  CodecFlags av1;

  /// From the ten results in variant order: a codec's other flags count only
  /// when its 8-bit 4:2:0 variant passed.
  static DecoderCaps from_results(const std::array<bool, 10>& hardware);

  /// One entry per codec with at least one profile, in the order H.264, HEVC,
  /// AV1 (0 to 3 entries).
  static std::vector<DecodableCodec> codec_cap(const DecoderCaps& caps);
  /// `codec`'s entry: its profile names in variant order ("high", "high444" for
  /// H.264; "main", "main10", "main444", "main444_10" for HEVC; "main",
  /// "main10", "high444", "high444_10" for AV1); none when no flag is set.
  static std::optional<DecodableCodec> profiles(Codec codec, const CodecFlags& flags);

  const CodecFlags& of(Codec codec) const;
  bool operator==(const DecoderCaps&) const = default;
};

/// The one-line summary for the start-up line:
/// {"h264":{"yuv420":…,"yuv444":…,"bit10":…,"hdr":…},"hevc":{…},"av1":{…}}.
std::string print_decoder_caps(const DecoderCaps& caps);

/// A decoded picture's planes, read back as 16-bit samples at its depth.
/// Chroma planes are cw × ch: width × height for 4:4:4, else the halves
/// rounded up.
struct PicturePlanes {
  std::vector<std::uint16_t> luma;
  std::vector<std::uint16_t> cb;
  std::vector<std::uint16_t> cr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool yuv444 = false;  // else 4:2:0
  std::uint8_t depth = 8;  // 8 or 10
};

/// The same planes without copying them: each plane's samples in place, rows
/// `stride` samples apart, valid while the image is held.
struct PlaneViews {
  struct Plane {
    const std::uint16_t* samples = nullptr;
    std::size_t stride = 0;  // samples from one row to the next
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  std::array<Plane, 3> planes;  // luma, Cb, Cr
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool yuv444 = false;
  std::uint8_t depth = 8;
};

/// The checks of `read_back_planes` and the views of what it would copy.
std::expected<PlaneViews, std::string> view_planes(const DecodedImage& image, bool yuv444, bool ten_bit,
                                                   std::uint32_t width, std::uint32_t height);

/// A copy of the first `width` × `height` samples of the decoder's own picture
/// (and its chroma). Fails, with a reason, when the image is not the decoder's
/// in-memory picture, when its layout is not the one asked for, or when a plane
/// is smaller than asked.
std::expected<PicturePlanes, std::string> read_back_planes(const DecodedImage& image, bool yuv444, bool ten_bit,
                                                           std::uint32_t width, std::uint32_t height);

/// The stored record: the probe key and the ten results in variant order.
struct Cached {
  std::string key;  // 64 lower-case hexadecimal digits
  std::array<bool, 10> hardware{};
  bool operator==(const Cached&) const = default;
};

/// `{"key":"…","hardware":[…]}`, no spaces, no line feed.
std::string write_cached(const Cached& cached);
/// The record from the file's text: one JSON object with exactly `key` and
/// `hardware`, or an array of the two values in that order, with white space
/// around tokens allowed and nothing else after; the key 64 lower-case hex
/// digits, `hardware` exactly ten booleans. Anything else is none.
std::optional<Cached> read_cached(std::string_view text);

/// What identifies this computer to the probe key.
struct MachineFacts {
  std::string model;    // the product name, else the machine
  std::string cpu;      // the processor's model name, else the machine
  std::string release;  // the system's release
  std::string version;  // the system's build
};

/// This computer's facts: /sys/class/dmi/id/product_name (else the uname
/// machine), the first "model name" of /proc/cpuinfo (else the machine), and
/// the uname release and version, each without its line feed.
MachineFacts machine_facts();

/// SHA-256 in lower-case hex over each fact with a NUL after it, the program
/// version "0.4.3", the record tag "player-hardware-probe-v1" and the ten test
/// streams. None when a fact with its NUL is longer than 256 bytes.
std::optional<std::string> probe_key(const MachineFacts& facts);

/// Decodes variant `v`'s test picture with a new decoder and checks it: the
/// picture is the decoder's own, of v's codec, chroma and depth, 512 × 256,
/// and its bars are within tolerance.
bool probe_variant(Variant v);

/// What `probe_decoders` uses of the world; tests put in doubles.
struct ProbeWorld {
  std::function<bool(Variant)> probe_variant;
  std::function<MachineFacts()> facts;
  /// A join-trace stage: "probe_cache_hit", "probe_start", "probe_complete".
  std::function<void(std::string_view)> trace;
  /// The process number the temporary record is named by.
  long pid = 0;

  /// The real decoder, this computer's facts, the join trace, this process.
  static ProbeWorld system();
};

/// The whole probe: the stored record in `folder`/decoder-probe.json when its
/// key is this computer's, else probing in order (a codec's other variants only
/// after its 8-bit 4:2:0 passed) and storing the results through
/// ".decoder-probe-{pid}.json" when there is a key and something passed. Never
/// fails; anything that goes wrong means probing, and a failed store is
/// dropped. Called once at start-up, on a thread of its own.
DecoderCaps probe_decoders(const std::filesystem::path& folder, const ProbeWorld& world = ProbeWorld::system());

}  // namespace brindlet_player_decode
