/*
 * Turns model records into CBOR map bodies and back. encode_into visits the record held and picks
 * the matching write_record overload, while decode picks a reader by the kind number, parses the
 * body and hands its map over. The kind is not part of the body, so it has to travel beside it.
 * Readers look fields up by name, which makes them indifferent to key order and to extra keys, and
 * the first bad field ends the decoding with a RecordError.
 */
#include "brindlet_model/record.hpp"

#include <fmt/format.h>

#include <string_view>

namespace brindlet_model {

// Which member carries the detail depends on kind. An unknown op keeps its word in field, the same
// member that names a bad field.
std::string RecordError::to_text() const {
    switch (kind) {
        case Kind::Cbor:
            return fmt::format("cbor: {}", cbor.fmt());
        case Kind::BadField:
            return fmt::format("bad field {}", field);
        case Kind::UnknownKind:
            return fmt::format("unknown record schema {}", record_kind);
        case Kind::UnknownOp:
            return fmt::format("unknown patch op {}", field);
    }
    return {};
}

namespace {

// ---- Writing. Every body is a map whose keys are written here in byte order, which
// is the order a `Map` of the same fields would keep.

struct Writer {
    // Borrowed, so the buffer must outlive the writer. Output is appended to whatever it already
    // holds.
    Bytes& out;

    // Writes only the head of the map. The caller must follow with exactly this many key and value
    // pairs, since nothing here checks the count; map(2) is the single byte a2.
    void map(std::size_t entries) { cbor::write_head(5, entries, out); }
    void key(std::string_view k) { text(k); }
    void text(std::string_view s) {
        cbor::write_head(3, s.size(), out);
        out.insert(out.end(), s.begin(), s.end());
    }
    void integer(std::int64_t n) { cbor::encode_value(Value(n), out); }
    // Counts have to fit in a signed 64-bit integer: from 2^63 up the cast gives a negative
    // number, which required_count and optional_count refuse.
    void count(std::uint64_t n) { integer(static_cast<std::int64_t>(n)); }
    // 0xf5 and 0xf4 are the one-byte CBOR encodings of true and false.
    void boolean(bool b) { out.push_back(b ? 0xf5 : 0xf4); }
    void value(const Value& v) { cbor::encode_value(v, out); }
    void texts(const std::vector<std::string>& list) {
        cbor::write_head(4, list.size(), out);
        for (const std::string& s : list) text(s);
    }
};

// A new field needs its place in byte order as well as a higher entry count in the head.
void write_header(Writer& w, const DomainHeader& h) {
    w.map(7);
    w.key("absent");
    w.texts(h.absent);
    w.key("commands");
    w.texts(h.commands);
    w.key("facts");
    w.texts(h.facts);
    w.key("moments");
    w.texts(h.moments);
    w.key("name");
    w.text(h.name);
    w.key("paths");
    w.texts(h.paths);
    w.key("version");
    w.integer(h.version);
}

void write_op(Writer& w, const PatchOp& op) {
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            // These two flags drive both the entry count and the branches below, so the two cannot
            // drift apart. Insert has 2 + 2 + 1 = 5 entries, Move 4, Set 3 and Remove 2.
            constexpr bool has_row = std::is_same_v<T, PatchOp::Insert> || std::is_same_v<T, PatchOp::Move>;
            constexpr bool has_value = std::is_same_v<T, PatchOp::Set> || std::is_same_v<T, PatchOp::Insert>;
            w.map(2 + (has_row ? 2 : 0) + (has_value ? 1 : 0));
            // Has to be if constexpr: the lambda is compiled once for each op type, and the
            // discarded branch lets a type do without at and id.
            if constexpr (has_row) {
                w.key("at");
                w.count(o.at);
                w.key("id");
                w.text(o.id);
            }
            w.key("op");
            w.text(op.word());
            w.key("path");
            w.text(o.path.to_text());
            if constexpr (has_value) {
                w.key("value");
                w.value(o.value);
            }
        },
        op.op);
}

void write_record(Writer& w, const ModelRecord::Domains& r) {
    w.map(2);
    w.key("domains");
    cbor::write_head(4, r.domains.size(), w.out);
    for (const DomainHeader& h : r.domains) write_header(w, h);
    w.key("epoch");
    w.count(r.epoch);
}

void write_record(Writer& w, const ModelRecord::Snapshot& r) {
    w.map(3);
    w.key("domain");
    w.text(r.domain);
    w.key("rev");
    w.count(r.rev);
    w.key("value");
    w.value(*r.value);
}

void write_record(Writer& w, const ModelRecord::Patch& r) {
    w.map(3);
    w.key("domain");
    w.text(r.domain);
    w.key("ops");
    cbor::write_head(4, r.ops->size(), w.out);
    for (const PatchOp& op : *r.ops) write_op(w, op);
    w.key("rev");
    w.count(r.rev);
}

void write_record(Writer& w, const ModelRecord::Moment& r) {
    w.map(5);
    w.key("at");
    // Written as a signed integer, not a count, which matches read_moment: it accepts a negative
    // time.
    w.integer(r.at);
    w.key("data");
    w.value(r.data);
    w.key("durable");
    w.boolean(r.durable);
    w.key("id");
    w.text(r.id);
    w.key("kind");
    w.text(r.kind);
}

void write_record(Writer& w, const ModelRecord::Open& r) {
    // The sum must mirror the conditions below. With epoch and since set and fresh false it is 2 +
    // 1 + 0 + 1 = 4. epoch and since are tested for presence, so a value of 0 is still written.
    w.map(2 + (r.epoch ? 1 : 0) + (r.fresh ? 1 : 0) + (r.since ? 1 : 0));
    w.key("domain");
    w.text(r.domain);
    if (r.epoch) {
        w.key("epoch");
        w.count(*r.epoch);
    }
    // Written only when true, because flag reads a missing key as false.
    if (r.fresh) {
        w.key("fresh");
        w.boolean(true);
    }
    w.key("paths");
    w.texts(r.paths);
    if (r.since) {
        w.key("since");
        w.count(*r.since);
    }
}

void write_record(Writer& w, const ModelRecord::Close& r) {
    w.map(2);
    w.key("domain");
    w.text(r.domain);
    w.key("paths");
    w.texts(r.paths);
}

void write_record(Writer& w, const ModelRecord::Ack& r) {
    w.map(1);
    w.key("id");
    w.text(r.id);
}

void write_record(Writer& w, const ModelRecord::Command& r) {
    w.map(3 + (r.if_rev ? 1 : 0));
    w.key("args");
    w.value(r.args);
    w.key("id");
    w.count(r.id);
    // Sits between id and name to keep the byte order, since "id" sorts before "if_rev".
    if (r.if_rev) {
        w.key("if_rev");
        w.count(*r.if_rev);
    }
    w.key("name");
    w.text(r.name);
}

// Both outcomes have three entries: error, id, rev or id, rev, value. The result is tested twice
// because error sorts before the shared keys and value after them.
void write_record(Writer& w, const ModelRecord::Answer& r) {
    w.map(3);
    if (!r.result) {
        w.key("error");
        w.map(2);
        w.key("code");
        w.text(r.result.error().code);
        w.key("params");
        w.map(r.result.error().params.size());
        for (const auto& [k, v] : r.result.error().params) {
            w.key(k);
            w.value(v);
        }
    }
    w.key("id");
    w.count(r.id);
    w.key("rev");
    w.count(r.rev);
    if (r.result) {
        w.key("value");
        w.value(*r.result);
    }
}

void write_record(Writer& w, const ModelRecord::Fact& r) {
    w.map(2);
    w.key("data");
    w.value(r.data);
    w.key("kind");
    w.text(r.kind);
}

// ---- Reading. The body map is ours after decoding, so field values are moved out.

template <typename T>
using Read = std::expected<T, RecordError>;

// The returned std::unexpected converts to any Read<T>, so readers of different result types can
// share it.
std::unexpected<RecordError> bad(std::string_view field) { return std::unexpected(RecordError::bad_field(field)); }

// Returns a pointer into the map, or null when the key is absent. A key holding a CBOR null still
// gives a pointer, and the callers below tell the two cases apart.
Value* find(Map& m, std::string_view key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

// Moves the string out of the map, so a key can be read usefully only once. An absent key and a
// value of another type give the same error.
Read<std::string> required_text(Map& m, std::string_view key) {
    Value* v = find(m, key);
    std::string* s = v ? v->if_text() : nullptr;
    if (s == nullptr) return bad(key);
    return std::move(*s);
}

// Zero is accepted; a negative number is refused before the cast could turn it into a huge count.
Read<std::uint64_t> required_count(Map& m, std::string_view key) {
    Value* v = find(m, key);
    const std::int64_t* n = v ? v->if_int() : nullptr;
    if (n == nullptr || *n < 0) return bad(key);
    return static_cast<std::uint64_t>(*n);
}

// Only presence is required: an explicit null passes and is returned as a null value.
Read<Value> required_value(Map& m, std::string_view key) {
    Value* v = find(m, key);
    if (v == nullptr) return bad(key);
    return std::move(*v);
}

// The fallback applies only to an absent key. An explicit null is returned as it is, so missing
// does not replace it.
Value optional_value(Map& m, std::string_view key, Value missing) {
    Value* v = find(m, key);
    return v ? std::move(*v) : std::move(missing);
}

// Absent and null both mean no value, but a wrong type or a negative number is still an error and
// not treated as absent.
Read<std::optional<std::uint64_t>> optional_count(Map& m, std::string_view key) {
    Value* v = find(m, key);
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
    const std::int64_t* n = v->if_int();
    if (n == nullptr || *n < 0) return bad(key);
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*n));
}

// Lenient, unlike the other readers: a missing key or a value that is not a boolean counts as
// false and raises no error.
bool flag(Map& m, std::string_view key) {
    Value* v = find(m, key);
    const bool* b = v ? v->if_bool() : nullptr;
    return b != nullptr && *b;
}

// Absent or null gives an empty list. A single item that is not text fails the whole list, and the
// error names the key, not the item.
Read<std::vector<std::string>> text_list(Map& m, std::string_view key) {
    std::vector<std::string> out;
    Value* v = find(m, key);
    if (v == nullptr || v->is_null()) return out;
    List* list = v->if_list();
    if (list == nullptr) return bad(key);
    out.reserve(list->size());
    for (Value& item : *list) {
        std::string* s = item.if_text();
        if (s == nullptr) return bad(key);
        out.push_back(std::move(*s));
    }
    return out;
}

// Declares var in the enclosing scope and returns from the enclosing function on error, so it
// expands to several statements and cannot be the body of an if without braces. On success var is
// still the std::expected, which is why the callers write *var. The closing semicolon comes from
// the call.
#define BRINDLET_TRY(var, expr)                           \
    auto var = (expr);                                    \
    if (!var) return std::unexpected(std::move(var.error()))

Read<DomainHeader> read_header(Value& element) {
    Map* m = element.if_map();
    if (m == nullptr) return bad("body");
    DomainHeader h;
    BRINDLET_TRY(name, required_text(*m, "name"));
    h.name = std::move(*name);
    Value* version = find(*m, "version");
    const std::int64_t* v = version ? version->if_int() : nullptr;
    // The range is checked before narrowing to 16 bits; without it 65536 would be stored as 0.
    if (v == nullptr || *v < 0 || *v > 65535) return bad("version");
    h.version = static_cast<std::uint16_t>(*v);
    // Pairs each key with the field it fills, so one loop reads all five lists and an error still
    // names the right key.
    std::pair<std::string_view, std::vector<std::string>*> lists[] = {
        {"paths", &h.paths}, {"absent", &h.absent}, {"commands", &h.commands}, {"moments", &h.moments},
        {"facts", &h.facts}};
    for (auto& [key, target] : lists) {
        BRINDLET_TRY(list, text_list(*m, key));
        *target = std::move(*list);
    }
    return h;
}

// Narrows to 32 bits after a range check; 4294967296 would otherwise become row 0.
Read<std::uint32_t> row_index(Map& m) {
    BRINDLET_TRY(at, required_count(m, "at"));
    if (*at > 0xffffffffULL) return bad("at");
    return static_cast<std::uint32_t>(*at);
}

// The path is read and parsed before the op word, so an element with both wrong reports the path.
// Each op then asks only for the fields it uses.
Read<PatchOp> read_op(Value& element) {
    Map* m = element.if_map();
    if (m == nullptr) return bad("body");
    BRINDLET_TRY(text, required_text(*m, "path"));
    std::optional<Path> path = Path::parse(*text);
    if (!path) return bad("path");
    BRINDLET_TRY(op, required_text(*m, "op"));
    if (*op == "remove") return PatchOp::Remove{std::move(*path)};
    if (*op == "insert") {
        BRINDLET_TRY(id, required_text(*m, "id"));
        BRINDLET_TRY(at, row_index(*m));
        BRINDLET_TRY(value, required_value(*m, "value"));
        return PatchOp::Insert{std::move(*path), std::move(*id), *at, std::move(*value)};
    }
    if (*op == "move") {
        BRINDLET_TRY(id, required_text(*m, "id"));
        BRINDLET_TRY(at, row_index(*m));
        return PatchOp::Move{std::move(*path), std::move(*id), *at};
    }
    if (*op == "set") {
        BRINDLET_TRY(value, required_value(*m, "value"));
        return PatchOp::Set{std::move(*path), std::move(*value)};
    }
    // The word goes into field, from where to_text prints it.
    return std::unexpected(RecordError{RecordError::Kind::UnknownOp, {}, std::move(*op), 0});
}

Read<ModelRecord> read_domains(Map& m) {
    ModelRecord::Domains r;
    Value* domains = find(m, "domains");
    List* list = domains ? domains->if_list() : nullptr;
    if (list == nullptr) return bad("domains");
    r.domains.reserve(list->size());
    // One bad header fails the whole record; no partial list is returned.
    for (Value& element : *list) {
        BRINDLET_TRY(header, read_header(element));
        r.domains.push_back(std::move(*header));
    }
    BRINDLET_TRY(epoch, required_count(m, "epoch"));
    r.epoch = *epoch;
    return r;
}

Read<ModelRecord> read_snapshot(Map& m) {
    BRINDLET_TRY(domain, required_text(m, "domain"));
    BRINDLET_TRY(rev, required_count(m, "rev"));
    BRINDLET_TRY(value, required_value(m, "value"));
    return ModelRecord::Snapshot{std::move(*domain), *rev, std::move(*value)};
}

Read<ModelRecord> read_patch(Map& m) {
    ModelRecord::Patch r;
    Value* ops = find(m, "ops");
    List* list = ops ? ops->if_list() : nullptr;
    if (list == nullptr) return bad("ops");
    // The ops are gathered in a plain vector and wrapped in Shared only once all have been read,
    // so the vector is complete before it goes behind the handle.
    std::vector<PatchOp> read;
    read.reserve(list->size());
    for (Value& element : *list) {
        BRINDLET_TRY(op, read_op(element));
        read.push_back(std::move(*op));
    }
    r.ops = Shared<std::vector<PatchOp>>(std::move(read));
    BRINDLET_TRY(domain, required_text(m, "domain"));
    BRINDLET_TRY(rev, required_count(m, "rev"));
    r.domain = std::move(*domain);
    r.rev = *rev;
    return r;
}

Read<ModelRecord> read_moment(Map& m) {
    BRINDLET_TRY(id, required_text(m, "id"));
    BRINDLET_TRY(kind, required_text(m, "kind"));
    // Read by hand because required_count would refuse a negative time.
    Value* at = find(m, "at");
    const std::int64_t* at_ms = at ? at->if_int() : nullptr;
    if (at_ms == nullptr) return bad("at");
    ModelRecord::Moment r{std::move(*id), std::move(*kind), *at_ms, optional_value(m, "data", Value()), false};
    r.durable = flag(m, "durable");
    return r;
}

Read<ModelRecord> read_open(Map& m) {
    BRINDLET_TRY(domain, required_text(m, "domain"));
    BRINDLET_TRY(paths, text_list(m, "paths"));
    BRINDLET_TRY(since, optional_count(m, "since"));
    BRINDLET_TRY(epoch, optional_count(m, "epoch"));
    return ModelRecord::Open{std::move(*domain), std::move(*paths), *since, *epoch, flag(m, "fresh")};
}

Read<ModelRecord> read_close(Map& m) {
    BRINDLET_TRY(domain, required_text(m, "domain"));
    BRINDLET_TRY(paths, text_list(m, "paths"));
    return ModelRecord::Close{std::move(*domain), std::move(*paths)};
}

Read<ModelRecord> read_ack(Map& m) {
    BRINDLET_TRY(id, required_text(m, "id"));
    return ModelRecord::Ack{std::move(*id)};
}

Read<ModelRecord> read_command(Map& m) {
    BRINDLET_TRY(id, required_count(m, "id"));
    BRINDLET_TRY(name, required_text(m, "name"));
    // A command without args gets an empty map, while an explicit null stays null.
    Value args = optional_value(m, "args", Value(Map{}));
    BRINDLET_TRY(if_rev, optional_count(m, "if_rev"));
    return ModelRecord::Command{*id, std::move(*name), std::move(args), *if_rev};
}

Read<ModelRecord> read_answer(Map& m) {
    std::expected<Value, CommandError> result;
    // The mere presence of error selects the failure branch. A null there is not a map and fails
    // the decoding, and a value key beside error is not looked at.
    if (Value* error = find(m, "error")) {
        Map* e = error->if_map();
        if (e == nullptr) return bad("body");
        BRINDLET_TRY(code, required_text(*e, "code"));
        CommandError ce{std::move(*code), {}};
        Value* params = find(*e, "params");
        // Params are optional: if they are absent or not a map, the error keeps its empty params
        // and decoding goes on.
        if (params != nullptr && params->is_map()) ce.params = std::move(params->as_map());
        result = std::unexpected(std::move(ce));
    } else {
        result = optional_value(m, "value", Value());
    }
    BRINDLET_TRY(id, required_count(m, "id"));
    BRINDLET_TRY(rev, required_count(m, "rev"));
    return ModelRecord::Answer{*id, *rev, std::move(result)};
}

Read<ModelRecord> read_fact(Map& m) {
    BRINDLET_TRY(kind, required_text(m, "kind"));
    return ModelRecord::Fact{std::move(*kind), optional_value(m, "data", Value())};
}

#undef BRINDLET_TRY

}  // namespace

// Appends only the body to out and returns the kind, which the caller must keep because decode
// needs both.
std::uint8_t ModelRecord::encode_into(Bytes& out) const {
    Writer w{out};
    std::visit([&](const auto& r) { write_record(w, r); }, record_);
    return kind();
}

ModelRecord::Encoded ModelRecord::encode() const {
    Encoded e;
    e.kind = encode_into(e.body);
    return e;
}

std::expected<ModelRecord, RecordError> ModelRecord::decode(std::uint8_t kind, std::span<const std::uint8_t> body) {
    using Reader = Read<ModelRecord> (*)(Map&);
    Reader reader = nullptr;
    // Each number must be the one kind() gives for the same record type, or an encoded record
    // would reach the wrong reader. The choice comes before parsing, so an unknown kind is
    // reported even when the body is malformed.
    switch (kind) {
        case 1: reader = read_domains; break;
        case 2: reader = read_snapshot; break;
        case 3: reader = read_patch; break;
        case 4: reader = read_moment; break;
        case 16: reader = read_open; break;
        case 17: reader = read_close; break;
        case 18: reader = read_ack; break;
        case 32: reader = read_command; break;
        case 33: reader = read_answer; break;
        case 48: reader = read_fact; break;
        default:
            return std::unexpected(RecordError{RecordError::Kind::UnknownKind, {}, {}, kind});
    }
    // value has to stay alive until the reader returns, since the reader works on the map inside
    // it and moves the fields out.
    auto value = cbor::decode(body);
    if (!value) return std::unexpected(RecordError{RecordError::Kind::Cbor, value.error(), {}, 0});
    Map* map = value->if_map();
    if (map == nullptr) return bad("body");
    return reader(*map);
}

ModelRecord::ModelRecord(const ModelRecord&) = default;
// With a noexcept move, a std::vector of records moves its elements when it grows instead of
// copying them.
ModelRecord::ModelRecord(ModelRecord&&) noexcept = default;
ModelRecord& ModelRecord::operator=(const ModelRecord&) = default;
ModelRecord& ModelRecord::operator=(ModelRecord&&) noexcept = default;
ModelRecord::~ModelRecord() = default;
bool operator==(const ModelRecord&, const ModelRecord&) = default;

}  // namespace brindlet_model
