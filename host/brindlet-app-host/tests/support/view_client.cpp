/*
 * Plays the viewer's side of a session with a host: it agrees on keys, joins, then turns sealed
 * bytes into whole pictures, sound packets and records, and sends requests, reports, records and
 * voice back. The connection's handlers store bytes and flags, and step() does the parsing, so the
 * io context has to be turned and step() called again and again. Within a step, control frames
 * come first, because the configurations they carry decide which track a datagram or stream
 * belongs to. Picture datagrams pass through the receive tally into the frame assembler, whose
 * losses drive key frame requests and reports. The picture decoder and the pattern reader stand
 * apart and work on units the assembler has finished.
 */
#include "support/view_client.hpp"

#include <algorithm>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/fec.hpp"
#include "brindlet_msp/key_exchange.hpp"
#include "brindlet_msp/record.hpp"
#include "brindlet_msp/seal.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/audio_sink.hpp"
#include "brindlet_msp_quic/datagram_socket.hpp"
#include "brindlet_msp_quic/sockets.hpp"
#include "brindlet_msp_quic/transport.hpp"

namespace brindlet_app_host::test_support {

namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;

// ---------------------------------------------------------------- assembler

void FrameAssembler::add(std::span<const std::uint8_t> packet, ViewClock::time_point now) {
  // Counts what is handed in, malformed, late and duplicate packets included.
  ++packets;
  auto h = msp::MediaPacketHeader::read(packet);
  if (!h) {
    ++malformed;
    return;
  }
  // The header's shape fixes how long each packet's payload must be. Checking index and length
  // here lets the code below index the group and join packets without further bounds checks.
  const auto shape = msp::fec::group_shape(h->k, h->m, h->group_bytes);
  const std::size_t payload = packet.size() - msp::MediaPacketHeader::size;
  if (!shape || h->index >= h->k + h->m || payload != shape->n) {
    ++malformed;
    return;
  }
  // Parity that comes after its frame was whole, or packets of a frame given
  // up, change nothing.
  if (last_done_ && static_cast<std::int32_t>(h->frame - *last_done_) <= 0) return;

  Pending& p = pending_[h->frame];
  // One packet with the flag is enough to mark the whole frame, and packets that come later
  // without it do not take it back.
  p.keyframe = p.keyframe || (h->unit.flags & 0x01) != 0;
  // Until a packet of the last group arrives, the number of groups is unknown and the frame cannot
  // be whole, even if the groups seen so far are all done.
  if ((h->unit.flags & 0x04) != 0) p.last_group = h->group;
  Group& g = p.groups[h->group];
  // The first packet to arrive, whichever its index, sets the group's shape; later ones must agree
  // with it. The list is also empty once a group is done, so a late packet may pass here again
  // before the `done` test turns it away.
  if (g.packets.empty()) {
    g.k = h->k;
    g.m = h->m;
    g.bytes = h->group_bytes;
    g.n = shape->n;
    // Any packet of the group yields the same start: packet number 107 with index 3 gives 104, and
    // so does 104 with index 0.
    g.first_seq = h->packet - h->index;
    g.packets.resize(std::size_t{g.k} + g.m);
  } else if (g.k != h->k || g.m != h->m || g.bytes != h->group_bytes) {
    ++malformed;
    return;
  }
  // Duplicates must leave before `have` is raised, or a group would look ready with fewer than k
  // different packets.
  if (g.done || g.packets[h->index]) return;
  g.packets[h->index] = ViewBytes(packet.begin() + msp::MediaPacketHeader::size, packet.end());
  if (++g.have < g.k) return;

  // k of the k + m packets are in: the group can be rebuilt.
  std::vector<const std::uint8_t*> in(g.packets.size(), nullptr);
  // `restored` owns the rebuilt packets, and `out` points into it just for the data packets that
  // are missing. Those that arrived keep a null there and are read from the group itself.
  std::vector<ViewBytes> restored(g.k);
  std::vector<std::uint8_t*> out(g.k, nullptr);
  bool missing = false;
  // Parity sits behind the data, at indexes k to k + m - 1, so this loop runs over all packets
  // while the next looks at the first k.
  for (std::size_t i = 0; i < g.packets.size(); ++i) {
    if (g.packets[i]) in[i] = g.packets[i]->data();
  }
  for (std::size_t i = 0; i < g.k; ++i) {
    if (!g.packets[i]) {
      missing = true;
      // Gives the rebuilt packet its full n bytes before its address is taken; resizing it
      // afterwards could leave `out` pointing at freed memory.
      restored[i].assign(g.n, 0);
      out[i] = restored[i].data();
    }
  }
  if (missing) {
    // On failure the group stays open with its packets, and a further new packet makes another
    // attempt.
    if (!msp::fec::restore(g.k, g.m, g.n, in, out)) {
      ++malformed;
      return;
    }
    ++groups_repaired;
  }
  g.data.reserve(g.bytes);
  // The packets are all n bytes long but the group's data may end inside the last ones, so the
  // padding is cut off. With 2500 bytes in packets of 1000, the three takes are 1000, 1000 and
  // 500.
  for (std::size_t i = 0; i < g.k && g.data.size() < g.bytes; ++i) {
    const ViewBytes& d = g.packets[i] ? *g.packets[i] : restored[i];
    const std::size_t take = std::min<std::size_t>(d.size(), g.bytes - g.data.size());
    g.data.insert(g.data.end(), d.begin(), d.begin() + static_cast<std::ptrdiff_t>(take));
  }
  g.done = true;
  // The joined bytes in `data` replace the packets, whose memory is not needed any more.
  g.packets.clear();

  if (!p.last_group) return;
  // Counts in an unsigned rather than a byte, because a byte could never pass a last group of 255
  // and the loop would not end.
  for (unsigned i = 0; i <= *p.last_group; ++i) {
    auto it = p.groups.find(static_cast<std::uint8_t>(i));
    if (it == p.groups.end() || !it->second.done) return;
  }
  const std::uint32_t frame = h->frame;
  // Has to run before the loop below, which erases this frame's own entry too and leaves `p` and
  // `g` dangling.
  complete(frame, p, now);
  // Every frame still waiting that is older than this one is lost.
  for (auto it = pending_.begin(); it != pending_.end();) {
    // The signed difference orders frame numbers across the wrap: against frame 2, frame
    // 0xFFFFFFFE gives -4 and counts as older. A difference of 0 is the finished frame itself.
    if (static_cast<std::int32_t>(it->first - frame) <= 0) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// Expects `last_group` to be set and the groups from 0 to it to be done. It first looks for
// losses, then lets a key frame end the broken state, and last queues the unit. An undecodable
// unit is queued as well, marked as such.
void FrameAssembler::complete(std::uint32_t frame, Pending& p, ViewClock::time_point now) {
  const Group& first = p.groups.at(0);
  const Group& last = p.groups.at(*p.last_group);
  // A gap in the packet numbers between this frame and the last whole one is a
  // loss nothing repaired: the frames in it, or parts of them, never came.
  if (next_seq_ && first.first_seq != *next_seq_) {
    ++losses;
    loss_flag_ = true;
    broken_ = true;
  }
  // The groups of one frame are numbered one after the other. A frame whose
  // groups are not was put together from two pictures sent under one frame
  // number: its bytes are no picture, and the references after it are broken.
  for (unsigned i = 1; i <= *p.last_group; ++i) {
    // Parity takes packet numbers too: a group starting at 100 with k = 10 and m = 2 must be
    // followed by one starting at 112.
    const Group& before = p.groups.at(static_cast<std::uint8_t>(i - 1));
    if (p.groups.at(static_cast<std::uint8_t>(i)).first_seq != before.first_seq + before.k + before.m) {
      ++malformed;
      ++losses;
      loss_flag_ = true;
      broken_ = true;
      // Without this, the key frame test below would clear `broken_` again and pass the mixed
      // bytes off as a fresh start.
      p.keyframe = false;
      break;
    }
  }
  // The number the next frame's first packet must have if nothing is lost in between.
  next_seq_ = last.first_seq + last.k + last.m;
  last_done_ = frame;
  ++frames;
  // A key frame needs no earlier picture, so decoding can begin again here. This must follow the
  // gap check, which may just have set `broken_` for the loss in front of this very frame.
  if (p.keyframe) broken_ = false;

  AccessUnit u;
  u.frame = frame;
  u.keyframe = p.keyframe;
  u.done_at = now;
  u.decodable = !broken_;
  if (!u.decodable) ++undecodable;
  ViewBytes all;
  for (unsigned i = 0; i <= *p.last_group; ++i) {
    const ViewBytes& d = p.groups.at(static_cast<std::uint8_t>(i)).data;
    all.insert(all.end(), d.begin(), d.end());
  }
  // The first byte gives the length of the header in front of the picture data. It must cover the
  // 24 bytes that hold the fields read below and may be longer; the picture starts at `ext`, not
  // at 24.
  const std::size_t ext = all.empty() ? 0 : all[0];
  if (ext >= 24 && ext <= all.size()) {
    u.width = msp::load_u16(all.data() + 4);
    u.height = msp::load_u16(all.data() + 6);
    u.capture_us = msp::load_u64(all.data() + 8);
    u.encode_us = msp::load_u32(all.data() + 16);
    u.bytes.assign(all.begin() + static_cast<std::ptrdiff_t>(ext), all.end());
  } else {
    // The unit is still queued, without picture bytes, so the count of units matches the count of
    // whole frames.
    ++malformed;
  }
  ready_.push_back(std::move(u));
}

std::optional<AccessUnit> FrameAssembler::take() {
  if (ready_.empty()) return std::nullopt;
  AccessUnit u = std::move(ready_.front());
  ready_.pop_front();
  return u;
}

// Reading clears the flag, so several losses between two calls are reported as one.
bool FrameAssembler::take_loss() { return std::exchange(loss_flag_, false); }

// ---------------------------------------------------------------- reports

std::array<std::uint8_t, 48> ReceiverReport::encode() const {
  // Starts all zero, so the fields not stored below go out as zero.
  std::array<std::uint8_t, 48> r{};
  msp::store_u16(r.data(), track);
  r[2] = 32;
  msp::store_u16(r.data() + 4, interval_ms);
  msp::store_u32(r.data() + 8, received_bytes);
  // `packets` is the number expected, while this field carries those received: with 100 expected
  // and 3 lost it holds 97.
  msp::store_u32(r.data() + 12, packets - lost);
  msp::store_u32(r.data() + 16, lost);
  msp::store_u32(r.data() + 24, abandoned);
  return r;
}

void ReceiveTally::add(std::uint32_t packet, std::size_t wire_bytes) {
  if (!reported_) reported_ = packet - 1;  // the first packet opens the first span
  // Compares by signed difference, so the highest number moves on across the 32-bit wrap and a
  // late packet does not pull it back.
  if (!highest_ || static_cast<std::int32_t>(packet - *highest_) > 0) highest_ = packet;
  ++packets_;
  bytes_ += wire_bytes;
}

// Closes one span of packet numbers and opens the next; gives nothing before the first packet. If
// packets 50, 51 and 53 open the tally, the span starts after 49: 4 expected, 3 received, 1 lost.
// If 52 comes in the next span, it counts as received there and can hide one loss of that span.
std::optional<ReceiverReport> ReceiveTally::take(std::uint16_t track, std::chrono::milliseconds interval) {
  if (!highest_) return std::nullopt;
  const std::uint32_t expected = *highest_ - *reported_;
  ReceiverReport r;
  r.track = track;
  // Keeps the interval at 1 ms or more and within the u16 the report stores it in.
  r.interval_ms = static_cast<std::uint16_t>(std::clamp<std::int64_t>(interval.count(), 1, 65535));
  r.received_bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes_, UINT32_MAX));
  r.packets = expected;
  // Duplicates and late packets can push the received count above the expected one; the test keeps
  // the subtraction from wrapping.
  r.lost = expected > packets_ ? static_cast<std::uint32_t>(expected - packets_) : 0;
  reported_ = highest_;
  packets_ = 0;
  bytes_ = 0;
  return r;
}

// ---------------------------------------------------------------- decoder

struct PictureDecoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  // Also runs when the decoder's constructor throws half way. The libav free functions accept
  // pointers that are still null, so whatever was not yet allocated is skipped.
  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }
};

PictureDecoder::PictureDecoder(const std::string& codec) : impl_(std::make_unique<Impl>()) {
  // Any name other than "hevc" selects H.264.
  const AVCodec* c = avcodec_find_decoder(codec == "hevc" ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (c == nullptr) throw std::runtime_error("no decoder for " + codec);
  impl_->ctx = avcodec_alloc_context3(c);
  // Frame threading would hold pictures back by some frames; one thread with the low delay flag
  // returns them as early as the stream allows.
  impl_->ctx->thread_count = 1;
  impl_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(impl_->ctx, c, nullptr) < 0) throw std::runtime_error("decoder does not open");
  impl_->packet = av_packet_alloc();
  impl_->frame = av_frame_alloc();
}

PictureDecoder::~PictureDecoder() = default;

// Returns the pictures this unit brought out, which may be none or several. A unit that is refused
// raises `errors` and returns an empty list.
std::vector<DecodedPicture> PictureDecoder::decode(std::span<const std::uint8_t> unit) {
  std::vector<DecodedPicture> out;
  // The packet gets a buffer of its own because libavcodec may read past the end of the data and
  // needs the padding that av_new_packet adds.
  if (av_new_packet(impl_->packet, static_cast<int>(unit.size())) < 0) {
    ++errors;
    return out;
  }
  std::copy(unit.begin(), unit.end(), impl_->packet->data);
  const int sent = avcodec_send_packet(impl_->ctx, impl_->packet);
  av_packet_unref(impl_->packet);
  if (sent < 0) {
    ++errors;
    return out;
  }
  // Drains the decoder until it has nothing more to give, so that it can accept the next unit.
  while (avcodec_receive_frame(impl_->ctx, impl_->frame) == 0) {
    AVFrame* f = impl_->frame;
    DecodedPicture p;
    p.width = f->width;
    p.height = f->height;
    p.corrupt = (f->flags & AV_FRAME_FLAG_CORRUPT) != 0 || f->decode_error_flags != 0;
    p.luma.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height));
    for (int y = 0; y < p.height; ++y) {
      // Copies row by row, because libav rows may be padded and `linesize` can be larger than the
      // width.
      std::copy_n(f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0], p.width,
                  p.luma.begin() + static_cast<std::ptrdiff_t>(y) * p.width);
    }
    ++pictures;
    if (p.corrupt) ++corrupt;
    av_frame_unref(f);
    out.push_back(std::move(p));
  }
  return out;
}

// Reads a 32-bit code from a row of 32 blocks along the top, 16 pixels each in a 512-wide pattern.
// A `source_width` of 0 or less stands for the picture's own width. A 1280-wide source decoded at
// 640 gives scale 0.5, so block 0 is sampled at x and y from 2 to 4 and block 31 at x from 250 to
// 252.
std::optional<std::uint32_t> pattern_code(const DecodedPicture& picture, int source_width) {
  // A pattern drawn narrower than 512 pixels squeezes its code to its width:
  // it reads as the 512-wide pattern scaled down.
  const int drawn = source_width > 0 ? source_width : picture.width;
  const double scale = double(picture.width) / std::max(drawn, 512);
  std::uint32_t code = 0;
  for (int k = 0; k < 32; ++k) {
    // The middle half of block k, well inside its edges.
    const int x0 = static_cast<int>((16 * k + 5) * scale), x1 = static_cast<int>((16 * k + 11) * scale);
    const int y0 = static_cast<int>(5 * scale), y1 = static_cast<int>(11 * scale);
    // A picture scaled down too far leaves a block without pixels; leaving here also keeps `count`
    // from being 0 in the division.
    if (x1 <= x0 || y1 <= y0 || x1 > picture.width || y1 > picture.height) return std::nullopt;
    unsigned sum = 0, count = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        sum += picture.luma[static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                            static_cast<std::size_t>(x)];
        ++count;
      }
    }
    const unsigned mean = sum / count;
    // A mean from 91 to 159 is neither dark nor bright, and one such block makes the whole code
    // unreadable rather than wrong.
    if (mean > 90 && mean < 160) return std::nullopt;
    // The leftmost block ends up as the highest bit: if the last three blocks are bright, dark,
    // bright, the code ends in binary 101.
    code = (code << 1) | (mean >= 160 ? 1u : 0u);
  }
  return code;
}

// ---------------------------------------------------------------- client

namespace {

// Sends through the plain socket until muted; muted, takes every datagram and
// sends none, as a socket that was closed under the connection would.
class MutableSocket final : public mq::DatagramSocket {
 public:
  MutableSocket(std::shared_ptr<mq::DatagramSocket> plain, std::shared_ptr<bool> mute)
      : plain_(std::move(plain)), mute_(std::move(mute)) {}
  mq::SendStatus send(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                      std::size_t segment) override {
    // Reports success, so the connection has no send error to react to.
    if (*mute_) return mq::SendStatus::Sent;
    return plain_->send(to, data, segment);
  }
  void wait_writable(std::function<void(bool)> handler) override { plain_->wait_writable(std::move(handler)); }

 private:
  std::shared_ptr<mq::DatagramSocket> plain_;
  // Shared with the client, which can flip it long after the socket was handed to the endpoint.
  std::shared_ptr<bool> mute_;
};

// Makes a log line of a control frame, with a dot for each byte outside printable ASCII: kind 7
// with the body 05 00 01 becomes "7 ...".
std::string printable(std::uint8_t kind, const ViewBytes& body) {
  std::string text = std::to_string(kind) + " ";
  for (auto b : body) text += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
  return text;
}

}  // namespace

ViewClient::ViewClient(boost::asio::io_context& io, ViewOptions options)
    : options_(std::move(options)), mute_(std::make_shared<bool>(false)) {
  // Port 0 lets the system pick a free one, which `port_` then holds.
  auto fd = mq::server::bind_udp(boost::asio::ip::make_address("127.0.0.1"), 0);
  if (!fd) throw std::runtime_error(fd.error().text());
  auto ep = mq::quic::Endpoint::client(io, std::move(*fd));
  if (!ep) throw std::runtime_error(ep.error().text());
  endpoint_ = *ep;
  port_ = endpoint_->local_port();
  endpoint_->send_through([mute = mute_](std::shared_ptr<mq::DatagramSocket> plain) {
    return std::make_shared<MutableSocket>(std::move(plain), mute);
  });
  mq::quic::ClientOptions o;
  o.alpn = "msp/2";
  o.pin = options_.pin;
  o.transport = mq::server::transport_for(nullptr, std::nullopt);
  if (options_.idle_timeout) o.transport.idle_timeout = *options_.idle_timeout;
  auto c = endpoint_->connect(
      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), options_.port), o);
  if (!c) throw std::runtime_error(c.error());
  conn_ = *c;
  mq::quic::ConnectionHandlers h;
  // The handlers capture `this`, so they must be taken off the connection before the client goes
  // away. They do no parsing and send nothing; that waits for step().
  h.on_handshake = [this] { up_ = true; };
  h.on_stream_data = [this](std::int64_t s, std::span<const std::uint8_t> d, bool) {
    if (s == stream_) {
      in_.insert(in_.end(), d.begin(), d.end());
    } else {
      take_stream_bytes(s, d);
    }
  };
  h.on_close = [this](const mq::quic::CloseInfo& info) {
    closed_ = info;
    phase_ = Phase::closed;
  };
  conn_->set_handlers(h);
}

ViewClient::~ViewClient() {
  // Comes before the close, so that neither closing nor a later event can call into a client being
  // destroyed.
  conn_->set_handlers({});
  endpoint_->close();
}

// Moves the session on with whatever has arrived, and does not turn the io context itself. The
// phases run from connecting through keying and joining to viewing. Throws when the key exchange
// fails or a sealed control frame does not open.
void ViewClient::step() {
  if (phase_ == Phase::connecting && up_) {
    auto s = conn_->open_stream(true, 0);
    if (!s) throw std::runtime_error(s.error());
    stream_ = *s;
    auto kx = msp::ClientKeyExchange::start();
    if (!kx) throw std::runtime_error("no key pair");
    kx_ = std::make_unique<msp::ClientKeyExchange>(std::move(*kx));
    // Goes out in plain form, since there is no seal until the host's answer has been checked.
    send_frame(static_cast<std::uint8_t>(msp::ControlKind::key_offer), kx_->offer().to_json());
    phase_ = Phase::keying;
  }
  // Control frames: u16 length, kind, flags, body.
  while (in_.size() - taken_ >= 2) {
    // The length covers kind, flags and body but not itself: a 10-byte body has length 12 and
    // takes 14 bytes in `in_`. `taken_` marks the first unread byte, and an unfinished frame waits
    // there for the next step.
    const std::size_t length = msp::load_u16(in_.data() + taken_);
    if (length < 2 || in_.size() - taken_ < 2 + length) break;
    std::uint8_t kind = in_[taken_ + 2];
    std::uint8_t flags = in_[taken_ + 3];
    ViewBytes body(in_.begin() + static_cast<std::ptrdiff_t>(taken_ + 4),
                   in_.begin() + static_cast<std::ptrdiff_t>(taken_ + 2 + length));
    taken_ += 2 + length;
    // Frames are opened one at a time because the key answer creates the seal: the frame right
    // behind it in the same buffer may already be sealed.
    if (seal_ && kind == static_cast<std::uint8_t>(msp::ControlKind::sealed)) {
      auto opened = seal_->receiving.open_control(kind, flags, body);
      if (!opened) throw std::runtime_error("a sealed frame from the host does not open");
      kind = opened->kind;
      body = std::move(opened->body);
    }
    on_control(kind, body);
  }
  // After the control frames: a records stream may have come before its track's
  // configuration.
  read_record_streams();
  // Records tracks' datagrams, then the subscribed picture's.
  const auto now = ViewClock::now();
  // Held datagrams are tried again before new ones are taken, since a control frame read above may
  // have configured their track. They are kept still sealed; the track id in their first bytes is
  // readable without opening them.
  if (!early_.empty()) {
    std::vector<ViewBytes> waiting;
    for (auto& d : early_) {
      if (take_record_datagram(d) || take_sound_datagram(d)) continue;
      if (of_picture(d)) {
        take_datagram(std::move(d), now);
      } else if (!of_left_picture(d)) {
        waiting.push_back(std::move(d));
      }
    }
    early_ = std::move(waiting);
  }
  while (auto d = conn_->take_datagram()) {
    ++stats_.datagrams;
    if (take_record_datagram(*d) || take_sound_datagram(*d)) continue;
    // Datagrams may overtake their track's configuration on the control stream:
    // the first ones of a picture track the viewer moves to (its key frame
    // among them) wait for it. Those of a track left behind are over.
    if (!of_picture(*d)) {
      // The limit bounds the memory spent on a track whose configuration does not come; further
      // datagrams are dropped.
      if (!of_left_picture(*d) && early_.size() < 4096) early_.push_back(std::move(*d));
      continue;
    }
    take_datagram(std::move(*d), now);
  }
  if (phase_ == Phase::viewing && config_ && options_.report_every) {
    // The clock starts when there is a picture track to report on, so the first report covers a
    // full interval.
    if (!reported_at_) reported_at_ = now;
    if (now - *reported_at_ >= *options_.report_every) send_report(now);
  }
  // A loss parity could not repair: ask for a key frame, and again every
  // second while none comes.
  const bool lost = assembler_.take_loss();
  if (phase_ == Phase::viewing && config_) {
    if (asked_at_ && !assembler_.waiting_for_keyframe()) asked_at_.reset();
    // Nothing is asked before the first whole frame. A gap directly before a key frame still asks
    // once, as `lost` is set although the picture is good again. `asked_at_` then holds back
    // further requests until a key frame comes or a second has passed.
    if ((lost || (assembler_.frames > 0 && assembler_.waiting_for_keyframe())) && !asked_at_) {
      request_keyframe();
    } else if (asked_at_ && now - *asked_at_ > std::chrono::seconds(1)) {
      request_keyframe();
    }
  }
}

bool ViewClient::of_picture(const ViewBytes& d) const {
  return config_ && d.size() >= 4 && msp::load_u16(d.data()) == config_->id;
}

bool ViewClient::of_left_picture(const ViewBytes& d) const {
  // A datagram too short to hold a unit header counts as left behind, so it is dropped instead of
  // being held in `early_`.
  return d.size() < 4 || left_pictures_.contains(msp::load_u16(d.data()));
}

void ViewClient::follow_picture(msp::TrackConfig c) {
  // Another track (a tier, or the kept past) numbers its frames and packets
  // on its own, and begins with a key frame.
  if (config_ && config_->id != c.id) leave_picture();
  config_ = std::move(c);
}

void ViewClient::leave_picture() {
  if (!config_) return;
  // Its datagrams still on their way are over: taken for the next track's,
  // they would end its frames under their numbers.
  left_pictures_.insert(config_->id);
  config_.reset();
  assembler_.restart();
  // Packet numbers of two tracks are unrelated, so a tally carried over would report their
  // difference as lost packets.
  tally_ = ReceiveTally{};
  reported_at_.reset();
}

void ViewClient::take_datagram(ViewBytes d, ViewClock::time_point now) {
  // Taken before opening, because the report counts bytes as they came over the network, seal
  // included.
  const std::size_t wire_bytes = d.size();
  ViewBytes plain(d.size());
  if (seal_) {
    auto n = seal_->receiving.open_datagram(d, plain);
    if (!n) {
      ++stats_.unseal_failures;
      return;
    }
    plain.resize(*n);
  } else {
    plain = std::move(d);
  }
  if (plain[2] != msp::unit_kind::media_data && plain[2] != msp::unit_kind::media_parity) return;
  // Tallied before assembly, so that packets the assembler ignores as late still count as
  // received. A datagram that does not open never gets here and shows up as lost.
  if (auto h = msp::MediaPacketHeader::read(plain)) tally_.add(h->packet, wire_bytes);
  assembler_.add(plain, now);
}

void ViewClient::on_control(std::uint8_t kind, const ViewBytes& body) {
  // Logs the frame in its opened form.
  seen_.push_back(printable(kind, body));
  const std::string text(body.begin(), body.end());
  switch (static_cast<msp::ControlKind>(kind)) {
    case msp::ControlKind::key_answer: {
      auto answer = msp::KeyAnswer::deserialize(text);
      auto pin = msp::relay::decode_hex(options_.pin);
      if (!answer || !pin || pin->size() != 32 || !kx_) throw std::runtime_error("unreadable key answer");
      auto agreed = kx_->finish(*answer, std::span<const std::uint8_t, 32>(pin->data(), 32), {});
      if (!agreed) throw std::runtime_error("the key answer does not check out");
      // The seal and the transcript must be in place before send_hello(): the hello goes out
      // sealed, and an identity proof is made over the transcript.
      seal_ = msp::SessionSeal::create_client(agreed->secret);
      transcript_ = agreed->transcript;
      send_hello();
      phase_ = Phase::joining;
      break;
    }
    case msp::ControlKind::welcome:
      if (auto w = msp::Welcome::deserialize(text)) welcome_ = std::move(*w);
      phase_ = Phase::viewing;
      break;
    case msp::ControlKind::track_config:
      if (auto c = msp::TrackConfig::deserialize(text); c && c->track_class == msp::TrackClass::records) {
        records_configs_.insert_or_assign(c->track, std::move(*c));
        break;
      } else if (c && c->track_class == msp::TrackClass::audio && c->direction == msp::Direction::client_to_host) {
        // An audio track from client to host is one the viewer speaks on; send_voice() looks it up
        // here by name.
        voice_configs_.insert_or_assign(c->track, std::move(*c));
        break;
      }
      if (auto c = msp::TrackConfig::deserialize(text); c && c->track_class == msp::TrackClass::audio) {
        if (c->track == "audio") sound_config_ = std::move(*c);
        break;
      }
      // The host moves the picture to another tier by configuring the new track
      // and then closing the old one: the picture track configured last before
      // the close (or the next one after it) is the one to follow, as a player
      // does.
      if (auto c = msp::TrackConfig::deserialize(text);
          c && (c->track == options_.track || (moved_ && c->track.starts_with("video.")))) {
        options_.track = c->track;
        follow_picture(std::move(*c));
        moved_ = false;
        next_picture_.reset();
      } else if (c && c->track.starts_with("video.")) {
        // Not followed yet: it becomes the picture once the current track closes. A later
        // configuration replaces it, so the last one wins.
        next_picture_ = std::move(*c);
      }
      break;
    case msp::ControlKind::track_closed:
      if (auto c = msp::TrackClosed::deserialize(text);
          c && records_configs_.contains(c->track) && records_configs_.at(c->track).id == c->id) {
        // The id was compared as well as the name, so a close meant for an earlier opening does
        // not remove a track reopened under the same name.
        records_configs_.erase(c->track);
        // A reopened track gets a new id, and records for it a new stream.
        if (auto own = own_streams_.find(c->id); own != own_streams_.end()) {
          (void)conn_->write(own->second.id, {}, true);
          own_streams_.erase(own);
        }
      } else if (c && sound_config_ && c->track == sound_config_->track && c->id == sound_config_->id) {
        sound_config_.reset();
      } else if (c && config_ && c->track == config_->track) {
        leave_picture();
        // If no successor is known yet, this makes the next "video." configuration to arrive the
        // one to follow, so either order of configure and close works.
        moved_ = true;
        if (next_picture_) {
          options_.track = next_picture_->track;
          follow_picture(std::move(*next_picture_));
          next_picture_.reset();
          moved_ = false;
        }
      }
      break;
    case msp::ControlKind::close:
      // Notes the code and no more; the phase changes when the connection itself closes.
      if (!body.empty()) close_code_ = body[0];
      break;
    default:
      break;
  }
}

void ViewClient::send_hello() {
  msp::Hello hello;
  hello.client = {"brindlet-test", "player", "1.0", "linux", std::nullopt};
  hello.auth = options_.auth;
  hello.caps.media = {msp::MediaMode::datagram};
  hello.caps.fec = options_.fec;
  hello.display = {1920, 1080, options_.display_hz, false};
  // An empty track name joins without a picture: neither the capability nor the subscription is
  // sent.
  if (!options_.track.empty()) {
    hello.caps.tracks.push_back(msp::TrackCap::current("video"));
    msp::Subscribe sub;
    sub.track = options_.track;
    if (options_.wish_height) {
      sub.video.emplace();
      sub.video->height = *options_.wish_height;
    }
    hello.subscribe.push_back(std::move(sub));
  }
  if (options_.audio) {
    hello.caps.tracks.push_back(msp::TrackCap::current("audio"));
    msp::Subscribe sub;
    sub.track = "audio";
    hello.subscribe.push_back(std::move(sub));
  }
  for (const auto& name : options_.records) {
    // Capabilities name families and subscriptions name tracks: "model.state" gives the family
    // "model". Two tracks of one family add one capability and two subscriptions. A name without a
    // dot is its own family.
    const std::string family = name.substr(0, name.find('.'));
    if (std::ranges::none_of(hello.caps.tracks, [&](const msp::TrackCap& t) { return t.family == family; })) {
      hello.caps.tracks.push_back(msp::TrackCap::current(family));
    }
    msp::Subscribe sub;
    sub.track = name;
    hello.subscribe.push_back(std::move(sub));
  }
  if (options_.identity) {
    // The proof covers this session's key exchange transcript, so it belongs to this connection.
    auto proof = msp::make_identity_proof(*options_.identity, transcript_);
    if (!proof) throw std::runtime_error("no identity proof");
    hello.identity = std::move(*proof);
  }
  send_frame(0x01, hello.serialize());
}

// ---------------------------------------------------------------- sound

namespace {

// The kind byte of a sound datagram.
constexpr std::uint8_t sound_kind = 3;
// Track, kind, flags, sequence, time, payload length.
constexpr std::size_t sound_header = 16;

}  // namespace

// Reads an opened sound datagram: a header, the payload, then up to three copies, each with a u16
// length in front. The copies are measured but not kept. The parts must fill the datagram exactly:
// a payload of 100 and one copy of 80 make 16 + 100 + 2 + 80 = 198 bytes.
std::optional<SoundPacket> read_sound_datagram(std::span<const std::uint8_t> plain) {
  if (plain.size() < sound_header || plain[2] != sound_kind) return std::nullopt;
  SoundPacket p;
  p.copies = plain[3] & 0x03;
  p.sequence = msp::load_u16(plain.data() + 4);
  p.time_us = msp::load_u64(plain.data() + 6);
  const std::size_t n = msp::load_u16(plain.data() + 14);
  std::size_t pos = sound_header + n;
  if (pos > plain.size()) return std::nullopt;
  p.payload.assign(plain.begin() + sound_header, plain.begin() + static_cast<std::ptrdiff_t>(pos));
  for (unsigned i = 0; i < p.copies; ++i) {
    if (plain.size() - pos < 2) return std::nullopt;
    const std::size_t m = msp::load_u16(plain.data() + pos);
    // `pos` never exceeds the size, so subtracting cannot wrap, and a length that runs past the
    // end is caught before it is added.
    if (plain.size() - pos - 2 < m) return std::nullopt;
    pos += 2 + m;
  }
  if (pos != plain.size()) return std::nullopt;
  return p;
}

// True means the datagram belongs to the sound track and is used up, even if it did not open or
// was malformed; false leaves it for the other readers.
bool ViewClient::take_sound_datagram(const ViewBytes& d) {
  if (!sound_config_ || d.size() < msp::UnitHeader::size || msp::load_u16(d.data()) != sound_config_->id) return false;
  ViewBytes plain(d.size());
  if (seal_) {
    auto n = seal_->receiving.open_datagram(d, plain);
    if (!n) {
      ++stats_.unseal_failures;
      return true;
    }
    plain.resize(*n);
  } else {
    plain = d;
  }
  auto packet = read_sound_datagram(plain);
  if (!packet) {
    ++stats_.sound_malformed;
    return true;
  }
  ++stats_.sound_packets;
  sound_.push_back(std::move(*packet));
  return true;
}

// ---------------------------------------------------------------- records

namespace {

// The largest unit a host stream may carry: a record of the protocol's largest
// size with the seal's counter and tag.
constexpr std::size_t max_stream_unit = 16'777'216 + msp::seal_overhead;

}  // namespace

void ViewClient::take_stream_bytes(std::int64_t stream, std::span<const std::uint8_t> data) {
  // Only one-way streams the host opens carry records towards the viewer.
  constexpr std::int64_t server_uni = 0x3;
  if ((stream & 0x3) != server_uni) return;
  HostStream& s = host_streams_[stream];
  // A stream that was given up keeps its entry, so that its further bytes are thrown away instead
  // of being taken for a new stream's header.
  if (!s.given_up) s.bytes.insert(s.bytes.end(), data.begin(), data.end());
}

// Takes the whole units out of each host stream's buffer and leaves an unfinished one for later. A
// stream with a wrong kind, an oversized unit, or one that does not open or decode is given up for
// good, since its next unit can no longer be found reliably.
void ViewClient::read_record_streams() {
  for (auto& [id, s] : host_streams_) {
    if (s.given_up || s.bytes.size() < msp::UnitHeader::size || !seal_) continue;
    const auto header = msp::UnitHeader::read(s.bytes).value();
    const std::string* track = records_track(header.track);
    if (header.kind != msp::unit_kind::track_stream) {
      s.given_up = true;
    } else if (track == nullptr) {
      continue;  // its configuration is still on the way
    }
    // Points into the stream's buffer, which therefore must not change until the loop is over;
    // used units are erased after it.
    const std::span<const std::uint8_t, 4> aad(s.bytes.data(), msp::UnitHeader::size);
    std::size_t pos = msp::UnitHeader::size;
    while (!s.given_up && s.bytes.size() - pos >= 4) {
      const std::size_t length = msp::load_u32(s.bytes.data() + pos);
      // Checked before waiting for the bytes, so a huge length cannot make the buffer grow towards
      // it.
      if (length > max_stream_unit) {
        s.given_up = true;
        break;
      }
      if (s.bytes.size() - pos - 4 < length) break;
      ViewBytes plain(length);
      auto opened = seal_->receiving.open_stream_unit(aad, std::span(s.bytes).subspan(pos + 4, length), plain);
      // A unit that does not open is turned into a decoding error, so the one test below covers
      // both.
      auto record = opened ? msp::Record::decode(std::span(plain).first(*opened))
                           : std::unexpected(msp::WireError{});
      if (!record) {
        s.given_up = true;
        break;
      }
      // Moves on before the track is compared, so a skipped record is not read again.
      pos += 4 + length;
      if (record->track != header.track) continue;  // a record naming another track is skipped
      keep_record(*track, *record);
    }
    if (s.given_up) {
      ++stats_.bad_record_streams;
      s.bytes = {};
    } else {
      // The opening header stays: it is the seal's associated data of every unit.
      s.bytes.erase(s.bytes.begin() + msp::UnitHeader::size, s.bytes.begin() + static_cast<std::ptrdiff_t>(pos));
    }
  }
}

// The pointer is to the map's own key and stays good until that track is closed.
const std::string* ViewClient::records_track(std::uint16_t id) const {
  for (const auto& [name, config] : records_configs_) {
    if (config.id == id) return &name;
  }
  return nullptr;
}

void ViewClient::keep_record(const std::string& track, const msp::RecordView& record) {
  // Records of tracks the host opened on its own (a cursor, say) are not kept:
  // nobody takes them.
  if (std::ranges::find(options_.records, track) == options_.records.end()) return;
  ReceivedRecord r{track, {}};
  static_cast<msp::RecordHeader&>(r.record) = record;
  // Copies the body, because the view refers to the caller's buffer, which ends with the call.
  r.record.body.assign(record.body.begin(), record.body.end());
  records_.push_back(std::move(r));
  ++stats_.records_received;
}

// Returns true for a datagram of a configured records track, whether or not a record came of it,
// so that the caller does not try it as sound or picture. Without a seal it counts as a failed
// opening.
bool ViewClient::take_record_datagram(const ViewBytes& d) {
  if (d.size() < msp::UnitHeader::size) return false;
  const std::string* track = records_track(msp::load_u16(d.data()));
  if (track == nullptr) return false;
  ViewBytes plain(d.size());
  auto opened = seal_ ? seal_->receiving.open_datagram(d, plain) : std::unexpected(msp::SealError{});
  if (!opened) {
    ++stats_.unseal_failures;
    return true;
  }
  // A datagram that is no record of its track is dropped.
  if (auto record = msp::Record::decode(std::span(plain).first(*opened))) keep_record(*track, *record);
  return true;
}

std::optional<ReceivedRecord> ViewClient::take_record() {
  if (records_.empty()) return std::nullopt;
  ReceivedRecord r = std::move(records_.front());
  records_.pop_front();
  return r;
}

// Sends one record on the viewer's own stream for the track, opened at the first record. False
// means the track is not configured, there is no seal yet, or encoding, sealing or writing failed.
bool ViewClient::send_record(std::string_view track, std::uint8_t kind, std::span<const std::uint8_t> body) {
  const auto config = records_configs_.find(track);
  if (config == records_configs_.end() || !seal_) return false;
  // These bytes open the stream and are also passed to the seal with each record, so both uses
  // must stay identical.
  std::array<std::uint8_t, msp::UnitHeader::size> head{};
  (void)msp::UnitHeader{config->second.id, msp::unit_kind::track_stream, 0}.write(head);
  OwnStream& own = own_streams_[config->second.id];
  // A negative id marks an entry just created, with no stream behind it yet.
  if (own.id < 0) {
    auto opened = conn_->open_stream(false, 0);
    if (!opened || !conn_->write(*opened, head)) {
      own_streams_.erase(config->second.id);
      return false;
    }
    own.id = *opened;
  }
  msp::RecordHeader header;
  header.track = config->second.id;
  header.kind = kind;
  header.schema = config->second.schema_version;
  // Counts per opening of the track: the entry goes when the track closes, and a reopened one
  // starts anew. The number is used up even if a later step fails.
  header.sequence = own.sequence++;
  header.time_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(ViewClock::now().time_since_epoch()).count());
  ViewBytes plain(msp::RecordHeader::size + body.size());
  // Leaves room for the unit's 4-byte length and the seal's additions around the record.
  ViewBytes sealed(plain.size() + 4 + msp::seal_overhead);
  if (!msp::Record::encode(header, body, plain)) return false;
  auto size = seal_->sending.seal_stream_record(head, plain, sealed);
  if (!size || !conn_->write(own.id, std::span(sealed).first(*size))) return false;
  ++stats_.records_sent;
  return true;
}

bool ViewClient::send_model(std::string_view track, const brindlet_model::ModelRecord& record) {
  const auto encoded = record.encode();
  return send_record(track, encoded.kind, encoded.body);
}

bool ViewClient::send_voice(std::string_view track, std::uint16_t sequence, std::uint64_t sent_us,
                            std::span<const std::uint8_t> payload) {
  const auto config = voice_configs_.find(track);
  if (config == voice_configs_.end() || !seal_) return false;
  ViewBytes plain(brindlet_msp_quic::audio::body_header + payload.size());
  const auto n = brindlet_msp_quic::audio::encode_packet(config->second.id, {sent_us, payload, sequence}, {}, plain);
  if (!n) return false;
  ViewBytes sealed(*n + msp::seal_overhead);
  const auto size = seal_->sending.seal_datagram(std::span(plain).first(*n), sealed);
  if (!size) return false;
  // True means the datagram was queued, not that it arrived.
  return conn_->send_datagram(std::span(sealed).first(*size)) == brindlet_msp_quic::quic::DatagramSend::Queued;
}

void ViewClient::subscribe(std::string_view track) {
  // keep_record() drops records of tracks not listed here, so the name is added before the host
  // can answer.
  if (std::ranges::find(options_.records, track) == options_.records.end()) options_.records.emplace_back(track);
  msp::Subscribe sub;
  sub.track = track;
  send_frame(static_cast<std::uint8_t>(msp::ControlKind::subscribe), sub.serialize());
}

// The name stays in the options, so records that arrive before the host closes the track are still
// kept.
void ViewClient::unsubscribe(std::string_view track) {
  const msp::Unsubscribe unsub{std::string(track)};
  send_frame(static_cast<std::uint8_t>(msp::ControlKind::unsubscribe), unsub.serialize());
}

void ViewClient::subscribe_from(std::string_view track, std::optional<std::uint64_t> at_us) {
  // The configuration is recognised by this name. Until it arrives the present picture goes on,
  // and follow_picture() then leaves it.
  options_.track = track;
  msp::Subscribe sub;
  sub.track = track;
  sub.at_us = at_us;
  send_frame(static_cast<std::uint8_t>(msp::ControlKind::subscribe), sub.serialize());
}

void ViewClient::request_keyframe() {
  if (!config_) return;
  // Recovery request: track (u16), kind 1 (key frame).
  const std::uint8_t body[3] = {static_cast<std::uint8_t>(config_->id), static_cast<std::uint8_t>(config_->id >> 8),
                                1};
  // The view is given its length because the body may hold zero bytes: track id 0x0102 is sent as
  // 02 01 01.
  send_frame(7, std::string_view(reinterpret_cast<const char*>(body), sizeof body));
  asked_at_ = ViewClock::now();
  ++stats_.keyframe_requests;
}

// Needs a configured track and `reported_at_` set, which step() sees to. The interval restarts
// even when the tally has nothing to report.
void ViewClient::send_report(ViewClock::time_point now) {
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(now - *reported_at_);
  reported_at_ = now;
  auto report = tally_.take(config_->id, interval);
  if (!report) return;
  // The assembler's count runs on, so the report carries the difference: 5 losses now and 3
  // reported before give 2.
  report->abandoned = static_cast<std::uint32_t>(assembler_.losses - reported_losses_);
  reported_losses_ = assembler_.losses;
  const auto plain = report->encode();
  ViewBytes out(plain.size() + msp::seal_overhead);
  std::size_t size = plain.size();
  if (seal_) {
    auto sealed = seal_->sending.seal_datagram(plain, out);
    if (!sealed) return;
    size = *sealed;
  } else {
    std::copy(plain.begin(), plain.end(), out.begin());
  }
  send_datagram(std::span(out).first(size));
  ++stats_.reports_sent;
  stats_.packets_expected += report->packets;
  stats_.packets_lost += report->lost;
}

void ViewClient::send_frame(std::uint8_t kind, std::string_view body) {
  ViewBytes frame(4);
  // Kind and flags are counted in, so a 3-byte body has length 5 in a frame of 7 bytes. The body
  // may have at most 65533 bytes for this to fit the u16.
  msp::store_u16(frame.data(), static_cast<std::uint16_t>(body.size() + 2));
  frame[2] = kind;
  frame.insert(frame.end(), body.begin(), body.end());
  // From the moment the seal exists, control frames built here go out sealed.
  if (seal_) frame = seal_->sending.seal_control(frame).value();
  send_raw(frame);
}

void ViewClient::send_raw(std::span<const std::uint8_t> bytes) { (void)conn_->write(stream_, bytes); }

void ViewClient::send_datagram(std::span<const std::uint8_t> bytes) { (void)conn_->send_datagram(bytes); }

void ViewClient::close(std::uint64_t code) { conn_->close(code, "bye"); }

// Disappears without a word: the socket is muted before the endpoint closes, so the closing
// datagrams are swallowed and the host has to notice the silence itself.
void ViewClient::vanish() {
  *mute_ = true;
  conn_->set_handlers({});
  endpoint_->close();
  port_ = 0;
  // Set by hand, because the handler that would do it has just been removed.
  phase_ = Phase::closed;
}

}  // namespace brindlet_app_host::test_support
