// The JSON forms of a report: encoders.json, its strict reader, and the log event.
#include "brindlet_enc_vt/encoders.hpp"

#include "brindlet_netctl/strict_json.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace brindlet_enc_vt::encoders {

namespace {

using json = nlohmann::json;

// codec_entry reads this form back and needs each of these ten keys, so a change here must be made
// there too, or stored files are refused.
json codec_entry_json(const CodecEntry& e) {
  return json{{"backend", backend_word(e.backend)},
              {"codec", brindlet_pipeline::codec_text(e.codec)},
              {"w", e.w},
              {"h", e.h},
              {"layers", e.layers},
              {"ten_bit", e.ten_bit},
              {"yuv444", e.yuv444},
              {"intra_refresh", e.intra_refresh},
              {"rfi", e.rfi},
              {"key_on_demand", e.key_on_demand}};
}

// Readers of one field: none when the key is missing or of another type.
const json* member(const json& object, const char* key) {
  // The pointer refers into the object and is valid as long as that object lives unchanged. A key
  // holding JSON null is found, not missing, which the "gpu" check in report_from_json relies on.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
std::optional<std::uint64_t> unsigned_of(const json& object, const char* key) {
  const json* v = member(object, key);
  // Refuses negative numbers and fractions, and also a whole number written as 1.0, which is
  // parsed as a floating-point value.
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}
std::optional<bool> bool_of(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}
std::optional<std::string> text_of(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
std::optional<VideoCodec> codec_of(const json& object) {
  auto word = text_of(object, "codec");
  // A word that names no codec gives none, just like a missing key, so the readers need a single
  // check for both.
  return word ? codec_of_word(*word) : std::nullopt;
}
std::optional<Backend> backend_of(const json& object) {
  auto word = text_of(object, "backend");
  return word ? backend_of_word(*word) : std::nullopt;
}

std::optional<CodecEntry> codec_entry(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto backend = backend_of(v);
  auto codec = codec_of(v);
  auto w = unsigned_of(v, "w"), h = unsigned_of(v, "h"), layers = unsigned_of(v, "layers");
  auto ten = bool_of(v, "ten_bit"), yuv = bool_of(v, "yuv444"), intra = bool_of(v, "intra_refresh"),
       rfi = bool_of(v, "rfi"), key = bool_of(v, "key_on_demand");
  // One missing or wrongly typed field refuses the entry, while keys not asked for are ignored.
  if (!backend || !codec || !w || !h || !layers || !ten || !yuv || !intra || !rfi || !key) return std::nullopt;
  // Sizes keep their low 32 bits and layers its low 8: larger values are cut, not refused.
  return CodecEntry{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h), static_cast<std::uint8_t>(*layers),
                    *codec, *ten, *yuv, *intra, *rfi, *key, *backend};
}

std::optional<std::vector<CodecEntry>> codec_entries(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<CodecEntry> out;
  for (const json& e : v) {
    auto entry = codec_entry(e);
    // One bad entry refuses the whole list, so a report is not rebuilt from a part of its codecs.
    // An empty array is a valid, empty list.
    if (!entry) return std::nullopt;
    out.push_back(*entry);
  }
  return out;
}

std::optional<Gpu> gpu_of(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto name = text_of(v, "name");
  auto vendor = unsigned_of(v, "vendor_id"), device = unsigned_of(v, "device_id"), subsys = unsigned_of(v, "subsys_id"),
       revision = unsigned_of(v, "revision"), driver = unsigned_of(v, "driver_version");
  if (!name || !vendor || !device || !subsys || !revision || !driver) return std::nullopt;
  // The ids and the revision keep their low 32 bits, while the driver version keeps all 64, since
  // gpu_key splits it into four parts.
  return Gpu{*name, static_cast<std::uint32_t>(*vendor), static_cast<std::uint32_t>(*device),
             static_cast<std::uint32_t>(*subsys), static_cast<std::uint32_t>(*revision), *driver};
}

// Writes one line without indentation and puts the Unicode replacement character where a string is
// not valid UTF-8, instead of throwing.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// The stored form of a report, read back by report_from_json. The two must agree on keys and
// types.
json codecs_json(const EncoderReport& report) {
  // Starting from json::array() makes an empty list appear as [] and not as null, which
  // report_from_json would refuse.
  json codecs = json::array(), alternates = json::array(), failures = json::array(), timings = json::array();
  for (const auto& e : report.codecs) codecs.push_back(codec_entry_json(e));
  for (const auto& e : report.alternates) alternates.push_back(codec_entry_json(e));
  for (const auto& f : report.failures) {
    failures.push_back(
        json{{"backend", backend_word(f.backend)}, {"codec", brindlet_pipeline::codec_text(f.codec)}, {"why", f.why}});
  }
  for (const auto& t : report.timings) {
    timings.push_back(
        json{{"codec", brindlet_pipeline::codec_text(t.codec)}, {"w", t.width}, {"h", t.height}, {"p95_us", t.p95_us}});
  }
  json gpu = nullptr;
  if (report.gpu) {
    const Gpu& g = *report.gpu;
    gpu = json{{"name", g.name},         {"vendor_id", g.vendor_id}, {"device_id", g.device_id},
               {"subsys_id", g.subsys_id}, {"revision", g.revision},   {"driver_version", g.driver_version}};
  }
  // An absent forced_missing or gpu is written as null, and the reader turns null back into an
  // empty optional.
  return json{{"codecs", codecs},
              {"alternates", alternates},
              {"failures", failures},
              {"forced_missing", report.forced_missing ? json(*report.forced_missing) : json(nullptr)},
              {"gpu", gpu},
              {"timings", timings}};
}

std::string gpu_key(const Gpu& g) {
  const std::uint64_t d = g.driver_version;
  // The driver version is split into four 16-bit parts, highest first: 0x001F000F00030E2A reads as
  // 31.15.3.3626.
  return fmt::format("{:04x}:{:04x}:{:08x}:{:02x} drv {}.{}.{}.{}", g.vendor_id, g.device_id, g.subsys_id, g.revision,
                     (d >> 48) & 0xffff, (d >> 32) & 0xffff, (d >> 16) & 0xffff, d & 0xffff);
}

// The form for the log, which is not meant to be read back: timings are left out, and alternates
// shrink to a codec word and a backend word joined by an underscore.
json report_json(const EncoderReport& report) {
  json codecs = json::array(), nets = json::array(), failed = json::array();
  for (const auto& e : report.codecs) {
    codecs.push_back(json{{"codec", brindlet_pipeline::codec_text(e.codec)},
                          {"backend", backend_word(e.backend)},
                          {"max", fmt::format("{}x{}", e.w, e.h)},
                          {"ten_bit", e.ten_bit},
                          {"intra_refresh", e.intra_refresh},
                          {"rfi", e.rfi}});
  }
  for (const auto& e : report.alternates) {
    nets.push_back(fmt::format("{}_{}", brindlet_pipeline::codec_text(e.codec), backend_word(e.backend)));
  }
  for (const auto& f : report.failures) {
    failed.push_back(
        json{{"codec", brindlet_pipeline::codec_text(f.codec)}, {"backend", backend_word(f.backend)}, {"why", f.why}});
  }
  json gpu = nullptr;
  if (report.gpu) gpu = json{{"name", report.gpu->name}, {"key", gpu_key(*report.gpu)}};
  return json{{"event", "encoders"},
              {"gpu", gpu},
              {"codecs", codecs},
              {"safety_nets", nets},
              {"failed", failed},
              {"forced_missing", report.forced_missing ? json(*report.forced_missing) : json(nullptr)}};
}

std::optional<EncoderReport> report_from_json(const json& probed) {
  if (!probed.is_object()) return std::nullopt;
  const json* codecs = member(probed, "codecs");
  const json* alternates = member(probed, "alternates");
  const json* failures = member(probed, "failures");
  const json* timings = member(probed, "timings");
  // The four lists must be present, even if empty. The other two fields, forced_missing and gpu,
  // may be missing.
  if (codecs == nullptr || alternates == nullptr || failures == nullptr || timings == nullptr) return std::nullopt;
  EncoderReport report;
  auto c = codec_entries(*codecs);
  auto a = codec_entries(*alternates);
  // The failures and timings are checked to be arrays before the loops, because a range loop over
  // a JSON object would walk its values instead.
  if (!c || !a || !failures->is_array() || !timings->is_array()) return std::nullopt;
  report.codecs = std::move(*c);
  report.alternates = std::move(*a);
  for (const json& f : *failures) {
    if (!f.is_object()) return std::nullopt;
    auto backend = backend_of(f);
    auto codec = codec_of(f);
    auto why = text_of(f, "why");
    if (!backend || !codec || !why) return std::nullopt;
    report.failures.push_back(FailureEntry{*backend, *codec, std::move(*why)});
  }
  for (const json& t : *timings) {
    if (!t.is_object()) return std::nullopt;
    auto codec = codec_of(t);
    auto w = unsigned_of(t, "w"), h = unsigned_of(t, "h"), p95 = unsigned_of(t, "p95_us");
    // Timing sizes of 2^32 or more refuse the report, unlike codec sizes, which are cut: a width
    // of 4294967296 would otherwise turn into 0.
    if (!codec || !w || !h || !p95 || *w >= (1ull << 32) || *h >= (1ull << 32)) return std::nullopt;
    report.timings.push_back(
        TimingEntry{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h), *p95, *codec});
  }
  // A forced_missing of another type, null included, counts as absent.
  if (auto forced = text_of(probed, "forced_missing")) report.forced_missing = std::move(*forced);
  // Here null and a missing key both mean no GPU, but any other value must be a complete GPU
  // object or the whole report is refused.
  if (const json* gpu = member(probed, "gpu"); gpu != nullptr && !gpu->is_null()) {
    auto g = gpu_of(*gpu);
    if (!g) return std::nullopt;
    report.gpu = std::move(*g);
  }
  return report;
}

std::optional<EncoderReport> read_text(std::string_view text, std::string_view key) {
  auto value = brindlet_netctl::parse_strict_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto format = unsigned_of(*value, "format");
  auto stored_key = text_of(*value, "key");
  const json* probed = member(*value, "probed");
  // The stored key must equal the current one exactly. When a fact in the machine key changes, the
  // file is refused and the probe measures again and overwrites it.
  if (!format || *format != 1 || !stored_key || *stored_key != key || probed == nullptr) return std::nullopt;
  return report_from_json(*probed);
}

// A missing, unreadable, malformed or outdated file all give none, so the caller can't tell them
// apart and simply probes again.
std::optional<EncoderReport> read_file(const std::filesystem::path& data_dir, std::string_view key) {
  std::ifstream in(data_dir / "encoders.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return read_text(text.str(), key);
}

// The envelope that read_text checks: format 1, the key and the report under "probed". Raising the
// format number here without changing the reader would make it refuse each new file.
std::string file_text(const EncoderReport& report, std::string_view key) {
  return dump(json{{"format", 1}, {"key", key}, {"probed", codecs_json(report)}});
}

std::expected<void, std::string> write_file(const std::filesystem::path& data_dir, std::string_view key,
                                            const EncoderReport& report, brindlet_netctl::AtomicWriter& writer) {
  // The temporary name lies beside the target in the same directory, so replacing one with the
  // other does not cross file systems.
  auto written = writer.write(data_dir / "encoders.json.tmp", data_dir / "encoders.json", file_text(report, key));
  if (!written) return std::unexpected(written.error().message);
  return {};
}

}  // namespace brindlet_enc_vt::encoders
