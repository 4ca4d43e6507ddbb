// What a session's sinks hold of it, counted. A sink (video or audio) keeps its
// session's shared state, and with it the binding and the QUIC connection,
// whose timers belong to the session's runtime. The pipeline's delivering
// threads drop their sinks a little after the session detached them, on their
// own threads: the session's end waits until every sink is gone, so that the
// last reference is dropped on the runtime, before the runtime can end.
//
// Threading: leases are taken and given back on any thread; `all_back` runs on
// the session's runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace brindlet_msp_quic::session {

class SinkLeases;

/// One sink's place in its session's count; given back when it goes. An empty
/// lease (no session) counts nothing.
class SinkLease {
 public:
  SinkLease() = default;
  /// Takes a place in `leases` (none when null).
  explicit SinkLease(std::shared_ptr<SinkLeases> leases);
  SinkLease(SinkLease&& other) noexcept = default;
  SinkLease& operator=(SinkLease&& other) noexcept;
  SinkLease(const SinkLease&) = delete;
  SinkLease& operator=(const SinkLease&) = delete;
  ~SinkLease();

 private:
  void give_back() noexcept;
  std::shared_ptr<SinkLeases> leases_;
};

/// The count of one session's sinks still alive.
class SinkLeases {
 public:
  /// Sinks alive now.
  std::size_t out() const { return out_.load(std::memory_order_acquire); }
  /// Waits on the caller's runtime until every sink is gone or `deadline`
  /// passed (looking every few milliseconds: a sink goes on another thread,
  /// which must not post into a runtime that may be ending). True when none is
  /// left. The caller keeps this object alive through the wait.
  boost::asio::awaitable<bool> all_back(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class SinkLease;
  std::atomic<std::size_t> out_{0};
};

}  // namespace brindlet_msp_quic::session
