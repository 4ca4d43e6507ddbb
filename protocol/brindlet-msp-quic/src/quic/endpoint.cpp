// The endpoint: the UDP socket, routing by connection id, new connections,
// Retry, stateless resets and the batch writer.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic/internal.hpp"
#include "quic/retry_token.hpp"

namespace brindlet_msp_quic::quic {

namespace {
// Keeps the bytes with their length, so ids that contain zero bytes still compare correctly as map
// keys.
std::string key_of(const std::uint8_t* data, std::size_t len) { return {reinterpret_cast<const char*>(data), len}; }
}  // namespace

SockAddr SockAddr::from(const boost::asio::ip::udp::endpoint& ep) {
  SockAddr a;
  std::memcpy(&a.storage, ep.data(), ep.size());
  a.length = static_cast<socklen_t>(ep.size());
  return a;
}

// The bytes are copied first and resize then records how many of them count, since an IPv4 and an
// IPv6 address differ in length.
boost::asio::ip::udp::endpoint SockAddr::endpoint() const {
  boost::asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &storage, length);
  ep.resize(length);
  return ep;
}

// Reads the bound address before the descriptor is moved into the UDP socket, as fd can't be used
// for it afterwards. Sending starts out through the same socket that is read; send_through() can
// later put another sender in front of it.
Core::Core(boost::asio::io_context& io_, OwnedFd fd, bool is_server)
    : io(io_), udp(std::make_shared<UdpSocket>(io_)), socket(udp->asio()), out(udp), server(is_server), stop_timer(io_) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  std::memcpy(&local.storage, &ss, len);
  local.length = len;
  udp->assign(std::move(fd));
  // Retry tokens and reset tokens both depend on this secret. It is drawn anew for each Core, so
  // tokens made by an earlier Core do not verify here.
  random_bytes(secret.data(), secret.size());
}

Core::~Core() = default;

// The token is computed from the secret and the id, not stored. That lets send_reset() produce the
// token a connection once announced after every trace of that connection is gone.
void Core::make_reset_token(std::uint8_t* token, const ngtcp2_cid* cid) const {
  ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid);
}

// One connection may be reached by several ids. The table maps each id to it, and the connection
// keeps its own list of keys without duplicates, so routing the same id twice leaves one entry on
// both sides.
void Core::route(const std::uint8_t* cid, std::size_t len, const std::shared_ptr<Connection>& c) {
  const std::string key = key_of(cid, len);
  routes[key] = c;
  auto& keys = c->impl().routes;
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

void Core::unroute(const std::string& key) {
  routes.erase(key);
  // The last closing period has passed: the socket can go before the limit.
  if (stopping && !closed && routes.empty()) {
    std::weak_ptr<Core> weak = weak_from_this();
    // Posted rather than called, because the caller may still be running inside a connection that
    // end_stop() would finish. A surplus call does nothing, as end_stop() returns once closed is
    // set.
    boost::asio::post(io, [weak] {
      if (auto core = weak.lock()) core->end_stop();
    });
  }
}

// Queues a connection for the next flush(). The set of raw pointers removes duplicates, while
// dirty_hold owns the connections so that they survive until their turn to write.
void Core::mark_dirty(Connection::Impl* impl) {
  // A closed endpoint writes nothing more; holding the connection here would
  // keep it and this core alive through each other.
  if (closed || impl->finished) return;
  if (dirty.insert(impl).second) {
    if (auto s = impl->self.lock()) dirty_hold.push_back(std::move(s));
    // Only the step from empty to one posts a flush; later marks ride along with it. If a read
    // batch flushes first, the posted call finds the set empty and does nothing.
    if (dirty.size() == 1) {
      // User calls outside a read batch are written from the loop.
      std::weak_ptr<Core> weak = weak_from_this();
      boost::asio::post(io, [weak] {
        if (auto core = weak.lock()) core->flush();
      });
    }
  }
}

void Core::flush() {
  while (!dirty.empty()) {
    // Both containers are emptied before any write, because a write may mark connections again.
    // Those marks land in fresh containers and the outer loop picks them up.
    auto held = std::move(dirty_hold);
    dirty_hold.clear();
    dirty.clear();
    for (auto& c : held) c->impl().write();
  }
}

// False means only that the socket buffer is full and the same data should be offered again later.
// A closed endpoint reports true, so that no caller waits for a socket that is gone. The segment
// is the size of each packet within data; callers with a single packet pass its full size.
bool Core::send(const SockAddr& to, const std::uint8_t* data, std::size_t size, std::size_t segment) {
  if (closed) return true;
  // Other failures than a full buffer lose the packets; loss recovery resends.
  return out->send(to.endpoint(), {data, size}, segment) != SendStatus::WouldBlock;
}

// Parks a connection whose write met a full buffer. It is held weakly, so waiting for the socket
// does not keep it alive.
void Core::block(Connection::Impl* impl) {
  blocked_.push_back(impl->self);
  wait_writable();
}

void Core::wait_writable() {
  // One wait serves all the parked connections, so a second request while one is pending adds
  // nothing.
  if (waiting_writable_ || closed) return;
  waiting_writable_ = true;
  std::weak_ptr<Core> weak = weak_from_this();
  socket.async_wait(boost::asio::socket_base::wait_write, [weak](const boost::system::error_code& ec) {
    auto core = weak.lock();
    if (!core) return;
    // Cleared before the flush below, so that a connection which fills the buffer again can start
    // a new wait.
    core->waiting_writable_ = false;
    if (ec) return;
    // Taken out of the member first, since writes during the flush may park connections there
    // again.
    auto blocked = std::move(core->blocked_);
    core->blocked_.clear();
    for (auto& w : blocked) {
      if (auto c = w.lock()) core->mark_dirty(&c->impl());
    }
    core->flush();
  });
}

// Waits once for the socket to be readable, drains what is there and then arms itself again. The
// handler holds the core weakly, so a pending wait does not keep the endpoint alive.
void Core::start_reading() {
  std::weak_ptr<Core> weak = weak_from_this();
  socket.async_wait(boost::asio::socket_base::wait_read, [weak](const boost::system::error_code& ec) {
    auto core = weak.lock();
    if (!core || ec || core->closed) return;
    constexpr std::size_t batch = 32;
    constexpr std::size_t slot = 2048;
    // One block of 32 * 2048 = 65536 bytes per thread, shared by the endpoints that run on it. A
    // datagram's bytes are valid only until the next receive, so nothing may keep a span into it.
    static thread_local std::vector<std::uint8_t> buffers(batch * slot);
    std::array<mmsghdr, batch> msgs{};
    std::array<iovec, batch> iovs{};
    std::array<sockaddr_storage, batch> names{};
    // At most 8 * 32 = 256 datagrams are taken per wakeup, so that a busy socket still leaves the
    // loop time for timers and other handlers.
    for (int round = 0; round < 8 && !core->closed; ++round) {
      for (std::size_t i = 0; i < batch; ++i) {
        iovs[i] = {buffers.data() + i * slot, slot};
        // recvmmsg overwrites the name length and the flags, so each header is rebuilt before
        // every round.
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(core->socket.native_handle(), msgs.data(), batch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      // Handling one datagram may run user code that closes the endpoint; the rest of the batch is
      // then dropped.
      for (int i = 0; i < n && !core->closed; ++i) {
        SockAddr from;
        std::memcpy(&from.storage, &names[i], msgs[i].msg_hdr.msg_namelen);
        from.length = msgs[i].msg_hdr.msg_namelen;
        // A datagram cut by the buffer is not a whole QUIC packet.
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        core->handle({buffers.data() + i * slot, msgs[i].msg_len}, from);
      }
      // Flushing once per batch lets a connection answer several datagrams with one write.
      core->flush();
      // A short batch means the queue was drained, which saves a further call that would find
      // nothing.
      if (static_cast<std::size_t>(n) < batch) break;
    }
    if (!core->closed) core->start_reading();
  });
}

// Finds the connection for a datagram by its destination id. What matches no route is answered
// without keeping state, offered to the client's connections as a possible reset, or passed to
// accept() as a new connection.
void Core::handle(std::span<const std::uint8_t> datagram, const SockAddr& from) {
  if (datagram.empty()) return;
  ngtcp2_version_cid vc{};
  // A short header does not carry the length of its id, so cid_length is supplied here. Ids handed
  // out by this endpoint must therefore all have that length, or later packets would miss their
  // route.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), cid_length);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server) send_version_negotiation(vc, from);
    return;
  }
  if (rv != 0) return;
  auto it = routes.find(key_of(vc.dcid, vc.dcidlen));
  if (it != routes.end()) {
    auto c = it->second;  // the read may end the connection and its route
    c->impl().read(datagram, from);
    return;
  }
  // The top bit of the first byte marks a long header: 0xC0 has it set and may open a connection,
  // 0x40 does not and must belong to an existing one.
  const bool short_header = (datagram[0] & 0x80) == 0;
  if (short_header) {
    if (server) {
      // A packet of a connection we do not know: tell its sender it is gone.
      send_reset(vc.dcid, vc.dcidlen, datagram.size(), from);
      return;
    }
    // A stateless reset carries no connection id of ours, only the token at its
    // end: the client's connections with that peer check it (a client has few).
    const auto peer = from.endpoint();
    std::array<std::shared_ptr<Connection>, 8> same_peer;
    std::size_t count = 0;
    for (auto& [key, c] : routes) {
      // A connection can appear under several ids, so duplicates are skipped. The matches are
      // collected first and read afterwards, because a read may change the table being walked.
      if (count < same_peer.size() && c->impl().remote == peer &&
          std::find(same_peer.begin(), same_peer.begin() + count, c) == same_peer.begin() + count) {
        same_peer[count++] = c;
      }
    }
    for (std::size_t i = 0; i < count; ++i) same_peer[i]->impl().read(datagram, from);
    return;
  }
  // Version 0 marks a Version Negotiation packet, which must not open a connection. While
  // stopping, known connections are still served but new ones are ignored.
  if (!server || vc.version == 0 || stopping) return;
  accept(datagram, from);
}

void Core::send_version_negotiation(const ngtcp2_version_cid& vc, const SockAddr& from) {
  std::array<std::uint8_t, 256> out;
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // The sender's source id becomes the destination of the answer, and the other way round. Ids too
  // long for the buffer give a negative result, and then nothing is sent.
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen,
                                                              vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send(from, out.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void Core::send_reset(const std::uint8_t* dcid, std::size_t dcidlen, std::size_t incoming, const SockAddr& from) {
  // Smaller than what triggered it, so two endpoints can never loop; packets
  // too small to be told apart from a reset get none.
  constexpr std::size_t min_reset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 20;
  if (incoming <= min_reset) return;
  // Example: an incoming packet of 1200 bytes gives total = min(1199, 64) = 64, hence 64 - 1 - 16
  // = 47 random bytes ahead of the 16-byte token.
  const std::size_t total = std::min<std::size_t>(incoming - 1, 64);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  make_reset_token(token.data(), &cid);
  std::array<std::uint8_t, 64> rand;
  const std::size_t randlen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  random_bytes(rand.data(), randlen);
  std::array<std::uint8_t, 64> out;
  const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token.data(), rand.data(), randlen);
  if (n > 0) send(from, out.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// Asks the client to prove its address without keeping anything about it. All that accept() needs
// later, including the id the client first chose, travels in the token.
void Core::send_retry(const ngtcp2_pkt_hd& hd, const SockAddr& from) {
  // The client must use this new id as the destination of its next Initial. It is bound into the
  // token, which is why accept() passes hd.dcid to read_retry_token().
  ngtcp2_cid scid;
  scid.datalen = cid_length;
  random_bytes(scid.data, scid.datalen);
  const auto token = make_retry_token(secret, hd.version, from, scid, hd.dcid, wall_ns());
  if (token.empty()) {
    send_refusal(hd, from, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  std::array<std::uint8_t, max_packet> out;
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                                   token.data(), token.size());
  if (n < 0) {
    send_refusal(hd, from, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  send(from, out.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// Builds a closing packet straight from the received header, so a refused client costs no
// connection object.
void Core::send_refusal(const ngtcp2_pkt_hd& hd, const SockAddr& from, std::uint64_t code) {
  std::array<std::uint8_t, max_packet> out;
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid, code, nullptr, 0);
  if (n > 0) send(from, out.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// Decides on a first packet in order: token check, the admit hook, then building the connection.
// The ids are routed only after ngtcp2 and TLS are both set up, so an earlier return leaves no
// entry in the table.
void Core::accept(std::span<const std::uint8_t> datagram, const SockAddr& from) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return;  // not a usable Initial: dropped

  bool validated = false;
  ngtcp2_cid original_dcid{};
  // The first byte of a token tells its kind; only the Retry kind is checked here.
  const bool from_retry = hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  if (from_retry) {
    // A token that is forged, expired or from another address is refused
    // with nothing kept.
    auto original = read_retry_token({hd.token.base, hd.token.len}, secret, hd.version, from, hd.dcid, wall_ns());
    if (!original) {
      send_refusal(hd, from, NGTCP2_INVALID_TOKEN);
      return;
    }
    original_dcid = *original;
    validated = true;
  }
  // Other tokens are not ours to trust; the connection goes on without them.
  const boost::asio::ip::udp::endpoint peer = from.endpoint();
  Admission admission;
  if (options.admit) {
    admission = options.admit(peer, validated);
  } else {
    admission.kind = Admission::Kind::Accept;
  }
  if (admission.kind == Admission::Kind::Refuse) {
    send_refusal(hd, from, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  if (admission.kind == Admission::Kind::Retry) {
    // A client that already came back with a valid Retry token is refused rather than sent a
    // second Retry, which would repeat the exchange.
    if (validated) {
      send_refusal(hd, from, NGTCP2_CONNECTION_REFUSED);
    } else {
      send_retry(hd, from);
    }
    return;
  }

  auto impl = std::make_unique<Connection::Impl>(shared_from_this(), true);
  // Moving the unique_ptr below does not move the object, so this reference stays valid.
  Connection::Impl& c = *impl;
  c.transport = admission.transport;
  if (c.transport.rate) c.controller = brindlet_netctl::PacedController(c.transport.rate);
  c.ticket = std::move(admission.ticket);
  c.local_addr = local;
  c.remote_addr = from;
  c.remote = peer;
  auto connection = std::make_shared<Connection>(std::move(impl));
  c.self = connection;

  ngtcp2_cid scid;
  scid.datalen = cid_length;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  fill_settings(settings, c.transport);
  if (from_retry) settings.token = hd.token;
  ngtcp2_transport_params params;
  fill_params(params, c.transport);
  // The client compares these ids with those it saw. After a Retry, hd.dcid is the id that
  // send_retry() chose, so the client's first choice has to come from the token; without one,
  // hd.dcid is that first choice.
  if (from_retry) {
    params.original_dcid = original_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  // Made from the id this connection starts with, so a reset sent for that id after the connection
  // is gone carries the token the client knows.
  make_reset_token(params.stateless_reset_token, &scid);
  ngtcp2_path path{{local.get(), local.length}, {const_cast<sockaddr*>(from.get()), from.length}, nullptr};
  const ngtcp2_callbacks callbacks = make_callbacks(true);
  if (int rv = ngtcp2_conn_server_new(&c.conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params,
                                      nullptr, &c);
      rv != 0) {
    if (options.on_accept_failure) options.on_accept_failure(peer, ngtcp2_strerror(rv));
    return;
  }
  // Credentials chosen by the admit hook take precedence over the endpoint's own.
  c.credentials = admission.credentials ? admission.credentials : server_tls;
  if (auto ok = c.setup_server_tls(*c.credentials); !ok) {
    if (options.on_accept_failure) options.on_accept_failure(peer, ok.error());
    return;
  }
  ngtcp2_conn_set_keep_alive_timeout(c.conn, static_cast<ngtcp2_duration>(
                                                 std::chrono::nanoseconds(c.transport.keep_alive).count()));
  route(scid.data, scid.datalen, connection);
  // Until the client learns the new id, its packets still carry the one it used in this Initial,
  // so both must lead here.
  route(hd.dcid.data, hd.dcid.datalen, connection);
  // Runs before the first datagram is read, so the user can set handlers before that read triggers
  // any events.
  if (options.on_connection) options.on_connection(connection);
  c.read(datagram, from);
}

// Starts the shutdown. The first call closes the connections or runs their on_stop hooks, then
// waits until the routes are gone or the limit passes. A later call with at_once cuts that wait
// short.
void Core::stop(bool at_once, std::uint64_t code) {
  if (closed) return;
  // Copied out of the table because closing a connection may remove its routes. The copies also
  // keep each connection alive through its hook.
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [key, c] : routes) {
    if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
  }
  const bool first = !stopping;
  stopping = true;
  if (first) {
    for (auto& c : all) {
      if (c->impl().finished || c->closed()) continue;
      // A hook may end the connection and its user with it: keep a copy.
      auto hook = at_once ? nullptr : c->impl().handlers.on_stop;
      if (hook) {
        hook(code);
      } else {
        c->close(code, "");
      }
    }
  }
  // With no routes left there is nothing to wait for, so an idle endpoint ends within this call.
  if (at_once || routes.empty()) {
    end_stop();
    return;
  }
  if (!first) return;
  std::weak_ptr<Core> weak = weak_from_this();
  stop_timer.expires_after(Endpoint::closing_limit);
  stop_timer.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto core = weak.lock()) core->end_stop();
  });
}

// Ends whatever is left and closes the socket. It may be reached from stop(), from the timer and
// from a call posted by unroute(); the first to arrive does the work.
void Core::end_stop() {
  if (closed) return;
  stopping = true;
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [key, c] : routes) {
    if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
  }
  for (auto& c : all) {
    // Closing happens while closed is still false, because send() discards everything once it is
    // set.
    if (!c->closed()) c->close(2, "");
    c->impl().finish(c->impl().remote_close_info());
  }
  routes.clear();
  // Writes still pending hold their connections, and each connection holds this
  // core: let both go now, as no later turn of the loop may come to flush them.
  dirty.clear();
  dirty_hold.clear();
  blocked_.clear();
  closed = true;
  stop_timer.cancel();
  boost::system::error_code ignored;
  socket.close(ignored);
  // Posted, so the callbacks run from the loop after this function is done, and swapped out so
  // each one is handed over once.
  for (auto& done : std::exchange(closed_waiters, {})) boost::asio::post(io, std::move(done));
}

// ---- the public face ----

struct Endpoint::Impl {
  std::shared_ptr<Core> core;
};

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Nothing keeps the connections' closing periods running once the owner is gone.
Endpoint::~Endpoint() {
  // Ends at once, skipping the on_stop hooks. The check covers an endpoint without an Impl or
  // core.
  if (impl_ && impl_->core) impl_->core->stop(true);
}

std::expected<std::shared_ptr<Endpoint>, ServeError> Endpoint::serve(boost::asio::io_context& io, OwnedFd socket,
                                                                     ServerOptions options) {
  auto tls = make_server_tls(options);
  if (!tls) return std::unexpected(ServeError{DoorError::tls(tls.error())});
  auto core = std::make_shared<Core>(io, std::move(socket), true);
  core->server_tls = std::move(*tls);
  // The options are moved only after make_server_tls() has read them.
  core->options = std::move(options);
  core->start_reading();
  return std::make_shared<Endpoint>(std::make_unique<Impl>(Impl{core}));
}

// Builds credentials the same way as serve() but needs no endpoint.
std::expected<std::shared_ptr<const ServerTls>, DoorError> server_tls(const ServerOptions& options) {
  auto tls = make_server_tls(options);
  if (!tls) return std::unexpected(DoorError::tls(tls.error()));
  return std::shared_ptr<const ServerTls>(std::move(*tls));
}

std::expected<std::shared_ptr<Endpoint>, ServeError> Endpoint::client(boost::asio::io_context& io, OwnedFd socket) {
  auto core = std::make_shared<Core>(io, std::move(socket), false);
  core->start_reading();
  return std::make_shared<Endpoint>(std::make_unique<Impl>(Impl{core}));
}

// Returns before the handshake has run; a returned connection is not yet an established one.
// Failures of ngtcp2 or TLS setup come back as the error text, before any route exists.
std::expected<std::shared_ptr<Connection>, std::string> Endpoint::connect(
    const boost::asio::ip::udp::endpoint& remote, ClientOptions options) {
  Core& core = *impl_->core;
  if (core.stopping) return std::unexpected(std::string("endpoint closed"));
  auto impl = std::make_unique<Connection::Impl>(impl_->core, false);
  Connection::Impl& c = *impl;
  c.transport = options.transport;
  if (c.transport.rate) c.controller = brindlet_netctl::PacedController(c.transport.rate);
  c.local_addr = core.local;
  c.remote_addr = SockAddr::from(remote);
  c.remote = remote;
  auto connection = std::make_shared<Connection>(std::move(impl));
  c.self = connection;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = cid_length;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  fill_settings(settings, c.transport);
  ngtcp2_transport_params params;
  fill_params(params, c.transport);
  // The server opens no streams of its own towards a client beyond these.
  ngtcp2_path path{{c.local_addr.get(), c.local_addr.length}, {c.remote_addr.get(), c.remote_addr.length}, nullptr};
  const ngtcp2_callbacks callbacks = make_callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                      &params, nullptr, &c);
      rv != 0) {
    return std::unexpected(std::string(ngtcp2_strerror(rv)));
  }
  if (auto ok = c.setup_client_tls(options); !ok) return std::unexpected(ok.error());
  ngtcp2_conn_set_keep_alive_timeout(c.conn, static_cast<ngtcp2_duration>(
                                                 std::chrono::nanoseconds(c.transport.keep_alive).count()));
  // The server addresses its packets to scid, so this one route is enough at the start.
  core.route(scid.data, scid.datalen, connection);
  // Posts a flush that writes the first packet from the loop, which leaves the caller time to set
  // handlers after this returns.
  core.mark_dirty(&c);
  return connection;
}

// Takes a datagram that did not come through this socket's read loop. No read batch surrounds it,
// so the flush is done here.
void Endpoint::receive(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& from) {
  if (impl_->core->closed) return;
  impl_->core->handle(datagram, SockAddr::from(from));
  impl_->core->flush();
}

void Endpoint::send_through(
    const std::function<std::shared_ptr<DatagramSocket>(std::shared_ptr<DatagramSocket>)>& wrap) {
  Core& core = *impl_->core;
  // The wrapper is given the plain UDP socket, not the current sender, so a second call replaces
  // the first wrapper instead of stacking on it. Reading is unaffected.
  core.out = wrap(core.udp);
}

void Endpoint::close(std::uint64_t code) {
  if (impl_ && impl_->core) impl_->core->stop(false, code);
}

// True as soon as the shutdown begins, even while connections are still closing; when_closed()
// reports the end of it.
bool Endpoint::is_closed() const { return impl_->core->stopping; }

void Endpoint::when_closed(std::function<void()> done) {
  Core& core = *impl_->core;
  if (core.closed) {
    // Posted even when already closed, so the callback does not run inside this call.
    boost::asio::post(core.io, std::move(done));
    return;
  }
  core.closed_waiters.push_back(std::move(done));
}

// Comes from the address read at construction, so a socket bound to port 0 reports the port the
// system chose.
std::uint16_t Endpoint::local_port() const { return impl_->core->local.endpoint().port(); }

std::size_t Endpoint::connection_count() const {
  // Counts connections, not routes: a freshly accepted one has two ids in the table but counts
  // once.
  std::unordered_set<Connection*> distinct;
  for (auto& [key, c] : impl_->core->routes) distinct.insert(c.get());
  return distinct.size();
}

}  // namespace brindlet_msp_quic::quic
