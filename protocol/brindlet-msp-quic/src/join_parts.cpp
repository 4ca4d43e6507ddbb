/*
 * Small helpers for a join: session ids, the limit on a pending wait, the close frame and the
 * identity check. The functions keep no state apart from the process-wide counter behind the
 * session ids.
 */
#include "brindlet_msp_quic/join_parts.hpp"

#include <atomic>

#include <fmt/format.h>

#include "brindlet_media/clock.hpp"
#include "brindlet_msp/key_exchange.hpp"

namespace brindlet_msp_quic::server {

std::array<std::uint8_t, 5> close_frame(std::uint8_t code) { return {0x03, 0x00, 0x7F, 0x00, code}; }

// The shift leaves the low 20 bits to the counter alone, so ids made in the same microsecond still
// differ. Counter 5 at time 3 gives 3145728 ^ 5 = 3145733.
std::uint64_t session_id_from(std::uint64_t counter, std::uint64_t now_us) { return counter ^ (now_us << 20); }

std::uint64_t next_session_id() {
  // Only distinct values matter, not ordering with other memory, so relaxed is enough.
  static std::atomic<std::uint64_t> counter{1};
  return session_id_from(counter.fetch_add(1, std::memory_order_relaxed), brindlet_media::now_us());
}

std::string session_id_text(std::uint64_t id) { return fmt::format("{:016x}", id); }

std::chrono::nanoseconds pending_wait(std::chrono::nanoseconds asked) {
  return std::min<std::chrono::nanoseconds>(asked, std::chrono::seconds(30));
}

// Whole seconds of the capped wait, rounded down: 2.9 s gives 2 and 90 s gives 30.
std::uint32_t pending_notice_seconds(std::chrono::nanoseconds asked) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(pending_wait(asked)).count());
}

std::expected<std::string, brindlet_msp::Refuse> verify_identity(const brindlet_msp::IdentityProof& identity,
                                                                 std::span<const std::uint8_t> transcript) {
  auto proven = brindlet_msp::check_identity(identity, transcript);
  // The cause of the failure is dropped; the caller gets the same refusal for each.
  if (!proven) return std::unexpected(brindlet_msp::Refuse::bad_identity());
  return brindlet_msp::encode_hex(proven->cert_sha256());
}

}  // namespace brindlet_msp_quic::server
