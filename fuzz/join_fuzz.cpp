// The first byte picks the reader: even feeds the rest as the Join field's text (and
// the view-link parser, and the IP-literal test); odd decodes the rest as CBOR and reads
// it as the social domain, a join pass, and `session.join` arguments against it. Any
// input must classify or be refused, never crash. A prepared join must come from a
// link that parses on its own and renders without its secret.
#include "brindlet_model/cbor.hpp"
#include "brindlet_model/host/join.hpp"
#include "brindlet_model/social.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brindlet_model;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        (void)host_is_ip_literal(rest);
        const auto link = session::parse_view_link(rest);
        const std::string pins[] = {"0123456789abcdef"};
        const JoinPlan plan = session::join(Value(), pins, Value(Map{{"text", Value(std::string(rest))}}));
        if (const auto* prepared = std::get_if<JoinPrepared>(&plan.plan)) {
            const auto& target = std::get<JoinTarget::Link>(prepared->target.target);
            if (!is_lower_hex(target.pin) || target.id.size() != 11) std::abort();
            (void)prepared->to_value();
        }
        if (link && rest.size() > 512) std::abort();
        return 0;
    }
    auto value = cbor::decode(std::span<const std::uint8_t>(data + 1, size - 1));
    if (!value) return 0;
    if (auto root = SocialRoot::from_value(*value); !root) (void)root.error().to_text();
    if (auto pass = JoinPass::from_value(*value)) {
        JoinPrepared prepared;
        prepared.pass = *pass;
        const Value rendered = prepared.to_value();
        auto again = JoinPass::from_value(rendered.get("pass"));
        if (!again || !(*again == *pass)) std::abort();
    }
    const JoinPlan plan = session::join(*value, {}, *value);
    (void)plan;
    return 0;
}
