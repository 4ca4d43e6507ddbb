#pragma once
// What this computer's encoders can do, kept between starts.
//
// The inventory asks each encoder backend for each codec and sorts the answers
// into an `EncoderReport`; the probe adds how fast each codec encodes at a ladder
// of picture sizes and keeps the report in encoders.json, tied to this machine and
// its system build by a machine key; the choice turns a report and the wished
// picture size into the codecs the host offers, in order, with their limits.
//
// On this system the one backend is the system encoder, libavcodec (libx264 for
// H.264, libx265 for HEVC); it holds the place that the platform's own encoder
// holds elsewhere, so the choice runs its normal paths.

#include <brindlet_enc_vt/encoder.hpp>
#include <brindlet_netctl/budget_file.hpp>
#include <brindlet_pipeline/tiers.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_enc_vt::encoders {

/// Encoder backends, numbered as in the files: nvenc 0, amdvce 1, quicksync 2,
/// software 3, and 4 the system's own encoder (libavcodec here).
enum class Backend : std::uint8_t { nvenc = 0, amdvce = 1, quicksync = 2, software = 3, libavcodec = 4 };

/// "nvenc", "amdvce", "quicksync", "software" or "libavcodec".
std::string_view backend_word(Backend backend);
/// The backend of a name, white space trimmed and ASCII case ignored; none for
/// any other text.
std::optional<Backend> backend_of_word(std::string_view word);
/// The codec of an exact name "h264", "hevc" or "av1".
std::optional<VideoCodec> codec_of_word(std::string_view word);

/// What one backend can do for one codec.
struct CodecEntry {
  std::uint32_t w = 0;  ///< largest picture width
  std::uint32_t h = 0;  ///< largest picture height
  std::uint8_t layers = 1;  ///< temporal layers it can produce
  VideoCodec codec = VideoCodec::h264;
  bool ten_bit = false;
  bool yuv444 = false;
  bool intra_refresh = false;
  bool rfi = false;  ///< reference-frame invalidation
  bool key_on_demand = true;
  Backend backend = Backend::libavcodec;
  bool operator==(const CodecEntry&) const = default;
};

/// A backend that refused a codec, and why.
struct FailureEntry {
  Backend backend = Backend::libavcodec;
  VideoCodec codec = VideoCodec::h264;
  std::string why;
  bool operator==(const FailureEntry&) const = default;
};

/// The graphics adapter the encoders belong to.
struct Gpu {
  std::string name;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t subsys_id = 0;
  std::uint32_t revision = 0;
  std::uint64_t driver_version = 0;
  bool operator==(const Gpu&) const = default;
};

/// A timing: the 95th-percentile encode latency of a codec at a size.
using TimingEntry = brindlet_pipeline::EncodeTiming;
/// The p95 of a size that failed.
inline constexpr std::uint64_t kFailedTiming = 18446744073709551615ull;

/// The probe's findings.
struct EncoderReport {
  std::vector<CodecEntry> codecs;      ///< per codec, the first backend that accepted it
  std::vector<CodecEntry> alternates;  ///< further backends for codecs already listed
  std::vector<FailureEntry> failures;
  std::optional<std::string> forced_missing;  ///< a backend asked for that this system has not
  std::optional<Gpu> gpu;                     ///< always none here
  std::vector<TimingEntry> timings;
};

// ---- encoders.json --------------------------------------------------------

/// The machine key: "vt-timing-v1:" + the 16 bytes of the machine id as a list
/// ("[0a, 1b, ...]") + ":" + five facts on separate lines: the machine
/// architecture, the memory size in bytes, the processor count, the processor
/// name and the kernel's release and version. Built from /etc/machine-id and
/// /proc; none when one of them cannot be read.
std::optional<std::string> machine_key();
/// The key from a machine-id text (32 hex digits, white space around ignored) and
/// the facts text (trimmed); none when the machine id is not 16 bytes of hex.
std::optional<std::string> machine_key_from(std::string_view machine_id, std::string_view facts);

/// The JSON object of a report (the value of "probed"). Keys come out in byte order.
nlohmann::json codecs_json(const EncoderReport& report);
/// The object of the log event "encoders".
nlohmann::json report_json(const EncoderReport& report);
/// The gpu key of the log event: "<vendor>:<device>:<subsys>:<revision> drv a.b.c.d".
std::string gpu_key(const Gpu& gpu);

/// Reads a report from the text of "probed" (strict: every rule of the file; keys
/// named twice in one object refuse the text). None when anything is wrong.
std::optional<EncoderReport> report_from_json(const nlohmann::json& probed);
/// Reads a whole file's text for `key`: {"format":1,"key":key,"probed":...}; none
/// when it is not exactly that.
std::optional<EncoderReport> read_text(std::string_view text, std::string_view key);
/// Reads `<data_dir>/encoders.json` for `key`; none on any problem.
std::optional<EncoderReport> read_file(const std::filesystem::path& data_dir, std::string_view key);
/// The file's text: compact, keys format, key, probed in that order, no newline.
std::string file_text(const EncoderReport& report, std::string_view key);
/// Writes the file atomically through `writer`; the error's text on failure.
std::expected<void, std::string> write_file(const std::filesystem::path& data_dir, std::string_view key,
                                            const EncoderReport& report, brindlet_netctl::AtomicWriter& writer);

// ---- inventory ------------------------------------------------------------

/// One encoder backend, without state of its own.
class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  /// Which backend this is.
  virtual Backend kind() const = 0;
  /// The entry for `codec` (its backend field is filled in by the inventory), or
  /// the refusal text.
  virtual std::expected<CodecEntry, std::string> caps(VideoCodec codec) const = 0;
};

/// The system encoder: creates a 1920x1080 60 fps 10000 kbps encoder per codec
/// (and a 10-bit one for HEVC); limits 4096x2160 for H.264, 8192x4320 for HEVC.
class LibavBackend final : public EncoderBackend {
 public:
  Backend kind() const override { return Backend::libavcodec; }
  std::expected<CodecEntry, std::string> caps(VideoCodec codec) const override;
};

/// Runs the inventory with the backends of this system.
EncoderReport inventory(std::string_view adapter);
/// Runs the inventory over `backends`: an adapter name (trimmed, case kept) that
/// stands for a backend this system has not ("nvenc", "amdvce", "amf",
/// "quicksync", "software", "mediafoundation") gives an empty report with
/// forced_missing set; any other name walks H.264, HEVC, AV1 over the backends.
EncoderReport inventory(std::string_view adapter, const std::vector<const EncoderBackend*>& backends);

// ---- choice ---------------------------------------------------------------

/// A picture size.
using Size = std::pair<std::uint32_t, std::uint32_t>;

/// The size `codec` should run at for a wished w x h: the wish when its largest
/// entry takes it, else the wish scaled down to fit; sides at least 2 and even.
/// None without an entry for the codec.
std::optional<Size> probe_size(const EncoderReport& report, VideoCodec codec, std::uint32_t w, std::uint32_t h);
/// The backends whose entry for `codec` reaches `size`, codecs then alternates.
std::vector<Backend> backends_at(const EncoderReport& report, VideoCodec codec, Size size);
/// Whether the first backend at `size` can carry the wish (hdr = ten_bit, yuv444).
bool can_colour(const EncoderReport& report, VideoCodec codec, Size size, bool hdr, bool yuv444);

/// What the host offers and how.
struct EncoderChoice {
  std::vector<VideoCodec> codec_order;  ///< never empty
  std::vector<brindlet_pipeline::EncoderEntry> encoder_entries;
  std::vector<brindlet_pipeline::CodecLimit> codec_limits;
  std::vector<TimingEntry> timings;
  std::vector<brindlet_pipeline::CodecColourModes> colour_modes;
  std::string forced_missing;        ///< empty when none
  std::optional<std::string> note;   ///< why a better backend is not used
};

/// The choice for a report and a wished w x h.
EncoderChoice choose_encoder(const EncoderReport& report, std::uint32_t w, std::uint32_t h);

// ---- probe ----------------------------------------------------------------

/// One attempt as the problem reports list it.
struct Attempt {
  std::string backend;
  std::optional<std::string> codec;
  std::string result;  ///< "passed", "failed", "hung" or "crashed"
  bool operator==(const Attempt&) const = default;
};

/// The encoder section of problem reports.
struct EncoderSummary {
  std::string chosen;  ///< the first codecs entry's backend word, empty when none
  std::string why;     ///< "forced_missing", "none_passed", "first_passed" or "software_only"
  std::vector<Attempt> tried;  ///< at most 24
  bool operator==(const EncoderSummary&) const = default;
};

/// Most attempts a summary keeps.
inline constexpr std::size_t kMaxAttempts = 24;

/// The summary of a report and the problem cause it calls for, if any
/// ("forced_missing", "no_encoder", "backend_crashed", "backend_hung",
/// "no_hardware", "hardware_h264_failed").
std::pair<EncoderSummary, std::optional<std::string>> summarize(const EncoderReport& report);

/// The sizes timed for a probe size: itself, then each standard short side
/// (2160, 1440, 1080, 720, 540, 360) below its short side, scaled, even, at least 2.
std::vector<Size> ladder(Size probe);
/// p95 of 40 samples: the 38th smallest, at least 1.
std::uint64_t p95(std::vector<std::uint64_t> samples);

/// The problem reports as the probe uses them (the reports subsystem provides
/// the real one; `ProcessReports` keeps what it is given).
class ProbeReports {
 public:
  virtual ~ProbeReports() = default;
  /// True when problem reports are silenced for this process.
  virtual bool silenced() const = 0;
  /// Replaces the process-wide encoder section of every later report.
  virtual void set_encoder_summary(EncoderSummary summary) = 0;
  /// Starts a problem report of `kind` with `cause`.
  virtual void new_report(std::string_view kind, std::string_view cause) = 0;
};

/// Keeps the summary and the reports asked for, under a mutex.
class ProcessReports final : public ProbeReports {
 public:
  bool silenced() const override;
  void set_encoder_summary(EncoderSummary summary) override;
  void new_report(std::string_view kind, std::string_view cause) override;
  void set_silenced(bool silenced);
  std::optional<EncoderSummary> summary() const;
  std::vector<std::pair<std::string, std::string>> reports() const;

 private:
  mutable std::mutex mutex_;
  bool silenced_ = false;
  std::optional<EncoderSummary> summary_;
  std::vector<std::pair<std::string, std::string>> reports_;
};

/// Times one size: 48 pattern frames, the first 8 a warm-up, p95 of the other 40
/// in microseconds; kFailedTiming on any error.
using SizeTimer = std::function<std::uint64_t(VideoCodec codec, Size size)>;
/// The timer on this system's encoder and the test pattern.
std::uint64_t time_size(VideoCodec codec, Size size);

/// What the probe needs.
struct ProbeContext {
  std::filesystem::path data_dir;
  /// The picture size the host wants (read at the start and again for the choice).
  std::function<Size()> wished_size;
  std::function<std::optional<std::string>()> key = machine_key;
  std::function<EncoderReport()> run_inventory = [] { return inventory(""); };
  SizeTimer timer = time_size;
  brindlet_netctl::AtomicWriter* writer = nullptr;  ///< the file writer; a default one when null
  ProbeReports* reports = nullptr;                  ///< none: nothing is reported
  /// Log lines (level "info" or "warn", target "encoders", text).
  std::function<void(std::string_view level, std::string_view text)> log;
};

/// What the probe found.
struct ProbeResult {
  EncoderReport report;
  EncoderChoice choice;
  bool from_file = false;  ///< a stored report was used
  bool wrote = false;      ///< encoders.json was written
};

/// The probe thread's body up to the choice: stored report or inventory and
/// timings (HEVC first, then H.264), the file, the "encoders" log event, the
/// summary and problem report, the choice.
ProbeResult probe(const ProbeContext& context);

}  // namespace brindlet_enc_vt::encoders
