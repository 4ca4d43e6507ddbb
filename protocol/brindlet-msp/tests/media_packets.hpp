// Media packets as the host's video sink makes them, for the reassembler's
// tests, fuzz seeds and benchmark: a unit cut into groups with
// `fec::plan_frame`, parity by `fec::compute_parity`, and the 22-byte header
// with the sink's flags (bit 0 key frame, bit 1 the unit's first group, bit 2
// its last group, bits 4-5 the layer) and one sequence number per packet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "brindlet_msp/fec.hpp"
#include "brindlet_msp/wire.hpp"

namespace brindlet_msp::testing {

using Bytes = std::vector<std::uint8_t>;

// One packet: the header then the shard.
inline Bytes media_packet(const MediaPacketHeader& h, std::span<const std::uint8_t> shard) {
  Bytes out(MediaPacketHeader::size + shard.size());
  (void)h.write(out);
  std::copy(shard.begin(), shard.end(), out.begin() + MediaPacketHeader::size);
  return out;
}

// A packet of a unit as it left the host.
struct SentPacket {
  Bytes bytes;
  unsigned group = 0;
  unsigned index = 0;
  unsigned k = 0;
};

// The packets of one unit, group after group, data then parity within a group.
struct SentUnit {
  std::vector<SentPacket> packets;
  std::vector<unsigned> k;  // per group
  std::vector<unsigned> m;  // per group
};

struct CutOptions {
  std::uint16_t payload = 1200;  // the most shard bytes a packet carries
  unsigned percent = 20;         // FEC percentage
  std::uint16_t track = 1;
  bool key = false;
  std::uint8_t layer = 0;
};

// Where a group goes: its header fields other than kind, index, k, m and B.
struct GroupPlace {
  std::uint16_t track = 1;
  std::uint8_t flags = 0;
  std::uint8_t group = 0;
  std::uint32_t unit = 0;
  std::uint32_t first_sequence = 0;  // data packet j gets first_sequence + j
};

// The k + m packets of one group carrying `data` (B bytes): data shards of
// ceil(B / k) bytes, the last zero-padded, then m parity shards.
inline std::vector<SentPacket> cut_group(std::span<const std::uint8_t> data, unsigned k, unsigned m,
                                         const GroupPlace& at) {
  const std::size_t n = (data.size() + k - 1) / k;
  std::vector<Bytes> shards(k + m, Bytes(n, 0));
  for (unsigned j = 0; j < k; ++j) {
    const std::size_t from = std::size_t{j} * n;
    if (from < data.size()) std::memcpy(shards[j].data(), data.data() + from, std::min(n, data.size() - from));
  }
  if (m > 0) {
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> parity;
    for (unsigned j = 0; j < k; ++j) in.push_back(shards[j].data());
    for (unsigned j = 0; j < m; ++j) parity.push_back(shards[k + j].data());
    fec::compute_parity(n, in, parity);
  }
  std::vector<SentPacket> out;
  for (unsigned j = 0; j < k + m; ++j) {
    MediaPacketHeader h;
    h.unit = UnitHeader{at.track, static_cast<std::uint8_t>(j < k ? 1 : 2), at.flags};
    h.group = at.group;
    h.index = static_cast<std::uint8_t>(j);
    h.k = static_cast<std::uint16_t>(k);
    h.m = static_cast<std::uint16_t>(m);
    h.frame = at.unit;
    h.packet = at.first_sequence + j;
    h.group_bytes = static_cast<std::uint32_t>(data.size());
    out.push_back(SentPacket{media_packet(h, shards[j]), at.group, j, k});
  }
  return out;
}

// Cuts `unit_bytes` into packets of unit number `unit` as the sink does;
// `sequence` is the next packet sequence number and advances by k + m per group.
inline SentUnit cut_unit(std::span<const std::uint8_t> unit_bytes, std::uint32_t unit, std::uint32_t& sequence,
                         const CutOptions& o = {}) {
  SentUnit out;
  const auto groups = fec::plan_frame(unit_bytes.size(), o.payload);
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const auto& g = groups[gi];
    const unsigned m = fec::parity_count(g.k, o.percent);
    GroupPlace at;
    at.track = o.track;
    at.flags = static_cast<std::uint8_t>(std::min<unsigned>(o.layer, 3) << 4);
    if (o.key) at.flags |= 1u << 0;
    if (gi == 0) at.flags |= 1u << 1;
    if (gi + 1 == groups.size()) at.flags |= 1u << 2;
    at.group = static_cast<std::uint8_t>(gi);
    at.unit = unit;
    at.first_sequence = sequence;
    auto packets = cut_group(unit_bytes.subspan(g.offset, g.bytes), g.k, m, at);
    for (auto& p : packets) out.packets.push_back(std::move(p));
    sequence += g.k + m;
    out.k.push_back(g.k);
    out.m.push_back(m);
  }
  return out;
}

}  // namespace brindlet_msp::testing
