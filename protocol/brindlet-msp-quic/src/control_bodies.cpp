#include "brindlet_msp_quic/control_bodies.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include "brindlet_msp/json_record.hpp"

namespace brindlet_msp_quic::session {

using brindlet_msp::JsonError;
using brindlet_msp::JsonReader;
using brindlet_msp::JsonResult;

namespace {

constexpr std::string_view subscribe_fields[] = {"track", "video", "audio", "records", "at_us"};
constexpr brindlet_msp::RecordShape subscribe_shape{"Subscribe", subscribe_fields, 0b1};

JsonError out_of_range() {
  return JsonError{JsonError::Kind::OutOfRange, {}, "invalid value: integer out of range, expected i64"};
}

JsonResult<void> read_at_us(JsonReader& r, std::optional<std::uint64_t>& out) {
  if (r.take_null()) {
    out.reset();
    return {};
  }
  auto v = read_i64(r);
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v < 0 ? 0 : static_cast<std::uint64_t>(*v);
  return {};
}

}  // namespace

JsonResult<std::int64_t> read_i64(JsonReader& r) {
  if (r.peek() != JsonReader::Next::Number) return std::unexpected(r.wrong_type("i64"));
  JsonError type_error = r.wrong_type("i64");  // positioned here, used for a fraction
  auto token = r.skip_value();
  if (!token) return std::unexpected(std::move(token.error()));
  const std::string_view text = *token;
  if (text.find_first_of(".eE") != std::string_view::npos) return std::unexpected(std::move(type_error));
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::unexpected(out_of_range());
  return value;
}

JsonResult<brindlet_msp::Subscribe> read_subscribe(std::string_view body) {
  JsonReader r(body);
  brindlet_msp::Subscribe out;
  auto res = brindlet_msp::read_record(r, subscribe_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return brindlet_msp::read_json(r, out.track);
      case 1: return brindlet_msp::read_json(r, out.video);
      case 2: return brindlet_msp::read_json(r, out.audio);
      case 3: return brindlet_msp::read_json(r, out.records);
      default: return read_at_us(r, out.at_us);
    }
  });
  if (!res) return std::unexpected(std::move(res.error()));
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return out;
}

JsonResult<brindlet_msp::Unsubscribe> read_unsubscribe(std::string_view body) {
  return brindlet_msp::Unsubscribe::deserialize(body);
}

JsonResult<brindlet_msp::TrackControl> read_track_control(std::string_view body) {
  return brindlet_msp::TrackControl::deserialize(body);
}

}  // namespace brindlet_msp_quic::session
