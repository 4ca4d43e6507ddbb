/*
 * Drives one control stream over a QUIC connection on loopback. The connection's handlers only
 * append bytes to in_ and set flags while the test runs the io_context; take_frame() later cuts
 * whole frames out of that buffer. The calls go in order: wait for up(), open(), offer(), then
 * accept_answer() with the frame that answers it. From then on seal_ is set, and both sending and
 * taking frames go through it.
 */
#include "support/door_client.hpp"

#include <stdexcept>

#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/key_agreement.hpp"
#include "brindlet_msp_quic/transport.hpp"
#include "support/quic_fixture.hpp"

namespace brindlet_msp_quic::test_support {

Bytes control_frame(std::uint8_t kind, std::string_view body) {
  Bytes out(4);
  // The length counts kind, flags and body but not itself: a body of 3 bytes stores 5 and makes a
  // frame of 7. It has 16 bits, so a body may hold at most 65533 bytes.
  brindlet_msp::store_u16(out.data(), static_cast<std::uint16_t>(body.size() + 2));
  out[2] = kind;
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

brindlet_msp::Hello test_hello(std::vector<brindlet_msp::MediaMode> media) {
  brindlet_msp::Hello h;
  h.client = {"test", "player", "1.0", "linux", std::nullopt};
  h.auth.value = brindlet_msp::AuthGuest{"guest", "s"};
  h.caps.media = std::move(media);
  h.display = {1920, 1080, 60.0f, false};
  return h;
}

DoorClient::DoorClient(boost::asio::io_context& io, std::uint16_t port, const std::string& pin,
                       std::optional<Identity> certificate, std::optional<std::chrono::milliseconds> idle_timeout) {
  ep_ = client_endpoint(io);
  quic::ClientOptions o;
  o.alpn = "msp/2";
  o.pin = pin;
  o.client_identity = std::move(certificate);
  o.transport = server::transport_for(nullptr, std::nullopt);
  if (idle_timeout) o.transport.idle_timeout = *idle_timeout;
  auto c = ep_->connect(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), o);
  if (!c) throw std::runtime_error(c.error());
  conn_ = *c;
  quic::ConnectionHandlers h;
  h.on_handshake = [this] { up_ = true; };
  h.on_stream_data = [this](std::int64_t s, std::span<const std::uint8_t> d, bool fin) {
    // stream_ is -1 until open(), and bytes on other streams are dropped.
    if (s != stream_) return;
    in_.insert(in_.end(), d.begin(), d.end());
    fin_ = fin_ || fin;
  };
  h.on_close = [this](const quic::CloseInfo& info) {
    closed_ = info;
    closed_at_ = Clock::now();
  };
  conn_->set_handlers(h);
}

DoorClient::~DoorClient() {
  // The handlers capture `this` and the connection is shared, so they are taken off before
  // anything can call them on a destroyed client.
  conn_->set_handlers({});
  ep_->close();
}

void DoorClient::open() {
  auto s = conn_->open_stream(true, 0);
  if (!s) throw std::runtime_error(s.error());
  stream_ = *s;
}

void DoorClient::send(const Bytes& bytes) { (void)conn_->write(stream_, bytes); }

void DoorClient::send_frame(std::uint8_t kind, std::string_view body) {
  Bytes frame = control_frame(kind, body);
  if (seal_) frame = seal_->sending.seal_control(frame).value();
  send(frame);
}

void DoorClient::finish() { (void)conn_->write(stream_, {}, true); }

void DoorClient::offer() {
  kx_ = brindlet_msp::ClientKeyExchange::start();
  send_frame(0x72, kx_->offer().to_json());
}

std::optional<Bytes> DoorClient::accept_answer(const ReceivedFrame& answer, const std::string& pin,
                                               const Bytes& binding) {
  auto parsed = brindlet_msp::KeyAnswer::deserialize(answer.text());
  auto pin_bytes = brindlet_msp::relay::decode_hex(pin);
  // The span below has a fixed extent of 32, so a pin of another size must stop here. Without an
  // earlier offer() there is no kx_ to finish.
  if (!parsed || !pin_bytes || pin_bytes->size() != 32 || !kx_) return std::nullopt;
  auto agreed = kx_->finish(*parsed, std::span<const std::uint8_t, 32>(pin_bytes->data(), 32), binding);
  if (!agreed) return std::nullopt;
  transcript_ = agreed->transcript;
  // Set only once the agreement succeeded, so a refused answer leaves the client plain.
  seal_ = brindlet_msp::SessionSeal::create_client(agreed->secret);
  return transcript_;
}

// Signs transcript_, which is empty until accept_answer() has succeeded.
brindlet_msp::IdentityProof DoorClient::proof(const Identity& identity) const {
  auto signer = server::signing_identity(identity).value();
  return brindlet_msp::make_identity_proof(signer, transcript_).value();
}

std::optional<ReceivedFrame> DoorClient::take_frame() {
  if (in_.size() - taken_ < 2) return std::nullopt;
  const std::size_t length = brindlet_msp::load_u16(in_.data() + taken_);
  // An incomplete frame leaves taken_ alone, so the caller can ask again after more bytes came:
  // length 5 needs 7 bytes. A length below 2 has no room for kind and flags and gives nothing
  // either.
  if (length < 2 || in_.size() - taken_ < 2 + length) return std::nullopt;
  ReceivedFrame f;
  f.kind = in_[taken_ + 2];
  f.flags = in_[taken_ + 3];
  f.body.assign(in_.begin() + static_cast<std::ptrdiff_t>(taken_ + 4),
                in_.begin() + static_cast<std::ptrdiff_t>(taken_ + 2 + length));
  f.at = Clock::now();
  // Only the index moves; the bytes stay in in_, which raw() shows whole.
  taken_ += 2 + length;
  // The seal is looked up when a frame is taken, not when it arrives. A sealed frame taken before
  // accept_answer() comes back unopened, with kind 0x74.
  if (seal_ && f.kind == 0x74) {
    auto opened = seal_->receiving.open_control(f.kind, f.flags, f.body);
    if (!opened) throw std::runtime_error("a sealed frame from the host does not open");
    f.kind = opened->kind;
    f.flags = opened->flags;
    f.body = std::move(opened->body);
  }
  return f;
}

}  // namespace brindlet_msp_quic::test_support
