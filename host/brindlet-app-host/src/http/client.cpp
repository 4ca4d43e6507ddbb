// The client's exchanges: resolve, connect, TLS, send, read to the end.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "brindlet_app_host/http/client.hpp"

#include "answer_detail.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

namespace brindlet_app_host::http {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Makes an awaited operation store its outcome in `ec` instead of throwing. Each completion
// overwrites `ec`, success included, so it has to be looked at before the next await.
auto with_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A host name a TLS certificate can be checked against: labels of ASCII
// letters, digits, "-" and "_", 1 to 63 bytes each, not beginning or ending
// with "-", at most 253 bytes in all (a trailing "." allowed).
bool is_dns_name(std::string_view name) {
  // Only one dot is dropped: "a.b." is checked as "a.b", while "a.b.." leaves "a.b.", whose empty
  // last label is refused.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    // At the last label `dot` is npos, so the count is larger than what is left and substr stops
    // at the end of the name.
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The connection of one request, with a watchdog that closes it when nothing
// moved for the client's idle limit and a deadline that ends the whole request
// at its request limit. Each arming of the watchdog gets a new generation, so a
// firing already queued for an earlier arming does nothing.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& executor)
      : socket(executor),
        timer(executor),
        deadline(executor),
        resolver(executor),
        tls_context(ssl::context::tls_client) {}

  // The socket to close: once `tls` exists it owns the connection, and `socket` has been moved
  // from.
  tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }

  tcp::socket socket;
  asio::steady_timer timer;
  asio::steady_timer deadline;
  tcp::resolver resolver;
  ssl::context tls_context;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::uint64_t generation = 0;
  // Set before a timer closes the socket, so that the operation this ends can be reported as a
  // timeout; it is not reset.
  bool timed_out = false;
};

// The wait holds only a weak pointer, so a pending timer does not keep the connection alive after
// its request. Arming again replaces the earlier limit, which therefore counts from the latest
// step and not from the start of the request.
void arm(const std::shared_ptr<Exchange>& exchange, std::chrono::milliseconds after) {
  const std::uint64_t generation = ++exchange->generation;
  exchange->timer.expires_after(after);
  exchange->timer.async_wait([weak = std::weak_ptr<Exchange>(exchange), generation](error_code ec) {
    if (ec) return;
    const auto e = weak.lock();
    if (!e || e->generation != generation) return;
    e->timed_out = true;
    error_code ignored;
    e->lowest().close(ignored);
  });
}

// Starts the request's deadline. When it passes, whatever the request waits
// for ends with an error that reads "timed out" (a name lookup already under
// way is not interrupted, but its answer is not used).
void start_deadline(const std::shared_ptr<Exchange>& exchange, std::chrono::milliseconds after) {
  // Armed once for each request, so it needs no generation. The resolver is cancelled as well,
  // since there may be no connection to close yet.
  exchange->deadline.expires_after(after);
  exchange->deadline.async_wait([weak = std::weak_ptr<Exchange>(exchange)](error_code ec) {
    if (ec) return;
    const auto e = weak.lock();
    if (!e) return;
    e->timed_out = true;
    e->resolver.cancel();
    error_code ignored;
    e->lowest().close(ignored);
  });
}

// A timer's close makes the pending operation fail with an error of its own; `timed_out` tells
// that apart from a network failure.
std::string failure(const Exchange& exchange, const error_code& ec) {
  return exchange.timed_out ? std::string("timed out") : ec.message();
}

void trust(ssl::context& context, const std::vector<Der>& extra_roots) {
  // The system's roots, then ours; a certificate that does not parse is skipped.
  context.set_default_verify_paths();
  // The store stays owned by the context and is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  for (const Der& der : extra_roots) {
    const unsigned char* p = der.data();
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!certificate) continue;
    // The store takes its own reference, so ours is released right after.
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  // A certificate that failed to parse leaves entries in this thread's OpenSSL error queue, where
  // a later TLS call could take them for its own failure.
  ERR_clear_error();
  context.set_verify_mode(ssl::verify_peer);
}

// Sends head and body, then collects the answer until the peer closes. A Content-Length does not
// end the reading: a peer that stays connected but silent runs into the idle limit. `stream`,
// `client` and the bytes of `body` are only referred to and must outlive the await.
template <class Stream>
asio::awaitable<std::expected<ReadAnswer, std::string>> send_and_read(
    std::shared_ptr<Exchange> exchange, Stream& stream, const Client& client, std::string head,
    std::span<const std::uint8_t> body) {
  error_code ec;
  const std::size_t total = head.size() + body.size();
  std::size_t sent = 0;
  const asio::const_buffer body_buffer = asio::buffer(body.data(), body.size());
  while (sent < total) {
    // A write may take only part of the buffers, so the rest is worked out anew from `sent`. With
    // a head of 200 bytes and a body of 1000, `sent` at 150 leaves 50 bytes of head and the whole
    // body; at 500 it leaves the body from byte 300.
    std::array<asio::const_buffer, 2> rest;
    if (sent < head.size()) {
      rest = {asio::buffer(head) + sent, body_buffer};
    } else {
      rest = {body_buffer + (sent - head.size()), asio::const_buffer()};
    }
    arm(exchange, client.idle_limit);
    sent += co_await stream.async_write_some(rest, with_ec(ec));
    if (ec) co_return std::unexpected(failure(*exchange, ec));
  }

  std::string received;
  std::array<char, 16384> buffer;
  bool cut_without_notice = false;
  while (true) {
    arm(exchange, client.idle_limit);
    const std::size_t n = co_await stream.async_read_some(asio::buffer(buffer), with_ec(ec));
    received.append(buffer.data(), n);
    if (ec == asio::error::eof) break;
    if (ec == ssl::error::stream_truncated) {
      // The peer closed TCP without ending TLS: fine when the body tells its own
      // end, a cut answer otherwise.
      cut_without_notice = true;
      break;
    }
    if (ec) co_return std::unexpected(failure(*exchange, ec));
    // Checked after the append, so `received` can pass the limit by at most one buffer, 16384
    // bytes, before the answer is refused.
    if (received.size() > client.answer_limit) {
      co_return std::unexpected(std::string("answer too large"));
    }
  }
  auto read = read_answer_detail(received);
  if (read && cut_without_notice && !read->delimited) {
    co_return std::unexpected(std::string("answer cut short"));
  }
  co_return read;
}

// True for an empty list too; request turns that case away before it asks.
bool all_loopback(const tcp::resolver::results_type& addresses) {
  for (const auto& entry : addresses) {
    if (!entry.endpoint().address().is_loopback()) return false;
  }
  return true;
}

}  // namespace

// Runs one request on a connection of its own. Base address, head and host name are checked before
// the network is touched. The coroutine holds its other parameters by value, but the bytes behind
// `body` belong to the caller and must stay valid until it finishes.
asio::awaitable<std::expected<Answer, std::string>> request(Client client, std::string method,
                                                            std::string path,
                                                            std::optional<std::string> token,
                                                            std::string content_type,
                                                            std::span<const std::uint8_t> body) {
  const auto endpoint = parse_base(client.base());
  if (!endpoint) co_return std::unexpected(endpoint.error());
  const auto head =
      request_head(method, path, endpoint->authority, token, content_type, body.size());
  if (!head) co_return std::unexpected(head.error());
  const bool ip_literal = is_ip_literal(endpoint->host);
  if (endpoint->tls && !ip_literal && !is_dns_name(endpoint->host)) {
    co_return std::unexpected(std::string("invalid dns name"));
  }

  const auto executor = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<Exchange>(executor);
  start_deadline(exchange, client.request_limit);
  error_code ec;
  const auto addresses = co_await exchange->resolver.async_resolve(
      endpoint->host, std::to_string(endpoint->port), with_ec(ec));
  // Asked before `ec`, because a lookup already running can still succeed after the deadline.
  if (exchange->timed_out) co_return std::unexpected(std::string("timed out"));
  if (ec) co_return std::unexpected(ec.message());
  if (addresses.empty()) co_return std::unexpected(std::string("could not resolve to any address"));
  if (token && !endpoint->tls && !all_loopback(addresses)) {
    co_return std::unexpected(std::string(
        "refused: a bearer token is sent over plain http only to this computer; use https"));
  }

  error_code last;
  for (const auto& entry : addresses) {
    // A failed attempt can leave the socket open. Once closed, async_connect reopens it for the
    // protocol of the next address, so IPv4 can follow IPv6.
    exchange->socket.close(ec);
    arm(exchange, client.idle_limit);
    co_await exchange->socket.async_connect(entry.endpoint(), with_ec(last));
    if (!last) break;
    if (exchange->timed_out) co_return std::unexpected(std::string("timed out"));
  }
  if (last) co_return std::unexpected(last.message());

  std::expected<ReadAnswer, std::string> read;
  if (!endpoint->tls) {
    read = co_await send_and_read(exchange, exchange->socket, client, *head, body);
  } else {
    // Roots and verify mode go in before the stream is made, because its SSL object takes over the
    // context's settings when created.
    trust(exchange->tls_context, client.extra_roots());
    exchange->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(exchange->socket),
                                                               exchange->tls_context);
    SSL* ssl_handle = exchange->tls->native_handle();
    // The certificate has to match the host as well as lead to a trusted root. An address gets no
    // server name indication, which carries DNS names only.
    if (ip_literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), endpoint->host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_handle, endpoint->host.c_str());
      SSL_set1_host(ssl_handle, endpoint->host.c_str());
    }
    arm(exchange, client.idle_limit);
    co_await exchange->tls->async_handshake(ssl::stream_base::client, with_ec(ec));
    if (ec) {
      if (exchange->timed_out) co_return std::unexpected(std::string("timed out"));
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        co_return std::unexpected(std::string("tls handshake eof"));
      }
      co_return std::unexpected(ec.message());
    }
    read = co_await send_and_read(exchange, *exchange->tls, client, *head, body);
  }
  // Cancelling cannot call back a firing that is already queued; the new generation makes such a
  // firing do nothing.
  ++exchange->generation;
  exchange->timer.cancel();
  exchange->deadline.cancel();
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::move(read->answer);
}

// Only a failed exchange is an error here. A body that is empty or not JSON becomes null with the
// status kept, so it looks the same as a literal `null`.
asio::awaitable<std::expected<JsonAnswer, std::string>> post_json(
    Client client, std::string method, std::string path, std::optional<std::string> token,
    std::optional<nlohmann::json> value) {
  // Lives in this coroutine's frame, which keeps the span below valid while request runs. Without
  // a value the body is empty; invalid UTF-8 is replaced, where dump would otherwise throw.
  const std::string body =
      value ? value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : std::string();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  auto answer = co_await request(std::move(client), std::move(method), std::move(path),
                                 std::move(token), "application/json", bytes);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  JsonAnswer out;
  out.status = answer->status;
  out.body = nlohmann::json::parse(answer->body, nullptr, false);
  if (out.body.is_discarded()) out.body = nullptr;
  co_return out;
}

}  // namespace brindlet_app_host::http
