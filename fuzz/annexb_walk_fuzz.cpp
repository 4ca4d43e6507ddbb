// The Annex B walk and the conversion to length-prefixed NAL units on arbitrary
// bytes: the first two bytes choose the header syntax, the types left out and
// the destination's size; the rest is the access unit. Checks the walk against a
// byte-by-byte reading and the conversion against the walk.
#include <brindlet_media/annexb.hpp>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace brindlet_media::annexb;

namespace {

// The NAL units by the definition: from after each 00 00 01 to the next one (or
// the end), trailing zeros cut, empty ones dropped.
std::vector<std::span<const std::uint8_t>> reference(std::span<const std::uint8_t> d) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 2 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i);
  std::vector<std::span<const std::uint8_t>> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t begin = starts[k] + 3;
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] : d.size();
    while (end > begin && d[end - 1] == 0) --end;
    if (end > begin) out.push_back(d.subspan(begin, end - begin));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const NalSyntax syntax = (bytes[0] & 1) != 0 ? NalSyntax::hevc : NalSyntax::h264;
  const NalTypes leave_out = (bytes[0] & 2) != 0 ? (syntax == NalSyntax::h264 ? kH264ParameterSets : kHevcParameterSets)
                                                 : types({static_cast<unsigned>(bytes[0] >> 2u)});
  const std::span<const std::uint8_t> unit(bytes + 2, size - 2);

  const auto expected = reference(unit);
  Nals nals(unit);
  std::size_t k = 0, needed = 0;
  while (auto nal = nals.next()) {
    if (k >= expected.size() || nal->data() != expected[k].data() || nal->size() != expected[k].size()) std::abort();
    if (((leave_out >> nal_type(syntax, *nal)) & 1u) == 0) needed += 4 + nal->size();
    ++k;
  }
  if (k != expected.size() || nals.next().has_value()) std::abort();

  // A destination of the size byte 1 picks: 0..255 bytes, or exactly the size needed.
  const std::size_t room = bytes[1] == 255 ? needed : bytes[1];
  std::vector<std::uint8_t> out(room + 8, 0xA5);  // 8 guard bytes that must stay untouched
  auto written = to_length_prefixed(unit, syntax, leave_out, std::span(out).first(room));
  for (std::size_t i = room; i < out.size(); ++i)
    if (out[i] != 0xA5) std::abort();
  if (!written) {
    if (room >= needed || written.error().needed != needed || written.error().had != room) std::abort();
    return 0;
  }
  if (*written != needed) std::abort();
  // Reading the lengths back gives the kept units in order.
  std::size_t at = 0;
  for (const auto& nal : expected) {
    if ((leave_out >> nal_type(syntax, nal)) & 1u) continue;
    const std::size_t n = std::size_t{out[at]} << 24 | std::size_t{out[at + 1]} << 16 | std::size_t{out[at + 2]} << 8 |
                          out[at + 3];
    if (n != nal.size() || std::memcmp(out.data() + at + 4, nal.data(), n) != 0) std::abort();
    at += 4 + n;
  }
  if (at != needed) std::abort();
  return 0;
}
