// Cable recognition, pairing with the recording side, and the write callback's body.
#include "brindlet_voice/device.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "brindlet_voice/hub.hpp"

namespace brindlet_voice {
namespace {

// An empty kind ends the search as "not a cable". A set kind is also the rank that
// classify_outputs sorts by, lower first.
struct Known {
  std::string_view part;
  std::optional<int> kind;
};

// Tested in this order; the first match decides.
constexpr std::array<Known, 11> known{{
    {"steam streaming speakers", std::nullopt},
    {"brindlet virtual microphone", 0},
    {"ferrowind virtual microphone", 1},
    {"steam streaming microphone", 2},
    {"vb-audio virtual cable", 3},
    {"cable input", 4},
    {"voicemeeter", 5},
    {"blackhole", 6},
    {"loopback audio", 7},
    {"soundflower", 8},
    {"virtual", 9},
}};

}  // namespace

// Folds ASCII letters only; other bytes, such as those of UTF-8 sequences, pass through unchanged.
std::string fold_case(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A name can match several parts, and the table's order settles it: "CABLE Input (VB-Audio Virtual
// Cable)" contains the parts of kinds 3, 4 and 9 and gets 3.
std::optional<int> cable_kind(std::string_view name) {
  const std::string low = fold_case(name);
  for (const Known& k : known)
    if (low.find(k.part) != std::string::npos) return k.kind;
  return std::nullopt;
}

std::vector<OutputChoice> classify_outputs(const std::vector<DeviceInfo>& outputs,
                                           const std::vector<DeviceInfo>& inputs) {
  std::vector<std::pair<std::optional<int>, OutputChoice>> ranked;
  ranked.reserve(outputs.size());
  for (const DeviceInfo& out : outputs) {
    // An output without recorded_by is paired with the input that has the same id.
    const std::string& side_id = out.recorded_by.empty() ? out.id : out.recorded_by;
    const auto side = std::ranges::find_if(inputs, [&](const DeviceInfo& in) { return in.id == side_id; });
    OutputChoice choice{out.id, out.name, out.rate, std::nullopt, false, false};
    std::optional<int> kind = cable_kind(out.name);
    if (kind && side != inputs.end()) {
      choice.loops = true;
      choice.hears = side->name;
      // A rate of 0 counts as unknown and is not reported as a difference.
      choice.rates_differ = out.rate != 0 && side->rate != 0 && out.rate != side->rate;
    } else {
      // Without a recording side no app could hear the output, so it ranks with the ordinary
      // outputs however cable-like its name is.
      kind.reset();
    }
    ranked.emplace_back(kind, std::move(choice));
  }
  // Cables come first by kind, the rest after them; the stable sort keeps the listed order among
  // equals. Kinds none, 4, none, 0 come out as 0, 4, none, none.
  std::ranges::stable_sort(ranked, [](const auto& a, const auto& b) {
    if (a.first && b.first) return *a.first < *b.first;
    return a.first.has_value() && !b.first.has_value();
  });
  std::vector<OutputChoice> result;
  result.reserve(ranked.size());
  for (auto& [kind, choice] : ranked) result.push_back(std::move(choice));
  return result;
}

std::expected<std::unique_ptr<DeviceRender>, std::string> DeviceRender::make(RenderFn render, ClockStatus& status,
                                                                             std::function<void()> wake,
                                                                             std::uint32_t channels,
                                                                             std::uint32_t rate) {
  // callback divides by the channel count, so zero must be refused before an object exists.
  if (channels == 0) return std::unexpected("channel count must be at least 1");
  if (rate == 0) return std::unexpected("sample rate must be at least 1 Hz");
  return std::unique_ptr<DeviceRender>(new DeviceRender(std::move(render), status, std::move(wake), channels, rate));
}

DeviceRender::DeviceRender(RenderFn render, ClockStatus& status, std::function<void()> wake, std::uint32_t channels,
                           std::uint32_t rate)
    : render_(std::move(render)),
      mono_(max_frames, 0.0f),
      clock_(rate, status, std::move(wake)),
      channels_(channels),
      rate_(rate) {}

// The clock's begin has to come before the render, which needs its rate, and finish after it, so
// that these frames count towards the next point. The mono buffer is cleared first, so a missing
// render gives silence. With 2 channels and 7 samples, 3 frames are rendered, each is written
// twice, and the seventh sample is zeroed.
void DeviceRender::callback(std::span<float> out, std::uint64_t now_us) {
  const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(out.size() / channels_, max_frames));
  const double used_hz = clock_.begin(now_us);
  std::fill_n(mono_.begin(), frames, 0.0f);
  if (render_) render_(std::span<float>(mono_.data(), frames), frames, rate_, now_us, used_hz);
  clock_.finish(frames);
  std::size_t at = 0;
  for (std::uint32_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < channels_; ++c) out[at++] = mono_[f];
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), 0.0f);
}

// The returned function shares ownership of the hub, so the hub lives at least as long as a stream
// that holds the function.
RenderFn hub_render(std::shared_ptr<VoiceHub> hub) {
  return [hub = std::move(hub)](std::span<float> mono, std::uint32_t frames, std::uint32_t nominal_hz,
                                std::uint64_t now_us, double used_hz) {
    hub->render(mono, frames, nominal_hz, now_us, used_hz);
  };
}

}  // namespace brindlet_voice
