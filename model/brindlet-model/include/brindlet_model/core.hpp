// The model core: the host's registered domains with their values and revisions, the
// participants that read and command them, and the outbox of records for them.
//
// Whenever a domain's value changes, every participant that holds a view of it gets
// the difference between the view it was last sent and what its grant and open paths
// let it see now, as one `Patch` record, in ascending participant order. The model
// sends nothing itself: it appends (participant, record) pairs to its outbox, which
// the model service drains in order. A participant receives its records in outbox
// order, so applying them in turn keeps its copy equal to the view the model holds
// for it.
//
// The model is not synchronised: it lives inside the model service, whose lock guards
// every call, and no operation waits. Unknown domains, participants and sessions are
// ignored by every operation; nothing here reports an error except the command check.
#pragma once

#include "brindlet_model/grant.hpp"
#include "brindlet_model/host/inbox.hpp"
#include "brindlet_model/patch.hpp"
#include "brindlet_model/record.hpp"
#include "brindlet_model/value.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brindlet_model {

class Program;
struct HostContext;

/// A participant's id in the model (one per connected surface).
using ParticipantId = std::uint64_t;

/// A command a domain declares.
struct CommandSpec {
    std::string name;
    /// Never listed, and refused as unknown.
    bool hidden = false;
    /// The name of the domain part the command needs, if any.
    std::optional<std::string> part;
};

/// A moment kind a domain declares.
struct MomentSpec {
    std::string kind;
    /// Kept in the moment store until acknowledged.
    bool durable = false;
};

/// A named part of a domain: the paths it covers and the commands that belong to it.
/// When this computer lacks the part, its paths never leave the host and its
/// commands are listed to nobody.
struct DomainPart {
    std::string name;
    std::vector<Path> paths;
    std::vector<std::string> commands;
};

/// A path whose watching the program wants to hear about.
struct WatchedPath {
    Path path;
    /// How many participants watch it, as last counted.
    std::uint32_t watchers = 0;
};

/// A change of watching: somebody watches `path` now (`watched`), or nobody does.
struct WatchEvent {
    std::string domain;
    Path path;
    bool watched = false;
    friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

/// What registering a domain needs.
struct DomainSpec {
    std::string name;
    std::uint16_t version = 0;
    std::vector<CommandSpec> commands;
    std::vector<MomentSpec> moments;
    std::vector<std::string> facts;
    std::vector<DomainPart> parts;
    /// The domain's own paths that never leave the host.
    std::vector<Path> absent;
    /// Names of parts this computer lacks.
    std::vector<std::string> lacking;
    /// Paths whose watching the program follows.
    std::vector<Path> watched;
};

/// A registered domain. The model changes only `value`, `rev`, `history` and the
/// watcher counts.
struct Domain {
    std::string name;
    std::uint16_t version = 0;
    /// The current value; never null and never holding an absent path. Values are
    /// immutable once set, so the history shares them.
    std::shared_ptr<const Value> value = std::make_shared<const Value>(Map{});
    /// 0 at registration, raised by 1 for every change of `value`.
    std::uint64_t rev = 0;
    /// (rev, value) of the last revisions, oldest first, at most `history_limit`
    /// entries; when not empty, its last entry is the current value.
    std::deque<std::pair<std::uint64_t, std::shared_ptr<const Value>>> history;
    /// The own absent paths followed by the paths of every lacking part.
    std::vector<Path> absent;
    /// The names of the parts this computer lacks.
    std::vector<std::string> absent_names;
    std::vector<CommandSpec> commands;
    std::vector<MomentSpec> moments;
    std::vector<std::string> facts;
    std::vector<DomainPart> parts;
    std::vector<WatchedPath> watched;

    /// How many revisions the history keeps.
    static constexpr std::size_t history_limit = 64;
};

/// The model's own record of one way of seeing a domain (a grant's patterns for it and
/// the open patterns), shared by the participants that see it alike, with the view of
/// the current value through it and the patches into that view worked out so far.
struct Lens;

/// The view a participant was last sent of one domain, and the revision it belongs to.
/// Participants that see the same thing share one view, from their snapshot on. A view
/// does not change while anything besides its participant and the model holds it (a
/// record, another participant, a caller's copy of the pointer); one held by its own
/// participant alone may be brought forward to the next revision in place.
struct SentView {
    std::shared_ptr<const Value> view;
    std::uint64_t rev = 0;
    /// How the participant sees the domain now; kept by the model.
    std::shared_ptr<Lens> lens;
};

/// A connected participant.
struct Participant {
    Grant grant;
    /// The patterns it has opened, per domain.
    OpenPaths open;
    /// Per domain, the view last sent; present from its first snapshot (or resume) on.
    std::map<std::string, SentView, std::less<>> sent;
};

/// One record waiting for the model service's flush, and who it is for.
struct Outgoing {
    ParticipantId participant = 0;
    ModelRecord record;
};

class Model {
public:
    /// A model whose moments are kept by `store` (an in-memory store when null), with
    /// `seed` mixed into every grant epoch (0: none).
    explicit Model(std::unique_ptr<InboxStore> store = nullptr, std::uint64_t seed = 0);

    Model(Model&&) noexcept;
    Model& operator=(Model&&) noexcept;
    ~Model();

    // --- domains --------------------------------------------------------------------

    /// Registers a domain with an empty `Map` value at revision 0. A name already
    /// registered is refused (false) and the first registration stays.
    bool register_domain(DomainSpec spec);

    /// Replaces the domain's value when it differs from the current one once the
    /// absent paths are stripped: raises the revision, keeps it in the history and
    /// publishes to every participant in ascending id order. An equal value, or an
    /// unknown domain, changes nothing.
    void set_value(std::string_view domain, Value value);

    [[nodiscard]] const Domain* domain(std::string_view name) const;

    /// The first registered domain (in registration order) that declares a command
    /// named `name`, hidden or not; nullptr when none does.
    [[nodiscard]] const Domain* command_domain(std::string_view name) const;

    [[nodiscard]] std::uint64_t seed() const noexcept { return seed_; }
    /// Changes the seed. Copies kept under the old epochs can no longer be resumed.
    void set_seed(std::uint64_t seed);

    // --- participants ---------------------------------------------------------------

    /// Creates a participant with its grant and queues its `Domains` record. An id
    /// already present is left alone (false).
    bool add_participant(ParticipantId id, Grant grant);

    /// Removes a participant with its views; the caller then runs `update_watches`.
    /// What it opened is remembered (see `open`), so that its copies may be resumed.
    bool remove_participant(ParticipantId id);

    [[nodiscard]] const Participant* participant(ParticipantId id) const;

    /// Queues a `Patch` for the participant when its view of the domain changed since
    /// it was last sent; nothing for a domain it has never been sent.
    void publish(ParticipantId id, std::string_view domain);

    /// The revision the participant last received of the domain; else the domain's
    /// revision; else 0.
    [[nodiscard]] std::uint64_t rev_for(ParticipantId id, std::string_view domain) const;

    /// The `Domains` record for a grant: a header for every domain the grant reaches
    /// (through its paths or through a command it allows), in name order, and the
    /// grant's epoch under the seed.
    [[nodiscard]] ModelRecord::Domains domains_record(const Grant& grant) const;

    /// Replaces the participant's grant, queues its `Domains` record and then
    /// republishes every domain it has been sent, in name order. Sent even when the
    /// grant is unchanged, so that a participant always learns its rights before the
    /// views that follow from them.
    void rights_changed(ParticipantId id, Grant grant);

    // --- moments and facts ----------------------------------------------------------

    /// Tells a moment: takes its id from the moment store, finds whether the kind is
    /// durable (the first domain declaring it, in registration order; an unknown kind
    /// is not), keeps a durable moment in the store and delivers it.
    void tell_moment(std::string_view person, std::string_view kind, std::int64_t at, Value data);

    /// Queues the moment to every participant acting for `person` (byte-equal grant
    /// person) whose grant allows its kind, in ascending id order.
    void deliver_moment(std::string_view person, const ModelRecord::Moment& moment);

    /// Queues a `Fact` to every participant whose grant allows the kind.
    void broadcast_fact(std::string_view kind, const Value& data);

    /// Hands a participant's acknowledgement to the moment store under its grant's
    /// person.
    void ack(ParticipantId id, std::string_view moment_id);

    [[nodiscard]] InboxStore& moment_store() noexcept { return *store_; }

    // --- watching -------------------------------------------------------------------

    /// Recounts the watchers of every watched path (a participant watches a path when
    /// both its open patterns and its grant's patterns for the domain cover it or lead
    /// toward it) and records a `WatchEvent` when a count moves from 0 or to 0.
    void update_watches();

    /// Takes the recorded watch events, leaving none.
    [[nodiscard]] std::vector<WatchEvent> take_watch_events();

    // --- participant records --------------------------------------------------------

    /// Runs one record a participant sent: `Open`, `Close`, `Ack` or `Command`; other
    /// kinds are dropped. A command's patches are queued before its `Answer`. The
    /// program holds this model in its host state.
    static void run_record(Program& program, ParticipantId id, const ModelRecord& record,
                           const HostContext& context);

    /// Checks a command: the name of the domain that owns it, or "not_allowed" {what}
    /// (unknown participant, or the grant does not match the name; checked first),
    /// "unknown_command" {name} (undeclared or hidden), "absent" {path} (its part is
    /// lacking) or "changed" {rev} (`if_rev` differs from `rev_for`).
    [[nodiscard]] std::expected<std::string, CommandError> check_command(ParticipantId id, std::string_view name,
                                                                         std::optional<std::uint64_t> if_rev) const;

    /// Queues an `Answer` whose `rev` is `rev_for` of the participant and domain.
    void queue_answer_rev(ParticipantId id, std::uint64_t answer_id, std::string_view domain,
                          std::expected<Value, CommandError> result);

    /// Queues an `Answer` with `rev` 0: the answer to a command refused before it ran,
    /// which saw no revision of any domain.
    void queue_answer(ParticipantId id, std::uint64_t answer_id, std::expected<Value, CommandError> result);

    /// Queues a `Fact` for one participant when it is known and one of its grant's fact
    /// patterns is exactly `kind` or "*"; otherwise the fact is dropped. Gives whether
    /// it was queued.
    bool send_fact(ParticipantId id, std::string_view kind, const Value& data);

    /// Queues a `Moment` for one participant when it is known and one of its grant's
    /// moment patterns is exactly the moment's kind or "*" (a pattern ending in ".*"
    /// is only itself); otherwise drops it. Gives whether it was queued. Used to hand a
    /// new participant the durable moments its person has not acknowledged.
    bool send_moment(ParticipantId id, const ModelRecord::Moment& moment);

    /// Opens paths of a domain for a participant: a snapshot, a patch, a resume from
    /// the history or nothing, then `update_watches`. Does not take the watch events.
    ///
    /// A resume (`since` and `epoch` from a participant without a view) patches the
    /// participant's copy from the history, which is sound only when the copy was made
    /// with the open paths given now. The record carries no paths, so the model
    /// remembers, per grant epoch and domain, the open paths participants of that
    /// epoch have used; it resumes only when exactly the given paths were ever used
    /// under the epoch, and answers with a snapshot otherwise.
    void open(ParticipantId id, const ModelRecord::Open& open);

    /// Closes paths of a domain for a participant and publishes the narrower view, then
    /// `update_watches`. Does not take the watch events.
    void close(ParticipantId id, const ModelRecord::Close& close);

    // --- outbox ---------------------------------------------------------------------

    /// Records waiting for the flush, first in first out.
    [[nodiscard]] const std::vector<Outgoing>& outbox() const noexcept { return outbox_; }

    /// Takes every waiting record, in order, leaving the outbox empty. The next record
    /// queued makes room for as many records as were taken, so that a steady stream of
    /// changes costs one allocation per flush rather than one per few records.
    [[nodiscard]] std::vector<Outgoing> take_outbox();

private:
    struct Change;

    /// The open paths used under one grant epoch for one domain, for resuming.
    struct OpenedWith {
        std::vector<Pattern> paths;
        /// Other paths were used as well: no copy of this epoch can be resumed.
        bool several = false;
        /// The newest revision a copy of this epoch may hold, as last noted.
        std::uint64_t last_rev = 0;
    };
    using OpenedKey = std::pair<std::uint64_t, std::string>;

    void note_opened(std::uint64_t epoch, const std::string& domain, const std::vector<Pattern>& paths,
                     std::uint64_t rev);
    [[nodiscard]] bool opened_only_with(std::uint64_t epoch, const std::string& domain,
                                        const std::vector<Pattern>& paths) const;
    void forget_unresumable();

    Domain* find_domain(std::string_view name);
    Participant* find_participant(ParticipantId id);
    /// Appends a record for the participant, made in the outbox from one of its cases
    /// (or a whole record): a publish queues one per participant, and each move of a
    /// record is a visit of its cases.
    template <typename R>
    void queue(ParticipantId id, R&& record) {
        if (outbox_.capacity() == 0) outbox_.reserve(last_taken_);
        outbox_.emplace_back(id, std::forward<R>(record));
    }
    void publish_to(ParticipantId id, Participant& participant, const Domain& domain, const Change* change = nullptr);
    void publish_sent(ParticipantId id, SentView& sent, const Participant& participant, const Domain& domain,
                      const Change* change);
    /// The participant's sent entry for the domain, made (and listed among the domain's
    /// readers) when it has none.
    SentView& sent_entry(ParticipantId id, Participant& participant, const Domain& domain);
    void send_snapshot(ParticipantId id, Participant& participant, const Domain& domain);

    /// The lens of the participant's current patterns for the domain, shared with every
    /// participant whose patterns are equal.
    [[nodiscard]] std::shared_ptr<Lens> lens_for(const Participant& participant, const Domain& domain);
    /// Points `sent` at the participant's current lens for the domain.
    void update_lens(SentView& sent, const Participant& participant, const Domain& domain);
    /// Drops one holder of a lens, forgetting the lens when nobody else holds it.
    void release_lens(std::shared_ptr<Lens>& lens);
    /// The view of the domain's current value through `lens`, worked out once per
    /// revision; `change`, when given, is the change that made the current revision.
    [[nodiscard]] std::shared_ptr<const Value> lens_view(Lens& lens, const Domain& domain, const Change* change);
    /// Publishes a change to a participant whose lens sees one literal place of the
    /// value, from the change's own operations below that place instead of projecting
    /// and diffing; false, having done nothing, where that does not give exactly what
    /// projecting and diffing would.
    bool publish_row(ParticipantId id, SentView& sent, Lens& lens, const Domain& domain, const Change& change);

    std::map<std::string, Domain, std::less<>> domains_;
    std::vector<Domain*> registration_order_;
    std::map<ParticipantId, Participant> participants_;
    std::vector<Outgoing> outbox_;
    /// How many records the last flush took.
    std::size_t last_taken_ = 0;
    std::vector<WatchEvent> watch_events_;
    std::unique_ptr<InboxStore> store_;
    std::uint64_t seed_ = 0;
    std::map<OpenedKey, OpenedWith> opened_with_;
    /// A participant holding a view of a domain.
    struct Reader {
        ParticipantId id = 0;
        Participant* participant = nullptr;
        SentView* sent = nullptr;
    };
    /// Per domain, the participants that hold a view of it in ascending id order, so
    /// that a change walks them without looking anybody up.
    std::map<std::string, std::vector<Reader>, std::less<>> readers_;
    /// Every lens some participant holds, by a hash of its domain and patterns.
    std::unordered_multimap<std::uint64_t, std::shared_ptr<Lens>> lenses_;
    /// `opened_with_` is cleaned of what nobody can resume when it grows beyond this.
    std::size_t opened_with_limit_ = 256;
};

}  // namespace brindlet_model
