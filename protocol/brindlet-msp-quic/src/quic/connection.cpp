// One QUIC connection: reading, writing, timers and the user's operations.
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>

#include <boost/asio/post.hpp>
#include <cstring>
#include <ctime>
#include <utility>

#include "brindlet_msp_quic/log.hpp"
#include "quic/internal.hpp"
#include "quic/retry_token.hpp"

namespace brindlet_msp_quic::quic {

std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

Connection::Impl::Impl(std::shared_ptr<Core> c, bool is_server)
    : core(std::move(c)), server(is_server), timer(core->io), controller(std::make_shared<brindlet_netctl::SharedSendRate>()) {
  ngtcp2_connection_close_error_default(&last_error);
}

Connection::Impl::~Impl() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
  if (own_credentials) gnutls_certificate_free_credentials(own_credentials);
}

bool Connection::Impl::read(std::span<const std::uint8_t> packet, const SockAddr& from) {
  if (finished) return false;
  if (closing) {
    // In the closing period every packet is answered with the close again.
    if (!close_packet.empty()) core->send(from, close_packet.data(), close_packet.size(), close_packet.size());
    return true;
  }
  ngtcp2_path path{{local_addr.get(), local_addr.length}, {const_cast<sockaddr*>(from.get()), from.length}, nullptr};
  ngtcp2_pkt_info pi{};
  const std::uint64_t now = now_ns();
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, packet.data(), packet.size(), now);
  if (rv != 0) {
    fail(rv);
    return false;
  }
  last_heard_ns.store(static_cast<std::int64_t>(now), std::memory_order_relaxed);
  feed_controller();
  core->mark_dirty(this);
  return true;
}

void Connection::Impl::feed_controller() {
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(conn, &st);
  brindlet_netctl::RttEstimate rtt;
  rtt.latest = std::chrono::nanoseconds(st.latest_rtt);
  if (st.first_rtt_sample_ts != UINT64_MAX) rtt.smoothed = std::chrono::nanoseconds(st.smoothed_rtt);
  controller.on_ack(rtt);
  // The bytes are those of the datagrams the library declared lost (stream
  // bytes it sends again itself). A loss event is what one pass over the
  // library (a packet read, a timer) declared lost, or a new recovery period
  // (a loss of stream bytes alone); what follows within one round trip of an
  // event's start belongs to it, as one burst's losses come to light over
  // several acknowledgements. (BBR v2 opens no recovery period while the
  // media's own rate limits it: the datagrams' fates are the loss signal that
  // comes with every controller.)
  const std::uint64_t lost = std::exchange(lost_bytes_unreported, 0);
  const bool new_period =
      st.congestion_recovery_start_ts != UINT64_MAX && st.congestion_recovery_start_ts != recovery_start;
  if (new_period) recovery_start = st.congestion_recovery_start_ts;
  if (lost != 0 || new_period) {
    const std::uint64_t now = now_ns();
    const std::uint64_t round_trip = st.first_rtt_sample_ts != UINT64_MAX ? st.smoothed_rtt : 0;
    if (last_loss_event != 0 && now - last_loss_event < round_trip) {
      controller.on_lost_bytes(lost);
    } else {
      last_loss_event = now;
      ++congestion_events;
      controller.on_congestion_event(lost);
    }
  }
}

void Connection::Impl::datagram_left(std::uint64_t now) {
  if (datagram_wait_from != 0 && now > datagram_wait_from) {
    longest_datagram_wait = std::max(longest_datagram_wait, now - datagram_wait_from);
  }
  // The next one waits from here: its wait is how long nothing leaves.
  datagram_wait_from = datagrams_ahead.empty() && datagrams_out.empty() ? 0 : now;
}

void Connection::Impl::datagram_settled(std::uint64_t id, bool lost) {
  const auto it = std::lower_bound(datagrams_in_flight.begin(), datagrams_in_flight.end(), id,
                                   [](const auto& entry, std::uint64_t key) { return entry.first < key; });
  if (it == datagrams_in_flight.end() || it->first != id) return;
  if (lost) lost_bytes_unreported += it->second;
  it->second = 0;
  while (!datagrams_in_flight.empty() && datagrams_in_flight.front().second == 0) datagrams_in_flight.pop_front();
}

void Connection::Impl::release_peer_stream(std::int64_t stream) {
  if (ngtcp2_conn_is_local_stream(conn, stream)) return;
  auto it = streams.find(stream);
  if (it == streams.end()) return;
  streams.erase(it);
  scheduler.unmark(stream);
  // The library counts the peer's streams but gives none back by itself when
  // one ends; the next MAX_STREAMS carries the room this one leaves.
  if ((stream & 2) == 0) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  core->mark_dirty(this);
}

bool Connection::Impl::write() {
  if (finished || closing) return !finished;
  std::array<std::uint8_t, max_packet * 16> buffer;
  std::size_t used = 0, segment = 0;
  const std::size_t max_udp = std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), max_packet);
  const std::size_t quantum = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn), max_udp);
  const std::size_t max_batch = std::min<std::size_t>(16, std::max<std::size_t>(1, quantum / max_udp));
  std::size_t packets = 0;
  bool more = false;
  bool token_queued = false;
  const std::uint64_t ts = now_ns();
  // The bytes in flight never pass the host's own window, nor the send window.
  // They are read once a write, and what the write adds is counted here (an
  // acknowledgement-only packet too, which errs on the safe side).
  const std::uint64_t in_flight_bound = std::min<std::uint64_t>(controller.window(), transport.send_window);
  std::uint64_t in_flight = 0;
  {
    ngtcp2_conn_stat st{};
    ngtcp2_conn_get_conn_stat(conn, &st);
    in_flight = st.bytes_in_flight;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};

  auto flush = [&]() -> bool {
    if (used == 0) return true;
    const bool ok = core->send(remote_addr, buffer.data(), used, segment);
    used = 0;
    segment = 0;
    if (!ok) core->block(this);
    return ok;
  };

  for (;;) {
    std::int64_t stream_id = -1;
    std::array<ngtcp2_vec, 16> vecs;
    std::size_t nvecs = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    ngtcp2_ssize written_data = -1;
    ngtcp2_ssize nwrite = 0;
    std::uint8_t* out = buffer.data() + used;

    // Datagrams leave the last packet's room of the congestion window free.
    // Packets that carry only DATAGRAM frames start no probe timeout in this
    // QUIC library: when a loss burst takes all of them and they fill the
    // window, nothing is ever declared lost and the window never reopens. The
    // room kept lets the next stream bytes (reports, control) out; their
    // acknowledgement, or their probes, has the lost packets declared lost.
    auto& lane = datagrams_ahead.empty() ? datagrams_out : datagrams_ahead;
    const std::uint64_t bound_left = send_room(UINT64_MAX, in_flight, in_flight_bound);
    const std::uint64_t cwnd_left = std::min(ngtcp2_conn_get_cwnd_left(conn), bound_left);
    if (!lane.empty() && datagram_room(cwnd_left, max_udp, lane.front().size())) {
      const auto& d = lane.front();
      // The room kept is not enough on its own: stream bytes may not come for
      // seconds, and once a loss has cut the window below what is in flight,
      // not even they fit. So a server's last datagram packet of a write also
      // carries a NEW_TOKEN frame (which a server may send at any time, and
      // which fits beside a picture's datagram). Its packet arms the probe
      // timeout: when it is lost the probe's acknowledgement has everything
      // sent before it declared lost, and when it arrives its acknowledgement
      // does the same. The token itself is one for the peer's address; this
      // server accepts any connection without one.
      if (server && handshake_done && !token_queued) {
        const std::vector<std::uint8_t>* next = nullptr;
        if (lane.size() > 1) {
          next = &lane[1];
        } else if (&lane == &datagrams_ahead && !datagrams_out.empty()) {
          next = &datagrams_out.front();
        }
        const std::uint64_t after = cwnd_left - std::min<std::uint64_t>(cwnd_left, datagram_packet(d.size(), max_udp));
        const bool last = next == nullptr || !datagram_room(after, max_udp, next->size()) ||
                          packets + 1 >= max_batch * 4;
        if (last) token_queued = queue_probe_token();
      }
      ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
      int accepted = 0;
      // No larger than what leaves a full packet's room, whatever else joins it.
      const std::size_t packet_limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_udp, cwnd_left - max_udp));
      const std::uint64_t id = next_datagram_id;
      nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, out, packet_limit, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, id, &v, 1, ts);
      if (accepted) {
        ++next_datagram_id;
        if (datagrams_in_flight.size() >= datagrams_tracked) datagrams_in_flight.pop_front();
        datagrams_in_flight.emplace_back(id, static_cast<std::uint32_t>(d.size()));
      }
      if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
        // Sent, or one the peer can never take: either way it leaves the queue.
        if (accepted) ++datagrams_sent;
        datagrams_out_bytes -= d.size();
        lane.pop_front();
        datagram_left(ts);
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) continue;
    } else {
      // Past the bound, stream bytes wait too; acknowledgements and the
      // library's probes still leave. (Below it the library's own window
      // decides, which lets a probe's stream bytes out even when it is full.)
      if (auto next = bound_left > 0 ? scheduler.next() : std::nullopt) {
        stream_id = *next;
        Stream& s = streams[stream_id];
        std::uint64_t at = s.chunks_offset;
        for (const auto& chunk : s.chunks) {
          const std::uint64_t chunk_end = at + chunk.size();
          if (chunk_end > s.sent && nvecs < vecs.size()) {
            const std::uint64_t skip = s.sent > at ? s.sent - at : 0;
            vecs[nvecs++] = {const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
          }
          at = chunk_end;
        }
        if (s.fin_requested && !s.fin_sent) {
          bool all = true;
          std::uint64_t covered = s.sent;
          for (std::size_t i = 0; i < nvecs; ++i) covered += vecs[i].len;
          all = covered == s.end;
          if (all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out, max_udp, &written_data, flags, stream_id,
                                         vecs.data(), nvecs, ts);
      if (stream_id >= 0) {
        auto it = streams.find(stream_id);
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          if (it != streams.end()) it->second.blocked = true;
          scheduler.unmark(stream_id);
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          scheduler.unmark(stream_id);
          continue;
        }
        if (written_data >= 0 && it != streams.end()) {
          Stream& s = it->second;
          s.sent += static_cast<std::uint64_t>(written_data);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s.sent == s.end) s.fin_sent = true;
          if (s.sent == s.end && (!s.fin_requested || s.fin_sent)) {
            scheduler.unmark(stream_id);
          } else {
            scheduler.rotate(stream_id);
          }
        }
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
    }
    if (nwrite < 0) {
      flush();
      fail(static_cast<int>(nwrite));
      return false;
    }
    if (nwrite == 0) break;
    const auto size = static_cast<std::size_t>(nwrite);
    in_flight += size;
    // Packets of one batch share one size (the last may be shorter), so the
    // kernel can cut the batch into datagrams itself.
    if (used > 0 && size > segment) {
      if (!flush()) break;
      std::memmove(buffer.data(), out, size);
      out = buffer.data();
    }
    if (used == 0) segment = size;
    used += size;
    ++packets;
    if (size < segment || used + max_udp > buffer.size() || packets % max_batch == 0) {
      if (!flush()) break;
      if (packets >= max_batch * 4) {
        // Give reads and the other connections a turn, then go on.
        more = true;
        break;
      }
    }
  }
  flush();
  if (more) {
    std::weak_ptr<Connection> weak = self;
    boost::asio::post(core->io, [weak] {
      if (auto c = weak.lock()) c->impl().core->mark_dirty(&c->impl());
    });
  }
  // No departure time is asked of the library's pacer: the host paces media
  // itself, and BBR v2 paced again held datagrams back (quic.hpp).
  arm_timer();
  return true;
}

bool Connection::Impl::queue_probe_token() {
  if (probe_token.empty()) {
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN> made{};
    const ngtcp2_ssize n = ngtcp2_crypto_generate_regular_token(
        made.data(), core->secret.data(), core->secret.size(), remote_addr.get(), remote_addr.length, wall_ns());
    if (n <= 0) return false;
    probe_token.assign(made.begin(), made.begin() + n);
  }
  if (ngtcp2_conn_submit_new_token(conn, probe_token.data(), probe_token.size()) != 0) return false;
  ++probe_tokens_sent;
  return true;
}

void Connection::Impl::arm_timer() {
  if (finished) return;
  const std::uint64_t expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == UINT64_MAX) {
    timer.cancel();
    return;
  }
  const std::uint64_t now = now_ns();
  const auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer.expires_after(wait);
  std::weak_ptr<Connection> weak = self;
  timer.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->impl().on_timer();
  });
}

void Connection::Impl::on_timer() {
  if (finished) return;
  if (closing) {
    // A wait of the expiry timer that had already completed when the closing
    // period began cannot be cancelled: it must not end the period early.
    if (std::chrono::steady_clock::now() < closing_until) return;
    // The closing or draining period is over.
    finish(remote_close_info());
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ns());
  if (rv != 0) {
    fail(rv);
    return;
  }
  // A probe timeout's expiry can declare packets lost.
  feed_controller();
  write();
}

CloseInfo Connection::Impl::remote_close_info() const {
  CloseInfo info;
  info.after_handshake = handshake_done;
  info.pin_refused = pin_refused;
  if (reset_received) {
    info.kind = CloseInfo::Kind::Reset;
    return info;
  }
  if (local_close) {
    info.kind = CloseInfo::Kind::Local;
    info.code = last_error.error_code;
    info.reason = close_reason;
    return info;
  }
  ngtcp2_connection_close_error e{};
  ngtcp2_conn_get_connection_close_error(conn, &e);
  if (last_error.error_code != 0 || last_error.type != NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT) {
    e = last_error;
  }
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      info.kind = CloseInfo::Kind::Application;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      info.kind = CloseInfo::Kind::Idle;
      break;
    default:
      info.kind = CloseInfo::Kind::Transport;
  }
  info.code = e.error_code;
  if (e.reason && e.reasonlen) info.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  return info;
}

void Connection::Impl::fail(int rv) {
  if (finished) return;
  ticket.reset();  // a closing connection holds no handshake place
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // The peer closed: stay quiet for three probe timeouts, then end.
      closing = true;
      start_closing_period(false);
      // Tell the user now; the routes stay until the period ends.
      report(remote_close_info());
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT: {
      CloseInfo info;
      info.kind = CloseInfo::Kind::Idle;
      info.after_handshake = handshake_done;
      finish(info);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      finish(remote_close_info());
      return;
    case NGTCP2_ERR_CRYPTO:
      if (last_error.error_code == 0) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&last_error, ngtcp2_conn_get_tls_alert(conn),
                                                                    nullptr, 0);
      }
      break;
    default:
      // A close of our own carries the application code set by `close`, 0 included.
      if (last_error.error_code == 0 && !local_close) {
        ngtcp2_connection_close_error_set_transport_error_liberr(&last_error, rv, nullptr, 0);
      }
  }
  // Tell the peer once, then keep answering with the same close for a while.
  std::array<std::uint8_t, max_packet> out;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, out.data(), out.size(), &last_error, now_ns());
  closing = true;
  CloseInfo info = remote_close_info();
  if (n > 0) {
    close_packet.assign(out.data(), out.data() + n);
    core->send(remote_addr, close_packet.data(), close_packet.size(), close_packet.size());
    start_closing_period(true);
    report(info);
  } else {
    finish(info);
  }
}

void Connection::Impl::finish(CloseInfo info) {
  if (finished) return;
  finished = true;
  closing = true;
  timer.cancel();
  ticket.reset();
  auto keep = self.lock();  // the routes may hold the last reference
  for (const auto& key : routes) core->unroute(key);
  routes.clear();
  // What the path did to the media this side sent, for reading a lossy run.
  if (server && datagrams_sent > 0 && keep) {
    const ConnectionStats st = keep->stats();
    log::to(log::server_target)
        ->info("quic: a connection ended: {} datagrams sent, {} bytes of them lost in {} loss events; "
               "the longest a queued datagram waited with none leaving: {:.1f} ms",
               st.datagrams_sent, st.datagram_bytes_lost, st.congestion_events,
               std::chrono::duration<double, std::milli>(st.longest_datagram_wait).count());
  }
  report(info);
  handlers = {};
}

void Connection::Impl::report(const CloseInfo& info) {
  if (reported) return;
  reported = true;
  auto cb = std::exchange(handlers.on_close, nullptr);
  if (cb) cb(info);
}

void Connection::Impl::start_closing_period(bool answering) {
  timer.cancel();
  // Three probe timeouts (the peer's acknowledgement delay included). A close
  // of this side's is repeated for at least `answering_floor`: behind a queue
  // on the path (whose delay the round-trip figures taken before it may not
  // show) the close can be lost or late, and the peer may send nothing within
  // three probe timeouts; its next report or keep-alive is then answered.
  auto period = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn));
  if (answering) period = std::max<std::chrono::nanoseconds>(period, answering_floor);
  closing_until = std::chrono::steady_clock::now() + period;
  timer.expires_at(closing_until);
  std::weak_ptr<Connection> weak = self;
  timer.async_wait([weak](const boost::system::error_code& ec) {
    if (!ec) {
      if (auto c = weak.lock()) c->impl().on_timer();
    }
  });
}

std::size_t Connection::Impl::datagram_payload_limit() const {
  const ngtcp2_transport_params* remote_params = ngtcp2_conn_get_remote_transport_params(conn);
  if (remote_params == nullptr || remote_params->max_datagram_frame_size == 0) return 0;
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  // Short header (1 + dcid + packet number 4) + AEAD tag 16 + frame type and length.
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16 + 1 + 8;
  const std::size_t by_path = path > overhead ? path - overhead : 0;
  const std::size_t by_peer = remote_params->max_datagram_frame_size > 9 ? remote_params->max_datagram_frame_size - 9 : 0;
  return std::min(by_path, by_peer);
}

// ---- the public face ----

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

void Connection::set_handlers(ConnectionHandlers handlers) { impl_->handlers = std::move(handlers); }

std::expected<std::int64_t, std::string> Connection::open_stream(bool bidirectional, std::uint8_t priority) {
  if (impl_->closing) return std::unexpected(std::string("connection closed"));
  std::int64_t id = -1;
  const int rv = bidirectional ? ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr)
                               : ngtcp2_conn_open_uni_stream(impl_->conn, &id, nullptr);
  if (rv != 0) return std::unexpected(std::string(ngtcp2_strerror(rv)));
  Stream& s = impl_->streams[id];
  s.priority = priority;
  s.local = true;
  return id;
}

void Connection::set_priority(std::int64_t stream, std::uint8_t priority) {
  auto it = impl_->streams.find(stream);
  if (it == impl_->streams.end()) return;
  it->second.priority = priority;
  impl_->reschedule(stream, it->second);
}

void Connection::set_sequential(std::int64_t stream) {
  auto it = impl_->streams.find(stream);
  if (it == impl_->streams.end()) return;
  it->second.sequential = true;
  impl_->reschedule(stream, it->second);
}

void Connection::Impl::reschedule(std::int64_t id, const Stream& s) {
  const bool waiting = s.sent < s.end || (s.fin_requested && !s.fin_sent);
  if (waiting && !s.blocked) scheduler.mark(id, s.priority, s.sequential);
}

std::expected<void, std::string> Connection::write(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) {
  if (impl_->closing) return std::unexpected(std::string("connection closed"));
  auto it = impl_->streams.find(stream);
  if (it == impl_->streams.end()) return std::unexpected(std::string("no such stream"));
  Stream& s = it->second;
  if (s.fin_requested) return std::unexpected(std::string("stream already finished"));
  if (!data.empty()) {
    s.chunks.emplace_back(data.begin(), data.end());
    s.end += data.size();
  }
  s.fin_requested = fin;
  if (!s.blocked) impl_->scheduler.mark(stream, s.priority, s.sequential);
  impl_->core->mark_dirty(impl_.get());
  return {};
}

std::uint64_t Connection::unacked_bytes(std::int64_t stream) const {
  auto it = impl_->streams.find(stream);
  return it == impl_->streams.end() ? 0 : it->second.end - it->second.acked;
}

std::uint64_t Connection::unacked_bytes_except(std::int64_t except) const {
  std::uint64_t sum = 0;
  for (const auto& [id, s] : impl_->streams) {
    if (id != except && !s.reset_here) sum += s.end - s.acked;
  }
  return sum;
}

void Connection::reset_stream(std::int64_t stream, std::uint64_t app_error) {
  if (impl_->closing) return;
  if (auto it = impl_->streams.find(stream); it != impl_->streams.end()) it->second.reset_here = true;
  ngtcp2_conn_shutdown_stream(impl_->conn, stream, app_error);
  impl_->scheduler.unmark(stream);
  // A peer's one-way stream this side stops reading is done with here, though
  // the library keeps it (see `stream_close`).
  if ((stream & 2) != 0) impl_->release_peer_stream(stream);
  impl_->core->mark_dirty(impl_.get());
}

DatagramSend Connection::send_datagram(std::span<const std::uint8_t> data, DatagramLane lane) {
  if (impl_->closing) return DatagramSend::Closed;
  const ngtcp2_transport_params* remote_params = ngtcp2_conn_get_remote_transport_params(impl_->conn);
  if (remote_params == nullptr || remote_params->max_datagram_frame_size == 0) return DatagramSend::NotSupported;
  if (data.size() > impl_->datagram_payload_limit()) return DatagramSend::TooLarge;
  if (impl_->datagrams_out_bytes + data.size() > impl_->transport.datagram_send_buffer) return DatagramSend::QueueFull;
  if (impl_->datagrams_ahead.empty() && impl_->datagrams_out.empty()) impl_->datagram_wait_from = now_ns();
  (lane == DatagramLane::Ahead ? impl_->datagrams_ahead : impl_->datagrams_out).emplace_back(data.begin(), data.end());
  impl_->datagrams_out_bytes += data.size();
  impl_->core->mark_dirty(impl_.get());
  return DatagramSend::Queued;
}

std::optional<std::vector<std::uint8_t>> Connection::take_datagram() {
  if (impl_->datagrams_in.empty()) return std::nullopt;
  auto d = std::move(impl_->datagrams_in.front());
  impl_->datagrams_in.pop_front();
  impl_->datagrams_in_bytes -= d.size();
  return d;
}

std::size_t Connection::queued_datagram_bytes() const {
  return impl_->datagrams_out_bytes.load(std::memory_order_relaxed);
}

std::size_t Connection::max_datagram_payload() const {
  return impl_->closing ? 0 : impl_->datagram_payload_limit();
}

void Connection::close(std::uint64_t app_code, std::string_view reason) {
  if (impl_->closing) return;
  // Stream bytes written before the close go out first (a close frame on the
  // control stream, a refusal): the close would otherwise discard them.
  if (impl_->handshake_done) impl_->write();
  if (impl_->closing) return;
  // The close error points at its reason: keep the text with the connection.
  impl_->close_reason.assign(reason);
  impl_->local_close = true;
  ngtcp2_connection_close_error_set_application_error(
      &impl_->last_error, app_code, reinterpret_cast<const std::uint8_t*>(impl_->close_reason.data()),
      impl_->close_reason.size());
  impl_->fail(NGTCP2_ERR_CALLBACK_FAILURE);
}

bool Connection::handshake_complete() const { return impl_->handshake_done; }
boost::asio::any_io_executor Connection::executor() const { return impl_->core->io.get_executor(); }
bool Connection::closed() const { return impl_->closing; }

std::string Connection::alpn() const {
  if (!impl_->tls) return {};
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(impl_->tls, &p) != 0) return {};
  return {reinterpret_cast<const char*>(p.data), p.size};
}

std::string Connection::server_name() const {
  if (!impl_->tls) return {};
  char name[256];
  std::size_t size = sizeof name;
  unsigned type = 0;
  if (gnutls_server_name_get(impl_->tls, name, &size, &type, 0) != 0 || type != GNUTLS_NAME_DNS) return {};
  return {name, size};
}

std::vector<std::vector<std::uint8_t>> Connection::peer_certificates() const {
  std::vector<std::vector<std::uint8_t>> out;
  if (!impl_->tls) return out;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(impl_->tls, &count);
  for (unsigned i = 0; certs && i < count; ++i) out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return out;
}

boost::asio::ip::udp::endpoint Connection::remote() const { return impl_->remote; }

std::shared_ptr<void> Connection::take_handshake_ticket() { return std::move(impl_->ticket); }

ConnectionStats Connection::stats() const {
  ConnectionStats s;
  if (impl_->conn) {
    ngtcp2_conn_stat st{};
    ngtcp2_conn_get_conn_stat(impl_->conn, &st);
    s.smoothed_rtt = std::chrono::nanoseconds(st.smoothed_rtt);
    s.latest_rtt = std::chrono::nanoseconds(st.latest_rtt);
    s.congestion_window = st.cwnd;
    s.bytes_in_flight = st.bytes_in_flight;
    s.max_udp_payload = st.max_tx_udp_payload_size;
  }
  s.congestion_events = impl_->congestion_events;
  s.retries_received = impl_->retries;
  s.datagrams_dropped_in = impl_->datagrams_dropped_in;
  s.probe_tokens_sent = impl_->probe_tokens_sent;
  s.datagrams_sent = impl_->datagrams_sent;
  s.datagram_bytes_lost = impl_->controller.shared()->lost_bytes.load(std::memory_order_relaxed);
  std::uint64_t longest = impl_->longest_datagram_wait;
  const std::uint64_t now = now_ns();
  // (Datagrams left in the queue once the connection closes wait for nothing.)
  if (!impl_->closing && impl_->datagram_wait_from != 0 && now > impl_->datagram_wait_from) {
    longest = std::max(longest, now - impl_->datagram_wait_from);
  }
  s.longest_datagram_wait = std::chrono::nanoseconds(longest);
  return s;
}

std::optional<std::chrono::steady_clock::time_point> Connection::last_heard() const {
  // now_ns reads CLOCK_MONOTONIC, the steady clock's own.
  const std::int64_t ns = impl_->last_heard_ns.load(std::memory_order_relaxed);
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

const std::shared_ptr<brindlet_netctl::SharedSendRate>& Connection::rate() const {
  return impl_->controller.shared();
}

}  // namespace brindlet_msp_quic::quic
