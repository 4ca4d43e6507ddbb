// The impaired socket: decisions from the line, held datagrams on a timer.
#include <algorithm>
#include <queue>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "brindlet_msp_quic/impair.hpp"
#include "brindlet_msp_quic/quic.hpp"

namespace brindlet_msp_quic {

namespace {
// A datagram waiting for its delivery time. It owns a copy of the bytes, because the sender's span
// is only borrowed for the call.
struct Held {
  ImpairLine::Clock::time_point delivery;
  std::uint64_t number;
  boost::asio::ip::udp::endpoint to;
  std::vector<std::uint8_t> payload;
};
// priority_queue puts the largest element on top, so comparing by "later" brings the earliest
// delivery there. Equal times fall back to the number, which keeps those datagrams in the order
// they were offered.
struct Later {
  bool operator()(const Held& a, const Held& b) const {
    return a.delivery != b.delivery ? a.delivery > b.delivery : a.number > b.number;
  }
};
}  // namespace

// The part that timer and socket callbacks work on. They hold it weakly, so a pending callback
// neither keeps it alive nor touches it once the ImpairedSocket is gone.
struct ImpairedSocket::State : std::enable_shared_from_this<State> {
  State(boost::asio::io_context& io, std::shared_ptr<DatagramSocket> in, ImpairSpecs specs)
      : inner(std::move(in)), line(std::move(specs), ImpairLine::Clock::now()), timer(io) {}

  std::shared_ptr<DatagramSocket> inner;
  ImpairLine line;
  boost::asio::steady_timer timer;
  std::priority_queue<Held, std::vector<Held>, Later> held;
  std::uint64_t next_id = 0;
  // True while a timer wait is outstanding; armed_for means something only then.
  bool armed_for_set = false;
  ImpairLine::Clock::time_point armed_for{};
  bool waiting_writable = false;

  // Asks the line what happens to one datagram, then drops it, sends it at once or queues it.
  SendStatus offer(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram) {
    const auto now = ImpairLine::Clock::now();
    const auto d = line.offer(now, datagram.size());
    // A datagram the line doesn't deliver is still reported as sent, so the caller sees no sign of
    // the loss, as on a real network.
    if (d.kind != ImpairLine::Decision::Kind::Deliver) return SendStatus::Sent;
    // Passing the datagram's own size as the segment makes it go out as one piece. The inner
    // socket's status goes straight back to the caller.
    if (d.delivery <= now) return inner->send(to, datagram, datagram.size());
    held.push(Held{d.delivery, next_id++, to, {datagram.begin(), datagram.end()}});
    arm();
    return SendStatus::Sent;
  }

  // Keeps the timer set for the earliest held datagram.
  void arm() {
    // While the inner socket is full, the writable callback resumes delivery, and a timer would
    // only run into the same full socket.
    if (held.empty() || waiting_writable) return;
    const auto first = held.top().delivery;
    // An earlier or equal wait is enough, since deliver() arms again for what remains. Only a
    // datagram due sooner moves the timer, and expires_at() then cancels the old wait, whose
    // handler returns on operation_aborted without clearing armed_for_set.
    if (armed_for_set && armed_for <= first) return;
    armed_for_set = true;
    armed_for = first;
    timer.expires_at(first);
    std::weak_ptr<State> weak = weak_from_this();
    timer.async_wait([weak](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec == boost::asio::error::operation_aborted) return;
      self->armed_for_set = false;
      self->deliver();
    });
  }

  // Sends what is due, earliest first, until the queue holds only later datagrams or the inner
  // socket is full.
  void deliver() {
    const auto now = ImpairLine::Clock::now();
    while (!held.empty() && held.top().delivery <= now) {
      // This refers into the queue, so it is valid only until the pop() below.
      const Held& h = held.top();
      if (inner->send(h.to, h.payload, h.payload.size()) == SendStatus::WouldBlock) {
        // Send the same datagram again once the socket takes more.
        waiting_writable = true;
        std::weak_ptr<State> weak = weak_from_this();
        inner->wait_writable([weak](bool ok) {
          auto self = weak.lock();
          if (!self) return;
          self->waiting_writable = false;
          if (!ok) return;
          self->deliver();
        });
        // The unsent datagram is still queued, and waiting_writable keeps arm() idle until the
        // callback calls deliver() again.
        return;
      }
      held.pop();  // sent, or refused by the system: either way done with it
    }
    arm();
  }
};

std::shared_ptr<ImpairedSocket> ImpairedSocket::make(boost::asio::io_context& io,
                                                     std::shared_ptr<DatagramSocket> inner, ImpairSpecs specs) {
  return std::shared_ptr<ImpairedSocket>(
      new ImpairedSocket(std::make_shared<State>(io, std::move(inner), std::move(specs))));
}

ImpairedSocket::ImpairedSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Held datagrams go with the state; the timer's pending wait finds it gone.
ImpairedSocket::~ImpairedSocket() { state_->timer.cancel(); }

// Splits a batch into its segments so that the line decides on each datagram separately.
SendStatus ImpairedSocket::send(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                                std::size_t segment) {
  State& s = *state_;
  // With nothing to impair, the whole batch goes on with its segment size, which leaves the
  // splitting to the inner socket.
  if (s.line.passthrough()) return s.inner->send(to, data, segment);
  if (segment == 0 || segment >= data.size()) return s.offer(to, data);
  for (std::size_t at = 0; at < data.size(); at += segment) {
    // The last piece may be shorter: 3000 bytes with a segment of 1200 are offered as 1200, 1200
    // and 600.
    const SendStatus r = s.offer(to, data.subspan(at, std::min(segment, data.size() - at)));
    if (r != SendStatus::Sent) return r;
  }
  return SendStatus::Sent;
}

void ImpairedSocket::wait_writable(std::function<void(bool)> handler) { state_->inner->wait_writable(std::move(handler)); }

std::size_t ImpairedSocket::held() const { return state_->held.size(); }

void impair::impair_endpoint(boost::asio::io_context& io, quic::Endpoint& endpoint, const ImpairSpecs& specs) {
  endpoint.send_through([&](std::shared_ptr<DatagramSocket> plain) -> std::shared_ptr<DatagramSocket> {
    return ImpairedSocket::make(io, std::move(plain), specs);
  });
}

}  // namespace brindlet_msp_quic
