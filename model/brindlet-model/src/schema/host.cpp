// The `host` domain's header: this computer as its owner and the people it lets in
// see it. Its commands, moments, facts, abilities and always-absent paths join it with
// the description of the host's value tree.
#include "schema/library.hpp"

namespace brindlet_model::schema {

DomainSpec host_domain() {
    DomainSpec domain;
    domain.name = "host";
    domain.title = "this computer";
    domain.description =
        doc("What this computer shows about itself, who can connect, where links work, what people see and",
            " hear, who is connected with what rights, and the links.");
    domain.root = "HostRoot";
    domain.version = 2;
    return domain;
}

}  // namespace brindlet_model::schema
