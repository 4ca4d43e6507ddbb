// The join trace: one line on standard error when a join passes a milestone,
// "join_trace stage={stage} unix_us={microseconds since 1970}", so that the
// time a join takes from end to end can be laid beside the viewer's own trace.
//
// The trace is on when the environment holds `BRINDLET_JOIN_TRACE` (with any
// value, an empty one too) at the first milestone of the process; that answer
// is kept for the life of the process. A process forked from one that had
// decided decides again at its own first milestone. Stages the host writes:
// "encoder_open", "first_keyframe_packetizing", "first_frame_sent".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace brindlet_msp_quic {

/// Writes the trace line for `stage` when the trace is on; otherwise nothing.
/// Any thread; each line goes out in one write. Never fails.
void join_trace(std::string_view stage);

/// The trace line for `stage` at `unix_us`, its line feed included.
std::string join_trace_line(std::string_view stage, std::uint64_t unix_us);

/// A switch decided once per process, by its first caller there, from an
/// environment lookup: a forked child does not inherit its parent's answer.
/// `join_trace` keeps one reading the process's environment; tests give their
/// own lookup.
class JoinTraceSwitch {
 public:
  /// `lookup(name)`: the variable's value, or null when it is absent.
  explicit JoinTraceSwitch(std::function<const char*(const char*)> lookup) : lookup_(std::move(lookup)) {}

  /// Whether the trace is on; the first call of a process asks the lookup,
  /// later ones in that process do not.
  bool on();

 private:
  std::function<const char*(const char*)> lookup_;
  std::mutex mutex_;
  pid_t decided_in_ = 0;  ///< the process whose first call decided; 0 none yet
  bool on_ = false;
};

}  // namespace brindlet_msp_quic
