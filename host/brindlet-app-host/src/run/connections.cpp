/*
 * Keeps a table of live session handles by session id and renders it as one line of text. One
 * mutex guards the table: changing, copying and counting wait for it, while the text gives up if
 * it is taken.
 */
#include "brindlet_app_host/run/connections.hpp"

#include "brindlet_msp_quic/binding.hpp"

#include <fmt/format.h>

namespace brindlet_app_host::run {

// Joins the connections with "; ", for example "s7 records 12/9 rtt 34 ms quic; s8 records 3/4 rtt
// 0 ms tcp (closed)". A negative round trip prints as 0.
std::string connections_text(const std::vector<ConnectionFacts>& facts) {
  std::string out;
  for (const auto& f : facts) {
    if (!out.empty()) out += "; ";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.round_trip).count();
    out += fmt::format("s{} records {}/{} rtt {} ms {}{}", f.id, f.records_out, f.records_in, ms < 0 ? 0 : ms,
                       f.transport, f.closing ? " (closed)" : "");
  }
  return out;
}

void LiveSessions::add(const brindlet_msp_quic::session::SessionHandle& handle) {
  std::lock_guard lock(mutex);
  // A second handle with the same id replaces the first.
  sessions_.insert_or_assign(handle.session_id, handle);
}

void LiveSessions::remove(std::uint64_t id) {
  std::lock_guard lock(mutex);
  sessions_.erase(id);
}

// Returns copies, so the caller can work through them without the lock while sessions come and go.
std::vector<brindlet_msp_quic::session::SessionHandle> LiveSessions::handles() const {
  std::lock_guard lock(mutex);
  std::vector<brindlet_msp_quic::session::SessionHandle> out;
  for (const auto& [id, handle] : sessions_) out.push_back(handle);
  return out;
}

std::size_t LiveSessions::size() const {
  std::lock_guard lock(mutex);
  return sessions_.size();
}

std::string LiveSessions::text() const {
  // A caller must get some text even while another thread holds the table, so this does not wait.
  std::unique_lock lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) return "(the host's state is held)";
  std::vector<ConnectionFacts> facts;
  for (const auto& [id, handle] : sessions_) {
    ConnectionFacts f;
    f.id = id;
    const auto& shared = handle.control.shared();
    f.closing = shared && shared->closing.load(std::memory_order_acquire);
    // A session without a binding is still listed, with the default transport and round trip.
    if (shared && shared->binding) {
      const auto& link = shared->binding->link();
      if (auto rtt = link->round_trip()) f.round_trip = *rtt;
      // The session keeps no per-connection stream or loss counters yet.
      f.transport = link->kind() == brindlet_msp_quic::binding::Link::Kind::Carrier ? "tcp" : "quic";
    }
    facts.push_back(std::move(f));
  }
  return connections_text(facts);
}

}  // namespace brindlet_app_host::run
