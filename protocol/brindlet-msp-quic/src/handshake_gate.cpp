#include "brindlet_msp_quic/handshake_gate.hpp"

#include <functional>
#include <string_view>

namespace brindlet_msp_quic {

using boost::asio::ip::address;

HandshakePermit::HandshakePermit(std::shared_ptr<HandshakeGate> gate, address key, AddressProof proof)
    : gate_(std::move(gate)), key_(std::move(key)), proof_(proof) {}

HandshakePermit::HandshakePermit(HandshakePermit&& other) noexcept
    : gate_(std::move(other.gate_)), key_(other.key_), proof_(other.proof_) {}

HandshakePermit& HandshakePermit::operator=(HandshakePermit&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    key_ = other.key_;
    proof_ = other.proof_;
  }
  return *this;
}

HandshakePermit::~HandshakePermit() { release(); }

void HandshakePermit::release() {
  if (gate_) {
    gate_->leave(key_, proof_);
    gate_.reset();
  }
}

std::shared_ptr<HandshakeGate> HandshakeGate::make() { return std::shared_ptr<HandshakeGate>(new HandshakeGate()); }

address HandshakeGate::key_of(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::size_t HandshakeGate::Hash::operator()(const address& a) const {
  if (a.is_v4()) return std::hash<std::uint32_t>{}(a.to_v4().to_uint());
  const auto bytes = a.to_v6().to_bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<HandshakePermit> HandshakeGate::enter(const address& a, AddressProof proof) {
  const address key = key_of(a);
  std::lock_guard lock(mutex_);
  if (total_.load(std::memory_order_relaxed) >= in_all) return std::nullopt;
  auto found = counts_.find(key);
  if (found != counts_.end() && found->second.of(proof) >= per_address) return std::nullopt;
  ++counts_[key].of(proof);
  total_.fetch_add(1, std::memory_order_relaxed);
  return HandshakePermit(shared_from_this(), key, proof);
}

std::size_t HandshakeGate::count(const address& a, AddressProof proof) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key_of(a));
  if (it == counts_.end()) return 0;
  return proof == AddressProof::proven ? it->second.proven : it->second.unproven;
}

void HandshakeGate::leave(const address& key, AddressProof proof) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key);
  if (it != counts_.end()) {
    auto& n = it->second.of(proof);
    if (n > 0) --n;
    if (it->second.proven == 0 && it->second.unproven == 0) counts_.erase(it);
  }
  total_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace brindlet_msp_quic
