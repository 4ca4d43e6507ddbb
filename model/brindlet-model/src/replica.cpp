#include "brindlet_model/replica.hpp"

namespace brindlet_model {

node::Read<std::optional<std::string>> Replica::read_address(const Map& moment) {
    return node::read_opt_text(&moment, "address");
}

}  // namespace brindlet_model
