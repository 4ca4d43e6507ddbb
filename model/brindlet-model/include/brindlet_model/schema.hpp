// The model schema catalogue: the named types of the model with their documentation,
// as tools and settings pages show them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindlet_model {

namespace schema {

/// One variant of an enumerated type and its documentation text.
struct VariantEntry {
    std::string name;
    std::string doc;
    friend bool operator==(const VariantEntry&, const VariantEntry&) = default;
};

/// One named type: its documentation text and its variants in order.
struct TypeEntry {
    std::string name;
    std::string doc;
    std::vector<VariantEntry> variants;
    friend bool operator==(const TypeEntry&, const TypeEntry&) = default;
};

/// An entry's documentation text from up to six lines: each line trimmed of white
/// space, the lines joined with one space, the result trimmed again (so trailing
/// empty lines leave nothing behind).
[[nodiscard]] std::string doc(std::string_view l1, std::string_view l2 = {}, std::string_view l3 = {},
                              std::string_view l4 = {}, std::string_view l5 = {}, std::string_view l6 = {});

}  // namespace schema

/// The catalogue: type entries in the order they were added, one per name.
class Catalogue {
public:
    /// Adds `entry` and gives true; when an entry of that name is there already, the
    /// new one is dropped, the old one stays, and it gives false.
    bool add_type(schema::TypeEntry entry);

    /// The entry named `name`, or nullptr.
    [[nodiscard]] const schema::TypeEntry* find_type(std::string_view name) const noexcept;

    [[nodiscard]] const std::vector<schema::TypeEntry>& types() const noexcept { return types_; }

private:
    std::vector<schema::TypeEntry> types_;
};

namespace schema {

/// Adds the hosting scope's entry, `Scope` with its variants `off`, `only_me` and
/// `everyone`; gives what `Catalogue::add_type` gives.
bool scope_type(Catalogue& catalogue);

}  // namespace schema

}  // namespace brindlet_model
