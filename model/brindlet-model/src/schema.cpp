/*
 * Describes the model's types, commands, moments, facts and errors as data, and checks values
 * against that description. Definitions are gathered once into a map by name, and register_type
 * copies one from there into a Catalogue along with the types it refers to. catalogue() registers
 * the types in a fixed order, then adds the domains and the error table. conforms walks a value
 * alongside its type and reports the first mismatch with its path, while domain_specs reduces each
 * domain to the specs the model takes. Mistakes in the built-in definitions, such as a type
 * defined twice, abort the process.
 */
#include "brindlet_model/schema.hpp"

#include "brindlet_model/utf8.hpp"
#include "schema/library.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace brindlet_model {

namespace schema {

// --- TypeRef, TypeDef, doc ----------------------------------------------------------

TypeRef TypeRef::named(std::string_view name) {
    // Only the name is stored. It is looked up when the type is registered or checked, so
    // definitions may refer to each other in any order.
    TypeRef ref(Kind::Named);
    ref.name_ = std::string(name);
    return ref;
}

// Builds the kinds that hold another type. Code that meets such a kind follows the inner type
// without a null check, so these kinds need to be made here. The inner type is const and shared,
// which keeps copies of a ref cheap.
TypeRef TypeRef::wrap(Kind kind, TypeRef inner) {
    TypeRef ref(kind);
    ref.inner_ = std::make_shared<const TypeRef>(std::move(inner));
    return ref;
}

// Spells the type from the outside in: an Optional around a List of the named type Size reads
// "optional list of Size".
std::string TypeRef::to_text() const {
    switch (kind_) {
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Text: return "text";
        case Kind::Bytes: return "bytes";
        case Kind::Named: return name_;
        case Kind::Optional: return "optional " + inner_->to_text();
        case Kind::List: return "list of " + inner_->to_text();
        case Kind::Rows: return "rows of " + inner_->to_text();
        case Kind::WhileOpen: return "while_open " + inner_->to_text();
        case Kind::CallerOnly: return "caller_only " + inner_->to_text();
    }
    return {};
}

// Compares by content and not by address, so two separately built "list of int" refs are equal.
bool operator==(const TypeRef& a, const TypeRef& b) {
    if (a.kind_ != b.kind_ || a.name_ != b.name_) return false;
    // With at least one side null, the pointers are equal only if both are, so a plain type never
    // equals a wrapped one and the dereference below is reached only with two inner types.
    if (a.inner_ == nullptr || b.inner_ == nullptr) return a.inner_ == b.inner_;
    return *a.inner_ == *b.inner_;
}

// The vector type placed in items is what tells a record from an enumeration; fields() and
// variants() test for it.
TypeDef TypeDef::record(std::string_view name, std::string doc, std::vector<FieldDef> fields) {
    return TypeDef{std::string(name), std::move(doc), std::move(fields)};
}

TypeDef TypeDef::enumeration(std::string_view name, std::string doc, std::vector<VariantDef> variants) {
    return TypeDef{std::string(name), std::move(doc), std::move(variants)};
}

// Gives an empty span for an enumeration, as variants() does for a record. Callers such as
// register_type can therefore loop over both without asking for the kind.
std::span<const FieldDef> TypeDef::fields() const noexcept {
    if (const auto* fields = std::get_if<std::vector<FieldDef>>(&items)) return *fields;
    return {};
}

std::span<const VariantDef> TypeDef::variants() const noexcept {
    if (const auto* variants = std::get_if<std::vector<VariantDef>>(&items)) return *variants;
    return {};
}

// Returns a pointer into this definition, so it must not outlive the TypeDef. Null means that
// there is no such field, which is also the result for any enumeration.
const FieldDef* TypeDef::field(std::string_view name) const noexcept {
    for (const FieldDef& field : fields()) {
        if (field.name == name) return &field;
    }
    return nullptr;
}

const VariantDef* TypeDef::variant(std::string_view name) const noexcept {
    for (const VariantDef& variant : variants()) {
        if (variant.name == name) return &variant;
    }
    return nullptr;
}

// Lets a long description be written in up to six pieces: "The name" and "of the host" become "The
// name of the host". Each piece is trimmed, then joined with one space.
std::string doc(std::string_view l1, std::string_view l2, std::string_view l3, std::string_view l4, std::string_view l5,
                std::string_view l6) {
    const std::array<std::string_view, 6> lines{l1, l2, l3, l4, l5, l6};
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += utf8::trim_space(lines[i]);
    }
    // Empty pieces at the end leave only spaces, which this trim removes. One in the middle would
    // leave two spaces in a row, so unused pieces belong last.
    return std::string(utf8::trim_space(joined));
}

}  // namespace schema

// --- Catalogue ----------------------------------------------------------------------

bool Catalogue::add_type(schema::TypeDef def) {
    // The first definition under a name stays and a later one is refused, even if its content
    // differs. register_type relies on the false to stop its recursion.
    if (types_.contains(def.name)) return false;
    // Records the order of registration apart from the lookup by name, so the order of the calls
    // that add types matters.
    order_.push_back(def.name);
    // The key is a copy of its own because the definition, with its name, is moved in the same
    // call.
    std::string name = def.name;
    types_.emplace(std::move(name), std::move(def));
    return true;
}

// Null stands for an unknown name; check_named turns that into an error and walk_while_open ends
// its walk there.
const schema::TypeDef* Catalogue::find_type(std::string_view name) const noexcept {
    auto it = types_.find(name);
    return it == types_.end() ? nullptr : &it->second;
}

const schema::DomainSpec* Catalogue::find_domain(std::string_view name) const noexcept {
    for (const schema::DomainSpec& domain : domains_) {
        if (domain.name == name) return &domain;
    }
    return nullptr;
}

const schema::ErrorSpec* Catalogue::find_error(std::string_view code) const noexcept {
    for (const schema::ErrorSpec& error : errors_) {
        if (error.code == code) return &error;
    }
    return nullptr;
}

namespace schema {

// --- entry constructors -------------------------------------------------------------

namespace {

std::vector<std::string> texts(std::initializer_list<std::string_view> items) {
    return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace

// The base of the other command constructors. args and answer are names of types, not checked
// here; with no needs given, spec.needs stays unset.
CommandSpec command(std::string_view name, std::string doc, std::string_view args, std::string_view answer,
                    std::initializer_list<std::string_view> errors, std::optional<std::string_view> needs) {
    CommandSpec spec;
    spec.name = std::string(name);
    spec.doc = std::move(doc);
    spec.errors = texts(errors);
    if (needs) spec.needs = std::string(*needs);
    spec.args = TypeRef::named(args);
    spec.answer = TypeRef::named(answer);
    return spec;
}

CommandSpec session_command(std::string_view name, std::string doc, std::string_view args, std::string_view answer,
                            std::initializer_list<std::string_view> errors, std::optional<std::string_view> needs) {
    return command(name, std::move(doc), args, answer, errors, needs);
}

CommandSpec device_command(std::string_view name, std::string doc, std::string_view args, std::string_view answer,
                           std::initializer_list<std::string_view> errors) {
    return command(name, std::move(doc), args, answer, errors);
}

// Adds the codes that social commands share after the command's own. A command given one code ends
// up with five. Duplicates are not filtered, so the caller's list should leave the shared ones
// out.
CommandSpec social_command(std::string_view name, std::string doc, std::string_view args, std::string_view answer,
                           std::initializer_list<std::string_view> errors) {
    CommandSpec spec = command(name, std::move(doc), args, answer, errors);
    for (std::string_view common : {"signed_out", "rate_limited", "server", "no_server"}) {
        spec.errors.emplace_back(common);
    }
    return spec;
}

// The shorthand for a moment that is not durable; durable ones go through moment_flagged.
MomentSpec moment(std::string_view name, std::string doc, std::string_view data) {
    return moment_flagged(name, std::move(doc), data, false);
}

MomentSpec moment_flagged(std::string_view name, std::string doc, std::string_view data, bool durable) {
    return MomentSpec{std::string(name), std::move(doc), TypeRef::named(data), durable};
}

ErrorSpec error_code(std::string_view code, std::initializer_list<std::string_view> params, std::string doc) {
    return ErrorSpec{std::string(code), std::move(doc), texts(params)};
}

// --- registration -------------------------------------------------------------------

namespace library {

// For paths written into the program itself. One that does not parse is a programming mistake, so
// it ends the process with a message instead of returning an error that callers would have to
// handle.
std::vector<Path> fixed_paths(std::initializer_list<std::string_view> texts) {
    std::vector<Path> paths;
    paths.reserve(texts.size());
    for (std::string_view text : texts) {
        std::optional<Path> path = Path::parse(text);
        if (!path) {
            // The view need not end in a null byte, so its length is passed along with the
            // pointer.
            std::fprintf(stderr, "schema: the path %.*s does not parse\n", static_cast<int>(text.size()), text.data());
            std::abort();
        }
        paths.push_back(std::move(*path));
    }
    return paths;
}

// Builds an enumeration whose variants have neither a description nor fields, only names.
TypeDef plain_enum(std::string_view name, std::string doc, std::initializer_list<std::string_view> variants) {
    std::vector<VariantDef> items;
    items.reserve(variants.size());
    for (std::string_view v : variants) items.push_back(VariantDef{std::string(v), {}, {}});
    return TypeDef::enumeration(name, std::move(doc), std::move(items));
}

}  // namespace library

namespace {

/// Every definition this component has, by name; made once, on first use.
const std::map<std::string, TypeDef, std::less<>>& definitions() {
    // A function-local static is set up on first call, and the language makes that happen once
    // even with several threads. Later callers share the same const map.
    static const auto all = [] {
        std::map<std::string, TypeDef, std::less<>> map;
        for (auto make : {library::shared_defs, library::host_root_defs, library::host_share_defs,
                          library::host_subtree_defs, library::host_command_defs, library::social_defs,
                          library::session_defs, library::device_defs}) {
            for (TypeDef& def : make()) {
                // Copied before the definition is moved away, because both the key and the message
                // below need it.
                const std::string name = def.name;
                // Names are shared by all the listed sources, so a type may be defined in just one
                // of them; a second definition aborts rather than silently losing to the first.
                if (!map.emplace(name, std::move(def)).second) {
                    std::fprintf(stderr, "schema: the type %s is defined twice\n", name.c_str());
                    std::abort();
                }
            }
        }
        return map;
    }();
    return all;
}

// Follows the wrappers down to the innermost type and adds its name, if it has one: "optional list
// of Size" adds Size, "optional int" adds nothing.
void named_in(const TypeRef& ref, std::vector<std::string>& out) {
    if (ref.kind() == TypeRef::Kind::Named) {
        out.push_back(ref.name());
    } else if (const TypeRef* inner = ref.inner()) {
        named_in(*inner, out);
    }
}

}  // namespace

// Copies the named type into the catalogue, followed by the types it refers to, depth first. The
// result says whether the type was new; an unknown name aborts, since names come from the
// program's own tables.
bool register_type(Catalogue& catalogue, std::string_view name) {
    const auto& all = definitions();
    auto it = all.find(name);
    if (it == all.end()) {
        std::fprintf(stderr, "schema: no definition of the type %.*s\n", static_cast<int>(name.size()), name.data());
        std::abort();
    }
    // Works on a copy, as the shared map has to stay whole for the next catalogue.
    TypeDef def = it->second;
    std::vector<std::string> uses;
    // The names are collected before the definition is moved into the catalogue. One of these two
    // loops finds nothing, depending on whether the type is a record or an enumeration.
    for (const FieldDef& field : def.fields()) named_in(field.type, uses);
    for (const VariantDef& variant : def.variants()) {
        for (const FieldDef& field : variant.fields) named_in(field.type, uses);
    }
    // Adding the type before following its uses is what ends the recursion for types that refer to
    // themselves or to each other: the second visit gets false here and goes no further.
    if (!catalogue.add_type(std::move(def))) return false;
    // The results are dropped, since a type that is already there is quite normal at this point.
    // Uses are taken in field order, which fixes their places in the catalogue.
    for (const std::string& used : uses) register_type(catalogue, used);
    return true;
}

// These helpers each name one type, so callers need not spell it as text. True means that it was
// added by this call, false that the catalogue already had it.
bool scope_type(Catalogue& catalogue) { return register_type(catalogue, "Scope"); }
bool level_type(Catalogue& catalogue) { return register_type(catalogue, "Level"); }
bool ask_for_type(Catalogue& catalogue) { return register_type(catalogue, "AskFor"); }
bool came_by_type(Catalogue& catalogue) { return register_type(catalogue, "CameBy"); }
bool route_type(Catalogue& catalogue) { return register_type(catalogue, "Route"); }
bool size_type(Catalogue& catalogue) { return register_type(catalogue, "Size"); }
bool someone_type(Catalogue& catalogue) { return register_type(catalogue, "Someone"); }
bool computer_ref_type(Catalogue& catalogue) { return register_type(catalogue, "ComputerRef"); }
bool squad_ref_type(Catalogue& catalogue) { return register_type(catalogue, "SquadRef"); }
bool playing_type(Catalogue& catalogue) { return register_type(catalogue, "Playing"); }
bool invite_target_type(Catalogue& catalogue) { return register_type(catalogue, "InviteTarget"); }
bool device_kind_type(Catalogue& catalogue) { return register_type(catalogue, "DeviceKind"); }
bool join_pass_type(Catalogue& catalogue) { return register_type(catalogue, "JoinPass"); }
bool door_type(Catalogue& catalogue) { return register_type(catalogue, "Door"); }
bool audience_type(Catalogue& catalogue) { return register_type(catalogue, "Audience"); }
bool reach_mode_type(Catalogue& catalogue) { return register_type(catalogue, "ReachMode"); }

// The void helpers drop that result, so a caller cannot tell whether the type was new.
void host_root_type(Catalogue& catalogue) { register_type(catalogue, "HostRoot"); }
bool platform_type(Catalogue& catalogue) { return register_type(catalogue, "Platform"); }
bool permission_type(Catalogue& catalogue) { return register_type(catalogue, "Permission"); }
bool apply_when_type(Catalogue& catalogue) { return register_type(catalogue, "ApplyWhen"); }
bool health_type(Catalogue& catalogue) { return register_type(catalogue, "Health"); }
void share_type(Catalogue& catalogue) { register_type(catalogue, "Share"); }
void source_type(Catalogue& catalogue) { register_type(catalogue, "Source"); }
bool kept_out_type(Catalogue& catalogue) { return register_type(catalogue, "KeptOut"); }
bool named_app_type(Catalogue& catalogue) { return register_type(catalogue, "NamedApp"); }
void sharing_settings_type(Catalogue& catalogue) { register_type(catalogue, "SharingSettings"); }
bool before_joined_type(Catalogue& catalogue) { return register_type(catalogue, "BeforeJoined"); }
bool fade_type(Catalogue& catalogue) { return register_type(catalogue, "Fade"); }
bool range_type(Catalogue& catalogue) { return register_type(catalogue, "Range"); }
bool picture_ability_type(Catalogue& catalogue) { return register_type(catalogue, "PictureAbility"); }
bool setting_type(Catalogue& catalogue) { return register_type(catalogue, "Setting"); }

void host_types(Catalogue& catalogue) {
    // The value tree first, so that its types keep the places clients' readers know;
    // then the commands' arguments and answers, with `NoArgs` and `Done` ahead of the
    // first command record that is not about hosting; then the moments' and facts'
    // data, the rewind and clip records, and last the control and fact records.
    host_root_type(catalogue);
    // A name that the value tree has already brought in is passed over and keeps its earlier
    // place. Moving a name within this list, or adding one in the middle, shifts the places of the
    // types after it.
    for (std::string_view name :
         {// hosting, share, settings, diagnostics, permissions, reports, levels
          "HostingSetArgs", "HostingChanged", "NoArgs", "Done", "SetSourceArgs", "SetSoundArgs", "SettingsSetArgs",
          "Imported", "ServerCodeArgs", "Diagnostics", "AttachSignArgs", "AllowArgs", "ReportArgs", "SetLevelArgs",
          // people, marks and links
          "SetPointAndDrawArgs", "SetClipboardArgs", "MarksSetArgs", "PersonArgs", "PersonRemoved", "LinkRemoveArgs",
          "LinkRemoved", "AnswerArgs", "AskArgs", "LinkCopied",
          // moments and updates
          "PersonJoined", "PersonLeft", "PersonAsked", "EndedByItself", "Restarted", "UpdateApplyArgs", "Updated",
          "ClipMadeOfMyScreen", "RewindFirstOn",
          // rewind and clips
          "RewindSetArgs", "ClipsSetArgs", "RecordArgs", "ClipMakeArgs", "ClipArgs", "ClipTrimArgs", "ClipHoldArgs",
          "ClipShareArgs", "ClipMade", "ClipFile", "ClipSaved", "ClipLinkCopied",
          // control moved and the facts
          "ControlMoved", "Activity", "Stats", "Buffer", "SourcePicture", "SourceIcon"}) {
        register_type(catalogue, name);
    }
}

// In catalogue() this runs after host_types, so a type that both refer to keeps the place it got
// there.
void session_types(Catalogue& catalogue) {
    for (std::string_view name :
         {"SessionRoot", "JoinArgs", "JoinPrepared", "SetControlsArgs", "SetMicrophoneArgs", "SessionAccepted",
          "SessionDenied", "SessionControlMoved", "SessionRemoved", "SessionEnded", "EnterCodeArgs"}) {
        register_type(catalogue, name);
    }
}

void social_types(Catalogue& catalogue) {
    // The value tree, then the commands' arguments and answers, then the moments' data;
    // the types of `squad.clip`, which is not served, come last.
    for (std::string_view name :
         {"SocialRoot",
          // commands
          "IdArgs", "FriendRequestArgs", "FriendRequested", "FriendAnswerArgs", "FriendDefaultArgs", "JoinComputerArgs",
          "JoinPass", "InviteSendArgs", "InviteSent", "InviteJoined", "SquadMakeArgs", "SquadMade", "SquadShareArgs",
          "SquadWatchArgs", "SquadHereArgs", "SquadAnswerArgs", "SquadRemoveArgs", "SquadLink", "SquadRenameArgs",
          "SquadLinkArgs", "SquadLinkInfo", "SquadJoined", "DeviceRenameArgs", "DeviceRemoveArgs", "Proof", "ProofArgs",
          "SignedOutOthers", "LinkCode", "DeviceAnswerLinkArgs", "Challenge", "AccountRenameArgs", "RecoveryCodes",
          "Export", "AccountDeleteArgs", "PresenceSetArgs",
          // moments
          "FriendAsked", "FriendLive", "InviteArrived", "DeviceAdded", "SignedOut", "SquadAsked", "SquadShareStarted",
          "SquadMemberJoined", "SquadRemoved", "SquadAnswered",
          // squad.clip
          "SquadClipArgs", "SquadClipMade"}) {
        register_type(catalogue, name);
    }
}

// Runs last of the four groups, so only types not reached by the others are added here, behind
// them.
void device_types(Catalogue& catalogue) {
    for (std::string_view name : {"DeviceRoot", "MakeAccountArgs", "MadeAccount", "RecoverArgs", "Recovered",
                                  "WatchingSetArgs", "PreferencesSetArgs", "ManageArgs"}) {
        register_type(catalogue, name);
    }
}

// Builds a new catalogue on each call; only the definitions behind it are shared. The order of the
// four type groups decides the order of the types, and that of the domains decides the order of
// the specs from domain_specs.
Catalogue catalogue() {
    Catalogue catalogue;
    host_types(catalogue);
    session_types(catalogue);
    social_types(catalogue);
    device_types(catalogue);
    catalogue.add_domain(host_domain());
    catalogue.add_domain(session_domain());
    catalogue.add_domain(social_domain());
    catalogue.add_domain(device_domain());
    for (ErrorSpec& error : error_table()) catalogue.add_error(std::move(error));
    return catalogue;
}

// --- conforms -----------------------------------------------------------------------

namespace {

using Conformed = std::expected<void, std::string>;

// Names the place for a message. The outermost value has an empty path, which would otherwise
// leave the message starting with a bare colon.
std::string where(std::string_view path) { return path.empty() ? std::string("the value") : std::string(path); }

// Extends a path by one key: "share" and "people" give "share.people", while an empty path gives
// just the key, without a leading dot.
std::string joined(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

const char* case_word(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return "bool";
        case Value::Kind::Int: return "int";
        case Value::Kind::Text: return "text";
        case Value::Kind::Bytes: return "bytes";
        case Value::Kind::List: return "list";
        case Value::Kind::Map: return "map";
        case Value::Kind::Rows: return "rows";
    }
    return "?";
}

// Reports the kind found and not the value itself, for example "share.on: bool expected, int
// found".
Conformed wrong(std::string_view path, std::string_view wanted, const Value& value) {
    return std::unexpected(fmt::format("{}: {} expected, {} found", where(path), wanted, case_word(value)));
}

// Declared ahead because the checks call each other: check_ref leads to check_named, that to
// check_fields, and that back to check_ref.
Conformed check_ref(const Catalogue& catalogue, const TypeRef& ref, const Value& value, const std::string& path);

// Goes through the keys the map has, not the fields of the type. It therefore finds unknown keys
// and values of the wrong type, while a field that the map lacks is not looked for. It stops at
// the first problem.
Conformed check_fields(const Catalogue& catalogue, std::span<const FieldDef> fields, const Map& map,
                       const std::string& path, std::string_view skip) {
    for (const auto& [key, item] : map) {
        if (key == skip) continue;
        auto field = std::find_if(fields.begin(), fields.end(), [&](const FieldDef& f) { return f.name == key; });
        if (field == fields.end()) return std::unexpected(fmt::format("{}: unknown key", joined(path, key)));
        if (auto checked = check_ref(catalogue, field->type, item, joined(path, key)); !checked) return checked;
    }
    return {};
}

// Checks a value against a record or an enumeration from the catalogue. A record must be a map; an
// enumeration value is either the variant's name as text or a map that holds the name under
// "kind".
Conformed check_named(const Catalogue& catalogue, std::string_view name, const Value& value, const std::string& path) {
    const TypeDef* def = catalogue.find_type(name);
    if (def == nullptr) return std::unexpected(fmt::format("{}: no type {}", where(path), name));
    if (def->kind() == TypeDef::Kind::Record) {
        const Map* map = value.if_map();
        if (map == nullptr) return wrong(path, fmt::format("a map ({})", name), value);
        return check_fields(catalogue, def->fields(), *map, path, {});
    }
    // The short form carries no fields, so finding the variant's name is all there is to check.
    if (const std::string* text = value.if_text()) {
        if (def->variant(*text) == nullptr) {
            return std::unexpected(fmt::format("{}: {} is no variant of {}", where(path), *text, name));
        }
        return {};
    }
    const Map* map = value.if_map();
    if (map == nullptr) return wrong(path, fmt::format("a text or map ({})", name), value);
    // The key is tested before at() is called on it. A missing kind and one that is not text both
    // end in the same message.
    const std::string* kind = map->contains("kind") ? map->at("kind").if_text() : nullptr;
    if (kind == nullptr) return std::unexpected(fmt::format("{}: an enum map without a text kind", where(path)));
    const VariantDef* variant = def->variant(*kind);
    if (variant == nullptr) {
        return std::unexpected(fmt::format("{}: {} is no variant of {}", joined(path, "kind"), *kind, name));
    }
    // The "kind" key is skipped because it names the variant and is not among its fields; it would
    // be reported as an unknown key otherwise.
    return check_fields(catalogue, variant->fields, *map, path, "kind");
}

// The recursion goes down with the value, so a type that refers to itself is checked only as deep
// as the value goes.
Conformed check_ref(const Catalogue& catalogue, const TypeRef& ref, const Value& value, const std::string& path) {
    switch (ref.kind()) {
        case TypeRef::Kind::Bool: return value.is_bool() ? Conformed{} : wrong(path, "bool", value);
        case TypeRef::Kind::Int: return value.is_int() ? Conformed{} : wrong(path, "int", value);
        case TypeRef::Kind::Text: return value.is_text() ? Conformed{} : wrong(path, "text", value);
        case TypeRef::Kind::Bytes: return value.is_bytes() ? Conformed{} : wrong(path, "bytes", value);
        case TypeRef::Kind::Named: return check_named(catalogue, ref.name(), value, path);
        case TypeRef::Kind::Optional:
        case TypeRef::Kind::WhileOpen:
        case TypeRef::Kind::CallerOnly:
            // A missing optional value is a missing key; one that is present has the
            // inner type, never null.
            return check_ref(catalogue, *ref.inner(), value, path);
        case TypeRef::Kind::List: {
            const List* list = value.if_list();
            if (list == nullptr) return wrong(path, "list", value);
            for (std::size_t i = 0; i < list->size(); ++i) {
                // Items are named by index from 0: the third item of "names" is "names[2]". In a
                // list that is itself the outermost value it is "the value[2]".
                if (auto checked =
                        check_ref(catalogue, *ref.inner(), (*list)[i], fmt::format("{}[{}]", where(path), i));
                    !checked) {
                    return checked;
                }
            }
            return {};
        }
        case TypeRef::Kind::Rows: {
            const Rows* rows = value.if_rows();
            if (rows == nullptr) return wrong(path, "rows", value);
            for (const Row& row : *rows) {
                // A row is named by its id and not by its position, so the path reads like
                // "share.people.p1" and stays the same when rows are reordered.
                const std::string row_path = joined(path, row.id);
                // A row carries its id twice, beside its value and inside it, and the two must
                // agree. This comes before the type check, so a differing id is reported first.
                const std::string* id = row.value.get("id").if_text();
                if (id == nullptr || *id != row.id) {
                    return std::unexpected(fmt::format("{}: the row does not hold its id as the text id", row_path));
                }
                if (auto checked = check_ref(catalogue, *ref.inner(), row.value, row_path); !checked) return checked;
            }
            return {};
        }
    }
    return {};
}

}  // namespace

// Success is an expected without a value; otherwise the text says where the first mismatch is. A
// type name that the catalogue lacks is also returned as an error, not an abort.
std::expected<void, std::string> conforms(const Catalogue& catalogue, std::string_view type, const Value& value) {
    return check_named(catalogue, type, value, {});
}

// --- what the model takes -----------------------------------------------------------

namespace {

// Collects the paths of the while_open parts by walking the types, with no value at hand. A record
// must therefore not lead back to itself through named and optional fields alone, as the walk
// would not end.
void walk_while_open(const Catalogue& catalogue, const TypeRef& ref, const Path& path, std::vector<Path>& out) {
    const TypeRef* at = &ref;
    while (at->kind() == TypeRef::Kind::Optional) at = at->inner();
    // The walk stops at the outermost while_open part, whose path covers what lies beneath it;
    // nothing inside is listed separately.
    if (at->kind() == TypeRef::Kind::WhileOpen) {
        out.push_back(path);
        return;
    }
    // Lists, rows and caller_only types end the walk, and so do enumerations below. Only nested
    // records are entered, since their fields have fixed paths: a field "a" whose record has a
    // while_open "c" gives "a.c".
    if (at->kind() != TypeRef::Kind::Named) return;
    const TypeDef* def = catalogue.find_type(at->name());
    if (def == nullptr || def->kind() != TypeDef::Kind::Record) return;
    for (const FieldDef& field : def->fields()) walk_while_open(catalogue, field.type, path.join(field.name), out);
}

}  // namespace

// Reduces the catalogue's domains to what the model needs to run them, in the same order, leaving
// out descriptions and argument types. lacking holds the names of abilities that are not
// available.
std::vector<brindlet_model::DomainSpec> domain_specs(const Catalogue& catalogue, std::span<const std::string> lacking) {
    std::vector<brindlet_model::DomainSpec> specs;
    specs.reserve(catalogue.domains().size());
    for (const DomainSpec& domain : catalogue.domains()) {
        // The full name is needed: inside this namespace a plain DomainSpec means the catalogue's
        // own type. The same holds for CommandSpec and MomentSpec below.
        brindlet_model::DomainSpec spec;
        spec.name = domain.name;
        spec.version = domain.version;
        for (const CommandSpec& command : domain.commands) {
            spec.commands.push_back(brindlet_model::CommandSpec{command.name, command.not_served, command.needs});
        }
        for (const MomentSpec& moment : domain.moments) {
            spec.moments.push_back(brindlet_model::MomentSpec{moment.name, moment.durable});
        }
        for (const FactSpec& fact : domain.facts) spec.facts.push_back(fact.name);
        for (const AbilitySpec& ability : domain.abilities) {
            spec.parts.push_back(DomainPart{ability.name, ability.paths, ability.commands});
            // An ability that is lacking is still listed among the parts, and its name is noted
            // here as well. Names in lacking that match no ability of this domain are ignored, so
            // one list can serve all the domains.
            if (std::find(lacking.begin(), lacking.end(), ability.name) != lacking.end()) {
                spec.lacking.push_back(ability.name);
            }
        }
        spec.absent = domain.always_absent;
        // Starts at the root type with an empty path, so the collected paths are relative to the
        // domain and do not include its name.
        walk_while_open(catalogue, TypeRef::named(domain.root), Path{}, spec.watched);
        specs.push_back(std::move(spec));
    }
    return specs;
}

}  // namespace schema

}  // namespace brindlet_model
