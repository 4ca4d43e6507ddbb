/*
 * Turns encoded video pieces into packets or stream units for one track. A piece passes from send,
 * which waits for a picture configuration, to send_configured, which applies pause and layer
 * limits, and then either to packetize, when there is a pacer queue, or to send_stream. The first
 * piece of a frame goes through begin_frame, which builds the extension that leads the frame's
 * bytes and resets the state its later pieces use. Pieces of a frame must therefore come in order,
 * the starting one first. Once a group of a datagram frame is lost, the rest of that frame is
 * dropped without an error.
 */
#include "brindlet_msp_quic/sink.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "brindlet_msp_quic/join_trace.hpp"
#include "brindlet_msp_quic/session.hpp"
#include "little_endian.hpp"

namespace brindlet_msp_quic::sink {

namespace fec = brindlet_msp::fec;

namespace {

using detail::put16;
using detail::put32;
using detail::put64;
std::uint16_t saturate16(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); }

// Copies `length` bytes from position `from` of the concatenation head ‖ body.
void gather(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body, std::uint64_t from,
            std::size_t length, std::uint8_t* out) {
  // With a head of 24 bytes, from 20 and length 10 copy 4 bytes here, then 6 from the start of the
  // body. A position past the head is turned into a body offset instead.
  if (from < head.size()) {
    const std::size_t n = std::min<std::size_t>(length, head.size() - from);
    std::memcpy(out, head.data() + from, n);
    out += n;
    length -= n;
    from = 0;
  } else {
    from -= head.size();
  }
  if (length != 0) std::memcpy(out, body.data() + from, length);
}

}  // namespace

std::string SendError::display() const {
  switch (kind) {
    case Kind::PeerGone: return "peer gone";
    case Kind::QueueFull: return "send queue full, frame dropped";
    case Kind::Unsupported: return "not supported by this transport: " + text;
    case Kind::Other: return text;
  }
  return text;
}

// Gives the payload room of one datagram, or nothing when the header alone would fill it. The
// carrier prefix is not subtracted here, so max_datagram must already leave it out.
std::optional<std::uint16_t> payload_limit(std::uint16_t max_datagram, bool sealed) {
  const std::size_t header = sealed ? sealed_overhead : plain_header;
  if (max_datagram <= header) return std::nullopt;
  return static_cast<std::uint16_t>(max_datagram - header);
}

// Members initialise in declaration order: session_lease_ must be declared before parts_, as it
// reads parts before the move, and parts_ before sealed_ and limit_, which read it.
VideoSink::VideoSink(SinkParts parts)
    : session_lease_(parts.session ? parts.session->sink_leases : nullptr),
      parts_(std::move(parts)),
      sealed_(parts_.seal != nullptr),
      limit_(payload_limit(parts_.max_datagram, sealed_)),
      ring_(ring::video_capacity, ring::video_slots) {
  std::lock_guard lock(parts_.track->mutex);
  config_ = parts_.track->picture;
  config_version_ = parts_.track->picture_version.load(std::memory_order_acquire);
}

// The queue is stopped before the pacer is joined, so the pacer has been told to end by the time
// this thread waits for it. Without a queue the stream sender is closed instead.
VideoSink::~VideoSink() {
  if (parts_.queue) parts_.queue->stop();
  if (!parts_.queue && parts_.track->stream_sender) parts_.track->stream_sender->close();
  // The pacer lets go of the session's binding before the sink is gone (see
  // the file comment): a detached pacer could drop the connection after its
  // runtime had ended.
  if (parts_.pacer && parts_.pacer->joinable()) parts_.pacer->join();
  // The track's share of the connection's send rate goes with its sender, so a
  // session left without video does not keep an inflated window.
  const auto share = parts_.track->rate_share.exchange(0, std::memory_order_acq_rel);
  if (!parts_.session) return;
  if (share != 0 && parts_.session->rate) parts_.session->rate->remove(share);
  // Nothing sends on the track any more: the rate tick stops counting it.
  std::lock_guard lock(parts_.session->tracks_mutex);
  auto& video = parts_.session->video;
  // The entry goes only if it still holds this very track, so another track registered under the
  // same number stays.
  if (auto it = video.find(parts_.track->number); it != video.end() && it->second == parts_.track) video.erase(it);
}

std::expected<void, SendError> VideoSink::send(const FramePiece& piece, std::uint32_t flags) {
  auto& track = *parts_.track;
  auto& session = *parts_.session;
  const bool starts = (flags & frame_start) != 0;
  // The mark lives on the track until begin_frame takes it, so when this frame is held back by a
  // pause, the next frame that does begin carries it.
  if (starts && (flags & keyframe_mark) != 0) track.keyframe_mark.store(true, std::memory_order_release);
  if (session.closing.load(std::memory_order_acquire)) return std::unexpected(SendError::peer_gone());

  // Comparing versions keeps the mutex out of the usual path. The picture and its version are read
  // again under one lock so that they match.
  if (track.picture_version.load(std::memory_order_acquire) != config_version_) {
    std::lock_guard lock(track.mutex);
    config_ = track.picture;
    config_version_ = track.picture_version.load(std::memory_order_acquire);
  }
  // A width of 0 means that no picture configuration has come yet.
  if (config_.width == 0) {
    keep_unconfigured(piece, flags);
    return {};
  }
  if (!kept_.empty()) {
    // The configuration came: what was kept goes first, in order.
    auto kept = std::move(kept_);
    kept_.clear();
    kept_bytes_ = 0;
    // The first error ends the call: neither the remaining kept pieces nor the current one are
    // sent.
    for (const auto& k : kept) {
      if (auto sent = send_configured(k.piece, k.flags); !sent) return sent;
    }
  }
  return send_configured(piece, flags);
}

// Keeps kept_ either empty or starting with the first piece of a key frame. Pieces that come
// before such a start are discarded, since a decoder could not begin with them.
void VideoSink::keep_unconfigured(const FramePiece& piece, std::uint32_t flags) {
  const bool starts = (flags & frame_start) != 0;
  if (starts && piece.keyframe) {
    // A newer key frame makes everything kept before it unneeded.
    kept_.clear();
    kept_bytes_ = 0;
  } else if (kept_.empty()) {
    return;
  }
  // Going over either limit discards the whole run, not just this piece, because a run with a hole
  // is of no use. Keeping starts again with the next key frame.
  if (kept_.size() >= kept_pieces_limit || kept_bytes_ + piece.bytes.size() > kept_bytes_limit) {
    kept_.clear();
    kept_bytes_ = 0;
    return;
  }
  KeptPiece k;
  k.piece = piece;
  k.data.assign(piece.bytes.begin(), piece.bytes.end());
  // The span must point to the copy, since the caller's bytes need not outlive the call.
  k.piece.bytes = k.data;
  k.flags = flags;
  kept_bytes_ += k.data.size();
  kept_.push_back(std::move(k));
}

std::expected<void, SendError> VideoSink::send_configured(const FramePiece& piece, std::uint32_t flags) {
  auto& track = *parts_.track;
  auto& session = *parts_.session;
  const bool starts = (flags & frame_start) != 0;
  const bool ends = (flags & frame_end) != 0;

  // The layer limit is exclusive: a limit of 1 lets only layer 0 through. Held pieces are counted
  // and reported as success, so a pause is no error to the caller.
  if (session.paused.load(std::memory_order_acquire) || track.paused.load(std::memory_order_acquire) ||
      piece.layer >= track.max_temporal_layer.load(std::memory_order_acquire)) {
    track.stats.held.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

  // Only a new frame clears dropping_, so after a loss the remaining pieces of that frame end
  // here.
  if (starts) {
    if (auto begun = begin_frame(piece); !begun) return begun;
  } else if (dropping_) {
    track.stats.dropped.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

  if (!parts_.queue) return send_stream(piece, starts, ends);
  packetize(piece, starts, ends);
  return {};
}

// Writes the extension once per frame from the current configuration and the first piece's times,
// and resets the group index and the dropping state.
std::expected<void, SendError> VideoSink::begin_frame(const FramePiece& piece) {
  auto& track = *parts_.track;
  const std::pair<std::uint16_t, std::uint16_t> size{config_.width, config_.height};
  // The first frame has no earlier size to compare with and so never counts as a change.
  const bool size_changed = last_size_ && *last_size_ != size;
  last_size_ = size;
  const bool mark = track.keyframe_mark.exchange(false, std::memory_order_acq_rel);
  // The client's input batch the picture already reflects: among the entries
  // received at or before the capture, the latest (the later one in storage
  // order on a tie); 0 when none qualifies.
  std::uint32_t stamp = 0;
  {
    auto& session = *parts_.session;
    std::lock_guard lock(session.input_times_mutex);
    std::uint64_t best = 0;
    bool found = false;
    for (const auto& e : session.input_times.entries()) {
      // A stamp of 0 is skipped because 0 stands for no match. For a capture at 260 and entries at
      // 100, 250 and 300, the stamp of the entry at 250 is taken.
      if (e.client_stamp == 0 || e.host_us > piece.captured_us) continue;
      if (!found || e.host_us >= best) {
        best = e.host_us;
        stamp = e.client_stamp;
        found = true;
      }
    }
  }

  std::uint8_t* e = extension_.data();
  std::uint8_t flags = 0;
  if (piece.keyframe) flags |= 1u << 0;
  if (piece.second_flag != 0) flags |= 1u << 1;
  if (config_.hdr) flags |= 1u << 2;
  if (size_changed) flags |= 1u << 4;
  if (mark) flags |= 1u << 5;
  e[1] = config_.codec;
  e[2] = flags;
  e[3] = piece.layer;
  put16(e + 4, config_.width);
  put16(e + 6, config_.height);
  put64(e + 8, piece.captured_us);
  // An encode time before the capture gives 0 rather than wrapping round to a huge delay: 1000 and
  // 6000 give 5000, 6000 and 1000 give 0.
  const std::uint64_t encode_delay = piece.encoded_us > piece.captured_us ? piece.encoded_us - piece.captured_us : 0;
  put32(e + 16, static_cast<std::uint32_t>(std::min<std::uint64_t>(encode_delay, 0xFFFF'FFFFu)));
  put32(e + 20, stamp);
  std::size_t len = extension_fixed;
  if (config_.region) {
    // The only item: its 10 bytes always fit the 255-byte extension.
    e[len] = 1;
    // This length counts the four 16-bit values only, not the two bytes before them.
    e[len + 1] = 8;
    put16(e + len + 2, saturate16(config_.region->x));
    put16(e + len + 4, saturate16(config_.region->y));
    put16(e + len + 6, saturate16(config_.region->width));
    put16(e + len + 8, saturate16(config_.region->height));
    len += 10;
  }
  // The length byte covers the whole extension, itself included, and is written last because the
  // region item changes it.
  e[0] = static_cast<std::uint8_t>(len);
  extension_len_ = len;
  group_index_ = 0;
  dropping_ = false;

  auto& stats = track.stats;
  stats.encode_wait.add(piece.handed_us > piece.captured_us ? piece.handed_us - piece.captured_us : 0);
  stats.encode.add(piece.encoded_us > piece.handed_us ? piece.encoded_us - piece.handed_us : 0);
  stats.frames.fetch_add(1, std::memory_order_relaxed);
  stats.frames_recent.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the count before the addition, so the trace is written only when this key
  // frame raises it from 0.
  if (piece.keyframe && stats.keyframes.fetch_add(1, std::memory_order_relaxed) == 0)
    join_trace("first_keyframe_packetizing");
  return {};
}

// Splits the piece, led by the extension if it starts the frame, into groups of k data and m
// parity packets. Each group is built in one leased buffer, sealed if needed and queued as one
// batch.
void VideoSink::packetize(const FramePiece& piece, bool starts, bool ends) {
  auto& track = *parts_.track;
  auto& stats = track.stats;
  const std::span<const std::uint8_t> head =
      starts ? std::span<const std::uint8_t>(extension_.data(), extension_len_) : std::span<const std::uint8_t>();
  const std::uint64_t total = head.size() + piece.bytes.size();
  if (total == 0) return;
  if (!limit_) {
    // Not reached through the session link, which refuses such sessions video
    // as datagrams; kept so that no packet can outgrow the datagram.
    dropping_ = true;
    stats.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  const std::size_t prefix = parts_.prefix.length;
  // overhead is all that a packet carries besides its payload, payload_at only what lies ahead of
  // it. In a sealed packet the difference is the room left behind the payload.
  const std::size_t overhead = prefix + (sealed_ ? sealed_overhead : plain_header);
  const std::size_t payload_at = prefix + (sealed_ ? sealed_header : plain_header);
  const unsigned percent = parts_.fec ? track.decision.read().fec_percent : 0;

  fec::plan_frame(total, *limit_, groups_);
  std::uint64_t estimate = 0;
  // A group of 10 data and 2 parity packets with 1000-byte payloads and 22 bytes of overhead adds
  // 12 * 1022 = 12264. Each batch of the piece carries the full sum.
  for (const auto& g : groups_) estimate += (g.k + fec::parity_count(g.k, percent)) * (overhead + g.n);

  const std::uint8_t layer_bits = static_cast<std::uint8_t>(std::min<unsigned>(piece.layer, 3) << 4);
  for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
    const auto& g = groups_[gi];
    const unsigned k = g.k;
    const unsigned m = fec::parity_count(k, percent);
    const std::size_t P = g.n;
    const std::uint32_t first_seq = packet_seq_;
    const std::uint8_t index = group_index_;
    // The numbers advance before any drop is decided, so a group that is not sent leaves a gap in
    // them. With k 10 and m 2 the next group starts 12 higher.
    packet_seq_ += k + m;
    ++group_index_;
    const bool last_group = gi + 1 == groups_.size();
    // The index runs on through all pieces of a frame, so only the first group of the starting
    // piece has index 0 here.
    const bool first = starts && index == 0;
    const bool last = ends && last_group;

    if (dropping_) {
      stats.dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const std::size_t stride = overhead + P;
    auto lease = ring_.lease((k + m) * stride);
    if (!lease) {
      dropping_ = true;
      stats.dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    std::uint8_t* const base = lease->bytes().data();

    for (unsigned j = 0; j < k; ++j) {
      std::uint8_t* payload = base + j * stride + payload_at;
      const std::size_t len = g.data_len(j);
      gather(head, piece.bytes, g.offset + std::uint64_t{j} * P, len, payload);
      // Parity is computed over equal lengths of P bytes, so a short packet is filled with zeros:
      // 400 bytes of data with P 1000 get 600 of them.
      if (len < P) std::memset(payload + len, 0, P - len);
      data_ptrs_[j] = payload;
    }
    if (m > 0) {
      for (unsigned r = 0; r < m; ++r) parity_ptrs_[r] = base + (k + r) * stride + payload_at;
      // Parity covers the payloads without their headers and has to be computed before seal_group
      // changes the buffer.
      fec::compute_parity(P, std::span<const std::uint8_t* const>(data_ptrs_.data(), k),
                          std::span<std::uint8_t* const>(parity_ptrs_.data(), m));
    }

    std::uint8_t flags = layer_bits;
    if (piece.keyframe) flags |= 1u << 0;
    if (first) flags |= 1u << 1;
    if (last) flags |= 1u << 2;
    for (unsigned j = 0; j < k + m; ++j) {
      std::uint8_t* packet = base + j * stride;
      parts_.prefix.write_to({packet, prefix});
      std::uint8_t* h = packet + prefix;
      put16(h, track.number);
      h[2] = j < k ? 1 : 2;
      h[3] = flags;
      // Sealed packets hold the same fields 8 bytes further on; bytes 4 to 11 are left to the
      // sealer.
      std::uint8_t* f = h + (sealed_ ? 12 : 4);
      f[0] = index;
      // The packet index has one byte, so k + m must not exceed 256. Data packets take 0 to k - 1
      // and parity packets the numbers after them.
      f[1] = static_cast<std::uint8_t>(j);
      put16(f + 2, static_cast<std::uint16_t>(k));
      put16(f + 4, static_cast<std::uint16_t>(m));
      put32(f + 6, piece.frame);
      put32(f + 10, first_seq + j);
      put32(f + 14, g.bytes);
    }

    if (sealed_ && !seal_group(lease->bytes(), stride, k + m)) {
      dropping_ = true;
      stats.dropped.fetch_add(1, std::memory_order_relaxed);
      lease->release();
      continue;
    }

    pacer::PacedBatch batch;
    batch.enqueued = pacer::Clock::now();
    batch.bytes = std::move(*lease).into_bytes();
    batch.stride = stride;
    batch.count = k + m;
    batch.frame_bytes = estimate;
    batch.encoded_us = piece.encoded_us;
    batch.first = first;
    batch.last = last;
    batch.keyframe = piece.keyframe;
    // A batch that is not queued ends the frame, but groups queued earlier are not taken back.
    if (parts_.queue->try_put(std::move(batch)) != pacer::PacerQueue::Put::Queued) {
      dropping_ = true;
      stats.dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Acts as a flag, not a count: it is set once a frame has come in more than one piece.
  if (!ends) stats.partial_frames.store(1, std::memory_order_relaxed);
}

// Seals the packets of one group in order under the seal's mutex. The first failure returns false,
// and the caller then drops the whole group.
bool VideoSink::seal_group(std::span<std::uint8_t> lease, std::size_t stride, unsigned packets) {
  const std::size_t prefix = parts_.prefix.length;
  // The result is the payload plus 18 field bytes: a payload of 1000 gives 1018.
  const std::size_t plain = stride - prefix - sealed_overhead + 18;  // header fields 4..21 and the payload
  std::lock_guard lock(parts_.seal->mutex);
  if (!parts_.seal->seal) return false;
  auto sealer = parts_.seal->seal->sealer_for(brindlet_msp::Carriage::Datagrams, parts_.track->number);
  if (!sealer) return false;
  for (unsigned j = 0; j < packets; ++j) {
    std::uint8_t* h = lease.data() + j * stride + prefix;
    // The first four bytes, holding track number, packet kind and flags, are bound in as
    // additional data and stay outside the range being sealed.
    const std::span<const std::uint8_t, 4> aad(h, 4);
    if (!(*sealer)->seal(aad, std::span<std::uint8_t>(h + 4, stride - prefix - 4), plain)) return false;
  }
  return true;
}

// Gathers a frame's pieces and sends them as one unit when the last one comes. Unlike packetize it
// reports a drop to the caller as a full queue.
std::expected<void, SendError> VideoSink::send_stream(const FramePiece& piece, bool starts, bool ends) {
  auto& track = *parts_.track;
  if (starts) {
    // Also discards what is left of an earlier frame whose last piece never came.
    stream_buffer_.clear();
    stream_buffer_.insert(stream_buffer_.end(), extension_.begin(),
                          extension_.begin() + static_cast<std::ptrdiff_t>(extension_len_));
  }
  stream_buffer_.insert(stream_buffer_.end(), piece.bytes.begin(), piece.bytes.end());
  if (!ends) return {};

  const std::size_t n = stream_buffer_.size();
  auto lease = ring_.lease(n + 12);
  if (!lease) {
    track.stats.dropped.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(SendError::queue_full());
  }
  std::uint8_t* u = lease->bytes().data();
  put16(u, track.number);
  u[2] = 5;
  u[3] = static_cast<std::uint8_t>((std::min<unsigned>(piece.layer, 3) << 4) | (piece.keyframe ? 1u : 0u));
  put32(u + 4, piece.frame);
  // The length counts the extension and the picture bytes, not this 12-byte header.
  put32(u + 8, static_cast<std::uint32_t>(n));
  if (n != 0) std::memcpy(u + 12, stream_buffer_.data(), n);
  auto bytes = std::move(*lease).into_bytes();

  if (!track.stream_sender) return std::unexpected(SendError::peer_gone());
  switch (track.stream_sender->try_send({std::move(bytes), piece.encoded_us, piece.frame, piece.keyframe})) {
    case UnitChannel::Put::Queued: return {};
    case UnitChannel::Put::Closed: return std::unexpected(SendError::peer_gone());
    // A full channel leaves the switch and is counted and reported below, like a ring without
    // room.
    case UnitChannel::Put::Full: break;
  }
  track.stats.dropped.fetch_add(1, std::memory_order_relaxed);
  return std::unexpected(SendError::queue_full());
}

}  // namespace brindlet_msp_quic::sink
