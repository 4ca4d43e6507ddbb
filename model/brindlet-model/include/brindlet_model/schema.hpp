// The model schema catalogue: the host's description of its four model domains
// (`host`, `session`, `social`, `device`): every named type of their values, commands,
// moments and facts, one header per domain, and the table of error codes that commands
// answer, each entry with an English doc text.
//
// The catalogue is built once at start (`schema::catalogue`) and read while the model's
// domains are registered (`schema::domain_specs`). What clients learn of it is its
// vocabulary only: domain names and versions, command, moment and fact names, absent
// paths, error codes and their parameter names, and the field and variant names the
// domain values use. Doc texts, titles, descriptions and type shapes stay in the
// program; nothing here is ever encoded into a record.
//
// How a typed value is written as a model `Value`: a record is a `Map` of its present
// fields keyed by field name (an `optional` field without a value is left out); an enum
// value whose variant has no fields, or none present, is the variant's name as `Text`;
// one with fields present is a `Map` of those fields plus `kind` = the variant's name.
#pragma once

#include "brindlet_model/core.hpp"
#include "brindlet_model/value.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brindlet_model {

namespace schema {

/// The type of a field, of a command's arguments or answer, or of a moment's or fact's
/// data. Plain kinds describe one value case; `Named` refers to a `TypeDef` by name;
/// the wrapping kinds own one inner reference. Immutable once made: copies share the
/// inner reference.
class TypeRef {
public:
    enum class Kind : std::uint8_t {
        Bool,        ///< a `Bool`
        Int,         ///< an `Int` (64-bit signed)
        Text,        ///< a `Text`
        Bytes,       ///< `Bytes`
        Named,       ///< the named `TypeDef`
        Optional,    ///< the inner value, or the key is missing from its map
        List,        ///< a `List` of inner values
        Rows,        ///< a `Rows` table of inner records keyed by their text field `id`
        WhileOpen,   ///< the inner value, filled only while some participant holds the path open
        CallerOnly,  ///< the inner value, passed only between the calling participant and the host
    };

    [[nodiscard]] static TypeRef boolean() { return TypeRef(Kind::Bool); }
    [[nodiscard]] static TypeRef integer() { return TypeRef(Kind::Int); }
    [[nodiscard]] static TypeRef text() { return TypeRef(Kind::Text); }
    [[nodiscard]] static TypeRef bytes() { return TypeRef(Kind::Bytes); }
    [[nodiscard]] static TypeRef named(std::string_view name);
    [[nodiscard]] static TypeRef optional(TypeRef inner) { return wrap(Kind::Optional, std::move(inner)); }
    [[nodiscard]] static TypeRef list(TypeRef inner) { return wrap(Kind::List, std::move(inner)); }
    [[nodiscard]] static TypeRef rows(TypeRef inner) { return wrap(Kind::Rows, std::move(inner)); }
    [[nodiscard]] static TypeRef while_open(TypeRef inner) { return wrap(Kind::WhileOpen, std::move(inner)); }
    [[nodiscard]] static TypeRef caller_only(TypeRef inner) { return wrap(Kind::CallerOnly, std::move(inner)); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// The type name of a `Named` reference; empty for every other kind.
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    /// The inner reference of a wrapping kind; nullptr for the plain kinds and `Named`.
    [[nodiscard]] const TypeRef* inner() const noexcept { return inner_.get(); }

    /// The reference in words: "text", "optional list of text", "rows of Session",
    /// "caller_only text", or the type's name.
    [[nodiscard]] std::string to_text() const;

    friend bool operator==(const TypeRef& a, const TypeRef& b);

private:
    explicit TypeRef(Kind kind) : kind_(kind) {}
    [[nodiscard]] static TypeRef wrap(Kind kind, TypeRef inner);

    Kind kind_ = Kind::Text;
    std::string name_;
    std::shared_ptr<const TypeRef> inner_;
};

/// One field of a record, or of an enum variant.
struct FieldDef {
    std::string name;
    std::string doc;  ///< often empty
    TypeRef type = TypeRef::text();
    friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

/// One variant of an enum; a plain variant has no fields.
struct VariantDef {
    std::string name;
    std::string doc;  ///< often empty
    std::vector<FieldDef> fields;
    friend bool operator==(const VariantDef&, const VariantDef&) = default;
};

/// One named type: a record with its fields or an enum with its variants, each in
/// declaration order. A record may have no fields (`NoArgs`, `Done`).
struct TypeDef {
    enum class Kind : std::uint8_t { Record, Enum };

    std::string name;  ///< unique in the catalogue, shared by all four domains
    std::string doc;
    std::variant<std::vector<FieldDef>, std::vector<VariantDef>> items;

    [[nodiscard]] static TypeDef record(std::string_view name, std::string doc, std::vector<FieldDef> fields);
    [[nodiscard]] static TypeDef enumeration(std::string_view name, std::string doc, std::vector<VariantDef> variants);

    [[nodiscard]] Kind kind() const noexcept { return items.index() == 0 ? Kind::Record : Kind::Enum; }
    /// The fields of a record; empty for an enum.
    [[nodiscard]] std::span<const FieldDef> fields() const noexcept;
    /// The variants of an enum; empty for a record.
    [[nodiscard]] std::span<const VariantDef> variants() const noexcept;
    /// The record's field of that name, or nullptr.
    [[nodiscard]] const FieldDef* field(std::string_view name) const noexcept;
    /// The enum's variant of that name, or nullptr.
    [[nodiscard]] const VariantDef* variant(std::string_view name) const noexcept;

    friend bool operator==(const TypeDef&, const TypeDef&) = default;
};

/// A command a domain announces. `args` and `answer` always name a record (`NoArgs`
/// when it takes nothing, `Done` when it answers nothing beyond the revision).
struct CommandSpec {
    std::string name;  ///< an area, a dot and a verb: `session.join`
    std::string doc;
    /// The codes it may answer, in a fixed order; each is in the error table.
    std::vector<std::string> errors;
    /// The ability of the same domain it needs; a computer lacking it answers `absent`.
    std::optional<std::string> needs;
    TypeRef args = TypeRef::named("NoArgs");
    TypeRef answer = TypeRef::named("Done");
    /// Announced in the catalogue but not carried out by this program: never listed to
    /// participants, and answered `unknown_command`.
    bool not_served = false;
    friend bool operator==(const CommandSpec&, const CommandSpec&) = default;
};

/// A moment a domain tells.
struct MomentSpec {
    std::string name;
    std::string doc;
    TypeRef data = TypeRef::named("Done");
    /// Kept for each participant until that participant acknowledges it.
    bool durable = false;
    friend bool operator==(const MomentSpec&, const MomentSpec&) = default;
};

/// A fact a domain broadcasts.
struct FactSpec {
    std::string name;
    std::string doc;
    TypeRef data = TypeRef::named("Done");
    friend bool operator==(const FactSpec&, const FactSpec&) = default;
};

/// Something a computer may lack: the parts of the value that are then absent, and the
/// commands that go with it.
struct AbilitySpec {
    std::string name;
    std::string doc;
    std::vector<Path> paths;
    std::vector<std::string> commands;
    friend bool operator==(const AbilitySpec&, const AbilitySpec&) = default;
};

/// One error code commands answer, with the names of the parameters it carries.
struct ErrorSpec {
    std::string code;
    std::string doc;
    std::vector<std::string> params;
    friend bool operator==(const ErrorSpec&, const ErrorSpec&) = default;
};

/// One domain's header.
struct DomainSpec {
    std::string name;         ///< the domain's name on the wire
    std::string title;        ///< whose state this is, in a few words
    std::string description;  ///< what the domain holds
    std::string root;         ///< the root record type of the domain's value
    /// Paths of the value this program never fills, on any computer.
    std::vector<Path> always_absent;
    std::vector<CommandSpec> commands;
    std::vector<MomentSpec> moments;
    std::vector<FactSpec> facts;
    std::vector<AbilitySpec> abilities;
    std::uint16_t version = 0;  ///< the domain's schema version, announced with it
    friend bool operator==(const DomainSpec&, const DomainSpec&) = default;
};

/// An entry's doc text from zero to six lines: each line trimmed of Unicode white
/// space, the lines joined with one blank, the result trimmed again (so trailing empty
/// lines leave nothing behind). Lines may break mid-sentence; joining restores it.
[[nodiscard]] std::string doc(std::string_view l1 = {}, std::string_view l2 = {}, std::string_view l3 = {},
                              std::string_view l4 = {}, std::string_view l5 = {}, std::string_view l6 = {});

}  // namespace schema

/// The catalogue: every named type once, the domain headers and the error table.
/// Entries are never changed once added.
class Catalogue {
public:
    /// Adds `def` and gives true; when a type of that name is already there, `def` is
    /// dropped, the registered one stays, and it gives false.
    bool add_type(schema::TypeDef def);

    /// The type named `name`, or nullptr.
    [[nodiscard]] const schema::TypeDef* find_type(std::string_view name) const noexcept;

    /// Every type, one per name, ordered by the names' bytes.
    [[nodiscard]] const std::map<std::string, schema::TypeDef, std::less<>>& types() const noexcept { return types_; }
    /// Every type name in the order of first registration.
    [[nodiscard]] const std::vector<std::string>& order() const noexcept { return order_; }

    /// Appends a domain header; the complete catalogue holds `host`, `session`,
    /// `social` and `device`, in that order.
    void add_domain(schema::DomainSpec domain) { domains_.push_back(std::move(domain)); }
    [[nodiscard]] const std::vector<schema::DomainSpec>& domains() const noexcept { return domains_; }
    /// The domain header of that name, or nullptr.
    [[nodiscard]] const schema::DomainSpec* find_domain(std::string_view name) const noexcept;

    /// Appends an error code to the table.
    void add_error(schema::ErrorSpec error) { errors_.push_back(std::move(error)); }
    [[nodiscard]] const std::vector<schema::ErrorSpec>& errors() const noexcept { return errors_; }
    /// The error table's entry for `code`, or nullptr.
    [[nodiscard]] const schema::ErrorSpec* find_error(std::string_view code) const noexcept;

private:
    std::vector<std::string> order_;
    std::map<std::string, schema::TypeDef, std::less<>> types_;
    std::vector<schema::DomainSpec> domains_;
    std::vector<schema::ErrorSpec> errors_;
};

namespace schema {

// --- the whole catalogue ------------------------------------------------------------

/// The complete catalogue: the types of the host, session, social and device domains
/// (registered in that order), the four headers in that order and the error table.
/// Nothing it holds comes from outside, so it cannot fail.
[[nodiscard]] Catalogue catalogue();

// --- entry constructors -------------------------------------------------------------
// Each copies its texts into a new entry and leaves `not_served` false; a domain's
// header builder sets the mark afterwards where a command is not served.

/// A `host` command: name, doc, argument and answer type names, its error codes and the
/// ability it needs, if any.
[[nodiscard]] CommandSpec command(std::string_view name, std::string doc, std::string_view args,
                                  std::string_view answer, std::initializer_list<std::string_view> errors,
                                  std::optional<std::string_view> needs = std::nullopt);
/// A `session` command, made as `command` makes one.
[[nodiscard]] CommandSpec session_command(std::string_view name, std::string doc, std::string_view args,
                                          std::string_view answer, std::initializer_list<std::string_view> errors,
                                          std::optional<std::string_view> needs = std::nullopt);
/// A `device` command: no device command needs an ability.
[[nodiscard]] CommandSpec device_command(std::string_view name, std::string doc, std::string_view args,
                                         std::string_view answer, std::initializer_list<std::string_view> errors);
/// A `social` command, answered by the server: after its own codes it may answer
/// `signed_out`, `rate_limited`, `server` and `no_server`, which are appended in that
/// order. No social command needs an ability.
[[nodiscard]] CommandSpec social_command(std::string_view name, std::string doc, std::string_view args,
                                         std::string_view answer, std::initializer_list<std::string_view> errors);
/// A moment that is not durable (the session domain's).
[[nodiscard]] MomentSpec moment(std::string_view name, std::string doc, std::string_view data);
/// A moment with its durable flag (the host and social domains').
[[nodiscard]] MomentSpec moment_flagged(std::string_view name, std::string doc, std::string_view data, bool durable);
/// An entry of the error table: the code, the names of its parameters, its doc text.
[[nodiscard]] ErrorSpec error_code(std::string_view code, std::initializer_list<std::string_view> params,
                                   std::string doc);

// --- type registration --------------------------------------------------------------
// Registering a type adds it and, only when its name was new, registers each named
// type its fields and variants' fields use, in field order; a type already present is
// not descended into again. So every type stands once, the first registration of a
// name wins, and `order` lists the types in that pre-order. Each operation answers
// what `Catalogue::add_type` answered for its own type.

/// The registration of any type this component describes, by name (the shared types
/// below go through it too). A name the component does not describe is a fault of the
/// program and ends it.
bool register_type(Catalogue& catalogue, std::string_view name);

/// `Scope`: who can connect, `off`, `only_me` or `everyone`.
bool scope_type(Catalogue& catalogue);
/// `Level`: `watch_only`, `controller`, `mouse_and_keys`.
bool level_type(Catalogue& catalogue);
/// `AskFor`: `controller`, `mouse_and_keys`, `point_and_draw`.
bool ask_for_type(Catalogue& catalogue);
/// `CameBy`: `friend`, `link`, `own_device`, `squad`.
bool came_by_type(Catalogue& catalogue);
/// `Route`: `direct`, `relay`.
bool route_type(Catalogue& catalogue);
/// `Size`: `width` and `height`, pixels.
bool size_type(Catalogue& catalogue);
/// `Someone`: a person by account, `id` and `name`.
bool someone_type(Catalogue& catalogue);
/// `ComputerRef`: a computer by `id` and `name`.
bool computer_ref_type(Catalogue& catalogue);
/// `SquadRef`: a squad by `id` and `name`.
bool squad_ref_type(Catalogue& catalogue);
/// `Playing`: what a computer plays.
bool playing_type(Catalogue& catalogue);
/// `InviteTarget`: where an invite leads.
bool invite_target_type(Catalogue& catalogue);
/// `DeviceKind`: `app` or `web`.
bool device_kind_type(Catalogue& catalogue);
/// `JoinPass`, and through it `ComputerRef`, `Someone`, `Rendezvous`, `Door`,
/// `DoorKind` and `DoorProtocol`.
bool join_pass_type(Catalogue& catalogue);
/// `Door`, and through it `DoorKind` and `DoorProtocol`.
bool door_type(Catalogue& catalogue);
/// `Audience`: who can watch a clip's link.
bool audience_type(Catalogue& catalogue);
/// `ReachMode`: where links work.
bool reach_mode_type(Catalogue& catalogue);

// The host domain's value tree. The builders of a subtree give no result; the others
// answer as `register_type` does.

/// `HostRoot` and, when it was new, the whole host tree, depth first, each record
/// before its fields' types: these are the catalogue's first 80 types.
void host_root_type(Catalogue& catalogue);
/// `Platform`: `windows`, `macos`, `linux`.
bool platform_type(Catalogue& catalogue);
/// `Permission`: what the operating system must grant.
bool permission_type(Catalogue& catalogue);
/// `ApplyWhen`: `now` or `nobody_connected`.
bool apply_when_type(Catalogue& catalogue);
/// `Health` and, only when it was new, `Permission`.
bool health_type(Catalogue& catalogue);
/// `Share` and, when it was new, its subtree (`Source`, `ShareState`, `Sound`,
/// `Sources`, `Sign`, `Encoder` and the types they use).
void share_type(Catalogue& catalogue);
/// `Source` and, when it was new, `SourceKind`, `SourceApp` and `Size`.
void source_type(Catalogue& catalogue);
/// `KeptOut`: whether the sign stays out of the picture.
bool kept_out_type(Catalogue& catalogue);
/// `NamedApp`: a program by this computer's id and its name.
bool named_app_type(Catalogue& catalogue);
/// `SharingSettings` and, when it was new, its parts.
void sharing_settings_type(Catalogue& catalogue);
/// `BeforeJoined`: `nobody`, `friends`, `everyone`.
bool before_joined_type(Catalogue& catalogue);
/// `Fade`: `2s`, `4s`, `8s`, `never`.
bool fade_type(Catalogue& catalogue);
/// `Range`: `min` and `max`, both included.
bool range_type(Catalogue& catalogue);
/// `PictureAbility`: `possible`, `no_encoder`, `no_capture`.
bool picture_ability_type(Catalogue& catalogue);
/// `Setting` (28 variants, one setting each with its new value) and, when it was new,
/// `SignMode`, `Size`, `ReachMode`, `ThisWindow`, `ScreenMode` and `GameController`.
bool setting_type(Catalogue& catalogue);

/// The host domain's types: the `HostRoot` tree first, then its commands' arguments
/// and answers (`NoArgs` and `Done` among the first), its moments' and facts' data.
void host_types(Catalogue& catalogue);
/// The session domain's types: `SessionRoot` and its tree, then its commands' arguments
/// and answers and its moments' data, then `EnterCodeArgs` (a device command's).
void session_types(Catalogue& catalogue);
/// The social domain's types: `SocialRoot` and its tree, its commands' arguments and
/// answers, its moments' data, and last the types only `squad.clip` uses.
void social_types(Catalogue& catalogue);
/// The device domain's types: `DeviceRoot` and its tree, then its commands' arguments
/// and answers.
void device_types(Catalogue& catalogue);

// --- domain headers and the error table ---------------------------------------------

/// The `host` header: 11 always-absent paths, 41 commands (`server.enter_code`,
/// `computer.check` and `computer.diagnostics` not served), 9 moments (5 durable), 5
/// facts and 9 abilities. `computer.report` is carried out by the model service itself,
/// which talks to the server, before the host's own handlers are asked.
[[nodiscard]] DomainSpec host_domain();
/// The `session` header: 4 commands, 5 moments, the ability `microphone`.
[[nodiscard]] DomainSpec session_domain();
/// The `social` header: 39 commands (`squad.clip` not served) and 10 moments. The
/// server answers them all but one: `account.sign_out` signs this computer out and is
/// carried out by the host itself, so whatever relays social commands to the server
/// must take it, like the device domain's commands, before looking names up here.
[[nodiscard]] DomainSpec social_domain();
/// The `device` header: 8 commands (3 not served) and 4 always-absent paths.
[[nodiscard]] DomainSpec device_domain();
/// The 55 error codes, in catalogue order.
[[nodiscard]] std::vector<ErrorSpec> error_table();

// --- reading the catalogue ----------------------------------------------------------

/// Whether `value` has the shape of the named type: every key of a record's `Map` names
/// one of its fields, every enum text or `kind` names a variant, every row of a `rows`
/// table holds its own id as the text `id`, and every present value has its field's
/// kind. Missing fields are not checked. The error says where the value first fails.
/// Meant for tests: nothing at run time checks values against the catalogue.
[[nodiscard]] std::expected<void, std::string> conforms(const Catalogue& catalogue, std::string_view type,
                                                        const Value& value);

/// What the model registers for each domain of the catalogue, in catalogue order:
/// commands (`not_served` → `hidden`, `needs` → `part`), moments with their durable
/// flag, fact names, abilities as the domain's parts, `always_absent` as its absent
/// paths, the names in `lacking` that are abilities of the domain, and the while-open
/// paths: from the root type, an `optional` is unwrapped, a named record is entered
/// field by field, a `while_open` field adds its path, and every other kind ends the
/// walk.
[[nodiscard]] std::vector<brindlet_model::DomainSpec> domain_specs(const Catalogue& catalogue,
                                                                   std::span<const std::string> lacking);

}  // namespace schema

}  // namespace brindlet_model
