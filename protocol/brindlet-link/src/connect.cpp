// Opening the link: the request, the upgrade, the Hello and the join.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "brindlet_link/link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "brindlet_link/join.hpp"
#include "ws_socket.hpp"

namespace brindlet_link {

namespace asio = boost::asio;

namespace {

// A byte below 0x20 other than tab, or DEL, cannot stand in a header value.
bool header_value_ok(std::string_view value) {
  for (const char c : value) {
    // Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative, count as below 0x20
    // and be refused; the cast makes it 195, which passes.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<std::expected<Link, LinkError>> Link::connect(std::string base, std::string token, std::string name,
                                                              ConnectOptions options) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string address = base + std::string(model_path);
  if (!header_value_ok(token)) co_return std::unexpected(LinkError::connect("failed to parse header value"));
  const auto url = detail::parse_url(address);
  if (!url) co_return std::unexpected(LinkError::connect(url.error()));
  // The Hello is built before the socket is opened, so a name that makes it too large fails
  // without a connection.
  const auto hello = hello_frames(link_hello(name));
  if (!hello) co_return std::unexpected(hello.error());

  auto opened = co_await detail::open_socket(*url, token, options);
  if (!opened) co_return std::unexpected(LinkError::connect(std::move(opened.error())));
  std::shared_ptr<Socket> socket = std::move(*opened);
  for (const auto& frame : *hello) {
    auto sent = co_await socket->send(frame);
    if (!sent) co_return std::unexpected(LinkError::connect(std::move(sent.error())));
  }

  Join join;
  // Feeds binary messages to the join until the Welcome and both model tracks are known. Later
  // messages stay unread in the socket, where the running link picks them up.
  for (;;) {
    SocketItem item = co_await socket->read();
    if (item.kind == SocketItem::Kind::End) co_return std::unexpected(LinkError::protocol("closed before Welcome"));
    if (item.kind == SocketItem::Kind::Error) co_return std::unexpected(LinkError::protocol(std::move(item.error)));
    if (item.kind != SocketItem::Kind::Binary) continue;  // a close waits for the end that follows
    auto done = join.feed(item.bytes);
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (*done) break;
  }

  auto [outbox, outbox_end] = make_outbox();
  auto [inbound_end, inbound] = make_inbound();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The track numbers and the Welcome can be dereferenced because the loop is left only once feed
  // has returned true, which needs all three. The task runs detached: from here the caller reaches
  // it only through the two queues and the ended flag.
  asio::co_spawn(co_await asio::this_coro::executor,
                 run(std::move(socket), join.take_early_frames(), *join.track(state_track_name),
                     *join.track(commands_track_name), std::move(inbound_end), std::move(outbox_end), ended),
                 asio::detached);
  co_return Link{*join.welcome(), std::move(outbox), std::move(inbound), LinkTask(std::move(ended))};
}

}  // namespace brindlet_link
