// The type definitions this component describes, each file giving those of one area,
// and the short spellings the definitions are written with.
#pragma once

#include "brindlet_model/schema.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_model::schema::library {

/// `NoArgs`, `Done`, `Scope`, `Level`, `AskFor`, `CameBy`, `Route`, `Size`.
std::vector<TypeDef> shared_defs();
/// The social value tree, its commands' and moments' types, and the small types the
/// other domains share with it (`JoinPass`, `Door`, `Audience`, `ReachMode`, …).
std::vector<TypeDef> social_defs();
/// The session domain's types.
std::vector<TypeDef> session_defs();
/// The device domain's types.
std::vector<TypeDef> device_defs();
/// The host tree's root and its computer, hosting, reach, people and links.
std::vector<TypeDef> host_root_defs();
/// `Setting` and the settings enums, the share and its sources, the sharing settings
/// and `NamedApp`.
std::vector<TypeDef> host_share_defs();
/// The host tree's optional subtrees: defaults, rewind, clips, marks, settings,
/// permissions, the server link and the apps.
std::vector<TypeDef> host_subtree_defs();
/// The host commands' arguments and answers and the data of its moments and facts.
std::vector<TypeDef> host_command_defs();

// Short spellings, so that a definition reads like its table.

inline TypeRef t_bool() { return TypeRef::boolean(); }
inline TypeRef t_int() { return TypeRef::integer(); }
inline TypeRef t_text() { return TypeRef::text(); }
inline TypeRef t_bytes() { return TypeRef::bytes(); }
inline TypeRef named(std::string_view name) { return TypeRef::named(name); }
inline TypeRef opt(TypeRef inner) { return TypeRef::optional(std::move(inner)); }
inline TypeRef list_of(TypeRef inner) { return TypeRef::list(std::move(inner)); }
inline TypeRef rows_of(std::string_view record) { return TypeRef::rows(TypeRef::named(record)); }
inline TypeRef caller_only(TypeRef inner) { return TypeRef::caller_only(std::move(inner)); }
inline TypeRef while_open(TypeRef inner) { return TypeRef::while_open(std::move(inner)); }

inline FieldDef field(std::string_view name, TypeRef type, std::string doc = {}) {
    return FieldDef{std::string(name), std::move(doc), std::move(type)};
}

inline VariantDef variant(std::string_view name, std::string doc = {}, std::vector<FieldDef> fields = {}) {
    return VariantDef{std::string(name), std::move(doc), std::move(fields)};
}

inline TypeDef record(std::string_view name, std::string doc, std::vector<FieldDef> fields) {
    return TypeDef::record(name, std::move(doc), std::move(fields));
}

inline TypeDef enumeration(std::string_view name, std::string doc, std::vector<VariantDef> variants) {
    return TypeDef::enumeration(name, std::move(doc), std::move(variants));
}

/// Paths from dotted texts fixed in the program; one that does not parse is a fault of
/// the program and ends it.
std::vector<Path> fixed_paths(std::initializer_list<std::string_view> texts);

/// An enum whose variants carry neither fields nor doc texts.
TypeDef plain_enum(std::string_view name, std::string doc, std::initializer_list<std::string_view> variants);

}  // namespace brindlet_model::schema::library
