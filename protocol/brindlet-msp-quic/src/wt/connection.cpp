/*
 * Runs one WebTransport session over an HTTP/3 connection. The connection's handlers feed stream
 * bytes into an Inbound entry per stream, which is classified by its first integer and then read
 * as frames, kept as session bytes or ignored. Coroutines that wait for requests, streams or bytes
 * look at this state, park in wait_event and look again after each wake. A caller takes the
 * request, answers it with respond, which starts the session, and only then accepts or opens
 * streams. State is shared without a lock, so handlers and coroutines have to run one at a time.
 */
#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brindlet_msp_quic/log.hpp"
#include "brindlet_msp_quic/wt_connection.hpp"

namespace brindlet_msp_quic::wt {

namespace asio = boost::asio;
using brindlet_reach::wire::StreamRead;
using Clock = std::chrono::steady_clock;
using Kind = WtConnection::Inbound::Kind;

namespace {

// QUIC puts the opener and the direction in the low two bits of a stream number: 0 is a client's
// bidirectional stream, 2 a client's one-way stream and 3 a server's one-way stream.
bool client_opened(std::int64_t stream) { return (stream & 1) == 0; }
bool bidirectional(std::int64_t stream) { return (stream & 2) == 0; }

class RecvHalf : public brindlet_reach::wire::RecvStream {
 public:
  RecvHalf(std::shared_ptr<WtConnection> wt, std::int64_t stream) : wt_(std::move(wt)), stream_(stream) {}

  asio::awaitable<StreamRead> read(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    for (;;) {
      // Looked up afresh on each round, as the entry may be added or removed while the coroutine
      // is parked.
      auto* in = wt_->inbound(stream_);
      // Bytes already received come before a reset, an end, a close or the deadline, so a reader
      // gets them even from a stream that has since failed. With ten bytes held and room for four,
      // six stay for the next read.
      if (in != nullptr && !in->bytes.empty()) {
        const std::size_t n = std::min(out.size(), in->bytes.size());
        std::copy_n(in->bytes.begin(), n, out.begin());
        in->bytes.erase(in->bytes.begin(), in->bytes.begin() + static_cast<std::ptrdiff_t>(n));
        co_return StreamRead{StreamRead::Status::Data, n, {}};
      }
      if (in != nullptr && in->reset) {
        co_return StreamRead{StreamRead::Status::Failed, 0, fmt::format("stream reset by peer: code {}", *in->reset)};
      }
      if (ended_ || (in != nullptr && in->fin)) {
        // The connection is told once that the stream is finished; ended_ lets later reads answer
        // End without the entry.
        if (!ended_) wt_->done(stream_);
        ended_ = true;
        co_return StreamRead{StreamRead::Status::End, 0, {}};
      }
      if (wt_->closed()) co_return StreamRead{StreamRead::Status::Failed, 0, wt_->close_text()};
      if (Clock::now() >= deadline) co_return StreamRead{StreamRead::Status::TimedOut, 0, {}};
      co_await wt_->wait_event(deadline);
    }
  }

 private:
  std::shared_ptr<WtConnection> wt_;
  std::int64_t stream_;
  bool ended_ = false;
};

class SendHalf : public brindlet_reach::wire::SendStream {
 public:
  SendHalf(std::shared_ptr<WtConnection> wt, std::int64_t stream) : wt_(std::move(wt)), stream_(stream) {}

  asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    co_return wt_->connection()->write(stream_, bytes);
  }

 private:
  std::shared_ptr<WtConnection> wt_;
  std::int64_t stream_;
};

std::string settings_text(const h3::Settings& settings) {
  std::vector<std::string> parts;
  // An id of 8 with the value 1 is logged as 0x8=1.
  for (auto [id, value] : settings) parts.push_back(fmt::format("{:#x}={}", id, value));
  return fmt::format("{}", fmt::join(parts, " "));
}

// The layer reports no acknowledgement event: looks again every few
// milliseconds while `pending` holds, until `deadline`.
template <class Pending>
asio::awaitable<void> poll_while(Pending pending, Clock::time_point deadline) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (pending() && Clock::now() < deadline) {
    // The last wait is cut to the deadline: with 3 ms left the timer runs 3 ms, not 10.
    tick.expires_at(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

// Puts this layer's handlers on the connection. The caller's handshake, datagram and close
// handlers still run, after this layer's own work; its stream data, stream reset and stop handlers
// are replaced.
std::shared_ptr<WtConnection> WtConnection::attach(std::shared_ptr<quic::Connection> connection,
                                                   quic::ConnectionHandlers others) {
  std::shared_ptr<WtConnection> wt(new WtConnection(connection));
  // The handlers hold weak pointers: this object owns the connection, and strong ones would close
  // a cycle that keeps both alive.
  std::weak_ptr<WtConnection> weak = wt;
  quic::ConnectionHandlers h = others;
  // The peer's stream limits are known once the handshake is done: only then
  // can this side's own streams be opened.
  h.on_handshake = [weak, user = others.on_handshake] {
    if (auto self = weak.lock()) self->open_own_streams();
    if (user) user();
  };
  h.on_stream_data = [weak](std::int64_t stream, std::span<const std::uint8_t> data, bool fin) {
    if (auto self = weak.lock()) self->on_data(stream, data, fin);
  };
  h.on_stream_reset = [weak](std::int64_t stream, std::uint64_t code) {
    auto self = weak.lock();
    if (!self) return;
    auto& in = self->inbound_[stream];
    in.reset = code;
    // A reset of the session's own stream ends the session, with code 0 as no close capsule gave
    // one. An end noted earlier is kept.
    if (self->session_ && stream == *self->session_ && !self->session_end_) {
      self->session_end_ = SessionEnd{0, fmt::format("session stream reset: code {}", code)};
    }
    self->wake();
  };
  h.on_datagram = [weak, user = others.on_datagram] {
    if (auto self = weak.lock()) self->wake();
    if (user) user();
  };
  h.on_close = [weak, user = std::move(others.on_close)](const quic::CloseInfo& info) {
    if (auto self = weak.lock()) {
      // The state is set before the wake, so parked coroutines find the close and its text when
      // they look again.
      self->closed_ = true;
      self->close_info_ = info;
      self->close_text_ = info.reason.empty() ? fmt::format("connection closed: code {}", info.code)
                                              : fmt::format("connection closed: code {} {}", info.code, info.reason);
      self->wake();
    }
    if (user) user(info);
  };
  // A stopping door ends the session before the connection, as a host ending
  // a joined session does: the browser then reads the code, not a lost
  // connection, whether or not the session was admitted yet.
  std::weak_ptr<quic::Connection> weak_connection = connection;
  h.on_stop = [weak, weak_connection](std::uint64_t code) {
    if (auto self = weak.lock()) {
      self->close_session(static_cast<std::uint32_t>(code), "");
    } else if (auto c = weak_connection.lock()) {
      c->close(code, "");
    }
  };
  connection->set_handlers(std::move(h));

  // The handshake may have been over before the handlers were set. If the handler runs as well,
  // own_streams_open_ makes the second call do nothing.
  if (connection->handshake_complete()) wt->open_own_streams();
  return wt;
}

void WtConnection::open_own_streams() {
  if (own_streams_open_) return;
  own_streams_open_ = true;
  auto& connection = connection_;
  // This side's control stream with its settings, and the two QPACK streams
  // (empty for ever: no dynamic table).
  std::vector<std::uint8_t> control;
  h3::put_varint(control, h3::stream_type::control);
  h3::put_frame(control, h3::frame::settings, h3::encode_settings(h3::server_settings()));
  const std::uint64_t types[] = {h3::stream_type::control, h3::stream_type::qpack_encoder,
                                 h3::stream_type::qpack_decoder};
  for (const std::uint64_t type : types) {
    auto stream = connection->open_stream(false, 0);
    // A stream that cannot be opened ends the loop, and the control stream comes first because it
    // carries the settings.
    if (!stream) break;
    std::vector<std::uint8_t> bytes;
    if (type == h3::stream_type::control) {
      bytes = std::move(control);
    } else {
      h3::put_varint(bytes, type);
    }
    (void)connection->write(*stream, bytes);
  }
}

// Finds without adding, unlike inbound_[stream], so asking about an unknown stream leaves no entry
// behind.
WtConnection::Inbound* WtConnection::inbound(std::int64_t stream) {
  auto it = inbound_.find(stream);
  return it == inbound_.end() ? nullptr : &it->second;
}

// Gives up on a stream: what is buffered is dropped and later data is ignored. A reset code of 0
// is noted unless the peer sent one, so that a parked read fails at once and does not wait for its
// deadline.
void WtConnection::forget(std::int64_t stream) {
  auto& in = inbound_[stream];
  in.kind = Kind::Ignored;
  in.bytes.clear();
  in.reset = in.reset.value_or(0);
  wake();
}

// Closes the whole connection, not just the stream. It does not stop the parsing, so callers
// return straight after it.
void WtConnection::fail(std::uint64_t code, std::string_view reason) {
  log::to(log::wt_target)->debug("webtransport: protocol error from the browser: {}", reason);
  failed_ = true;
  connection_->close(code, reason);
}

void WtConnection::on_data(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) {
  auto& in = inbound_[stream];
  in.fin = in.fin || fin;
  switch (in.kind) {
    case Kind::Unknown:
      // Kept in head until the kind is known, since the first integer may be split over several
      // calls.
      in.head.insert(in.head.end(), data.begin(), data.end());
      classify(stream, in);
      break;
    case Kind::Session:
      in.bytes.insert(in.bytes.end(), data.begin(), data.end());
      break;
    case Kind::Request:
    case Kind::Control:
      in.frames.feed(data);
      read_frames(stream, in);
      break;
    case Kind::Ignored:
      break;
  }
  // An end of the session stream without a close capsule counts as an end with default values.
  // This comes after the frames are read, so a capsule that arrives along with the end keeps its
  // code and reason.
  if (session_ && stream == *session_ && in.fin && !session_end_) session_end_ = SessionEnd{};
  wake();
}

void WtConnection::classify(std::int64_t stream, Inbound& in) {
  // A stream's kind comes from its first integer; a stream that ends before it
  // is whole carried nothing.
  std::size_t pos = 0;
  auto type = h3::get_varint(in.head, pos);
  // Nothing has been consumed: pos is local and head is kept, so the next data starts again from
  // the first byte. A two-byte integer such as 0x40 0x41 may need two calls.
  if (!type) return;
  auto rest = [&](std::size_t from) { return std::span<const std::uint8_t>(in.head).subspan(from); };
  if (!client_opened(stream)) {
    in.kind = Kind::Ignored;  // this side opens no stream the peer writes first
    return;
  }
  if (bidirectional(stream)) {
    if (*type == h3::frame::webtransport_stream) {
      auto sid = h3::get_varint(in.head, pos);
      // The kind stays Unknown until the session number is whole, and both integers are then read
      // again.
      if (!sid) return;
      in.kind = Kind::Session;
      in.session = static_cast<std::int64_t>(*sid);
      auto r = rest(pos);
      in.bytes.insert(in.bytes.end(), r.begin(), r.end());
      // Queued without a look at the session number, because the session may not have been
      // answered yet; accept_bidi compares it.
      bidi_.push_back(stream);
    } else {
      in.kind = Kind::Request;
      // Here the first integer is already the type of the first frame, so the whole head goes to
      // the frame reader. On the control stream below it names the stream and is left out.
      in.frames.feed(in.head);
      read_frames(stream, in);
    }
  } else if (*type == h3::stream_type::control) {
    in.kind = Kind::Control;
    in.frames.feed(rest(pos));
    read_frames(stream, in);
  } else if (*type == h3::stream_type::webtransport) {
    auto sid = h3::get_varint(in.head, pos);
    if (!sid) return;
    in.kind = Kind::Session;
    in.session = static_cast<std::int64_t>(*sid);
    auto r = rest(pos);
    in.bytes.insert(in.bytes.end(), r.begin(), r.end());
    uni_.push_back(stream);
  } else {
    in.kind = Kind::Ignored;  // QPACK streams (nothing to read without a table) and unknown types
  }
  // The bytes have been copied or fed on by now, and rest gives views into head, so it may be
  // emptied only here.
  in.head.clear();
  in.head.shrink_to_fit();
}

// Takes whole frames until the reader has none left. An empty result means that more bytes are
// needed; an error closes the connection.
void WtConnection::read_frames(std::int64_t stream, Inbound& in) {
  for (;;) {
    auto next = in.frames.next();
    if (!next) {
      fail(h3_error::frame_error, next.error());
      return;
    }
    if (!*next) return;
    h3::Frame& f = **next;
    if (in.kind == Kind::Control) {
      // The first control frame must be SETTINGS and is kept; having peer_settings_ is what marks
      // it as seen.
      if (!peer_settings_) {
        if (f.type != h3::frame::settings) {
          fail(h3_error::general_protocol, "the control stream does not start with SETTINGS");
          return;
        }
        auto settings = h3::decode_settings(f.payload);
        if (!settings) {
          fail(h3_error::general_protocol, settings.error());
          return;
        }
        peer_settings_ = std::move(*settings);
        log::to(log::wt_target)->debug("webtransport: peer settings {}", settings_text(*peer_settings_));
      }
      continue;  // GOAWAY and the rest: nothing this door acts on
    }
    // A request stream: one header block, then (for the session) DATA frames
    // carrying capsules.
    if (f.type == h3::frame::headers && !in.headers_seen) {
      in.headers_seen = true;
      auto headers = h3::decode_headers(f.payload);
      if (!headers) {
        fail(h3_error::message_error, headers.error());
        return;
      }
      Request r;
      r.stream = stream;
      r.method = std::string(h3::find_header(*headers, ":method").value_or(""));
      r.protocol = std::string(h3::find_header(*headers, ":protocol").value_or(""));
      r.path = std::string(h3::find_header(*headers, ":path").value_or(""));
      if (auto o = h3::find_header(*headers, "origin")) r.origin = std::string(*o);
      // Moved last, as the lookups above still read from the decoded headers.
      r.headers = std::move(*headers);
      // While a request waits, or once one has been taken, a further one is refused by resetting
      // its stream alone; the connection goes on.
      if (request_taken_ || !requests_.empty()) {
        connection_->reset_stream(stream, h3_error::request_rejected);
        in.kind = Kind::Ignored;
        return;
      }
      // DATA counts only on the stream that respond has made the session. The capsule reader keeps
      // what it was fed, so a capsule may span several frames.
      requests_.push_back(std::move(r));
    } else if (f.type == h3::frame::data && session_ && stream == *session_) {
      in.capsules.feed(f.payload);
      for (;;) {
        auto c = in.capsules.next();
        if (!c) {
          fail(h3_error::message_error, c.error());
          return;
        }
        if (!*c) break;
        if ((*c)->type != h3::capsule::close_webtransport_session) continue;  // unknown capsules are skipped
        auto close = h3::decode_close((*c)->payload);
        if (!close) {
          fail(h3_error::message_error, close.error());
          return;
        }
        // The first end stands: a second close capsule, or the end of the stream after it, does
        // not change the code.
        if (!session_end_) session_end_ = SessionEnd{close->first, close->second};
      }
    } else if (f.type == h3::frame::headers || f.type == h3::frame::data) {
      // Trailers, or a body on a request this door does not serve: ignored.
    } else if (f.type == h3::frame::settings || f.type == h3::frame::goaway) {
      fail(h3_error::frame_unexpected, fmt::format("frame {:#x} on a request stream", f.type));
      return;
    }
  }
}

void WtConnection::wake() {
  // The list is taken out before the timers are cancelled, so a coroutine that parks again goes
  // into a fresh one.
  auto parked = std::move(waiters_);
  waiters_.clear();
  // Cancelling ends the timer's wait early. Each parked coroutine wakes, whatever the event was,
  // and checks for itself whether it concerns it.
  for (auto& w : parked) static_cast<asio::steady_timer*>(w.get())->cancel();
}

// Returns on a wake and on the deadline alike, without telling which, so callers loop and check
// their own condition and the clock.
asio::awaitable<void> WtConnection::wait_event(Clock::time_point deadline) {
  // Keeps the object alive while the coroutine is suspended, even if the other owners let go.
  auto self = shared_from_this();
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  waiters_.push_back(timer);
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // After a timeout the timer is still listed and has to be removed; after a wake it is already
  // gone and this finds nothing.
  std::erase(waiters_, std::static_pointer_cast<void>(timer));
}

asio::awaitable<std::expected<Request, std::string>> WtConnection::next_request(Clock::time_point deadline) {
  auto self = shared_from_this();
  for (;;) {
    // A request that has arrived is handed out even if the connection has closed or the deadline
    // has passed since.
    if (!requests_.empty()) {
      Request r = std::move(requests_.front());
      requests_.pop_front();
      request_taken_ = true;
      co_return r;
    }
    if (closed_) co_return std::unexpected(close_text_);
    if (Clock::now() >= deadline) co_return std::unexpected(std::string("timed out"));
    co_await wait_event(deadline);
  }
}

std::expected<void, std::string> WtConnection::respond(const Request& request, int status, bool fin) {
  h3::Headers headers{{":status", std::to_string(status)}};
  // Browsers speaking the draft-02 form look for the draft they got.
  if (status == 200 && request.is_session_request()) headers.push_back({"sec-webtransport-http3-draft", "draft02"});
  auto block = h3::encode_headers(headers);
  if (!block) return std::unexpected(block.error());
  std::vector<std::uint8_t> frame;
  h3::put_frame(frame, h3::frame::headers, *block);
  if (auto ok = connection_->write(request.stream, frame, fin); !ok) return ok;
  // The session begins only once its answer has been written, so a failed write leaves session_
  // empty. From here on capsules, streams and datagrams are matched against it.
  if (status == 200 && request.is_session_request() && !session_) {
    session_ = request.stream;
    prefix_ = h3::datagram_prefix(static_cast<std::uint64_t>(request.stream));
  }
  return {};
}

// Call it after respond has started the session: without one, each queued stream is refused.
// Streams that have arrived are gone through before the close, the session's end or the deadline
// is looked at, and those three all give an empty result.
asio::awaitable<std::optional<std::int64_t>> WtConnection::accept_bidi(Clock::time_point deadline) {
  auto self = shared_from_this();
  for (;;) {
    while (bidi_taken_ < bidi_.size()) {
      const std::int64_t s = bidi_[bidi_taken_++];
      if (session_ && inbound_[s].session == *session_) co_return s;
      connection_->reset_stream(s, h3_error::request_rejected);  // another session's stream
    }
    if (closed_ || session_end_ || Clock::now() >= deadline) co_return std::nullopt;
    co_await wait_event(deadline);
  }
}

// Works as accept_bidi does, on a queue and a position of its own, so both can wait at the same
// time.
asio::awaitable<std::optional<std::int64_t>> WtConnection::accept_uni(Clock::time_point deadline) {
  auto self = shared_from_this();
  for (;;) {
    while (uni_taken_ < uni_.size()) {
      const std::int64_t s = uni_[uni_taken_++];
      if (session_ && inbound_[s].session == *session_) co_return s;
      connection_->reset_stream(s, h3_error::request_rejected);
    }
    if (closed_ || session_end_ || Clock::now() >= deadline) co_return std::nullopt;
    co_await wait_event(deadline);
  }
}

// The half shares ownership of this object, so it can be read from after the caller has let its
// own pointer go.
std::unique_ptr<brindlet_reach::wire::RecvStream> WtConnection::recv(std::int64_t stream) {
  return std::make_unique<RecvHalf>(shared_from_this(), stream);
}

std::unique_ptr<brindlet_reach::wire::SendStream> WtConnection::send(std::int64_t stream) {
  return std::make_unique<SendHalf>(shared_from_this(), stream);
}

std::expected<std::int64_t, std::string> WtConnection::open_stream(bool bidi, std::uint8_t priority) {
  if (!session_) return std::unexpected(std::string("no WebTransport session"));
  auto stream = connection_->open_stream(bidi, priority);
  if (!stream) return stream;
  auto prefix = h3::stream_prefix(bidi, static_cast<std::uint64_t>(*session_));
  // The prefix has to be the first thing on the stream, as it ties the stream to the session for
  // the peer.
  if (auto ok = connection_->write(*stream, prefix); !ok) return std::unexpected(ok.error());
  // Without this entry, classify would take the answer's first bytes for a stream type and ignore
  // the stream, since this side opened it.
  if (bidi) inbound_[*stream].kind = Kind::Session;  // the peer answers without a prefix
  return stream;
}

// Ends the stream and waits until its bytes are acknowledged. The wait also stops when the
// connection closes, when the peer resets the stream or when the limit runs out, and the caller is
// not told which.
asio::awaitable<void> WtConnection::finish_and_wait(std::int64_t stream, std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  const auto deadline = Clock::now() + limit;
  // A stream already finished (an answer written with its end) is only waited for.
  (void)connection_->write(stream, {}, true);
  co_await poll_while(
      [&] {
        const auto* in = inbound(stream);
        return !closed_ && connection_->unacked_bytes(stream) > 0 && !(in != nullptr && in->reset);
      },
      deadline);
}

quic::DatagramSend WtConnection::send_datagram(std::span<const std::uint8_t> payload) {
  if (!session_) return quic::DatagramSend::NotSupported;
  if (payload.size() > max_datagram_payload()) {
    // A connection limit of zero means that datagrams cannot be sent at all; otherwise this
    // payload alone is too long.
    return connection_->max_datagram_payload() == 0 ? quic::DatagramSend::NotSupported : quic::DatagramSend::TooLarge;
  }
  // Prefix and payload must leave as one datagram, so they are joined here. The buffer keeps its
  // capacity between calls on the same thread.
  thread_local std::vector<std::uint8_t> whole;
  whole.assign(prefix_.begin(), prefix_.end());
  whole.insert(whole.end(), payload.begin(), payload.end());
  return connection_->send_datagram(whole);
}

std::optional<std::vector<std::uint8_t>> WtConnection::take_datagram() {
  while (auto d = connection_->take_datagram()) {
    std::size_t pos = 0;
    auto quarter = h3::get_varint(*d, pos);
    // Another session's datagram, or one without a whole prefix: dropped.
    if (!session_ || !quarter || *quarter != static_cast<std::uint64_t>(*session_) / 4) continue;
    d->erase(d->begin(), d->begin() + static_cast<std::ptrdiff_t>(pos));
    return d;
  }
  return std::nullopt;
}

std::size_t WtConnection::max_datagram_payload() const {
  const std::size_t whole = connection_->max_datagram_payload();
  // With room for 1200 bytes and a one-byte prefix, 1199 are left. Without a session, or when the
  // prefix leaves no room, the answer is 0.
  return session_ && whole > prefix_.size() ? whole - prefix_.size() : 0;
}

void WtConnection::close_session(std::uint32_t code, std::string_view reason) {
  // A second call does nothing, so the first code and reason are the ones sent.
  if (closed_ || session_closing_) return;
  // Before a session is answered there is no stream to carry a capsule, so the connection itself
  // takes the code.
  if (!session_) {
    connection_->close(code, reason);
    return;
  }
  session_closing_ = true;
  wake();  // the session's tasks see it closing
  // The capsule ends every stream of the session at the page, and its stack
  // drops what it holds unread there: the streams' last bytes (the close
  // frame on the control stream) are acknowledged first. A CONNECTION_CLOSE
  // that overtakes the capsule makes the browser report a lost connection
  // instead of the code: the close waits for the capsule's acknowledgement.
  // Each wait has its bound, for a peer that went silent.
  asio::co_spawn(
      connection_->executor(),
      [self = shared_from_this(), code, reason = std::string(reason)]() -> asio::awaitable<void> {
        // The lambda owns a copy of the reason and a share of this object, as the caller's text
        // may be gone by the time it is sent.
        const std::int64_t session = *self->session_;
        // Waits for the other streams only; the session's own stream is waited for after the
        // capsule. With both waits at their limit, the close takes about twice close_wait.
        co_await poll_while([&] { return !self->closed_ && self->connection_->unacked_bytes_except(session) > 0; },
                            Clock::now() + close_wait);
        // The connection may have closed during the wait, and then nobody is left to read the
        // capsule.
        if (self->closed_) co_return;
        std::vector<std::uint8_t> frame;
        h3::put_frame(frame, h3::frame::data, h3::encode_close(code, reason));
        (void)self->connection_->write(session, frame, true);
        co_await self->finish_and_wait(session, close_wait);
        if (!self->closed_) self->connection_->close(code, reason);
      },
      asio::detached);
}

}  // namespace brindlet_msp_quic::wt
