// Running the records participants send: open, close, ack and command.
#include "brindlet_model/core.hpp"
#include "lens.hpp"
#include "brindlet_model/host/program.hpp"
#include "brindlet_model/host/state.hpp"

#include <algorithm>

namespace brindlet_model {

namespace {

/// The texts that parse as patterns, in order; the others are dropped without a word.
std::vector<Pattern> parse_patterns(const std::vector<std::string>& texts) {
    std::vector<Pattern> out;
    out.reserve(texts.size());
    for (const std::string& text : texts) {
        if (auto pattern = Pattern::parse(text)) out.push_back(std::move(*pattern));
    }
    return out;
}

bool reaches_with_patterns(const Grant& grant, std::string_view domain) {
    for (const auto& [name, patterns] : grant.paths) {
        // The first entry with this name decides, and one without patterns counts as not reaching
        // the domain.
        if (name == domain) return !patterns.empty();
    }
    return false;
}

}  // namespace

void Model::send_snapshot(ParticipantId id, Participant& participant, const Domain& domain) {
    SentView& sent = sent_entry(id, participant, domain);
    update_lens(sent, participant, domain);
    // Participants that see the domain alike share the view from their snapshot on.
    sent.view = lens_view(*sent.lens, domain, nullptr);
    // Kept in step with `view`: this is the revision that view shows.
    sent.rev = domain.rev;
    queue(id, ModelRecord::Snapshot{domain.name, domain.rev, Shared<Value>(sent.view)});
}

void Model::open(ParticipantId id, const ModelRecord::Open& open) {
    // If no text parses, the list is empty and the open still goes ahead with it.
    std::vector<Pattern> paths = parse_patterns(open.paths);
    Participant* participant = find_participant(id);
    Domain* domain = find_domain(open.domain);
    // Such a record is ignored without an answer, before any state has changed.
    if (participant == nullptr || domain == nullptr || !reaches_with_patterns(participant->grant, open.domain)) return;

    const std::uint64_t epoch = Grant::epoch(seed_, participant->grant);
    const bool has_view = participant->sent.contains(domain->name);
    auto opened = participant->open.find(domain->name);
    // Compared before the new list replaces the old one and `paths` is moved from. Order counts:
    // the same patterns in another order are not the same paths.
    const bool same_paths = opened != participant->open.end() && opened->second == paths;
    // Asked before these paths are noted: were copies of this epoch only ever made
    // with exactly these paths?
    const bool paths_match_copies = opened_only_with(epoch, domain->name, paths);
    // The new list replaces the earlier one instead of adding to it.
    auto now_open = participant->open.insert_or_assign(domain->name, std::move(paths)).first;
    note_opened(epoch, domain->name, now_open->second, domain->rev);

    if (open.since && open.epoch && !has_view) {
        auto held = std::find_if(domain->history.begin(), domain->history.end(),
                                 [&](const auto& entry) { return entry.first == *open.since; });
        // All three must hold, or the participant gets a full snapshot. With `since` 7 and a
        // history that starts at 8, for example, there is no value left to start from.
        if (*open.epoch == epoch && held != domain->history.end() && paths_match_copies) {
            // The participant's copy is that revision, made with these paths: start
            // from it and send what changed since, if anything.
            SentView& sent = sent_entry(id, *participant, *domain);
            update_lens(sent, *participant, *domain);
            // Rebuilds the view the participant already holds, from the old value. With `since` 7
            // and the domain at 9, the entry must stand at 7 before `publish_to` runs, or the
            // changes in between would not be seen as missing.
            sent.view = std::make_shared<const Value>(patch::project(*held->second, participant->grant.paths,
                                                                     participant->open, domain->name, domain->absent));
            sent.rev = held->first;
            publish_to(id, *participant, *domain);
        } else {
            send_snapshot(id, *participant, *domain);
        }
    } else if (has_view) {
        // `fresh` forces a full copy even when the paths are the same; without it, unchanged paths
        // send nothing here.
        if (open.fresh) {
            send_snapshot(id, *participant, *domain);
        } else if (!same_paths) {
            // The lens has to follow the new patterns before publishing, since they decide what
            // the participant sees.
            update_lens(participant->sent[domain->name], *participant, *domain);
            publish_to(id, *participant, *domain);
        }
    } else {
        send_snapshot(id, *participant, *domain);
    }
    update_watches();
}

void Model::close(ParticipantId id, const ModelRecord::Close& close) {
    std::vector<Pattern> paths = parse_patterns(close.paths);
    Participant* participant = find_participant(id);
    if (participant == nullptr) return;
    auto opened = participant->open.find(close.domain);
    if (opened == participant->open.end()) return;
    // Removes only patterns equal to a closed one; a broader open pattern is not narrowed. The
    // entry stays in `open` even when its list becomes empty, so `opened` remains valid below.
    std::erase_if(opened->second, [&](const Pattern& pattern) {
        return std::find(paths.begin(), paths.end(), pattern) != paths.end();
    });
    const Domain* domain = this->domain(close.domain);
    // A domain that is not found is still noted, with revision 0, but nothing is published for it.
    note_opened(Grant::epoch(seed_, participant->grant), opened->first, opened->second,
                domain != nullptr ? domain->rev : 0);
    if (domain != nullptr) {
        if (auto sent = participant->sent.find(domain->name); sent != participant->sent.end()) {
            update_lens(sent->second, *participant, *domain);
        }
        publish_to(id, *participant, *domain);
    }
    update_watches();
}

// Acts on four kinds of record and ignores the rest. Open and close refresh the program's sources
// afterwards, because they change which patterns are open.
void Model::run_record(Program& program, ParticipantId id, const ModelRecord& record, const HostContext& context) {
    Model& model = program.model();
    if (const auto* ack = record.get_if<ModelRecord::Ack>()) {
        model.ack(id, ack->id);
    } else if (const auto* open = record.get_if<ModelRecord::Open>()) {
        model.open(id, *open);
        program.refresh_sources();
    } else if (const auto* close = record.get_if<ModelRecord::Close>()) {
        model.close(id, *close);
        program.refresh_sources();
    } else if (const auto* command = record.get_if<ModelRecord::Command>()) {
        auto domain = model.check_command(id, command->name, command->if_rev);
        if (!domain) {
            // A refused command is answered at once with revision 0 and never reaches
            // `run_command`.
            model.queue(id, ModelRecord::Answer{command->id, 0, std::unexpected(std::move(domain.error()))});
            return;
        }
        const Caller caller = Caller::of(id, model.participant(id)->grant);
        auto result = HostState::run_command(program, caller, command->name, command->args, context);
        // Rendering publishes what the command changed, so its patches go out before
        // its answer, and the answer's revision is the newest the participant has.
        program.refresh_model();
        // There is no branch on `result`: the refresh and this answer follow whatever the command
        // returned.
        program.model().queue_answer_rev(id, command->id, *domain, std::move(result));
    }
}

}  // namespace brindlet_model
