/*
 * Turns model values and outgoing records into one-line texts, builds grants, domain specs and
 * client records, and plays scripts against a model. A script joins participants and sends
 * records, then `out` drains the outbox, writes a line for each record and replays snapshots and
 * patches on the copies kept per participant and domain. After the replay, `out` compares these
 * copies with the model's own record of what it sent and with a fresh projection of the domain's
 * value. A script that calls `out` therefore also checks synchronization, even when it ignores the
 * lines. A patch needs a copy to work on, from an earlier snapshot or from `set_copy`.
 */
#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace brindlet_model::testing {

namespace {

// Appends to `out` instead of returning a text, so that the caller can write "name=" first. Commas
// inside a text are not escaped: {"a,b"} and {"a", "b"} both give a,b.
void join_texts(const std::vector<std::string>& texts, std::string& out) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) out += ",";
        out += texts[i];
    }
}

// The op's word and path come first, then what its kind carries. Inserting row r1 at 0 with value
// 5 ends in " r1@0=5", moving it to 2 ends in " r1@2", and setting 5 ends in "=5". An op of
// another kind stops after the path.
void op_text(const PatchOp& op, std::string& out) {
    out += op.word();
    out += " ";
    out += op.path().to_text();
    if (const auto* set = std::get_if<PatchOp::Set>(&op.op)) {
        out += "=" + value_text(set->value);
    } else if (const auto* insert = std::get_if<PatchOp::Insert>(&op.op)) {
        out += " " + insert->id + "@" + std::to_string(insert->at) + "=" + value_text(insert->value);
    } else if (const auto* move = std::get_if<PatchOp::Move>(&op.op)) {
        out += " " + move->id + "@" + std::to_string(move->at);
    }
}

// The parameters follow the code without a space, as in busy{n:1}. With no parameters the code
// stands alone, not followed by {}.
void error_text(const CommandError& error, std::string& out) {
    out += error.code;
    if (!error.params.empty()) out += value_text(Value(error.params));
}

}  // namespace

// Recurses through lists, maps and rows. The brackets and quotes keep kinds apart: 1 differs from
// "1", and an empty map {} from empty rows <>. `Scenario::out` compares values through this text,
// so a change that gives two kinds the same form would weaken that check. Quotes and separators
// inside texts and keys are not escaped.
std::string value_text(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return value.as_bool() ? "true" : "false";
        case Value::Kind::Int: return std::to_string(value.as_int());
        case Value::Kind::Text: return "\"" + value.as_text() + "\"";
        case Value::Kind::Bytes: {
            static const char digits[] = "0123456789abcdef";
            std::string out = "h'";
            for (std::uint8_t b : value.as_bytes()) {
                // High half first, so that 0x0f gives 0f and each byte takes two digits.
                out.push_back(digits[b >> 4]);
                out.push_back(digits[b & 15]);
            }
            return out + "'";
        }
        case Value::Kind::List: {
            std::string out = "[";
            bool first = true;
            for (const Value& item : value.as_list()) {
                if (!first) out += ",";
                first = false;
                out += value_text(item);
            }
            return out + "]";
        }
        case Value::Kind::Map: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, item] : value.as_map()) {
                if (!first) out += ",";
                first = false;
                out += key + ":" + value_text(item);
            }
            return out + "}";
        }
        case Value::Kind::Rows: {
            std::string out = "<";
            bool first = true;
            for (const Row& row : value.as_rows()) {
                if (!first) out += ",";
                first = false;
                // The id printed here is the row's own, which is separate from an `id` field in
                // its value. Rows from `render_host` show both, as in <a:{...,id:"a",...}>.
                out += row.id + ":" + value_text(row.value);
            }
            return out + ">";
        }
    }
    // Reached when the kind matches no case above. Without it such a value would run off the end
    // of a function that has to return a text.
    return "?";
}

// Tests compare these lines literally, so a change of spacing or order here breaks their expected
// texts.
std::string describe(const Outgoing& outgoing) {
    std::string out = "p" + std::to_string(outgoing.participant) + " ";
    const ModelRecord& record = outgoing.record;
    if (const auto* domains = record.get_if<ModelRecord::Domains>()) {
        out += "Domains";
        for (const DomainHeader& header : domains->domains) {
            out += " " + header.name + "{";
            std::string fields;
            // An empty list leaves no trace. The separator depends on `fields` and not on `out`,
            // which already holds the header's name and "{". With paths a and b and the command c
            // the result is {paths=a,b commands=c}.
            auto add = [&](const char* name, const std::vector<std::string>& list) {
                if (list.empty()) return;
                if (!fields.empty()) fields += " ";
                fields += name;
                fields += "=";
                join_texts(list, fields);
            };
            add("paths", header.paths);
            add("absent", header.absent);
            add("commands", header.commands);
            add("moments", header.moments);
            add("facts", header.facts);
            out += fields + "}";
        }
    } else if (const auto* snapshot = record.get_if<ModelRecord::Snapshot>()) {
        out += "Snapshot " + snapshot->domain + "@" + std::to_string(snapshot->rev) + " " + value_text(*snapshot->value);
    } else if (const auto* patch = record.get_if<ModelRecord::Patch>()) {
        out += "Patch " + patch->domain + "@" + std::to_string(patch->rev);
        for (std::size_t i = 0; i < patch->ops->size(); ++i) {
            // A space leads to the first op and "; " to the later ones, so a patch without ops
            // ends right after its revision.
            out += i == 0 ? " " : "; ";
            op_text((*patch->ops)[i], out);
        }
    } else if (const auto* moment = record.get_if<ModelRecord::Moment>()) {
        out += "Moment " + moment->id + " " + moment->kind + " at=" + std::to_string(moment->at) + " " +
               value_text(moment->data) + (moment->durable ? " durable" : "");
    } else if (const auto* answer = record.get_if<ModelRecord::Answer>()) {
        out += "Answer #" + std::to_string(answer->id) + "@" + std::to_string(answer->rev) + " ";
        // A result is marked with "ok", while an error starts directly with its code, as in "p1
        // Answer #7@3 ok {}" for a success with an empty map.
        if (answer->result) {
            out += "ok " + value_text(*answer->result);
        } else {
            error_text(answer->result.error(), out);
        }
    } else if (const auto* fact = record.get_if<ModelRecord::Fact>()) {
        out += "Fact " + fact->kind + " " + value_text(fact->data);
    } else {
        // Gives the number of a kind not handled above, so that it shows up in a compared outbox
        // instead of as a blank line.
        out += "record kind " + std::to_string(record.kind());
    }
    return out;
}

std::vector<Pattern> patterns(std::initializer_list<const char*> texts) {
    std::vector<Pattern> out;
    for (const char* text : texts) {
        auto pattern = Pattern::parse(text);
        if (!pattern) {
            std::fprintf(stderr, "bad pattern fixture: %s\n", text);
            // Stops the whole test binary. Skipping the bad text instead would leave a grant with
            // fewer patterns than the test wrote, and the test would fail later for an
            // unrelated-looking reason.
            std::abort();
        }
        out.push_back(std::move(*pattern));
    }
    return out;
}

Grant grant_of(std::string person,
               std::initializer_list<std::pair<const char*, std::initializer_list<const char*>>> paths,
               std::vector<std::string> commands, std::vector<std::string> moments, std::vector<std::string> facts) {
    Grant grant;
    grant.person = std::move(person);
    // Naming a domain twice adds two entries and does not merge them.
    for (const auto& [domain, texts] : paths) grant.paths.emplace_back(domain, patterns(texts));
    grant.commands = std::move(commands);
    grant.moments = std::move(moments);
    grant.facts = std::move(facts);
    // Set for every grant built here. A test that needs a grant without it has to clear it on the
    // result.
    grant.may_widen = true;
    return grant;
}

Value map_of(std::initializer_list<std::pair<const char*, Value>> items) {
    Map map;
    // A key given twice keeps its last value. The items of an initializer list are const, so the
    // values are copied into the map and not moved.
    for (const auto& [key, value] : items) map.insert_or_assign(key, value);
    return Value(std::move(map));
}

// `lacking` is the one piece a test can vary. The link between the marks commands and their part
// is written twice, in the command's third field and in the part's own command list, so a rename
// has to change both.
DomainSpec host_spec(std::vector<std::string> lacking) {
    DomainSpec spec;
    spec.name = "host";
    spec.version = 3;
    spec.commands = {
        {"share.set_source", false, std::nullopt}, {"person.remove", false, std::nullopt},
        {"probe.touch", false, std::nullopt},      {"marks.set", false, std::string("marks")},
        {"marks.clear", false, std::string("marks")}, {"secret.reset", true, std::nullopt},
    };
    spec.moments = {{"person.left", true}, {"session.ended", false}, {"session.removed", false}};
    spec.facts = {"facts.voice"};
    spec.parts = {DomainPart{"marks", {Path{"marks"}}, {"marks.set", "marks.clear"}}};
    spec.absent = {Path{"computer", "secret"}};
    spec.lacking = std::move(lacking);
    // Two paths are watched, share.sources and apps.
    spec.watched = {Path{"share", "sources"}, Path{"apps"}};
    return spec;
}

DomainSpec device_spec() {
    DomainSpec spec;
    spec.name = "device";
    spec.version = 1;
    spec.commands = {{"device.rename", false, std::nullopt}};
    spec.moments = {{"device.seen", false}};
    return spec;
}

// Starts from a copy of `extra`, so rendering leaves the test's own entries untouched. The rows
// replace a "people" entry of `extra`, but with nobody in the state such an entry stays as it is.
// `renders` counts the calls, so tests can see whether a render took place.
Value TestProgram::render_host() {
    ++renders;
    Map host = extra;
    Rows rows;
    for (const PersonRow& row : state.people) {
        Map fields;
        fields.emplace("id", Value(row.id));
        fields.emplace("name", Value(row.name));
        fields.emplace("level", Value(word(row.level)));
        fields.emplace("came_by", Value(word(row.came_by)));
        fields.emplace("clipboard", Value(row.clipboard));
        rows.push(row.id, Value(std::move(fields)));
    }
    if (!rows.empty()) host.insert_or_assign("people", Value(std::move(rows)));
    return Value(std::move(host));
}

// Records the call before telling the moment. A removal that did not come through a view link
// gives session.removed with an empty map. Every other case, including a removal through a view
// link, gives session.ended with a code worked out from both the reason and the link flag.
void TestProgram::end_session(std::string_view person, EndReason reason, bool via_view_link, std::int64_t now) {
    ended.push_back(Ended{std::string(person), reason, via_view_link, now});
    if (reason == EndReason::Removed && !via_view_link) {
        model().tell_moment(person, "session.removed", now, Value(Map{}));
    } else {
        model().tell_moment(person, "session.ended", now, map_of({{"code", Value(end_code(reason, via_view_link))}}));
    }
}

Scenario::Scenario(std::vector<std::string> lacking) {
    model().register_domain(host_spec(std::move(lacking)));
    model().register_domain(device_spec());
}

void Scenario::join(ParticipantId id, Grant grant) { model().add_participant(id, std::move(grant)); }

// The order matters: the participant goes first so that the recount of watches no longer includes
// it, and the program refreshes its sources after that recount. Dropping the copies keeps a later
// participant with the same id from starting with old data.
void Scenario::leave(ParticipantId id) {
    model().remove_participant(id);
    model().update_watches();
    program.refresh_sources();
    std::erase_if(copies_, [&](const auto& entry) { return entry.first.first == id; });
}

// Runs the record at once, but the participants' copies stay as they were until `out` takes the
// outbox.
void Scenario::send(ParticipantId id, ModelRecord record, std::int64_t now) {
    Model::run_record(program, id, record, HostContext{now});
}

std::vector<std::string> Scenario::out() {
    last_ = model().take_outbox();
    std::vector<std::string> lines;
    for (const Outgoing& outgoing : last_) {
        lines.push_back(describe(outgoing));
        if (const auto* snapshot = outgoing.record.get_if<ModelRecord::Snapshot>()) {
            // A snapshot replaces the whole copy, whatever was held before, so it also serves as a
            // restart.
            copies_[{outgoing.participant, snapshot->domain}] = *snapshot->value;
        } else if (const auto* patch = outgoing.record.get_if<ModelRecord::Patch>()) {
            auto copy = copies_.find({outgoing.participant, patch->domain});
            if (copy == copies_.end()) {
                ADD_FAILURE() << "patch before any snapshot: " << lines.back();
                // The failure is not fatal and the loop goes on, so the returned lines still cover
                // the whole outbox.
                continue;
            }
            // Changes the stored copy in place, so that a later patch in the same outbox builds on
            // this one.
            auto applied = patch::apply(copy->second, *patch->ops);
            if (!applied) ADD_FAILURE() << "patch does not apply: " << applied.error().to_text();
        }
    }
    // Every copy equals what the model believes it sent, and that is the participant's
    // projection of the domain's current value.
    for (const auto& [key, copy] : copies_) {
        const Participant* participant = model().participant(key.first);
        // `set_copy` can store a copy before its participant joins, and then there is nothing to
        // compare it with yet.
        if (participant == nullptr) continue;
        auto sent = participant->sent.find(key.second);
        // Copies from `set_copy` are checked too: once the participant has joined, the model needs
        // a sent entry for that domain by the time `out` runs.
        if (sent == participant->sent.end()) {
            ADD_FAILURE() << "p" << key.first << " holds a copy of " << key.second << " the model never sent";
            continue;
        }
        // Differs when the records, once replayed, do not lead to the view the model holds as
        // sent.
        EXPECT_EQ(value_text(copy), value_text(*sent->second.view)) << "p" << key.first << " " << key.second;
        const Domain* domain = model().domain(key.second);
        Value now = patch::project(*domain->value, participant->grant.paths, participant->open, domain->name,
                                   domain->absent);
        // Catches what the comparison above cannot: a domain value that changed without the change
        // being sent. Copy and sent view would still agree, but both would be behind the
        // projection.
        EXPECT_EQ(value_text(copy), value_text(now)) << "p" << key.first << " " << key.second << " is stale";
    }
    return lines;
}

// Gives a reference into the stored copies, or the shared null. A later `out` can change the value
// behind it, and `leave` ends its life, so a test that wants the earlier state has to copy it.
const Value& Scenario::copy(ParticipantId id, std::string_view domain) const {
    auto it = copies_.find({id, std::string(domain)});
    return it == copies_.end() ? Value::null() : it->second;
}

ModelRecord open_of(std::string domain, std::vector<std::string> paths, std::optional<std::uint64_t> since,
                    std::optional<std::uint64_t> epoch, bool fresh) {
    // `since` and `epoch` have the same type, so swapping them still compiles.
    return ModelRecord::Open{std::move(domain), std::move(paths), since, epoch, fresh};
}

ModelRecord close_of(std::string domain, std::vector<std::string> paths) {
    return ModelRecord::Close{std::move(domain), std::move(paths)};
}

ModelRecord command_of(std::uint64_t id, std::string name, std::optional<std::uint64_t> if_rev) {
    return ModelRecord::Command{id, std::move(name), Value(Map{}), if_rev};
}

}  // namespace brindlet_model::testing
