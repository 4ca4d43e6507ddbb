#include "brindlet_model/schema.hpp"

#include <array>

namespace brindlet_model {

namespace schema {

namespace {

constexpr std::string_view white = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(white);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(white);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string doc(std::string_view l1, std::string_view l2, std::string_view l3, std::string_view l4,
                std::string_view l5, std::string_view l6) {
    const std::array<std::string_view, 6> lines{l1, l2, l3, l4, l5, l6};
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += trim(lines[i]);
    }
    return std::string(trim(joined));
}

bool scope_type(Catalogue& catalogue) {
    TypeEntry entry{
        "Scope",
        doc("Who can connect: Off · Only me · Everyone."),
        {
            {"off", doc("\"Nobody can connect, not even your devices.\"")},
            {"only_me", doc("\"Only your own devices connect.\"")},
            {"everyone", doc("\"Friends and people with your link join without asking.\"")},
        },
    };
    return catalogue.add_type(std::move(entry));
}

}  // namespace schema

bool Catalogue::add_type(schema::TypeEntry entry) {
    if (find_type(entry.name) != nullptr) return false;
    types_.push_back(std::move(entry));
    return true;
}

const schema::TypeEntry* Catalogue::find_type(std::string_view name) const noexcept {
    for (const auto& type : types_) {
        if (type.name == name) return &type;
    }
    return nullptr;
}

}  // namespace brindlet_model
