// The viewer's copy of the host's model, kept by the Player and the shell.
//
// The host sends each client the domains it opened (snapshots, then patches), the
// answers to its commands, moments and facts. The replica applies them in arrival
// order (`Replica::apply`) and keeps, beside its copy of the domains, what the client
// itself is waiting for: answers to the commands it sent, the local overrides those
// commands made (shown at once, kept until the host's own state has caught up), and
// revisions the host announced that have not arrived yet. Its outbox holds the model
// records the client should send; `apply` itself queues only one kind, an `Open` with
// `fresh` that asks the host for a domain afresh.
//
// A replica belongs to one thread (the Player's main thread, the shell's link task);
// nothing here locks. Every record comes from the host and may be anything: `apply`
// reports no error and never throws for any record.
#pragma once

#include "brindlet_model/node.hpp"
#include "brindlet_model/record.hpp"
#include "brindlet_model/value.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_model {

/// One domain as the replica holds it.
struct ReplicaDomain {
    /// The domain's open paths at the time of its last snapshot (empty for a domain the
    /// client never opened).
    std::vector<std::string> paths;
    Value value;
    /// The domain's revision: the last snapshot's or successful patch's, whichever came
    /// last, compared with nothing.
    std::uint64_t rev = 0;

    friend bool operator==(const ReplicaDomain&, const ReplicaDomain&) = default;
};

/// A value a command of the client wrote into its own copy before the host confirmed
/// it. It is shown (through `Replica::domain`) until the domain reaches `rev`, or goes
/// at once when the command fails.
struct PendingOverride {
    /// Empty until the command's answer names the revision that holds the change.
    std::optional<std::uint64_t> rev;
    std::string domain;
    Path path;
    Value value;
    std::uint64_t command_id = 0;

    friend bool operator==(const PendingOverride&, const PendingOverride&) = default;
};

/// What the sender of a command recorded about it when it went out.
struct AwaitedAnswer {
    /// The command wrote pending overrides ...
    bool set_overrides = false;
    /// ... into this domain.
    std::optional<std::string> domain;
    /// The command's name, handed back with its answer.
    std::string label = {};

    friend bool operator==(const AwaitedAnswer&, const AwaitedAnswer&) = default;
};

/// A revision the host announced (fact "model.revs") for a domain the client opened,
/// and how long the client has been waiting for it.
struct AwaitedRevision {
    /// The highest revision announced so far.
    std::uint64_t highest_announced = 0;
    /// Replica clock (ms) when waiting began or the last renewal was made.
    std::int64_t since = 0;
    /// Renewals made for this wait, staying at 255.
    std::uint8_t renewals = 0;

    friend bool operator==(const AwaitedRevision&, const AwaitedRevision&) = default;
};

/// The interface action that sent a watched command, handed back unchanged with its
/// answer: the same eight bytes as the Player's interface actions (a kind and two small
/// parameters).
struct WatchedAction {
    std::uint8_t kind = 0;
    std::uint8_t parameter = 0;
    std::uint32_t value = 0;

    friend bool operator==(const WatchedAction&, const WatchedAction&) = default;
};

/// The action kind that sends `clip.make`: its answer carries the new clip.
inline constexpr std::uint8_t kClipAction = 17;

/// A command whose answer the interface wants back.
struct WatchedCommand {
    std::uint64_t command_id = 0;
    WatchedAction action;

    friend bool operator==(const WatchedCommand&, const WatchedCommand&) = default;
};

/// A renewal made because a domain stayed behind the revision the host announced for
/// 8 seconds (the Player's stall report: it writes one line for each, emits `stalled`
/// and renews the link when `again` is set).
struct RenewalNote {
    std::string domain;
    /// Not the first renewal of this wait: asking again did not help, the link should
    /// be renewed.
    bool again = false;
    /// The revision the replica holds, or none when it does not hold the domain.
    std::optional<std::uint64_t> held;
    /// The highest revision the host announced for the domain.
    std::uint64_t announced = 0;

    friend bool operator==(const RenewalNote&, const RenewalNote&) = default;
};

/// The clip that a clip action's answer describes.
struct ClipResult {
    std::string id;
    std::optional<std::int64_t> length_ms;
    std::optional<std::int64_t> from_us;
    std::optional<std::int64_t> to_us;
    std::optional<std::int64_t> bytes;
    std::optional<std::string> address;

    friend bool operator==(const ClipResult&, const ClipResult&) = default;
};

/// The answer to a watched command as the interface gets it back.
struct WatchedAnswer {
    WatchedAction action;
    /// The error's `code`; none when the command succeeded. The value and the error's
    /// parameters are not passed on.
    std::optional<std::string> error;

    friend bool operator==(const WatchedAnswer&, const WatchedAnswer&) = default;
};

/// A moment as the interface gets it (its id and time are not passed on).
struct ReceivedMoment {
    std::string kind;
    Value data;

    friend bool operator==(const ReceivedMoment&, const ReceivedMoment&) = default;
};

/// What one `Replica::apply` found for its caller to act on.
struct Applied {
    std::vector<WatchedAnswer> answers;
    std::vector<ReceivedMoment> moments;
    std::vector<RenewalNote> renewals;
    /// Set only for a successful answer to the clip action that describes a clip.
    std::optional<ClipResult> clip;
    /// The domain `session` got a snapshot or a patch.
    bool session_changed = false;
    /// The same for the domain `host`.
    bool host_changed = false;

    friend bool operator==(const Applied&, const Applied&) = default;
};

/// One change the shell's tray hears of, made by `Replica::take` and
/// `Replica::fail_pending` in the order it happened.
struct ReplicaEvent {
    /// A `Domains` record was stored.
    struct Domains {
        friend bool operator==(const Domains&, const Domains&) = default;
    };
    /// The domain got a snapshot, or a patch that applied.
    struct Changed {
        std::string domain;
        friend bool operator==(const Changed&, const Changed&) = default;
    };
    /// A command sent by this client ended: answered by the host, or lost with the
    /// link (the error `lost`).
    struct Answered {
        /// The command's name, as recorded when it was sent.
        std::string label;
        std::expected<Value, CommandError> result;
        std::uint64_t id = 0;
        friend bool operator==(const Answered&, const Answered&) = default;
    };
    /// A moment, as received.
    struct Moment {
        ModelRecord::Moment record;
        friend bool operator==(const Moment&, const Moment&) = default;
    };
    /// A fact, as received.
    struct Fact {
        std::string kind;
        Value data;
        friend bool operator==(const Fact&, const Fact&) = default;
    };
    /// A wanted domain stayed behind the revision the host reports for it. `stale`:
    /// asking afresh did not help either; the link should end.
    struct Behind {
        /// The revision held, none when the domain is not held.
        std::optional<std::uint64_t> cached;
        std::string domain;
        /// The highest revision the host reported.
        std::uint64_t reported = 0;
        bool stale = false;
        friend bool operator==(const Behind&, const Behind&) = default;
    };

    std::variant<Domains, Changed, Answered, Moment, Fact, Behind> value;

    friend bool operator==(const ReplicaEvent&, const ReplicaEvent&) = default;

    /// Whether `events` hold a stale `Behind`: the host's state stopped arriving.
    [[nodiscard]] static bool ends_link(std::span<const ReplicaEvent> events) noexcept;
};

/// The viewer's replica of the host's model.
struct Replica {
    using Clock = std::chrono::steady_clock;

    /// Overrides in the order they were made.
    std::vector<PendingOverride> pending_overrides;
    /// Durable moments received, each id once, in arrival order.
    std::vector<ModelRecord::Moment> durable_moments;
    /// Records to send: taken from the front, appended at the back.
    std::deque<ModelRecord> outbox;
    /// The latest `Domains` record received.
    std::optional<ModelRecord::Domains> domains_header;
    std::map<std::string, ReplicaDomain, std::less<>> domains;
    /// The paths the client opened (wants), per domain; the empty path is the whole
    /// domain. Kept across reconnects.
    std::map<std::string, std::vector<std::string>, std::less<>> open_paths;
    /// Commands sent and not yet answered, by command id.
    std::map<std::uint64_t, AwaitedAnswer> awaiting_answers;
    /// Ids of durable moments received; never forgotten.
    std::set<std::string, std::less<>> seen_durable_ids;
    std::map<std::string, AwaitedRevision, std::less<>> awaited_revisions;
    /// Renewals (stall reports) made over the replica's life.
    std::uint64_t renewals = 0;
    std::vector<WatchedCommand> watched_commands;
    /// The replica clock counts milliseconds from here.
    Clock::time_point start = Clock::now();
    /// The id the next command sent gets: from 1, raised by one per command, never
    /// reset (an id is never used twice over the replica's life).
    std::uint64_t next_command_id = 1;

    /// How long a domain may stay behind an announced revision before it is renewed.
    static constexpr std::int64_t kRenewAfterMs = 8000;

    /// The replica clock at `now`: whole milliseconds since `start`, 0 when `now` is
    /// earlier, at most the largest i64.
    [[nodiscard]] std::uint64_t clock_ms(Clock::time_point now) const noexcept;

    /// The domains the Player wants on every connection: the whole "session" domain and
    /// the "host" domain's "share.state".
    static constexpr std::string_view kSessionDomain = "session";
    static constexpr std::string_view kHostDomain = "host";
    static constexpr std::string_view kShareStatePath = "share.state";

    /// Called for every connection the link makes. On the first one (`reconnect`
    /// false: no connection was held before) the wanted paths become the Player's
    /// defaults (`set_wanted` "session" [""] and "host" ["share.state"]); either way
    /// every wanted domain is then asked for (`reopen_wanted`), since the host sends
    /// nothing that was not opened. On a reconnect the wanted paths are kept as they
    /// are.
    void want_defaults(bool reconnect);

    /// Asks again for everything wanted: drops every awaited revision, then queues one
    /// `Open` per wanted domain, in name order, with its wanted paths. The `Open`
    /// carries `since` (the held revision), and the grant's epoch of the latest
    /// `Domains` record when there is one, only when the replica holds the domain with
    /// exactly the same path list (same texts in the same order); otherwise the host
    /// is asked for a whole snapshot.
    void reopen_wanted();

    /// The wanted paths of `domain` become exactly [`path`] (the empty path is the whole
    /// domain), replacing any earlier list. Nothing is sent.
    void set_wanted(std::string_view domain, std::string_view path);

    /// `apply` at the replica clock of `now` (`clock_ms`).
    [[nodiscard]] Applied apply_now(ModelRecord record, Clock::time_point now = Clock::now());

    /// The link is gone: the outbox and every pending override are dropped, and every
    /// command in flight ends with the error `lost`. Gives the answers for the commands
    /// the interface watches (ascending command id), each once; a second call gives
    /// none.
    [[nodiscard]] std::vector<WatchedAnswer> link_lost();

    /// The host configured the model tracks again. When `commands` is set (the
    /// commands track was configured anew, so no answer to an earlier command will
    /// come) every command in flight ends with `lost` as in `link_lost`, and the
    /// overrides still waiting for those answers go; then `reopen_wanted`. Gives the
    /// answers for watched commands.
    [[nodiscard]] std::vector<WatchedAnswer> renewed(bool commands);

    /// Applies one record received from the host at replica clock `now` (ms):
    /// - Domains: kept as the domains header; nothing reported.
    /// - Snapshot: the domain's entry becomes the record's value and rev (whatever
    ///   was held before) with a copy of its open paths; then `settle_awaited` and
    ///   `drop_pending`; the domain changed.
    /// - Patch: dropped for a domain not held. Otherwise its ops are applied in order
    ///   to the held value and the domain takes the patch's rev (not compared with the
    ///   held one); then `settle_awaited` and `drop_pending`; the domain changed. The
    ///   first op that fails removes the whole domain, so that nobody reads it half
    ///   patched, and, when the domain was opened, queues one `Open` {its open paths,
    ///   fresh} so that the host sends it again.
    /// - Moment: a durable id seen before is dropped; a new durable one is kept once;
    ///   every moment not dropped is reported.
    /// - Answer: an id not awaited is dropped unreported. A success of a command that
    ///   set overrides of a domain gives its overrides the answer's rev (they go once
    ///   the domain reaches it); otherwise its overrides go now. A watched command's
    ///   answer is reported, with the clip its value describes for the clip action.
    /// - Fact "model.revs": `note_revs`; other facts are ignored.
    /// - Open, Close, Ack, Command: records a client sends; dropped.
    [[nodiscard]] Applied apply(ModelRecord record, std::uint64_t now);

    /// The domain's value with its pending overrides written in, in the order they
    /// were made; an override whose path the value lacks is skipped (nothing is
    /// created). None when the replica does not hold the domain.
    [[nodiscard]] std::optional<Value> domain(std::string_view name) const;

    /// Removes the domain's awaited revision once the held domain has reached the
    /// highest revision announced for it.
    void settle_awaited(std::string_view domain);

    /// Removes the domain's overrides whose rev is known and not above the held
    /// domain's rev; those still waiting for their answer stay. Nothing for a domain
    /// not held.
    void drop_pending(std::string_view domain);

    /// Reads a "model.revs" fact (a map from domain name to its revision on the host;
    /// other data, and entries that are not a non-negative `Int`, are ignored) at
    /// replica clock `now`. A held domain at or past its announced revision stops
    /// being awaited. An opened domain behind it is awaited; after `kRenewAfterMs`
    /// without it a renewal is noted (and again every `kRenewAfterMs`), and the first
    /// renewal of a wait queues an `Open` {its open paths, fresh}. Domains the client
    /// did not open are ignored.
    [[nodiscard]] std::vector<RenewalNote> note_revs(const Value& data, std::uint64_t now);

    /// Reads one record as a host stream delivers it (16-byte record header, then the
    /// body) and gives it only when every check passes: at least 16 bytes, unit kind
    /// byte (offset 2) 4, a model record kind (offset 4), a body of exactly one CBOR
    /// map that `ModelRecord::decode` reads for that kind. The header's track plays no
    /// part.
    [[nodiscard]] static std::optional<ModelRecord> read_record(std::span<const std::uint8_t> bytes);

    /// The shell's rules for one record from the host at replica clock `now` (ms),
    /// giving the tray's events in the order made:
    /// - Domains: stored; `Domains`.
    /// - Snapshot, Patch: as `apply` does; `Changed` when the domain's value changed
    ///   (a Patch of a domain not held, or one that fails, gives nothing).
    /// - Moment: `Moment` unless it is a durable one seen before.
    /// - Answer: `settle_answer`'s event, if any.
    /// - Fact: for "model.revs" first the `Behind` events of `note_revs`; then `Fact`.
    /// - Open, Close, Ack, Command: nothing.
    /// Never throws for any record.
    [[nodiscard]] std::vector<ReplicaEvent> take(ModelRecord record, std::uint64_t now);

    /// `read_record`, then `take`; none when the record fails the checks (nothing
    /// changed, nothing for the tray, nothing to flush).
    [[nodiscard]] std::optional<std::vector<ReplicaEvent>> take_bytes(std::span<const std::uint8_t> bytes,
                                                                     std::uint64_t now);

    /// Matches an answer with the command it answers. None when no command with its
    /// id is pending (dropped). Otherwise the command stops pending; a success of a
    /// command that set overrides of a domain gives those overrides the answer's rev
    /// (they go once the domain reaches it, `drop_pending`), any other answer removes
    /// them now; then the `Answered` event (the answer's rev is not in it).
    [[nodiscard]] std::optional<ReplicaEvent::Answered> settle_answer(ModelRecord::Answer answer);

    /// The link ended: the outbox and every override go, and every pending command
    /// ends with the error `lost`, one `Answered` per command in ascending id order.
    /// Commands the Player watches go with them (the Player uses `link_lost`).
    [[nodiscard]] std::vector<ReplicaEvent> fail_pending();

    /// The error code of the answer a command gets when the link lost it.
    static constexpr std::string_view kLostCode = "lost";

    /// The optional text `address` of `moment` (a clip moment's map): nothing when
    /// it is absent or `Null`, its text when it is `Text`, and the field error
    /// naming "address" when it is of another case.
    [[nodiscard]] static node::Read<std::optional<std::string>> read_address(const Map& moment);

    /// The clip a successful `clip.make` answer describes: "id" (text, required),
    /// "length_ms", "from_us", "to_us", "bytes" (integers) and "address" (text), each
    /// optional, absent and `Null` alike. The first field missing or of another case
    /// fails with its name.
    [[nodiscard]] static node::Read<ClipResult> read_clip(const Map& answer);

private:
    /// Ends every command in flight with `lost`; the answers for watched ones.
    std::vector<WatchedAnswer> lose_commands();

    /// The record rules both clients share; each tells whether the domain changed
    /// (for a moment: whether it is delivered).
    bool store_snapshot(const ModelRecord::Snapshot& snapshot);
    bool apply_patch(const ModelRecord::Patch& patch);
    bool admit_moment(const ModelRecord::Moment& moment);
};

}  // namespace brindlet_model
