// The binding link of a WebTransport session.
#include <utility>

#include "brindlet_msp_quic/wt_link.hpp"
#include "datagram_sent.hpp"

namespace brindlet_msp_quic::wt {

namespace {

using binding::DatagramSent;
using binding::LinkEnd;
using binding::Task;
using brindlet_reach::wire::Clock;
using brindlet_reach::wire::StreamRead;

// One-way streams this side opens are written after the control stream.
constexpr std::uint8_t uni_priority = 64;
// A stream the peer neither acknowledges nor stops is given up after this
// (the link's own idle limit normally ends it much sooner).
constexpr std::chrono::milliseconds acknowledgement_limit = std::chrono::hours(1);

// Closed for the session's tasks as soon as either side began to end it; the
// connection itself may stay a little longer (see `close_session`).
bool link_closed(const WtConnection& wt) {
  // An ended or ending session counts as closed even while the QUIC connection is still up, so
  // tasks stop without waiting for the transport.
  return wt.closed() || wt.session_end().has_value() || wt.session_closing();
}

// The browser closed the connection with an HTTP/3 error code (H3_NO_ERROR is
// an orderly close).
bool peer_h3_error(const std::optional<quic::CloseInfo>& info) {
  if (!info || info->kind != quic::CloseInfo::Kind::Application) return false;
  // The first range leaves out the no-error code, 0x100, and the second covers the QPACK codes. So
  // 0x10c and 0x201 count as errors, while 0x100 and the door's own code 5 do not.
  return (info->code > h3_error::no_error && info->code <= 0x110) || (info->code >= 0x200 && info->code <= 0x202);
}

class WtRecv final : public binding::RecvStream {
 public:
  // `half_` is made from the member `wt_`, since the parameter has been moved from by then. This
  // needs `wt_` to stay declared before `half_`.
  WtRecv(std::shared_ptr<WtConnection> wt, std::int64_t stream)
      : wt_(std::move(wt)), stream_(stream), half_(wt_->recv(stream)) {}

  Task<StreamRead> read(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    co_return co_await half_->read(out, deadline);
  }

  void stop(std::uint64_t code) override {
    if (!wt_->closed()) wt_->connection()->reset_stream(stream_, code);
    // Runs on a closed connection too, so the stream's entry is dropped either way.
    wt_->forget(stream_);
  }

 private:
  std::shared_ptr<WtConnection> wt_;
  std::int64_t stream_;
  std::unique_ptr<brindlet_reach::wire::RecvStream> half_;
};

class WtSend final : public binding::SendStream {
 public:
  WtSend(std::shared_ptr<WtConnection> wt, std::int64_t stream) : wt_(std::move(wt)), stream_(stream) {}

  // Hands all the bytes to the connection in one call and returns its result. It does not wait for
  // the peer to acknowledge them; `finish_acknowledged` does that.
  Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    co_return wt_->connection()->write(stream_, bytes);
  }

  Task<void> finish() override {
    (void)wt_->connection()->write(stream_, {}, true);
    co_return;
  }

  Task<void> finish_acknowledged() override {
    // The copy lives in the coroutine's frame, so the connection outlasts the wait even if this
    // object is destroyed meanwhile. The other waiting methods in this file that take such a copy
    // do so for the same reason.
    auto wt = wt_;
    co_await wt->finish_and_wait(stream_, acknowledgement_limit);
  }

  void set_priority(std::int32_t priority) override {
    if (!wt_->closed()) wt_->connection()->set_priority(stream_, binding::quic_priority(priority));
  }

  void set_sequential() override {
    if (!wt_->closed()) wt_->connection()->set_sequential(stream_);
  }

  void reset(std::uint64_t code) override {
    if (!wt_->closed()) wt_->connection()->reset_stream(stream_, code);
  }

 private:
  std::shared_ptr<WtConnection> wt_;
  std::int64_t stream_;
};

// Presents one WebTransport session as a `binding::Link`. The control stream's id is kept apart
// because it was opened during accept and is finished and prioritized on its own.
class WtLink final : public binding::Link {
 public:
  WtLink(std::shared_ptr<WtConnection> wt, std::int64_t control) : wt_(std::move(wt)), control_(control) {}

  Kind kind() const override { return Kind::Quic; }

  // Gives null both when the link is closing and when the stream cannot be opened, so a caller has
  // to check the result. Testing `link_closed` first stops new streams on a session that is ending
  // while its connection is still up.
  Task<std::unique_ptr<binding::SendStream>> open_uni() override {
    if (link_closed(*wt_)) co_return nullptr;
    auto stream = wt_->open_stream(false, uni_priority);
    if (!stream) co_return nullptr;
    co_return std::make_unique<WtSend>(wt_, *stream);
  }

  Task<std::unique_ptr<binding::RecvStream>> accept_uni() override {
    auto wt = wt_;
    // No deadline: this waits until a stream arrives or the wait is given up, which is passed on
    // as null.
    auto stream = co_await wt->accept_uni(Clock::time_point::max());
    if (!stream) co_return nullptr;
    co_return std::make_unique<WtRecv>(wt, *stream);
  }

  Task<void> closed() override {
    auto wt = wt_;
    while (!link_closed(*wt)) co_await wt->wait_event(Clock::time_point::max());
  }

  bool is_closed() const override { return link_closed(*wt_); }

  // WebTransport application codes are 32 bits; larger ones are not used.
  void close(std::uint64_t code, std::string_view reason) override {
    wt_->close_session(static_cast<std::uint32_t>(code), reason);
  }

  DatagramSent send_datagram(std::span<const std::uint8_t> datagram) override {
    return binding::datagram_sent(wt_->connection()->send_datagram(datagram));
  }

  // Same as `send_datagram` but in the `Ahead` lane of the connection's queue.
  DatagramSent send_datagram_ahead(std::span<const std::uint8_t> datagram) override {
    return binding::datagram_sent(wt_->connection()->send_datagram(datagram, quic::DatagramLane::Ahead));
  }

  std::uint64_t queued_datagram_bytes() const override { return wt_->connection()->queued_datagram_bytes(); }

  Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() override {
    auto wt = wt_;
    for (;;) {
      // Queued datagrams are taken before the closed check, so those that arrived before the end
      // are still delivered. With two queued at the close, two calls return data and the third
      // returns `nullopt`. An event may be about something else, hence the loop.
      if (auto d = wt->take_datagram()) co_return std::move(*d);
      if (link_closed(*wt)) co_return std::nullopt;
      co_await wt->wait_event(Clock::time_point::max());
    }
  }

  std::optional<std::vector<std::uint8_t>> try_recv_datagram() override { return wt_->take_datagram(); }

  std::size_t max_datagram_size() const override { return wt_->connection()->max_datagram_payload(); }

  Task<void> finish_control(std::chrono::milliseconds wait) override {
    auto wt = wt_;
    // Ends the control stream and waits at most `wait`, where `finish_acknowledged` uses the fixed
    // long limit.
    co_await wt->finish_and_wait(control_, wait);
  }

  boost::asio::ip::udp::endpoint peer() const override { return wt_->connection()->remote(); }

  // The order of the checks matters. A failed session or an HTTP/3 error code is reported as
  // `SessionError` even if the connection is closed too. After that, a connection still up means
  // the session alone ended, and a closed one is judged by its close info, as for plain QUIC.
  LinkEnd ended() const override {
    if (!link_closed(*wt_)) return LinkEnd::Open;
    if (wt_->failed() || peer_h3_error(wt_->close_info())) return LinkEnd::SessionError;
    // The browser ended its session (a close capsule or the end of its
    // request stream) while the connection may still be up.
    if (!wt_->closed()) return LinkEnd::Application;
    return binding::quic_link_end(wt_->close_info());
  }

  void prioritize_control() override { wt_->connection()->set_priority(control_, binding::control_stream_priority); }

  std::optional<std::chrono::nanoseconds> round_trip() const override {
    const auto stats = wt_->connection()->stats();
    return binding::quic_round_trip(stats.smoothed_rtt, stats.latest_rtt);
  }

 private:
  std::shared_ptr<WtConnection> wt_;
  std::int64_t control_;
};

}  // namespace

std::shared_ptr<binding::Link> webtransport_link(std::shared_ptr<WtConnection> wt, std::int64_t control_stream) {
  return std::make_shared<WtLink>(std::move(wt), control_stream);
}

std::shared_ptr<Binding> make_binding(std::shared_ptr<WtConnection> wt, std::int64_t control_stream,
                                      const ControlReader& reader) {
  // Datagrams carry the session stream's id divided by four, as HTTP/3 datagrams require: session
  // stream 4 gives 1. The session must be accepted by now, or the fallback 0 would be used. This
  // and the next line read `wt` before it is moved into the link.
  const auto prefix = DatagramPrefix::quarter_stream_id(static_cast<std::uint64_t>(wt->session().value_or(0)));
  const std::size_t max_datagram = wt->max_datagram_payload();
  return std::make_shared<Binding>(webtransport_link(std::move(wt), control_stream), reader.channel(), prefix,
                                   max_datagram, true);
}

}  // namespace brindlet_msp_quic::wt
