// Scripts of participant records (each decoded from the input as a record kind and a
// body), value changes, renders and rights changes run against a model with two
// participants. Whatever either participant sends, every copy a participant keeps by
// applying its records in order must equal the view the model believes it sent, and
// that view must be the participant's projection of the domain's current value.
#include "brindlet_model/core.hpp"
#include "brindlet_model/host/program.hpp"
#include "brindlet_model/host/state.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace brindlet_model;

class FuzzProgram final : public Program {
public:
    HostState state;
    // The whole value render_host returns. It lives across steps, so a key set by one step stays
    // in later renders until it is overwritten or, for `share`, erased by forget_sources.
    Map extra;

    HostState& host_state() override { return state; }
    Value render_host() override { return Value(extra); }
    void end_session(std::string_view, EndReason, bool, std::int64_t) override {}
    void forget_sources() override { extra.erase("share"); }
};

// For known literals: parse's result is dereferenced unchecked, so each text must be a valid
// pattern.
std::vector<Pattern> patterns_of(std::initializer_list<const char*> texts) {
    std::vector<Pattern> out;
    for (const char* text : texts) out.push_back(*Pattern::parse(text));
    return out;
}

// Bit 0 picks the person, bits 1 and 2 the paths. Byte 3 gives the owner case 1: `share` and
// people's names in host, with no entry for device. Case 2 lists host with an empty pattern list
// instead, so both a missing domain and an empty one occur.
Grant grant_choice(std::uint8_t byte) {
    Grant grant;
    grant.person = byte & 1 ? "owner" : "p2";
    switch ((byte >> 1) % 4) {
        case 0: grant.paths = {{"host", patterns_of({"*"})}, {"device", patterns_of({""})}}; break;
        case 1: grant.paths = {{"host", patterns_of({"share", "people.*.name"})}}; break;
        case 2: grant.paths = {{"host", {}}, {"device", patterns_of({"a.*"})}}; break;
        default: grant.paths = {{"device", patterns_of({"a", "b"})}, {"host", patterns_of({"a"})}}; break;
    }
    grant.commands = {"*"};
    return grant;
}

Value value_choice(std::uint8_t byte) {
    Map root;
    Rows people;
    // Up to three rows, each taking its id from a two-bit window that slides by one bit, so ids
    // can repeat and a repeat is skipped. Byte 0x17 asks for three: the windows at bits 2, 3 and 4
    // give p1, p2 and p1, which leaves two rows, both named `b`.
    for (int i = 0; i < (byte & 3); ++i) {
        const std::string id = "p" + std::to_string((byte >> (2 + i)) & 3);
        if (people.find(id)) continue;
        Map row;
        row["id"] = id;
        row["name"] = std::string(1, static_cast<char>('a' + ((byte >> 4) & 3)));
        people.push(id, Value(std::move(row)));
    }
    root["people"] = Value(std::move(people));
    if (byte & 0x10) root["share"] = Value(Map{{"sources", Value(static_cast<std::int64_t>(byte >> 5))}});
    if (byte & 0x20) root["a"] = Value(Map{{"b", Value(static_cast<std::int64_t>(byte & 7))}});
    // The host domain is registered with this path as absent and device is not, so the same value
    // can project differently in the two.
    if (byte & 0x40) root["computer"] = Value(Map{{"secret", Value("s")}});
    return Value(std::move(root));
}

using Copies = std::map<std::pair<ParticipantId, std::string>, Value>;

// Plays the participants' side: applies the outbox to the copies in order, then compares each copy
// with the model's sent view and with a fresh projection. The outbox has to be drained first, or a
// copy would lag behind the view.
void check(FuzzProgram& program, Copies& copies) {
    Model& model = program.model();
    for (const Outgoing& out : model.take_outbox()) {
        if (const auto* snapshot = out.record.get_if<ModelRecord::Snapshot>()) {
            copies[{out.participant, snapshot->domain}] = *snapshot->value;
        } else if (const auto* patch = out.record.get_if<ModelRecord::Patch>()) {
            auto copy = copies.find({out.participant, patch->domain});
            // A patch needs a copy to work on, so one that comes before any snapshot or seeded
            // resume aborts.
            if (copy == copies.end() || !patch::apply(copy->second, *patch->ops)) std::abort();
        }
    }
    for (const auto& [key, copy] : copies) {
        const Participant* participant = model.participant(key.first);
        if (participant == nullptr) continue;
        auto sent = participant->sent.find(key.second);
        // Copies outlive a rights change, so a copied domain must keep its sent entry even if the
        // new grant doesn't name it.
        if (sent == participant->sent.end() || !(*sent->second.view == copy)) std::abort();
        const Domain* domain = model.domain(key.second);
        if (!(patch::project(*domain->value, participant->grant.paths, participant->open, domain->name,
                             domain->absent) == copy)) {
            std::abort();
        }
    }
}

/// A participant that resumes holds the revision it names: give its copy that state.
void seed_resume(FuzzProgram& program, Copies& copies, ParticipantId id, const ModelRecord::Open& open) {
    Model& model = program.model();
    const Participant* participant = model.participant(id);
    const Domain* domain = model.domain(open.domain);
    if (participant == nullptr || domain == nullptr || !open.since || !open.epoch) return;
    // The epoch is computed from the model's seed and the current grant, so a resume that names
    // another epoch gets no copy here.
    if (participant->sent.contains(open.domain) || *open.epoch != Grant::epoch(model.seed(), participant->grant)) return;
    for (const auto& [rev, value] : domain->history) {
        if (rev != *open.since) continue;
        // A local copy, since the model has yet to process the open: this domain's list becomes
        // the record's paths, and the other domains keep theirs.
        OpenPaths opened = participant->open;
        std::vector<Pattern>& list = opened[open.domain];
        list.clear();
        for (const std::string& text : open.paths) {
            if (auto pattern = Pattern::parse(text)) list.push_back(std::move(*pattern));
        }
        // Projects the value at the named revision, not the current one. If the history lacks that
        // revision no copy is made, and a patch without a snapshot before it would abort in check.
        copies[{id, open.domain}] = patch::project(*value, participant->grant.paths, opened, domain->name, domain->absent);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzProgram program;
    Model& model = program.model();
    DomainSpec host;
    host.name = "host";
    host.commands = {{"probe.touch", false, std::nullopt}, {"marks.set", false, std::string("marks")}};
    host.parts = {DomainPart{"marks", {Path{"marks"}}, {"marks.set"}}};
    host.lacking = {"marks"};
    host.absent = {Path{"computer", "secret"}};
    host.watched = {Path{"share", "sources"}};
    model.register_domain(std::move(host));
    DomainSpec device;
    device.name = "device";
    model.register_domain(std::move(device));
    // Participant 1 starts as `p2` with wide paths in both domains; participant 2 starts as the
    // owner with no device entry.
    model.add_participant(1, grant_choice(0));
    model.add_participant(2, grant_choice(3));
    Copies copies;

    std::size_t at = 0;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        const std::uint8_t op = next();
        // Bit 7 picks the participant for records and rights changes, and bits 0 and 1 the step.
        // For a value change bit 6 picks the domain: 0xC1 sets device, and its bit 7 has no
        // effect.
        const ParticipantId who = op & 0x80 ? 2 : 1;
        switch (op & 3) {
            case 0: {
                const std::uint8_t kind = next();
                const std::size_t length = std::min<std::size_t>(next(), size - at);
                auto record = ModelRecord::decode(kind, std::span<const std::uint8_t>(data + at, length));
                at += length;
                if (!record) break;
                const auto* open = record->get_if<ModelRecord::Open>();
                // Must run before the record does: the model may answer a resume with a patch,
                // which needs the older copy in place.
                if (open) seed_resume(program, copies, who, *open);
                Model::run_record(program, who, *record, HostContext{1});
                // An open the model ignored (a domain the grant has no patterns for)
                // leaves the participant without that copy.
                if (open && !model.participant(who)->sent.contains(open->domain)) copies.erase({who, open->domain});
                break;
            }
            case 1: model.set_value(op & 0x40 ? "device" : "host", value_choice(next())); break;
            case 2: {
                const std::uint8_t byte = next();
                // An even byte puts the `share` value under `people`, where value_choice puts
                // rows, so the key's shape can change between renders.
                program.extra.insert_or_assign(byte & 1 ? "share" : "people", value_choice(byte).get("share"));
                program.refresh_model();
                break;
            }
            default: model.rights_changed(who, grant_choice(next())); break;
        }
        // Runs after every step, refused records included, so a mismatch aborts at the step that
        // caused it.
        check(program, copies);
    }
    return 0;
}
