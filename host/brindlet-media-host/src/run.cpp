// The driver on the host's single-threaded runtime: requests are handled as they
// arrive (the channel schedules the driver when a sender sends or goes away), one
// per turn, the tick runs at once and then every 1000 ms, and the driver ends at the
// first turn that finds the session over.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "brindlet_media_host/driver.hpp"

namespace brindlet_media_host {

namespace {

struct Run : std::enable_shared_from_this<Run> {
  Run(boost::asio::io_context& io, Handover h, RequestReceiver r, std::function<void()> d, DriverClock clock)
      : io(io), driver(std::move(h), std::move(clock)), requests(std::move(r)), timer(io), done(std::move(d)) {}

  void begin() {
    driver.start();
    std::weak_ptr<Run> weak = weak_from_this();
    requests.set_wake([weak, &io = io] {
      boost::asio::post(io, [weak] {
        if (auto self = weak.lock()) self->drain();
      });
    });
    boost::asio::post(io, [self = shared_from_this()] { self->on_tick(); });
    boost::asio::post(io, [self = shared_from_this()] { self->drain(); });
  }

  // One request per turn, then the runtime's other work (the tick among it) gets
  // its turn before the next: a stream of requests cannot hold the tick off.
  void drain() {
    if (ended) return;
    if (driver.ended_elsewhere()) return end();
    Received got = requests.try_receive();
    if (std::holds_alternative<ChannelEmpty>(got)) return;
    if (std::holds_alternative<ChannelClosed>(got)) {
      driver.channel_closed();
      return end();
    }
    if (driver.handle(std::get<MediaRequest>(got))) return end();
    boost::asio::post(io, [self = shared_from_this()] { self->drain(); });
  }

  void on_tick() {
    if (ended) return;
    if (driver.ended_elsewhere() || driver.tick()) return end();
    timer.expires_after(std::chrono::milliseconds(1000));
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->on_tick();
    });
  }

  void end() {
    if (ended) return;
    ended = true;
    requests.set_wake({});
    timer.cancel();
    driver.finish();
    if (done) done();
  }

  boost::asio::io_context& io;
  MediaDriver driver;
  RequestReceiver requests;
  boost::asio::steady_timer timer;
  std::function<void()> done;
  bool ended = false;
};

}  // namespace

void run_media_session(boost::asio::io_context& io, Handover handover, RequestReceiver requests,
                       std::function<void()> done, DriverClock clock) {
  auto run = std::make_shared<Run>(io, std::move(handover), std::move(requests), std::move(done), std::move(clock));
  run->begin();
}

}  // namespace brindlet_media_host
