// Readers of the social domain's records and of a join's pass.
#include "brindlet_model/social.hpp"

#include <utility>

namespace brindlet_model {

namespace {

template <typename T>
using Read = std::expected<T, FieldError>;

// A record's map: `Null` reads as a map without fields (nullptr), any other case but
// `Map` is refused.
Read<const Map*> record_map(const Value& value) {
    // This is a success that holds nullptr. Callers therefore test the Read and not the pointer,
    // and pass the null map on to the field readers.
    if (value.is_null()) return nullptr;
    // The pointer leads into value and owns nothing, so value has to outlive each use of the map.
    if (const Map* map = value.if_map()) return map;
    return std::unexpected(FieldError::expected("map"));
}

// Gives the shared null Value both when there is no map and when the key is missing, so callers
// cannot tell these apart from a field that is present but null. The result is a reference into
// the map or to that shared Value, never a copy, and is valid only as long as the map is.
const Value& field_of(const Map* map, std::string_view field) {
    if (map == nullptr) return Value::null();
    auto it = map->find(field);
    return it == map->end() ? Value::null() : it->second;
}

// A required nested record.
template <typename T, typename Reader>
Read<T> read_record(const Map* map, std::string_view field, Reader reader) {
    // The reader runs even when the field is missing and then sees a null Value. Whether that
    // fails is up to the reader: read_requests takes it as two empty tables, while a record with
    // required fields is refused by the first of them.
    auto got = reader(field_of(map, field));
    if (!got) return std::unexpected(got.error().in_field(field));
    return std::move(*got);
}

// An optional nested record: missing or `Null` is none.
template <typename T, typename Reader>
Read<std::optional<T>> read_opt_record(const Map* map, std::string_view field, Reader reader) {
    const Value& v = field_of(map, field);
    // Null has to be caught before the reader runs, because record_map would accept it as a record
    // without fields. A value that is present but malformed is still an error and does not turn
    // into none.
    if (v.is_null()) return std::optional<T>{};
    auto got = reader(v);
    if (!got) return std::unexpected(got.error().in_field(field));
    return std::optional<T>(std::move(*got));
}

// A table: missing or `Null` is empty; rows read in order; the first failing row
// fails the table under its name.
template <typename T, typename Reader>
Read<std::vector<T>> read_table(const Map* map, std::string_view field, Reader reader) {
    const Value& v = field_of(map, field);
    std::vector<T> out;
    if (v.is_null()) return out;
    const Rows* rows = v.if_rows();
    // Only a value of the rows case is accepted; a plain list is refused here. Rendezvous doors
    // come as a list, which is why they have a loop of their own.
    if (rows == nullptr) return std::unexpected(FieldError::expected("rows").in_field(field));
    out.reserve(rows->size());
    for (const Row& row : *rows) {
        // Only row.value is read.
        auto got = reader(row.value);
        // The path gets the table's name but no row number, so a bad name in the third friend
        // reads "friends.name". Rows already read are dropped with out.
        if (!got) return std::unexpected(got.error().in_field(field));
        out.push_back(std::move(*got));
    }
    return out;
}

// Unwraps a field read into `out`, or returns its failure from the enclosing reader.
#define BRINDLET_TRY(out, expr)                                   \
    do {                                                          \
        auto brindlet_got_ = (expr);                              \
        if (!brindlet_got_) return std::unexpected(brindlet_got_.error()); \
        out = std::move(*brindlet_got_);                          \
    } while (0)

// The pattern the record readers below follow: start from a default record, get the map, then fill
// the members one by one. BRINDLET_TRY returns from the enclosing function at the first failure,
// so a half-filled record never gets out, and the order of the lines decides which of several bad
// fields is named. Here a record with neither field valid reports "id".
Read<PersonRef> person_ref(const Value& value) {
    PersonRef r;
    // m is declared outside the macro because BRINDLET_TRY assigns inside its own do block, where
    // a variable declared by it would end at once.
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.name, node::read_text(m, "name"));
    return r;
}

Read<ComputerRef> computer_ref(const Value& value) {
    ComputerRef r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.name, node::read_text(m, "name"));
    return r;
}

Read<Playing> playing(const Value& value) {
    Playing r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.title, node::read_text(m, "title"));
    BRINDLET_TRY(r.key, node::read_opt_text(m, "key"));
    return r;
}

// `playing` is a `Map` or absent: a `Null` is none here rather than an empty record.
Read<std::optional<Playing>> read_playing(const Map* map) {
    const Value& v = field_of(map, "playing");
    if (v.is_null()) return std::optional<Playing>{};
    if (!v.is_map()) return std::unexpected(FieldError::expected("map").in_field("playing"));
    // v is known to be a Map by now, so playing gets real fields to read. An empty map is not the
    // same as null here: it still goes through playing and has to supply a title.
    auto got = playing(v);
    if (!got) return std::unexpected(got.error().in_field("playing"));
    return std::optional<Playing>(std::move(*got));
}

Read<ThisDevice> this_device(const Value& value) {
    ThisDevice r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.name, node::read_text(m, "name"));
    BRINDLET_TRY(r.new_until, node::read_opt_int(m, "new_until"));
    BRINDLET_TRY(r.control_after, node::read_opt_int(m, "control_after"));
    return r;
}

Read<Me> read_me(const Value& value) {
    Me r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.name, node::read_text(m, "name"));
    BRINDLET_TRY(r.since, node::read_int(m, "since"));
    // The macro takes exactly two arguments. Commas inside the call's parentheses are fine, but a
    // second template argument between the angle brackets would be split off as a third macro
    // argument and would not compile.
    BRINDLET_TRY(r.device, read_record<ThisDevice>(m, "device", this_device));
    return r;
}

Read<FriendRequest> friend_request(const Value& value) {
    FriendRequest r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.from, read_record<PersonRef>(m, "from", person_ref));
    BRINDLET_TRY(r.at, node::read_int(m, "at"));
    return r;
}

// The mirror of friend_request: the same shape, but the person is read from "to" instead of
// "from".
Read<SentRequest> sent_request(const Value& value) {
    SentRequest r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.to, read_record<PersonRef>(m, "to", person_ref));
    BRINDLET_TRY(r.at, node::read_int(m, "at"));
    return r;
}

Read<Requests> read_requests(const Value& value) {
    Requests r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    // Both tables accept a missing map, so a null or empty value gives a Requests with two empty
    // lists and no error.
    BRINDLET_TRY(r.incoming, read_table<FriendRequest>(m, "incoming", friend_request));
    BRINDLET_TRY(r.outgoing, read_table<SentRequest>(m, "outgoing", sent_request));
    return r;
}

// The word first (a `Text`, or a `Map` with its `kind`), then the fields from the map;
// a bare word has no map, so its required fields fail.
Read<InviteTarget> invite_target(const Value& value) {
    InviteTarget r;
    // Reads the word from value itself and not from a field of a map, so an error raised here
    // carries no field name of its own; invite adds "target" through read_record.
    BRINDLET_TRY(r.kind, deserialize<InviteTarget::Kind>(value));
    // if_map is used instead of record_map because a bare text is allowed at this point, and
    // record_map would refuse it with "expected map".
    const Map* m = value.if_map();
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.name, node::read_text(m, "name"));
    return r;
}

Read<Invite> invite(const Value& value) {
    Invite r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.from, read_record<PersonRef>(m, "from", person_ref));
    BRINDLET_TRY(r.target, read_record<InviteTarget>(m, "target", invite_target));
    BRINDLET_TRY(r.expires_at, node::read_int(m, "expires_at"));
    return r;
}

Read<SquadMember> squad_member(const Value& value) {
    SquadMember r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.name, node::read_text(m, "name"));
    BRINDLET_TRY(r.here, node::read_bool(m, "here"));
    // None when absent, but a broken record fails the whole member, and with it the squad and the
    // root. The path grows by one name at each level: "name" becomes "let_in_by.name", then
    // "members.let_in_by.name", then "squads.members.let_in_by.name".
    BRINDLET_TRY(r.let_in_by, read_opt_record<PersonRef>(m, "let_in_by", person_ref));
    BRINDLET_TRY(r.since, node::read_int(m, "since"));
    return r;
}

Read<SquadShare> squad_share(const Value& value) {
    SquadShare r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.who, read_record<PersonRef>(m, "who", person_ref));
    BRINDLET_TRY(r.computer, read_opt_record<ComputerRef>(m, "computer", computer_ref));
    BRINDLET_TRY(r.since, node::read_int(m, "since"));
    BRINDLET_TRY(r.online, node::read_opt_bool(m, "online"));
    // Goes through read_playing, which takes the map and looks up "playing" itself, so the error
    // already carries the field name.
    BRINDLET_TRY(r.playing, read_playing(m));
    return r;
}

Read<SquadRequest> squad_request(const Value& value) {
    SquadRequest r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.from, read_record<PersonRef>(m, "from", person_ref));
    BRINDLET_TRY(r.at, node::read_int(m, "at"));
    BRINDLET_TRY(r.expires_at, node::read_int(m, "expires_at"));
    BRINDLET_TRY(r.was_removed, node::read_bool(m, "was_removed"));
    return r;
}

Read<Squad> squad(const Value& value) {
    Squad r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.name, node::read_text(m, "name"));
    BRINDLET_TRY(r.creator, read_record<PersonRef>(m, "creator", person_ref));
    BRINDLET_TRY(r.mine, read_enum<SquadRole>(m, "mine"));
    // An absent table gives an empty vector, so a squad without members, shares or requests is
    // read without error. One bad row in any of the three refuses the whole squad.
    BRINDLET_TRY(r.members, read_table<SquadMember>(m, "members", squad_member));
    BRINDLET_TRY(r.shares, read_table<SquadShare>(m, "shares", squad_share));
    BRINDLET_TRY(r.requests, read_table<SquadRequest>(m, "requests", squad_request));
    BRINDLET_TRY(r.link_reset_at, node::read_opt_int(m, "link_reset_at"));
    BRINDLET_TRY(r.since, node::read_int(m, "since"));
    return r;
}

Read<SquadAsk> squad_ask(const Value& value) {
    SquadAsk r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    // The squad is held as a ComputerRef, which has just the id and name this record needs. The
    // full record with members and shares is read by squad.
    BRINDLET_TRY(r.squad, read_record<ComputerRef>(m, "squad", computer_ref));
    BRINDLET_TRY(r.at, node::read_int(m, "at"));
    BRINDLET_TRY(r.expires_at, node::read_int(m, "expires_at"));
    return r;
}

Read<AccountDevice> account_device(const Value& value) {
    AccountDevice r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.name, node::read_text(m, "name"));
    BRINDLET_TRY(r.kind, read_enum<DeviceKind>(m, "kind"));
    BRINDLET_TRY(r.platform, node::read_opt_text(m, "platform"));
    BRINDLET_TRY(r.current, node::read_bool(m, "current"));
    BRINDLET_TRY(r.added_at, node::read_int(m, "added_at"));
    BRINDLET_TRY(r.last_active, node::read_opt_int(m, "last_active"));
    BRINDLET_TRY(r.sessions, node::read_int(m, "sessions"));
    BRINDLET_TRY(r.new_until, node::read_opt_int(m, "new_until"));
    BRINDLET_TRY(r.control_after, node::read_opt_int(m, "control_after"));
    BRINDLET_TRY(r.confirmed_by, node::read_opt_text(m, "confirmed_by"));
    // A plain optional text, unlike the "computer" of squad_share, which is a nested record with
    // id and name.
    BRINDLET_TRY(r.computer, node::read_opt_text(m, "computer"));
    return r;
}

Read<LinkRequest> link_request(const Value& value) {
    LinkRequest r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.name, node::read_text(m, "name"));
    BRINDLET_TRY(r.platform, node::read_opt_text(m, "platform"));
    BRINDLET_TRY(r.browser, node::read_opt_text(m, "browser"));
    BRINDLET_TRY(r.at, node::read_int(m, "at"));
    BRINDLET_TRY(r.expires_at, node::read_int(m, "expires_at"));
    // read_text_list takes a Value and knows no field name, so the lookup and the naming are done
    // by hand. BRINDLET_TRY would pass the error on without "words" in its path.
    auto words = read_text_list(field_of(m, "words"));
    if (!words) return std::unexpected(words.error().in_field("words"));
    r.words = std::move(*words);
    return r;
}

Read<MyComputer> my_computer(const Value& value) {
    MyComputer r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.name, node::read_text(m, "name"));
    BRINDLET_TRY(r.online, node::read_bool(m, "online"));
    // Optional, unlike the role in squad or the kind in account_device, which go through
    // read_enum.
    BRINDLET_TRY(r.scope, read_opt_enum<Scope>(m, "scope"));
    BRINDLET_TRY(r.sharing, node::read_bool(m, "sharing"));
    BRINDLET_TRY(r.playing, read_playing(m));
    BRINDLET_TRY(r.relay, node::read_opt_text(m, "relay"));
    return r;
}

Read<RecoveryState> recovery_state(const Value& value) {
    RecoveryState r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.left, node::read_int(m, "left"));
    BRINDLET_TRY(r.total, node::read_int(m, "total"));
    BRINDLET_TRY(r.made_at, node::read_opt_int(m, "made_at"));
    return r;
}

Read<Revocation> revocation(const Value& value) {
    Revocation r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.what, read_enum<RevocationKind>(m, "what"));
    BRINDLET_TRY(r.who, node::read_text(m, "who"));
    BRINDLET_TRY(r.squad, node::read_opt_text(m, "squad"));
    BRINDLET_TRY(r.at, node::read_int(m, "at"));
    return r;
}

Read<PassKey> pass_key(const Value& value) {
    PassKey r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.key, node::read_text(m, "key"));
    return r;
}

// Reads the addresses of a join. Missing or null doors leave the list empty; any other value has
// to be a list whose doors all read well.
Read<Rendezvous> rendezvous(const Value& value) {
    Rendezvous r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    const Value& doors = field_of(m, "doors");
    if (!doors.is_null()) {
        // The doors are bare values in a List, not Rows, so read_table cannot be used for them.
        const List* list = doors.if_list();
        if (list == nullptr) return std::unexpected(FieldError::expected("list").in_field("doors"));
        r.doors.reserve(list->size());
        for (const Value& door : *list) {
            // Whatever goes wrong in a door, its error is replaced by a bad_field on the list. A
            // bad port in the second door is reported as "doors", and as "reach.doors" once
            // JoinPass has added its own name.
            auto got = Door::from_value(door);
            // The door's own field is not named: the list fails as a whole.
            if (!got) return std::unexpected(FieldError::bad_field("doors"));
            r.doors.push_back(std::move(*got));
        }
    }
    BRINDLET_TRY(r.relay, node::read_opt_text(m, "relay"));
    return r;
}

}  // namespace

// Static, with the same signature as the local readers, so Friend can pass its address to
// read_table for the "hosting" rows.
std::expected<FriendComputer, FieldError> FriendComputer::from_value(const Value& value) {
    FriendComputer r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.name, node::read_text(m, "name"));
    BRINDLET_TRY(r.sharing, node::read_bool(m, "sharing"));
    BRINDLET_TRY(r.playing, read_playing(m));
    return r;
}

std::expected<Friend, FieldError> Friend::from_value(const Value& value) {
    Friend r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.id, node::read_text(m, "id"));
    BRINDLET_TRY(r.name, node::read_text(m, "name"));
    BRINDLET_TRY(r.online, node::read_bool(m, "online"));
    BRINDLET_TRY(r.since, node::read_int(m, "since"));
    // A friend with no "hosting" field gets an empty vector. One bad computer fails the friend,
    // and through the "friends" table the whole root.
    BRINDLET_TRY(r.hosting, read_table<FriendComputer>(m, "hosting", &FriendComputer::from_value));
    BRINDLET_TRY(r.default_level, node::read_level(m, "default_level"));
    BRINDLET_TRY(r.point_and_draw, node::read_bool(m, "point_and_draw"));
    return r;
}

// Reads the whole social state in one pass, and it is all or nothing: the first bad field anywhere
// below ends the read, and no partial root is returned. The single records go through read_record
// and are always handed to their reader, while the lists go through read_table and may be absent.
// A new list needs a row reader above and one line here.
std::expected<SocialRoot, FieldError> SocialRoot::from_value(const Value& value) {
    SocialRoot r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.me, read_record<Me>(m, "me", read_me));
    BRINDLET_TRY(r.friends, read_table<Friend>(m, "friends", &Friend::from_value));
    // If "requests" is missing, read_requests still succeeds with both of its lists empty.
    BRINDLET_TRY(r.requests, read_record<Requests>(m, "requests", read_requests));
    BRINDLET_TRY(r.invites, read_table<Invite>(m, "invites", invite));
    BRINDLET_TRY(r.squads, read_table<Squad>(m, "squads", squad));
    BRINDLET_TRY(r.asks, read_table<SquadAsk>(m, "asks", squad_ask));
    BRINDLET_TRY(r.devices, read_table<AccountDevice>(m, "devices", account_device));
    BRINDLET_TRY(r.link_requests, read_table<LinkRequest>(m, "link_requests", link_request));
    BRINDLET_TRY(r.computers, read_table<MyComputer>(m, "computers", my_computer));
    BRINDLET_TRY(r.recovery, read_record<RecoveryState>(m, "recovery", recovery_state));
    BRINDLET_TRY(r.revocations, read_table<Revocation>(m, "revocations", revocation));
    BRINDLET_TRY(r.pass_keys, read_table<PassKey>(m, "pass_keys", pass_key));
    return r;
}

// The reading side of list_to_value. The five keys here must match the ones written there, or a
// list of doors written by this program would not read back.
std::expected<Door, FieldError> Door::from_value(const Value& value) {
    Door r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.kind, read_enum<DoorKind>(m, "kind"));
    BRINDLET_TRY(r.protocol, read_enum<DoorProtocol>(m, "protocol"));
    BRINDLET_TRY(r.host, node::read_text(m, "host"));
    BRINDLET_TRY(r.port, node::read_int(m, "port"));
    BRINDLET_TRY(r.cert_sha256, node::read_text(m, "cert_sha256"));
    return r;
}

// Writes a bare List of maps without a "doors" key around it, so the caller has to place it under
// the right name. An empty vector gives an empty list and not null; the rendezvous reader takes
// both as no doors.
Value Door::list_to_value(const std::vector<Door>& doors) {
    List out;
    out.reserve(doors.size());
    for (const Door& d : doors) {
        // A fresh map for each door, since the one before has been moved into out.
        Map m;
        m.emplace("kind", to_value(d.kind));
        m.emplace("protocol", to_value(d.protocol));
        m.emplace("host", Value(d.host));
        m.emplace("port", Value(d.port));
        m.emplace("cert_sha256", Value(d.cert_sha256));
        out.emplace_back(std::move(m));
    }
    return Value(std::move(out));
}

// The computer and its owner are short references of id and name, read by the same readers as in
// the social records. A failure in them is reported as, for example, "owner.id".
std::expected<JoinPass, FieldError> JoinPass::from_value(const Value& value) {
    JoinPass r;
    const Map* m = nullptr;
    BRINDLET_TRY(m, record_map(value));
    BRINDLET_TRY(r.pass, node::read_text(m, "pass"));
    BRINDLET_TRY(r.computer, read_record<ComputerRef>(m, "computer", computer_ref));
    BRINDLET_TRY(r.owner, read_record<PersonRef>(m, "owner", person_ref));
    BRINDLET_TRY(r.expires_at, node::read_int(m, "expires_at"));
    // This "reach" is a record of doors and a relay, unlike the setting of that name, which holds
    // a mode.
    BRINDLET_TRY(r.reach, read_record<Rendezvous>(m, "reach", rendezvous));
    return r;
}

#undef BRINDLET_TRY

}  // namespace brindlet_model
