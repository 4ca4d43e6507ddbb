// The control channel over a QUIC stream or a carrier's primary stream.
#include "brindlet_reach/wire.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "async.hpp"
#include "brindlet_msp/wire.hpp"

namespace brindlet_reach::wire {

using brindlet_msp::SealError;
using brindlet_msp::WireError;

std::string Error::message() const {
  switch (kind) {
    case Kind::Closed: return "the connection is closed: " + text;
    case Kind::Protocol: return "protocol: " + text;
    case Kind::Seal: return "sealed data refused: " + seal.message();
    case Kind::Io: return text;
  }
  return text;
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

struct Framed::State {
  // Receiving side: exactly one of `recv` and `carrier` is set.
  std::unique_ptr<RecvStream> recv;
  std::shared_ptr<ws::Carrier> carrier;
  std::vector<std::uint8_t> buffer;  // buffered bytes; [consumed, size) not yet consumed
  std::size_t consumed = 0;
  bool reading = false;  // the reader's lock: one read_control at a time
  detail::Waiters read_waiters;

  // Sending side over QUIC.
  std::unique_ptr<SendStream> send;
  bool writing = false;  // the writer's lock, held from building a frame until it is sent
  detail::Waiters write_waiters;

  // The frame being written, plain and sealed, kept from write to write so that
  // a write allocates nothing once warm. Over QUIC the writer's lock owns them;
  // over a carrier (writes not serialised) `staging_busy` marks them taken, and
  // a write overlapping another builds its frame in buffers of its own.
  std::vector<std::uint8_t> staging_plain;
  std::vector<std::uint8_t> staging_sealed;
  bool staging_busy = false;

  // Sealed frames are opened here, kept from frame to frame; wiped at the end.
  std::vector<std::uint8_t> opened;

  std::mutex connection_mutex;
  std::shared_ptr<void> connection;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!opened.empty()) OPENSSL_cleanse(opened.data(), opened.size());
  }
};

Framed::Framed(std::unique_ptr<SendStream> send, std::unique_ptr<RecvStream> recv)
    : state_(std::make_shared<State>()),
      sending_(std::make_shared<SealSlot<brindlet_msp::SealSender>>()),
      receiving_(std::make_shared<SealSlot<brindlet_msp::SealReceiver>>()) {
  state_->send = std::move(send);
  state_->recv = std::move(recv);
  state_->buffer.reserve(max_length + 4);
}

Framed::Framed(std::shared_ptr<ws::Carrier> carrier)
    : state_(std::make_shared<State>()),
      sending_(std::make_shared<SealSlot<brindlet_msp::SealSender>>()),
      receiving_(std::make_shared<SealSlot<brindlet_msp::SealReceiver>>()) {
  state_->carrier = std::move(carrier);
  state_->buffer.reserve(max_length + 4);
}

Framed::~Framed() = default;

void Framed::install_seal(std::shared_ptr<brindlet_msp::SessionSeal> seal) {
  {
    std::lock_guard lock(sending_->mutex);
    sending_->seal = std::shared_ptr<brindlet_msp::SealSender>(seal, &seal->sending);
  }
  std::lock_guard lock(receiving_->mutex);
  receiving_->seal = std::shared_ptr<brindlet_msp::SealReceiver>(seal, &seal->receiving);
}

void Framed::keep_connection(std::shared_ptr<void> connection) {
  std::lock_guard lock(state_->connection_mutex);
  state_->connection = std::move(connection);
}

std::optional<Framed::QuicParts> Framed::into_parts() && {
  if (!state_->recv) return std::nullopt;
  QuicParts parts;
  parts.send = std::move(state_->send);
  parts.recv = std::move(state_->recv);
  parts.unread.assign(state_->buffer.begin() + static_cast<std::ptrdiff_t>(state_->consumed), state_->buffer.end());
  {
    std::lock_guard lock(state_->connection_mutex);
    parts.connection = std::move(state_->connection);
  }
  state_->buffer.clear();
  state_->consumed = 0;
  return parts;
}

std::optional<Framed::CarrierParts> Framed::into_carrier_parts() && {
  if (!state_->carrier) return std::nullopt;
  CarrierParts parts;
  parts.carrier = std::move(state_->carrier);
  parts.unread.assign(state_->buffer.begin() + static_cast<std::ptrdiff_t>(state_->consumed), state_->buffer.end());
  state_->buffer.clear();
  state_->consumed = 0;
  return parts;
}

namespace {

// Releases the reader's lock on every way out.
struct ReadLock {
  Framed::State& st;
  ~ReadLock() {
    st.reading = false;
    st.read_waiters.notify_one();
  }
};

enum class More { Data, End, TimedOut };

// Appends the next bytes of the stream to the buffer.
Task<std::expected<More, Error>> read_more(Framed::State& st, Clock::time_point deadline) {
  auto& buf = st.buffer;
  if (st.consumed > 0 && st.consumed * 2 >= buf.size()) {
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(st.consumed));
    st.consumed = 0;
  }
  if (st.carrier) {
    auto got = co_await st.carrier->recv_until(deadline);
    switch (got.status) {
      case ws::Received::Status::Payload:
        buf.insert(buf.end(), got.payload.begin(), got.payload.end());
        co_return More::Data;
      case ws::Received::Status::Ended: co_return More::End;
      case ws::Received::Status::TimedOut: co_return More::TimedOut;
    }
    co_return More::End;
  }
  const std::size_t before = buf.size();
  buf.resize(before + quic_read_size);
  auto got = co_await st.recv->read(std::span(buf).subspan(before), deadline);
  buf.resize(before + (got.status == StreamRead::Status::Data ? std::min(got.size, quic_read_size) : 0));
  switch (got.status) {
    case StreamRead::Status::Data: co_return got.size == 0 ? More::End : More::Data;
    case StreamRead::Status::End: co_return More::End;
    case StreamRead::Status::TimedOut: co_return More::TimedOut;
    case StreamRead::Status::Failed: co_return std::unexpected(Error::closed(got.error));
  }
  co_return More::End;
}

// Cuts the next whole frame out of the buffer, opening it when the channel is
// sealed; nothing when the buffered bytes make no whole frame yet.
std::expected<std::optional<FrameView>, Error> cut_frame(Framed& channel, Framed::State& st) {
  const std::size_t avail = st.buffer.size() - st.consumed;
  if (avail < 4) return std::nullopt;
  const std::uint8_t* p = st.buffer.data() + st.consumed;
  const std::size_t len = brindlet_msp::load_u16(p);
  if (len < 2) return std::unexpected(Error::protocol(WireError::invalid("control len", "< 2").message()));
  if (len > max_length) return std::unexpected(Error::protocol(WireError::too_large(len).message()));
  if (avail < len + 2) return std::nullopt;
  st.consumed += len + 2;
  const std::span<const std::uint8_t> body(p + 4, len - 2);
  if (!channel.sealed()) return FrameView{p[2], p[3], body};
  const std::size_t room = body.size() > brindlet_msp::seal_overhead ? body.size() - brindlet_msp::seal_overhead : 0;
  if (st.opened.size() < room) st.opened.resize(room);
  const auto& slot = channel.receiving_seal();
  std::lock_guard seal_lock(slot->mutex);
  auto n = slot->seal->open_control_to(p[2], p[3], body, std::span(st.opened).first(room));
  if (!n) return std::unexpected(Error::sealed(n.error()));
  return FrameView{st.opened[0], st.opened[1], std::span<const std::uint8_t>(st.opened.data() + 2, *n - 2)};
}

Task<std::expected<Read, Error>> read_frame(Framed& channel, Clock::time_point deadline) {
  auto state = channel.state();
  auto& st = *state;
  while (st.reading) {
    if (!co_await st.read_waiters.wait(deadline) && Clock::now() >= deadline && st.reading) {
      co_return Read{Read::Status::TimedOut, {}};
    }
  }
  st.reading = true;
  ReadLock lock{st};

  while (true) {
    auto cut = cut_frame(channel, st);
    if (!cut) co_return std::unexpected(std::move(cut.error()));
    if (*cut) {
      const FrameView& v = **cut;
      co_return Read{Read::Status::Frame, ControlFrame{v.kind, v.flags, {v.body.begin(), v.body.end()}}};
    }
    auto more = co_await read_more(st, deadline);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (*more == More::End) co_return Read{Read::Status::End, {}};
    if (*more == More::TimedOut) co_return Read{Read::Status::TimedOut, {}};
  }
}

}  // namespace

Task<std::expected<std::optional<ControlFrame>, Error>> read_control(Framed& channel) {
  auto got = co_await read_frame(channel, Clock::time_point::max());
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (got->status != Read::Status::Frame) co_return std::optional<ControlFrame>{};
  co_return std::optional<ControlFrame>(std::move(got->frame));
}

Task<std::expected<Read, Error>> read_control_until(Framed& channel, Clock::time_point deadline) {
  co_return co_await read_frame(channel, deadline);
}

std::expected<std::optional<FrameView>, Error> take_buffered(Framed& channel) {
  auto& st = *channel.state();
  if (st.reading) return std::nullopt;
  return cut_frame(channel, st);
}

namespace {

// Releases the writer's lock (over QUIC) or the staging buffers (over a carrier)
// on every way out.
struct WriteLock {
  Framed::State& st;
  bool quic;
  bool staging;
  ~WriteLock() {
    if (staging) st.staging_busy = false;
    if (quic) {
      st.writing = false;
      st.write_waiters.notify_one();
    }
  }
};

// Grows `v` to at least `n` bytes (never shrinks it, so it stays warm).
std::span<std::uint8_t> room(std::vector<std::uint8_t>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return std::span(v).first(n);
}

}  // namespace

Task<std::expected<void, Error>> write_control(Framed& channel, std::uint8_t kind, std::uint8_t flags,
                                               std::span<const std::uint8_t> body) {
  const bool sealed = channel.sealed();
  if (!sealed) {
    if (body.size() > max_plain_body) co_return std::unexpected(Error::protocol(WireError::too_large(body.size()).message()));
  } else if (body.size() > max_sealed_body) {
    co_return std::unexpected(Error::sealed(SealError::of(SealError::Kind::OutputTooSmall)));
  }

  auto state = channel.state();
  auto& st = *state;
  const bool quic = !st.carrier;
  if (quic) {
    while (st.writing) co_await st.write_waiters.wait();
    st.writing = true;
  }
  const bool staging = !st.staging_busy;
  st.staging_busy = true;
  WriteLock lock{st, quic, staging};
  std::vector<std::uint8_t> own_plain, own_sealed;
  auto& plain_buf = staging ? st.staging_plain : own_plain;
  auto& sealed_buf = staging ? st.staging_sealed : own_sealed;

  std::span<std::uint8_t> frame;
  if (sealed) {
    // Sealed straight from the caller's body: the plain frame is never built.
    auto out = room(sealed_buf, body.size() + 6 + brindlet_msp::seal_overhead);
    const auto& slot = channel.sending_seal();
    std::lock_guard seal_lock(slot->mutex);
    auto n = slot->seal->seal_control_message(kind, flags, body, out);
    if (!n) co_return std::unexpected(Error::sealed(n.error()));
    frame = out.first(*n);
  } else {
    frame = room(plain_buf, 4 + body.size());
    brindlet_msp::store_u16(frame.data(), static_cast<std::uint16_t>(body.size() + 2));
    frame[2] = kind;
    frame[3] = flags;
    if (!body.empty()) std::memcpy(frame.data() + 4, body.data(), body.size());
  }

  if (!quic) {
    auto carrier = st.carrier;
    auto r = co_await carrier->write_stream(frame);
    if (!r) co_return std::unexpected(Error::closed(r.error().message()));
    co_return std::expected<void, Error>{};
  }
  auto r = co_await st.send->write_all(frame);
  if (!r) co_return std::unexpected(Error::closed(r.error()));
  co_return std::expected<void, Error>{};
}

}  // namespace brindlet_reach::wire
