// The QUIC library's callbacks into a connection, and its settings.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic/internal.hpp"

namespace brindlet_msp_quic::quic {
namespace {

Connection::Impl& me(void* user_data) { return *static_cast<Connection::Impl*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
  auto& c = me(user_data);
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  c.core->make_reset_token(token, cid);
  if (auto self = c.self.lock()) c.core->route(cid->data, cid->datalen, self);
  return 0;
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& c = me(user_data);
  const std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  std::erase(c.routes, key);
  c.core->unroute(key);
  return 0;
}

int handshake_completed(ngtcp2_conn*, void* user_data) {
  auto& c = me(user_data);
  c.handshake_done = true;
  c.ticket.reset();
  if (c.handlers.on_handshake) c.handlers.on_handshake();
  return 0;
}

int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                     const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  auto& c = me(user_data);
  // Data is handed on at once, so the window opens again at once.
  ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (c.handlers.on_stream_data) c.handlers.on_stream_data(stream_id, {data, len}, fin);
  // A peer's one-way stream delivered to its end is done with on this side.
  if (fin && (stream_id & 2) != 0) c.release_peer_stream(stream_id);
  return 0;
}

int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len,
                             void* user_data, void*) {
  auto& c = me(user_data);
  auto it = c.streams.find(stream_id);
  if (it == c.streams.end()) return 0;
  Stream& s = it->second;
  s.acked = std::max(s.acked, offset + len);
  while (!s.chunks.empty() && s.chunks_offset + s.chunks.front().size() <= s.acked) {
    s.chunks_offset += s.chunks.front().size();
    s.chunks.pop_front();
  }
  return 0;
}

int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  auto& c = me(user_data);
  c.streams.try_emplace(stream_id);
  return 0;
}

// Streams the peer opened: the library (0.12) never closes a one-way one
// (nothing ever marks its unused sending half as finished), and it gives the
// peer no new stream credit when one closes. So a peer's one-way stream is let
// go here when it ends, is reset or is stopped, and a two-way one when it
// closes: `release_peer_stream` gives each back exactly once.
int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t app_error, void* user_data,
                 void*) {
  auto& c = me(user_data);
  c.scheduler.unmark(stream_id);
  auto it = c.streams.find(stream_id);
  // A stream this side was writing that closes with an error code and was not
  // abandoned here: the peer asked us to stop sending (the library answers the
  // STOP_SENDING itself and reports it only through this close).
  const bool stopped_by_peer = it != c.streams.end() && !it->second.reset_here &&
                               (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
  if (it != c.streams.end()) {
    if (it->second.local) {
      c.streams.erase(it);
    } else {
      c.release_peer_stream(stream_id);
    }
  }
  if (stopped_by_peer && c.handlers.on_stream_reset) c.handlers.on_stream_reset(stream_id, app_error);
  return 0;
}

int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error, void* user_data,
                 void*) {
  auto& c = me(user_data);
  if (c.handlers.on_stream_reset) c.handlers.on_stream_reset(stream_id, app_error);
  // A peer's one-way stream it abandons is done with. One reset before it was
  // ever opened here has no record: the library gave its room back itself.
  if ((stream_id & 2) != 0) c.release_peer_stream(stream_id);
  return 0;
}

// The library calls this when this side stops reading a stream (our own
// `reset_stream`), not when the peer sends STOP_SENDING: nothing to report.
int stream_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
  auto& c = me(user_data);
  auto it = c.streams.find(stream_id);
  if (it != c.streams.end() && it->second.blocked) {
    it->second.blocked = false;
    c.scheduler.mark(stream_id, it->second.priority, it->second.sequential);
  }
  return 0;
}

int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data) {
  auto& c = me(user_data);
  c.datagrams_in.emplace_back(data, data + len);
  c.datagrams_in_bytes += len;
  // A reader that falls behind loses the oldest datagrams, never the newest.
  while (c.datagrams_in_bytes > c.transport.datagram_receive_buffer && !c.datagrams_in.empty()) {
    c.datagrams_in_bytes -= c.datagrams_in.front().size();
    c.datagrams_in.pop_front();
    ++c.datagrams_dropped_in;
  }
  if (c.handlers.on_datagram) c.handlers.on_datagram();
  return 0;
}

int ack_datagram(ngtcp2_conn*, std::uint64_t id, void* user_data) {
  me(user_data).datagram_settled(id, false);
  return 0;
}

int lost_datagram(ngtcp2_conn*, std::uint64_t id, void* user_data) {
  me(user_data).datagram_settled(id, true);
  return 0;
}

int recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void* user_data) {
  ++me(user_data).retries;
  return ngtcp2_crypto_recv_retry_cb(conn, hd, user_data);
}

int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  me(user_data).reset_received = true;
  return 0;
}

}  // namespace

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = recv_retry;
    cb.recv_stateless_reset = recv_stateless_reset;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_open = stream_open;
  cb.stream_close = stream_close;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = stream_reset;
  cb.extend_max_stream_data = extend_max_stream_data;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = recv_datagram;
  cb.ack_datagram = ack_datagram;
  cb.lost_datagram = lost_datagram;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = stream_stop_sending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

void fill_settings(ngtcp2_settings& settings, const TransportConfig& t) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  // BBR v2: quic.hpp says why, with what the other controllers measured.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  settings.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.initial_rtt).count());
  // MTU discovery probes up to this bound; packets start at the library's
  // 1200-byte floor, which it gives no setting for.
  settings.max_tx_udp_payload_size = t.mtu_upper_bound;
  // The whole handshake, counted from the connection's start; the idle limit
  // (silence) is the peer's and this side's transport parameter.
  settings.handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.handshake_timeout).count());
  // How often this side acknowledges: after this many ack-eliciting packets,
  // at any gap in the packet numbers, else within the acknowledgement delay.
  settings.ack_thresh = t.ack_eliciting_threshold;
  settings.rand_ctx = {};
}

void fill_params(ngtcp2_transport_params& p, const TransportConfig& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.connection_receive_window;
  p.initial_max_streams_bidi = t.max_bidi_streams;
  p.initial_max_streams_uni = t.max_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.idle_timeout).count());
  p.max_ack_delay = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.max_ack_delay).count());
  p.max_datagram_frame_size = 65535;
  p.active_connection_id_limit = 4;
}

}  // namespace brindlet_msp_quic::quic
