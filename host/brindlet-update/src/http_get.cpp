// The request: connect, TLS, send, read the head, follow redirects.
#include "brindlet_update/http.hpp"

#include "text.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace brindlet_update::http {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

auto into(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// A name a certificate can be checked against: dot-separated labels of 1 to 63
// ASCII letters, digits, "-" or "_" that neither start nor end with "-", 253
// bytes at most (a final dot aside).
bool valid_server_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  char previous = '.';
  for (const char c : name) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || (c == '-' && label > 0);
      if (!allowed || ++label > 63) return false;
    }
    previous = c;
  }
  return previous != '-';
}

bool is_address(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The sockets of one connection and the watch over the step under way: when
// the step outlives its limit, the watch closes the socket, which ends the
// step's wait with an error the step then reports as its time running out.
// Each watch has its own number, so a firing queued for an earlier one is void.
struct Link {
  explicit Link(const asio::any_io_executor& executor)
      : socket(executor), lookup_wait(executor), timer(executor), tls_context(ssl::context::tls_client) {}

  tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }

  tcp::socket socket;
  asio::steady_timer lookup_wait;  ///< the pause between looks at a lookup under way
  asio::steady_timer timer;
  ssl::context tls_context;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::uint64_t watch_number = 0;
  bool ran_out = false;
  bool stopped = false;
  StopRegistration on_stop;
};

// Ties the link to the stop signal: a stop, from any thread, cuts the link on
// its own runtime (a lookup is cancelled, the socket closed).
void follow_stop(const std::shared_ptr<Link>& link, const std::shared_ptr<StopSignal>& stop,
                 const asio::any_io_executor& executor) {
  if (!stop) return;
  link->on_stop.emplace(stop->get_token(), [weak = std::weak_ptr<Link>(link), executor] {
    asio::post(executor, [weak] {
      if (const auto l = weak.lock()) {
        l->stopped = true;
        l->lookup_wait.cancel();
        error_code ignored;
        l->lowest().close(ignored);
      }
    });
  });
}

void watch(const std::shared_ptr<Link>& link, std::chrono::milliseconds limit) {
  const std::uint64_t number = ++link->watch_number;
  link->ran_out = false;
  link->timer.expires_after(limit);
  link->timer.async_wait([weak = std::weak_ptr<Link>(link), number](error_code ec) {
    const auto l = weak.lock();
    if (ec || !l || l->watch_number != number) return;
    l->ran_out = true;
    l->lookup_wait.cancel();
    error_code ignored;
    l->lowest().close(ignored);
  });
}

void unwatch(Link& link) {
  ++link.watch_number;
  link.timer.cancel();
}

class NetConnection final : public Connection {
 public:
  NetConnection(std::shared_ptr<Link> link, std::chrono::milliseconds limit)
      : link_(std::move(link)), limit_(limit) {}
  const std::shared_ptr<Link>& link() const { return link_; }

  ~NetConnection() override {
    unwatch(*link_);
    error_code ignored;
    link_->lowest().close(ignored);
  }

  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> room) override {
    error_code ec;
    watch(link_, limit_);
    const std::size_t n = link_->tls
                              ? co_await link_->tls->async_read_some(asio::buffer(room.data(), room.size()), into(ec))
                              : co_await link_->socket.async_read_some(asio::buffer(room.data(), room.size()), into(ec));
    unwatch(*link_);
    if (link_->stopped) co_return std::unexpected(std::string("stopped"));
    if (link_->ran_out) co_return std::unexpected(std::string("the server stopped sending"));
    // A TLS peer that closes without its close notice ends the stream all the
    // same; a counted or chunked body still notices the missing bytes.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return std::size_t{0};
    if (ec) co_return std::unexpected(ec.message());
    co_return n;
  }

 private:
  std::shared_ptr<Link> link_;
  std::chrono::milliseconds limit_;
};

void trust(ssl::context& context, const std::vector<std::vector<std::uint8_t>>& extra_roots) {
  // The system's roots (SSL_CERT_FILE and SSL_CERT_DIR when set), then ours; a
  // certificate that does not parse is skipped.
  error_code ignored;
  context.set_default_verify_paths(ignored);
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  for (const auto& der : extra_roots) {
    const unsigned char* p = der.data();
    if (X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, certificate);
      X509_free(certificate);
    }
  }
  ERR_clear_error();
  context.set_verify_mode(ssl::verify_peer);
}

// A name lookup on a thread of its own. The system's lookup cannot be
// interrupted, and a runtime that waited for it would hold its host until it
// returns; so the thread is detached, and the waiter looks at the shared
// result between short pauses and simply stops looking when it gives up. The
// thread writes only into this state, which it co-owns, and touches no
// runtime.
struct Lookup {
  std::mutex mutex;
  std::optional<std::expected<std::vector<std::string>, std::string>> answer;
};

std::shared_ptr<Lookup> start_lookup(const Options& options, const std::string& host) {
  auto lookup = std::make_shared<Lookup>();
  auto look = options.lookup ? options.lookup : system_lookup;
  try {
    std::thread([lookup, look = std::move(look), host] {
      auto answer = look(host);
      std::lock_guard lock(lookup->mutex);
      lookup->answer = std::move(answer);
    }).detach();
  } catch (const std::system_error& e) {
    lookup->answer = std::unexpected(std::string(e.what()));
  }
  return lookup;
}

// The endpoints of `host` (an address as it is, a name looked up) at `port`;
// none and no error once the link was stopped or its limit passed.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> endpoints_of(const Options& options,
                                                                                   const std::shared_ptr<Link>& link,
                                                                                   const std::string& host,
                                                                                   std::uint16_t port) {
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  const auto lookup = start_lookup(options, host);
  std::chrono::milliseconds pause{1};
  while (!link->stopped && !link->ran_out) {
    {
      std::lock_guard lock(lookup->mutex);
      if (lookup->answer) {
        if (!*lookup->answer) co_return std::unexpected(lookup->answer->error());
        std::vector<tcp::endpoint> out;
        for (const auto& text : **lookup->answer) {
          const auto address = asio::ip::make_address(text, ec);
          if (!ec) out.emplace_back(address, port);
        }
        if (out.empty()) co_return std::unexpected(std::string("Host not found (authoritative)"));
        co_return out;
      }
    }
    link->lookup_wait.expires_after(pause);
    co_await link->lookup_wait.async_wait(into(ec));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  co_return std::vector<tcp::endpoint>{};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    // The same texts the runtime's own lookup gave.
    const auto code = status == EAI_NONAME ? asio::error::host_not_found
                      : status == EAI_AGAIN ? asio::error::host_not_found_try_again
                                            : asio::error::no_recovery;
    return std::unexpected(error_code(code).message());
  }
  std::vector<std::string> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = nullptr;
    if (a->ai_family == AF_INET) where = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) where = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (where != nullptr && ::inet_ntop(a->ai_family, where, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

namespace {

// One connection to `url`, ready for the request (TLS done for https).
asio::awaitable<std::expected<std::unique_ptr<NetConnection>, std::string>> open(const Options& options,
                                                                                const Url& url) {
  const bool address = is_address(url.host);
  if (url.https && !address && !valid_server_name(url.host)) co_return std::unexpected(std::string("invalid dns name"));

  const auto executor = co_await asio::this_coro::executor;
  auto link = std::make_shared<Link>(executor);
  follow_stop(link, options.stop, executor);
  error_code ec;
  watch(link, options.time_limit);
  const auto found = co_await endpoints_of(options, link, url.host, url.port);
  if (!found && !link->ran_out && !link->stopped) {
    unwatch(*link);
    co_return std::unexpected(found.error());
  }
  // Addresses are tried in the lookup's order, until the limit passes.
  const auto in_time = [&link](const error_code&, const tcp::endpoint&) { return !link->ran_out && !link->stopped; };
  if (found && !link->ran_out && !link->stopped) co_await asio::async_connect(link->socket, *found, in_time, into(ec));
  unwatch(*link);
  if (link->stopped) co_return std::unexpected(std::string("stopped"));
  if (link->ran_out) co_return std::unexpected(std::string("connecting took too long"));
  if (ec) co_return std::unexpected(ec.message());

  if (url.https) {
    trust(link->tls_context, options.extra_roots);
    link->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(link->socket), link->tls_context);
    SSL* handle = link->tls->native_handle();
    if (address) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(handle, url.host.c_str());
      SSL_set1_host(handle, url.host.c_str());
    }
    watch(link, options.time_limit);
    co_await link->tls->async_handshake(ssl::stream_base::client, into(ec));
    unwatch(*link);
    if (link->stopped) co_return std::unexpected(std::string("stopped"));
    if (link->ran_out) co_return std::unexpected(std::string("the TLS handshake took too long"));
    if (ec) co_return std::unexpected(ec.message());
  }
  co_return std::make_unique<NetConnection>(std::move(link), options.time_limit);
}

asio::awaitable<std::expected<void, std::string>> send(const std::shared_ptr<Link>& link,
                                                       std::chrono::milliseconds limit, const std::string& bytes) {
  error_code ec;
  watch(link, limit);
  if (link->tls) {
    co_await asio::async_write(*link->tls, asio::buffer(bytes), into(ec));
  } else {
    co_await asio::async_write(link->socket, asio::buffer(bytes), into(ec));
  }
  unwatch(*link);
  if (link->stopped) co_return std::unexpected(std::string("stopped"));
  if (link->ran_out) co_return std::unexpected(std::string("sending took too long"));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>();
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

asio::awaitable<std::expected<Response, std::string>> get(Options options, std::string address,
                                                          std::uint64_t offset) {
  auto url = parse_url(address);
  if (!url) co_return std::unexpected(std::move(url.error()));
  if (options.stop && options.stop->stop_requested()) co_return std::unexpected(std::string("stopped"));
  int requests = 0;
  while (true) {
    if (requests > 3) co_return std::unexpected(std::string("too many redirects"));
    ++requests;

    auto connection = co_await open(options, *url);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto sent = co_await send((*connection)->link(), options.time_limit, request_bytes(*url, offset));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto response = co_await read_response(std::move(*connection));
    if (!response || !is_redirect(response->status)) co_return response;

    const auto location = header(response->headers, "location");
    if (!location) co_return std::unexpected(std::string("a redirect without Location"));
    const std::string target(*location);
    if (target.find("://") != std::string::npos) {
      auto next = parse_url(target);
      if (!next) co_return std::unexpected(std::move(next.error()));
      if (url->https && !next->https) co_return std::unexpected(std::string("a redirect from https to http"));
      url = std::move(*next);
    } else if (target.starts_with('/') && !target.starts_with("//") &&
               std::ranges::all_of(target, [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; })) {
      url->path = target;
    } else {
      co_return std::unexpected("a redirect to " + text::shown(target));
    }
  }
}

}  // namespace brindlet_update::http
