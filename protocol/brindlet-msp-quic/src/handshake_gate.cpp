/*
 * Limits how many handshakes may be open at once, per address and in total, by handing out permits
 * that give their place back when destroyed. When the total is reached, a new arrival may push out
 * an entry that came with a give_way callback. counts_, total_ and entries_ describe the same set
 * and are changed together under mutex_. A permit refers to its entry by id, so it can outlive
 * that entry.
 */
#include "brindlet_msp_quic/handshake_gate.hpp"

#include <functional>
#include <string_view>

namespace brindlet_msp_quic {

using boost::asio::ip::address;

HandshakePermit::HandshakePermit(std::shared_ptr<HandshakeGate> gate, address key, AddressProof proof,
                                 std::uint64_t id)
    : gate_(std::move(gate)), key_(std::move(key)), proof_(proof), id_(id) {}

// Moving empties other.gate_, so the source's destructor gives nothing back and the place is
// released once.
HandshakePermit::HandshakePermit(HandshakePermit&& other) noexcept
    : gate_(std::move(other.gate_)), key_(other.key_), proof_(other.proof_), id_(other.id_) {}

HandshakePermit& HandshakePermit::operator=(HandshakePermit&& other) noexcept {
  if (this != &other) {
    // The place held so far is given back first, or it would stay counted after its permit is
    // gone.
    release();
    gate_ = std::move(other.gate_);
    key_ = other.key_;
    proof_ = other.proof_;
    id_ = other.id_;
  }
  return *this;
}

HandshakePermit::~HandshakePermit() { release(); }

void HandshakePermit::release() {
  if (gate_) {
    gate_->leave(id_);
    gate_.reset();
  }
}

std::shared_ptr<HandshakeGate> HandshakeGate::make(GateLimits limits) {
  return std::shared_ptr<HandshakeGate>(new HandshakeGate(limits));
}

address HandshakeGate::key_of(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    // An IPv4 client seen through a dual-stack socket shares its count with the plain IPv4 form.
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::size_t HandshakeGate::Hash::operator()(const address& a) const {
  if (a.is_v4()) return std::hash<std::uint32_t>{}(a.to_v4().to_uint());
  const auto bytes = a.to_v6().to_bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Call with mutex_ held. An address leaves the map at zero, so counts_ does not grow with
// addresses that have gone.
void HandshakeGate::uncount(const address& key, AddressProof proof) {
  auto it = counts_.find(key);
  if (it != counts_.end()) {
    auto& n = it->second.of(proof);
    if (n > 0) --n;
    if (it->second.both() == 0) counts_.erase(it);
  }
  total_.fetch_sub(1, std::memory_order_relaxed);
}

// Call with mutex_ held. Ids grow, so among equally heavy addresses the oldest entry with a
// callback is picked: with addresses holding 1, 3 and 3, it is the oldest such entry of the last
// six. If no entry has a callback, the result is end().
std::map<std::uint64_t, HandshakeGate::Entry>::iterator HandshakeGate::choose_to_give_way() {
  // The heaviest address first: one peer holding a single half-open
  // handshake is not ended while others hold several.
  std::size_t most = 0;
  for (const auto& [id, entry] : entries_) {
    if (entry.give_way) most = std::max(most, counts_[entry.key].both());
  }
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.give_way && counts_[it->second.key].both() == most) return it;
  }
  return entries_.end();
}

std::optional<HandshakePermit> HandshakeGate::enter(const address& a, AddressProof proof,
                                                    std::function<void()> give_way) {
  const address key = key_of(a);
  std::function<void()> ended;
  std::optional<HandshakePermit> permit;
  {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(key);
    // Checked before the total, so an address at its own limit cannot push out others.
    if (found != counts_.end() && found->second.of(proof) >= limits_.per_address) return std::nullopt;
    if (total_.load(std::memory_order_relaxed) >= limits_.in_all) {
      auto victim = choose_to_give_way();
      if (victim == entries_.end()) return std::nullopt;
      ended = std::move(victim->second.give_way);
      uncount(victim->second.key, victim->second.proof);
      entries_.erase(victim);
      given_way_.fetch_add(1, std::memory_order_relaxed);
    }
    ++counts_[key].of(proof);
    total_.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{key, proof, std::move(give_way)});
    permit.emplace(HandshakePermit(shared_from_this(), key, proof, id));
  }
  // Called after the lock is gone, because the callback may release a permit, and leave locks
  // mutex_ again.
  if (ended) ended();
  return permit;
}

std::size_t HandshakeGate::count(const address& a, AddressProof proof) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key_of(a));
  if (it == counts_.end()) return 0;
  return proof == AddressProof::proven ? it->second.proven : it->second.unproven;
}

void HandshakeGate::leave(std::uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may hold anything
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;  // it gave way: its place is someone else's now
  dropped = std::move(it->second.give_way);
  uncount(it->second.key, it->second.proof);
  entries_.erase(it);
}

}  // namespace brindlet_msp_quic
