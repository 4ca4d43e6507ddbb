// The shell's model link over time: the input channel from the rest of the
// shell, one session per joined connection, and the task that keeps the link
// joined (waiting for a door, joining under a time limit, retrying after a
// failure, answering tray requests made while no session runs).
//
// Threading: the channel's senders live on any thread; everything else runs
// on the one-thread runtime of the thread "model-link". The session and the
// task meet the main thread only through the link state's poster. The log
// lines name no secret: the why texts are the join's and the session's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "brindlet_shell/door.hpp"
#include "brindlet_shell/link.hpp"
#include "brindlet_shell/link_state.hpp"

namespace brindlet_shell::link {

/// A wake-up that any thread may give and the one waiting task takes, kept
/// until the next wait when nobody waits.
/// A spurious return is possible: the waiter looks at its inputs again.
class Wake : public std::enable_shared_from_this<Wake> {
 public:
  /// The runtime whose task waits; wake-ups given before are kept.
  void bind(boost::asio::any_io_executor executor);
  /// Any thread.
  void notify();
  /// Returns at the next wake-up or at `deadline`, whichever is first. Only
  /// on the bound runtime's thread.
  Task<void> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  void fire();
  std::mutex mutex_;
  std::optional<boost::asio::any_io_executor> executor_;
  bool pending_ = false;
  std::shared_ptr<void> waiter_;  // touched on the runtime's thread only
};

/// The link's input channel: unbounded, any number of senders on any thread,
/// one receiver on the link's runtime. It closes when the last sender goes.
class LinkInputs {
  struct Core {
    std::mutex mutex;
    std::deque<LinkInput> items;
    std::size_t senders = 0;
    bool receiver = true;
    std::shared_ptr<Wake> wake;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other);
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(core_, other.core_);
      return *this;
    }
    ~Sender();
    /// Queues `input`; never blocks. False once the receiver is gone.
    bool send(LinkInput input) const;

   private:
    friend class LinkInputs;
    explicit Sender(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    /// What a look at the channel found.
    struct Closed {};
    struct Empty {};
    using Taken = std::variant<LinkInput, Empty, Closed>;
    /// The next input without waiting; `Closed` once every sender is gone and
    /// nothing is queued.
    Taken take();
    /// Whether every sender is gone (inputs may still be queued): the link is
    /// being put away, and nothing it waits for is worth finishing.
    bool senders_gone() const;
    /// The wake-up given for every input sent and for the last sender going;
    /// the link's other waits share it.
    const std::shared_ptr<Wake>& wake() const { return core_->wake; }
    /// Binds the wake-up to the runtime the link runs on.
    void bind(boost::asio::any_io_executor executor) { core_->wake->bind(std::move(executor)); }

   private:
    friend class LinkInputs;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  /// A new channel; its receiver is bound to a runtime before it waits.
  static std::pair<Sender, Receiver> make();
};

/// How one session ended.
struct SessionOutcome {
  /// The session failed with this reason.
  struct Failed {
    std::string why;
  };
  /// The input channel closed.
  struct Stopped {};
  /// A different door, or none (null), to continue with.
  struct NewDoor {
    std::shared_ptr<const door::Door> door;
  };
  std::variant<Failed, Stopped, NewDoor> value;
};

/// Runs one session on a joined connection until it ends; the connection is
/// closed (code 0, reason "shell") before it returns. `state` is the link's,
/// used by this session alone while it runs.
Task<SessionOutcome> run_session(JoinedLink& joined, const door::Door& door, LinkState& state,
                                 LinkInputs::Receiver& inputs);

/// The session's handling of one control frame on its tables: a `TrackConfig`
/// sets its track and forgets the track's stream, a `TrackClosed` removes both,
/// anything else (and a body that does not read) changes nothing. True for a
/// close frame (the host said goodbye).
bool take_control(const brindlet_reach::wire::ControlFrame& frame, std::map<std::string, OpenTrack>& open_tracks,
                  std::map<std::uint16_t, TrackStream>& streams);

/// The clock of the link task's waits: the join's time limit and the retry
/// waits. Tests put in a clock they move by hand.
class LinkClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~LinkClock() = default;
  virtual time_point now() = 0;
  /// Returns at a wake-up of `wake`, once the clock reaches `deadline`, or
  /// early for no reason: the caller looks at the clock and its inputs again.
  virtual Task<void> wait(Wake& wake, time_point deadline) = 0;
};

/// The steady clock.
std::shared_ptr<LinkClock> steady_link_clock();

/// What the link task is given besides its channel.
struct RunOptions {
  std::shared_ptr<LinkClock> clock = steady_link_clock();
  /// Takes one log line (without its newline); standard error by default.
  std::function<void(std::string_view)> log;
};

/// The longest a join may take, up to the host's `Welcome`.
inline constexpr std::chrono::seconds join_limit{5};
/// The wait after a failed attempt, by the number of failed attempts before it.
std::chrono::milliseconds retry_delay(unsigned tries) noexcept;

/// The link task: completes once the input channel has closed.
Task<void> run(Poster poster, LinkInputs::Receiver inputs, RunOptions options = {});

/// The thread's body: one single-threaded runtime running `run` to its end.
void thread_main(Poster poster, LinkInputs::Receiver inputs);

}  // namespace brindlet_shell::link
