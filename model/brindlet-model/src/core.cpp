/*
 * Keeps the value, revision and recent history of each registered domain and turns changes into
 * records for the participants whose grants let them see them. Domains are registered first; value
 * changes, moments, facts and answers then become queued records, which the caller drains with
 * take_outbox, while watch transitions are drained apart with take_watch_events. A participant's
 * grant decides which headers, moments, facts and commands it gets. Grant::epoch ties an opened
 * copy to a seed and grant, and opened_with_ remembers the paths opened under each epoch and how
 * far those copies got.
 */
#include "brindlet_model/core.hpp"

#include "lens.hpp"

#include "brindlet_model/command_error.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <ranges>
#include <span>

namespace brindlet_model {

namespace {

/// The grant's patterns for a domain: those of the first entry with its name.
std::span<const Pattern> granted_patterns(const Grant& grant, std::string_view domain) {
    // The returned span borrows from the grant, so the grant must outlive it and keep its paths
    // unchanged meanwhile.
    for (const auto& [name, patterns] : grant.paths) {
        if (name == domain) return patterns;
    }
    return {};
}

bool watches(PathMatch match) { return match == PathMatch::Covered || match == PathMatch::Toward; }

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// A null store is replaced by an in-memory one, which lets the moment methods use store_ without
// checking it.
Model::Model(std::unique_ptr<InboxStore> store, std::uint64_t seed)
    : store_(store ? std::move(store) : std::make_unique<MemoryInboxStore>()), seed_(seed) {}

Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

Domain* Model::find_domain(std::string_view name) {
    auto it = domains_.find(name);
    return it == domains_.end() ? nullptr : &it->second;
}

const Domain* Model::domain(std::string_view name) const {
    auto it = domains_.find(name);
    return it == domains_.end() ? nullptr : &it->second;
}

Participant* Model::find_participant(ParticipantId id) {
    auto it = participants_.find(id);
    return it == participants_.end() ? nullptr : &it->second;
}

const Participant* Model::participant(ParticipantId id) const {
    auto it = participants_.find(id);
    return it == participants_.end() ? nullptr : &it->second;
}

std::vector<Outgoing> Model::take_outbox() {
    std::vector<Outgoing> out;
    // The swap hands over the queued records and leaves an empty outbox, so a record is taken
    // once; the size of the batch stays in last_taken_.
    out.swap(outbox_);
    last_taken_ = out.size();
    return out;
}

std::vector<WatchEvent> Model::take_watch_events() {
    std::vector<WatchEvent> out;
    out.swap(watch_events_);
    return out;
}

bool Model::register_domain(DomainSpec spec) {
    // A name that is already registered is refused before anything is touched, so the existing
    // domain keeps its value and revisions.
    if (domains_.contains(spec.name)) return false;
    Domain domain;
    domain.name = spec.name;
    domain.version = spec.version;
    domain.absent = std::move(spec.absent);
    // A part named in lacking adds its paths to the absent ones, so set_value strips them too.
    // This has to run before lacking and parts are moved from below.
    for (const DomainPart& part : spec.parts) {
        if (!contains(spec.lacking, part.name)) continue;
        domain.absent.insert(domain.absent.end(), part.paths.begin(), part.paths.end());
    }
    domain.absent_names = std::move(spec.lacking);
    domain.commands = std::move(spec.commands);
    domain.moments = std::move(spec.moments);
    domain.facts = std::move(spec.facts);
    domain.parts = std::move(spec.parts);
    for (Path& path : spec.watched) domain.watched.push_back(WatchedPath{std::move(path), 0});
    auto [it, inserted] = domains_.emplace(spec.name, std::move(domain));
    // The list holds pointers into domains_, so an entry must keep its address for as long as it
    // is listed. Its order settles which domain wins when two declare the same command or moment.
    registration_order_.push_back(&it->second);
    return inserted;
}

void Model::set_value(std::string_view name, Value value) {
    Domain* domain = find_domain(name);
    if (domain == nullptr) return;
    // Absent paths are stripped before the comparison, so an update that differs only under an
    // absent path counts as no change: no new revision, no history entry and nothing published.
    // The comparison dereferences the old value, which therefore must not be null.
    patch::strip_absent(value, domain->absent);
    if (value == *domain->value) return;
    auto next = std::make_shared<const Value>(std::move(value));
    const Change change(domain->value, next);
    // The revision moves before the history entry is written, so each entry pairs a value with its
    // own revision: at revision 4, a change stores the new value as 5. Beyond history_limit the
    // oldest entries go first, which bounds how far back a copy can be resumed.
    domain->rev += 1;
    domain->value = std::move(next);
    domain->history.emplace_back(domain->rev, domain->value);
    while (domain->history.size() > Domain::history_limit) domain->history.pop_front();
    // A reader points at a participant and its sent entry, so both must stay in place while the
    // reader is listed. The one Change is shared by all readers of this domain.
    if (auto readers = readers_.find(name); readers != readers_.end()) {
        for (const Reader& reader : readers->second) publish_sent(reader.id, *reader.sent, *reader.participant, *domain, &change);
    }
}

bool Model::add_participant(ParticipantId id, Grant grant) {
    if (participants_.contains(id)) return false;
    // The record is built before the grant is moved into the participant; swapping these two steps
    // would describe an emptied grant.
    ModelRecord::Domains record = domains_record(grant);
    participants_.emplace(id, Participant{std::move(grant), {}, {}});
    queue(id, std::move(record));
    return true;
}

bool Model::remove_participant(ParticipantId id) {
    auto it = participants_.find(id);
    if (it == participants_.end()) return false;
    // Its copies stay resumable up to the revisions it was last sent.
    const Participant& participant = it->second;
    const std::uint64_t epoch = Grant::epoch(seed_, participant.grant);
    for (auto& [name, sent] : it->second.sent) {
        if (auto open = participant.open.find(name); open != participant.open.end()) {
            // The participant is still in participants_ here, so a cleanup started by note_opened
            // still counts its open paths as live.
            note_opened(epoch, name, open->second, sent.rev);
        }
        release_lens(sent.lens);
        // The readers hold pointers into this participant, so they must be gone before it is
        // erased, or the next set_value would follow dangling pointers.
        if (auto readers = readers_.find(name); readers != readers_.end()) {
            std::erase_if(readers->second, [&](const Reader& reader) { return reader.id == id; });
        }
    }
    participants_.erase(it);
    return true;
}

void Model::set_seed(std::uint64_t seed) {
    seed_ = seed;
    // The keys contain epochs made from the old seed, so the table is emptied and rebuilt from
    // what is open now. A path list opened on an unknown domain is noted at revision 0.
    opened_with_.clear();
    for (const auto& [id, participant] : participants_) {
        const std::uint64_t epoch = Grant::epoch(seed_, participant.grant);
        for (const auto& [name, paths] : participant.open) {
            const Domain* domain = this->domain(name);
            note_opened(epoch, name, paths, domain != nullptr ? domain->rev : 0);
        }
    }
}

// Records that a path list was opened under an epoch. The first list is remembered; the same list
// again changes nothing, while a different one sets several and drops the paths. After A, A, B the
// entry says several, and a later A does not undo that.
void Model::note_opened(std::uint64_t epoch, const std::string& domain, const std::vector<Pattern>& paths,
                        std::uint64_t rev) {
    auto [it, inserted] = opened_with_.try_emplace(OpenedKey{epoch, domain});
    OpenedWith& entry = it->second;
    if (inserted) {
        entry.paths = paths;
    } else if (!entry.several && entry.paths != paths) {
        entry.several = true;
        entry.paths.clear();
    }
    // The revision only moves up, so a slower copy cannot lower what a faster one reached. The
    // cleanup comes last because it may erase the entry that the reference names.
    entry.last_rev = std::max(entry.last_rev, rev);
    if (opened_with_.size() > opened_with_limit_) forget_unresumable();
}

// True only if one path list was ever noted under this key and it equals the given one. Lists are
// compared element by element, so the same patterns in another order do not match.
bool Model::opened_only_with(std::uint64_t epoch, const std::string& domain,
                             const std::vector<Pattern>& paths) const {
    auto it = opened_with_.find(OpenedKey{epoch, domain});
    return it != opened_with_.end() && !it->second.several && it->second.paths == paths;
}

void Model::forget_unresumable() {
    // What a connected participant has open stays: its copy may still move to newer
    // revisions. Of the others, only copies whose revision the history still holds can
    // be resumed, and revisions only grow.
    std::vector<const OpenedWith*> live;
    // Participants with equal grants share an epoch and may push the same entry twice, which does
    // no harm to the search below.
    for (const auto& [id, participant] : participants_) {
        const std::uint64_t epoch = Grant::epoch(seed_, participant.grant);
        for (const auto& [name, paths] : participant.open) {
            if (auto it = opened_with_.find(OpenedKey{epoch, name}); it != opened_with_.end()) live.push_back(&it->second);
        }
    }
    std::sort(live.begin(), live.end());
    std::erase_if(opened_with_, [&](const auto& entry) {
        if (std::binary_search(live.begin(), live.end(), &entry.second)) return false;
        const Domain* domain = this->domain(entry.first.second);
        // With revisions 5 to 9 in the history, an entry last at 4 is dropped and one last at 5 is
        // kept. Entries for unknown domains or empty histories go as well.
        return domain == nullptr || domain->history.empty() || entry.second.last_rev < domain->history.front().first;
    });
    // The limit becomes twice what survived, so the full scan does not run again on each
    // insertion: 300 entries left give 600, while 10 give the minimum of 256.
    opened_with_limit_ = std::max<std::size_t>(256, 2 * opened_with_.size());
}

void Model::publish(ParticipantId id, std::string_view name) {
    Participant* participant = find_participant(id);
    const Domain* domain = this->domain(name);
    if (participant == nullptr || domain == nullptr) return;
    publish_to(id, *participant, *domain);
}

// Gives the revision the participant was last sent, which can trail the domain: if the domain is
// at 9 and the participant was sent 7, the result is 7. Without a sent entry it is the domain's
// own revision, and 0 for an unknown domain.
std::uint64_t Model::rev_for(ParticipantId id, std::string_view name) const {
    if (const Participant* participant = this->participant(id)) {
        if (auto sent = participant->sent.find(name); sent != participant->sent.end()) return sent->second.rev;
    }
    if (const Domain* domain = this->domain(name)) return domain->rev;
    return 0;
}

ModelRecord::Domains Model::domains_record(const Grant& grant) const {
    ModelRecord::Domains record;
    record.epoch = Grant::epoch(seed_, grant);
    for (const auto& [name, domain] : domains_) {
        std::span<const Pattern> patterns = granted_patterns(grant, name);
        // A domain is listed if the grant has patterns for it or allows one of its commands that
        // is not hidden. Allowed moments or facts alone do not get it listed.
        const bool by_command = std::any_of(domain.commands.begin(), domain.commands.end(), [&](const CommandSpec& c) {
            return !c.hidden && grant.allows_command(c.name);
        });
        if (patterns.empty() && !by_command) continue;

        // Commands of absent parts are collected here so that the header leaves them out, in line
        // with check_command, which refuses commands of an absent part.
        std::vector<std::string> hidden;
        for (const DomainPart& part : domain.parts) {
            if (contains(domain.absent_names, part.name)) {
                hidden.insert(hidden.end(), part.commands.begin(), part.commands.end());
            }
        }

        DomainHeader header;
        header.name = name;
        header.version = domain.version;
        for (const Pattern& pattern : patterns) header.paths.push_back(pattern.to_text());
        for (const Path& path : domain.absent) header.absent.push_back(path.to_text());
        for (const CommandSpec& command : domain.commands) {
            if (command.hidden || contains(hidden, command.name) || !grant.allows_command(command.name)) continue;
            header.commands.push_back(command.name);
        }
        for (const MomentSpec& moment : domain.moments) {
            if (grant.allows_moment(moment.kind)) header.moments.push_back(moment.kind);
        }
        for (const std::string& fact : domain.facts) {
            if (grant.allows_fact(fact)) header.facts.push_back(fact);
        }
        record.domains.push_back(std::move(header));
    }
    return record;
}

void Model::rights_changed(ParticipantId id, Grant grant) {
    Participant* participant = find_participant(id);
    if (participant == nullptr) return;
    // Copies made under the old grant end at the revisions sent so far; from now on the
    // open paths are used under the new grant's epoch.
    const std::uint64_t old_epoch = Grant::epoch(seed_, participant->grant);
    // This must happen before the grant is replaced, while the old epoch and the revisions sent
    // under it can still be paired.
    for (const auto& [name, sent] : participant->sent) {
        if (auto open = participant->open.find(name); open != participant->open.end()) {
            note_opened(old_epoch, name, open->second, sent.rev);
        }
    }
    participant->grant = std::move(grant);
    const std::uint64_t epoch = Grant::epoch(seed_, participant->grant);
    for (const auto& [name, paths] : participant->open) {
        if (const Domain* domain = this->domain(name)) note_opened(epoch, name, paths, domain->rev);
    }
    // The new headers and epoch are queued ahead of the republished views, so the participant
    // learns its new rights first.
    queue(id, domains_record(participant->grant));
    // Publishing never adds or removes sent entries, so the names can be walked while
    // the views change.
    for (auto& [name, sent] : participant->sent) {
        if (const Domain* domain = this->domain(name)) {
            // The lens is updated after the grant changed and before publishing, so that the
            // published view follows the new rights.
            update_lens(sent, *participant, *domain);
            publish_to(id, *participant, *domain);
        }
    }
}

// Gives the moment an id from the person's store, then looks up whether it is durable. The first
// registered domain that declares the kind decides; a kind nobody declares keeps the record's
// default.
void Model::tell_moment(std::string_view person, std::string_view kind, std::int64_t at, Value data) {
    ModelRecord::Moment moment;
    moment.id = store_->next_id(person);
    moment.kind = std::string(kind);
    moment.at = at;
    moment.data = std::move(data);
    for (const Domain* domain : registration_order_) {
        auto spec = std::find_if(domain->moments.begin(), domain->moments.end(),
                                 [&](const MomentSpec& m) { return m.kind == kind; });
        if (spec != domain->moments.end()) {
            moment.durable = spec->durable;
            break;
        }
    }
    // A durable moment is stored before it is queued, and also when no participant of that person
    // is connected.
    if (moment.durable) store_->append(person, moment);
    deliver_moment(person, moment);
}

void Model::deliver_moment(std::string_view person, const ModelRecord::Moment& moment) {
    // Several participants can belong to one person; each one whose grant allows the kind gets its
    // own copy.
    for (const auto& [id, participant] : participants_) {
        if (participant.grant.person == person && participant.grant.allows_moment(moment.kind)) queue(id, moment);
    }
}

void Model::broadcast_fact(std::string_view kind, const Value& data) {
    for (const auto& [id, participant] : participants_) {
        if (participant.grant.allows_fact(kind)) queue(id, ModelRecord::Fact{std::string(kind), data});
    }
}

void Model::ack(ParticipantId id, std::string_view moment_id) {
    const Participant* participant = this->participant(id);
    if (participant == nullptr) return;
    // The acknowledgement is filed under the person, not the participant, so one participant
    // answers for all others of the same person.
    store_->ack(participant->grant.person, moment_id);
}

// Recounts the watchers of each watched path from scratch, so it has to run after opens, grants or
// participants change. An event is pushed only when the count leaves or reaches zero: 0 to 2
// reports watched, 2 to 1 is silent, and 1 to 0 reports unwatched.
void Model::update_watches() {
    for (auto& [name, domain] : domains_) {
        for (WatchedPath& watched : domain.watched) {
            std::uint32_t count = 0;
            for (const auto& [id, participant] : participants_) {
                auto open = participant.open.find(name);
                if (open == participant.open.end()) continue;
                // Open paths alone are not enough: the current grant must reach the path too, so a
                // participant that lost the right stops counting even while its paths stay open.
                if (watches(Pattern::match_path(open->second, watched.path.span())) &&
                    watches(Pattern::match_path(granted_patterns(participant.grant, name), watched.path.span()))) {
                    ++count;
                }
            }
            if ((watched.watchers == 0) != (count == 0)) watch_events_.push_back(WatchEvent{name, watched.path, count > 0});
            watched.watchers = count;
        }
    }
}

// Finds the first registered domain that declares the command, hidden ones included; null if there
// is none.
const Domain* Model::command_domain(std::string_view name) const {
    for (const Domain* domain : registration_order_) {
        for (const CommandSpec& command : domain->commands) {
            if (command.name == name) return domain;
        }
    }
    return nullptr;
}

std::expected<std::string, CommandError> Model::check_command(ParticipantId id, std::string_view name,
                                                              std::optional<std::uint64_t> if_rev) const {
    const Participant* participant = this->participant(id);
    // Permission is tested before the lookup, so a participant without the right gets not_allowed
    // whether or not the command exists.
    if (participant == nullptr || !participant->grant.allows_command(name)) {
        return std::unexpected(command_error::with_text(command_error::make("not_allowed"), "what", name));
    }
    for (const Domain* domain : registration_order_) {
        auto spec = std::find_if(domain->commands.begin(), domain->commands.end(),
                                 [&](const CommandSpec& c) { return c.name == name; });
        if (spec == domain->commands.end()) continue;
        // A hidden command leaves the loop and ends as unknown_command, just like a name no domain
        // declares; later domains are not searched.
        if (spec->hidden) break;
        if (spec->part && contains(domain->absent_names, *spec->part)) {
            return std::unexpected(command_error::with_text(command_error::make("absent"), "path", *spec->part));
        }
        if (if_rev) {
            // The expected revision is compared with what this participant was last sent, not with
            // the domain's newest. If it was sent 7 and passes 6, the answer is "changed" with rev
            // 7.
            const std::uint64_t rev = rev_for(id, domain->name);
            if (*if_rev != rev) {
                return std::unexpected(
                    command_error::with_int(command_error::make("changed"), "rev", static_cast<std::int64_t>(rev)));
            }
        }
        return domain->name;
    }
    return std::unexpected(command_error::with_text(command_error::make("unknown_command"), "name", name));
}

void Model::queue_answer_rev(ParticipantId id, std::uint64_t answer_id, std::string_view domain,
                             std::expected<Value, CommandError> result) {
    // The revision is read at the time of the call, so a change the answer should reflect must be
    // published first. queue_answer below puts 0 there, as it has no domain to ask.
    queue(id, ModelRecord::Answer{answer_id, rev_for(id, domain), std::move(result)});
}

void Model::queue_answer(ParticipantId id, std::uint64_t answer_id, std::expected<Value, CommandError> result) {
    queue(id, ModelRecord::Answer{answer_id, 0, std::move(result)});
}

bool Model::send_fact(ParticipantId id, std::string_view kind, const Value& data) {
    const Participant* participant = this->participant(id);
    if (participant == nullptr || !participant->grant.allows_fact(kind)) return false;
    queue(id, ModelRecord::Fact{std::string(kind), data});
    return true;
}

bool Model::send_moment(ParticipantId id, const ModelRecord::Moment& moment) {
    const Participant* participant = this->participant(id);
    if (participant == nullptr || !participant->grant.allows_moment(moment.kind)) return false;
    // The moment is queued as given, with its id, and the store is not touched, unlike in
    // tell_moment.
    queue(id, moment);
    return true;
}

}  // namespace brindlet_model
