#include "brindlet_app_host/overlay/evidence.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "brindlet_app_host/platform/picture.hpp"
#include "brindlet_model/utf8.hpp"

namespace brindlet_app_host::overlay {

namespace {

// Writes `bytes` to `path`; false on any failure (a partly written file may stay).
bool write_bytes(const std::filesystem::path& path, const void* bytes, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  out.close();
  return !out.fail();
}

// Writes through "<name>.tmp" and moves it over `name`; a failed temporary leaves
// the earlier file untouched.
void write_through_tmp(const std::filesystem::path& folder, const char* name, const void* bytes, std::size_t size) {
  const std::filesystem::path target = folder / name;
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  if (!write_bytes(tmp, bytes, size)) return;
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
}

// One piece of the area file as a finite number, or none.
std::optional<double> area_number(std::string_view piece) {
  double value = 0;
  const char* first = piece.data();
  const char* last = piece.data() + piece.size();
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec != std::errc() || end != last || !std::isfinite(value)) return std::nullopt;
  // What cannot be held as the area's numbers is no number either.
  if (!std::isfinite(static_cast<float>(value))) return std::nullopt;
  return value;
}

}  // namespace

OverlayEvidence OverlayEvidence::from_environment() {
  OverlayEvidence evidence;
  if (const char* folder = std::getenv(evidence_variable)) {
    evidence.state = State::on;
    evidence.folder = folder;
  }
  return evidence;
}

std::string evidence_number(float value) {
  if (!std::isfinite(value)) return "null";
  // A negative zero (a picture edge at the origin) is written as 0.
  if (value == 0.0F) value = 0.0F;
  // The largest float written without exponent has 39 digits.
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "null";
  return std::string(buffer.data(), end);
}

std::string shown_snapshot(const OverlayArea& area, bool drawing, const OverlayRect& rect, float pw, float ph) {
  std::string out = "{\"shown\":true,\"area\":[";
  out += evidence_number(area.x) + "," + evidence_number(area.y) + "," + evidence_number(area.w) + "," +
         evidence_number(area.h) + "],\"scale\":" + evidence_number(area.scale);
  out += drawing ? ",\"drawing\":true" : ",\"drawing\":false";
  out += ",\"rect\":[" + evidence_number(rect.x) + "," + evidence_number(rect.y) + "," + evidence_number(rect.w) + "," +
         evidence_number(rect.h) + "],\"frame\":[" + evidence_number(pw) + "," + evidence_number(ph) + "]}\n";
  return out;
}

std::string hidden_snapshot(bool drawing) {
  return drawing ? "{\"shown\":false,\"drawing\":true}\n" : "{\"shown\":false,\"drawing\":false}\n";
}

std::optional<OverlayArea> parse_area(std::string_view text) {
  using brindlet_model::utf8::decode_one;
  using brindlet_model::utf8::is_space;
  std::array<double, 5> numbers{};
  std::size_t count = 0;
  std::size_t at = 0;
  std::size_t piece = 0;
  auto take = [&](std::size_t end) {
    if (end > piece) {
      if (const auto n = area_number(text.substr(piece, end - piece))) {
        if (count < numbers.size()) numbers[count] = *n;
        ++count;
      }
    }
  };
  while (at < text.size()) {
    const auto c = decode_one(text.substr(at));
    // Bytes that do not decode belong to the piece they stand in.
    const std::size_t n = c ? c->length : std::max<std::size_t>(c.error(), 1);
    if (c && is_space(c->code_point)) {
      take(at);
      piece = at + n;
    }
    at += n;
  }
  take(text.size());
  if (count != numbers.size()) return std::nullopt;
  return OverlayArea{static_cast<float>(numbers[0]), static_cast<float>(numbers[1]), static_cast<float>(numbers[2]),
                     static_cast<float>(numbers[3]), static_cast<float>(numbers[4])};
}

std::optional<OverlayArea> read_area_file(const std::filesystem::path& folder) {
  std::ifstream in(folder / "area", std::ios::binary);
  if (!in) return std::nullopt;
  // An area is a line of five numbers; a file far larger is no area file.
  std::string text;
  text.resize(64 * 1024);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return parse_area(text);
}

std::optional<std::vector<std::uint8_t>> evidence_png(const brindlet_marks::Pixmap& pixmap) {
  // The painter's pixels are Cairo's premultiplied B, G, R, A bytes, as icons are.
  platform::Picture picture{pixmap.pixels, pixmap.width, pixmap.height};
  return platform::encode_icon_png(picture);
}

bool write_pending_snapshot(OverlayEvidence& evidence, const brindlet_marks::Pixmap* pixmap, std::uint64_t now) {
  if (!evidence.on() || !evidence.pending) return false;
  if (evidence.state == OverlayEvidence::State::written && now - evidence.last_write < evidence_interval_us) {
    return true;
  }
  std::error_code ec;
  std::filesystem::create_directories(evidence.folder, ec);
  if (pixmap != nullptr) {
    const auto png = evidence_png(*pixmap);
    if (png) write_through_tmp(evidence.folder, "overlay-latest.png", png->data(), png->size());
    // A numbered picture that could not be made still uses up its number.
    if (evidence.numbered < evidence_numbered_cap) {
      char name[32];
      std::snprintf(name, sizeof name, "overlay-%02u.png", static_cast<unsigned>(evidence.numbered));
      if (png) (void)write_bytes(evidence.folder / name, png->data(), png->size());
      ++evidence.numbered;
    }
  }
  write_through_tmp(evidence.folder, "overlay-latest.json", evidence.pending->data(), evidence.pending->size());
  evidence.pending.reset();
  evidence.state = OverlayEvidence::State::written;
  evidence.last_write = now;
  return false;
}

void write_hidden_snapshot(OverlayEvidence& evidence, bool drawing) {
  if (!evidence.on()) return;
  evidence.pending.reset();
  std::error_code ec;
  std::filesystem::create_directories(evidence.folder, ec);
  const std::string text = hidden_snapshot(drawing);
  write_through_tmp(evidence.folder, "overlay-latest.json", text.data(), text.size());
}

}  // namespace brindlet_app_host::overlay
