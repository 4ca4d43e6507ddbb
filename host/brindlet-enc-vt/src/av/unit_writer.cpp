// The access unit written from a library packet.
#include "av/unit_writer.hpp"

#include <bit>
#include <cstring>

namespace brindlet_enc_vt::av {

// Rebuilds a packet as an access unit with uniform start codes. `write_unit` first measures the
// NAL units, then copies them, using `is_parameter_set` to split a key unit into two groups.
bool is_parameter_set(Codec codec, std::span<const std::uint8_t> nal) {
  const NalClass c = classify(codec, nal);
  return c == NalClass::vps || c == NalClass::sps || c == NalClass::pps;
}

UnitLayout write_unit(Codec codec, bool key, std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
  UnitLayout layout;
  for_each_nal(packet, [&](std::span<const std::uint8_t> nal) {
    const std::size_t size = nal.size() + 4;
    // Each unit counts its 4-byte start code: SPS 20, PPS 4 and a slice of 1000 bytes give 32
    // parameter bytes and 1036 in total.
    if (key && is_parameter_set(codec, nal)) layout.parameter_bytes += size;
    layout.total += size;
  });
  // Growing must come before `at` is taken, since a resize can move the buffer; 600000 bytes grow
  // it to 1048576.
  if (out.size() < layout.total) out.resize(std::bit_ceil(layout.total), 0);
  std::uint8_t* at = out.data();
  auto put = [&](std::span<const std::uint8_t> nal) {
    std::memcpy(at, kStartCode, 4);
    std::memcpy(at + 4, nal.data(), nal.size());
    at += nal.size() + 4;
  };
  if (key && layout.parameter_bytes > 0) {
    for_each_nal(packet, [&](std::span<const std::uint8_t> nal) {
      if (is_parameter_set(codec, nal)) put(nal);
    });
    for_each_nal(packet, [&](std::span<const std::uint8_t> nal) {
      if (!is_parameter_set(codec, nal)) put(nal);
    });
  } else {
    for_each_nal(packet, put);
  }
  return layout;
}

}  // namespace brindlet_enc_vt::av
