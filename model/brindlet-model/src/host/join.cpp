// Classification of the Join field's input, the view-link parsers and the rendering of
// a prepared join.
#include "brindlet_model/host/join.hpp"

#include "brindlet_model/command_error.hpp"
#include "brindlet_model/host/state.hpp"
#include "brindlet_model/node.hpp"
#include "unicode_text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <string>
#include <utility>

namespace brindlet_model {

namespace {

constexpr std::size_t max_text = 512;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_ipv4(std::string_view text) {
    if (text.empty() || text.size() > 15) return false;
    int parts = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t end = text.find('.', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(pos, end - pos);
        if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, is_digit)) return false;
        if (part.size() > 1 && part[0] == '0') return false;
        int n = 0;
        for (char c : part) n = n * 10 + (c - '0');
        if (n > 255) return false;
        ++parts;
        if (end == text.size()) break;
        pos = end + 1;
    }
    return parts == 4;
}

bool is_ipv6(std::string_view text) {
    // inet_pton needs a terminated string; an IPv6 text is never longer than 45 bytes.
    if (text.empty() || text.size() > 45) return false;
    const std::string copy(text);
    unsigned char out[16];
    return inet_pton(AF_INET6, copy.c_str(), out) == 1;
}

CommandError error(std::string_view code) { return command_error::make(code); }

CommandError bad_args_text(std::string_view field_text) {
    return command_error::with_text(error("bad_args"), "field", field_text);
}

JoinPlan failed(CommandError e) { return JoinPlan{std::move(e)}; }

// Pairing-shaped input, tested on the lowered text; none when it is none of them.
std::optional<PairingKind> pairing_kind(std::string_view trimmed) {
    const std::string low = ascii_lower(trimmed);
    const std::string_view t = low;
    if (t.starts_with("brindlet://link-device") || t.starts_with("ferrowind://link-device")) {
        return PairingKind::DeviceLink;
    }
    for (std::string_view name : {"pair=", "account=", "code="}) {
        for (char lead : {'?', '#', '&'}) {
            std::string needle(1, lead);
            needle += name;
            if (t.find(needle) != std::string_view::npos) return PairingKind::DeviceLink;
        }
    }
    if (t.size() > 7 && t.find("/s/") != std::string_view::npos &&
        (t.starts_with("https://") || t.starts_with("brindlet://") || t.starts_with("ferrowind://"))) {
        return PairingKind::SquadLink;
    }
    if (t.size() > 7 && t.find("/c/") != std::string_view::npos && t.starts_with("https://")) {
        return PairingKind::ClipLink;
    }
    // A device code: ten letters and digits once white space and "-" are gone, with at
    // least one letter and none of I, L, O and U.
    std::string code;
    for (std::size_t pos = 0; pos < t.size();) {
        if (std::size_t n = unicode_text::space_at(t, pos)) {
            pos += n;
            continue;
        }
        if (t[pos] != '-') code += t[pos];
        if (code.size() > 10) return std::nullopt;
        ++pos;
    }
    if (code.size() == 10) {
        bool letter = false;
        bool ok = true;
        for (char c : code) {
            if (is_digit(c)) continue;
            if (is_alpha(c) && c != 'i' && c != 'l' && c != 'o' && c != 'u') {
                letter = true;
                continue;
            }
            ok = false;
            break;
        }
        if (ok && letter) return PairingKind::DeviceCode;
    }
    return std::nullopt;
}

// One optional "#", then 4 to 9 ASCII digits and nothing else: the digits.
std::optional<std::string_view> hash_id(std::string_view text) {
    if (text.starts_with('#')) text.remove_prefix(1);
    if (text.size() < 4 || text.size() > 9 || !std::ranges::all_of(text, is_digit)) return std::nullopt;
    return text;
}

}  // namespace

bool host_is_ip_literal(std::string_view authority) {
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        return is_ipv6(authority.substr(1, close - 1));
    }
    const std::size_t colon = authority.find(':');
    return is_ipv4(authority.substr(0, colon));
}

bool is_token_text(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_'; });
}

bool is_lower_hex(std::string_view text) {
    return text.size() == 16 &&
           std::ranges::all_of(text, [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

Value JoinTarget::to_value() const {
    Map m;
    if (const auto* link = std::get_if<Link>(&target)) {
        m.emplace("door", Value(link->door));
        m.emplace("id", Value(link->id));
        m.emplace("pin", Value(link->pin));
        m.emplace("kind", Value("link"));
    } else if (const auto* fr = std::get_if<Friend>(&target)) {
        m.emplace("id", Value(fr->id));
        m.emplace("kind", Value("friend"));
    } else {
        m.emplace("id", Value(std::get<Invite>(target).id));
        m.emplace("kind", Value("invite"));
    }
    return Value(std::move(m));
}

Value JoinPrepared::to_value() const {
    Map m;
    m.emplace("target", target.to_value());
    m.emplace("first_time", Value(first_time));
    if (pass) {
        Map p;
        p.emplace("pass", Value(pass->pass));
        p.emplace("computer", Value(Map{{"id", Value(pass->computer.id)}, {"name", Value(pass->computer.name)}}));
        p.emplace("owner", Value(Map{{"id", Value(pass->owner.id)}, {"name", Value(pass->owner.name)}}));
        p.emplace("expires_at", Value(pass->expires_at));
        Map reach;
        reach.emplace("doors", Door::list_to_value(pass->reach.doors));
        if (pass->reach.relay) reach.emplace("relay", Value(*pass->reach.relay));
        p.emplace("reach", Value(std::move(reach)));
        m.emplace("pass", Value(std::move(p)));
    }
    if (squad) m.emplace("squad", Value(*squad));
    return Value(std::move(m));
}

namespace session {

std::optional<ViewLink> parse_host_link(std::string_view address, std::string_view token) {
    if (token.size() != 61 || std::ranges::count(token, '.') != 2) return std::nullopt;
    const std::size_t dot1 = token.find('.');
    const std::size_t dot2 = token.find('.', dot1 + 1);
    const std::string_view id = token.substr(0, dot1);
    const std::string_view pin = token.substr(dot1 + 1, dot2 - dot1 - 1);
    const std::string_view secret = token.substr(dot2 + 1);
    if (id.size() != 11 || !is_token_text(id)) return std::nullopt;
    if (!is_lower_hex(pin)) return std::nullopt;
    if (secret.size() != 32 || !is_token_text(secret)) return std::nullopt;

    std::string_view host = address;
    std::optional<std::string_view> slug;
    if (const std::size_t h = address.find("/h/"); h != std::string_view::npos) {
        host = address.substr(0, h);
        slug = address.substr(h + 3);
    }
    if (host.empty() || host.size() > 253) return std::nullopt;
    const bool host_ok = std::ranges::all_of(host, [](char c) {
        return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
    });
    if (!host_ok) return std::nullopt;
    if (slug) {
        if (slug->empty() || slug->size() > 64) return std::nullopt;
        const bool slug_ok =
            std::ranges::all_of(*slug, [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; });
        if (!slug_ok) return std::nullopt;
    }
    return ViewLink{std::string(address), std::string(id), std::string(pin), std::string(secret)};
}

std::optional<ViewLink> parse_view_link(std::string_view text) {
    if (text.size() > max_text) return std::nullopt;
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = text.substr(0, sep);
    const std::string_view rest = text.substr(sep + 3);
    const std::size_t v = rest.find("/v/");
    if (v == std::string_view::npos) return std::nullopt;
    const std::string_view address = rest.substr(0, v);
    const std::string_view tail = rest.substr(v + 3);
    const bool scheme_ok = scheme == "https" || scheme == "brindlet" || scheme == "brindlet-preview" ||
                           (scheme == "http" && host_is_ip_literal(address));
    if (!scheme_ok) return std::nullopt;
    const std::size_t hash = tail.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    const std::string_view link_part = tail.substr(0, hash);
    const std::string_view fragment = tail.substr(hash + 1);
    const std::size_t dot = link_part.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string token;
    token.reserve(link_part.size() + 1 + fragment.size());
    token += link_part;  // first piece "." second piece
    token += '.';
    token += fragment;
    return parse_host_link(address, token);
}

JoinPlan join(const Value& social, std::span<const std::string> met_pins, const Value& args) {
    if (!args.is_null() && !args.is_map()) return failed(bad_args_text(FieldError::expected("map").to_text()));
    const Map* map = args.if_map();
    auto text = node::read_opt_text(map, "text");
    if (!text) return failed(bad_args_text(text.error().to_text()));
    auto invite = node::read_opt_text(map, "invite");
    if (!invite) return failed(bad_args_text(invite.error().to_text()));

    const std::string* my_id = social.get("me").get("id").if_text();

    if (text->has_value() == invite->has_value()) return failed(bad_args_text("text"));

    if (invite->has_value()) {
        const std::string& id = **invite;
        if (id.empty()) return failed(bad_args_text("invite"));
        if (my_id == nullptr) return failed(error("no_account"));
        // The invite id goes to the server as it was given.
        return JoinPlan{JoinServerPlan{"invite.join", Value(Map{{"id", Value(id)}}),
                                       JoinTarget{JoinTarget::Invite{id}}}};
    }

    const std::string_view trimmed = unicode_text::trim(**text);
    if (trimmed.empty() || trimmed.size() > max_text) return failed(error("not_a_link"));

    if (auto kind = pairing_kind(trimmed)) {
        return failed(command_error::with_text(error("pairing_input"), "kind", enum_word(*kind)));
    }

    if (auto link = parse_view_link(trimmed)) {
        const bool met = std::ranges::find(met_pins, link->pin) != met_pins.end();
        JoinPrepared prepared;
        prepared.target = JoinTarget{JoinTarget::Link{link->address, link->id, link->pin}};
        prepared.first_time = !met;
        return JoinPlan{std::move(prepared)};
    }

    const auto digits = hash_id(trimmed);
    if (!digits) return failed(error("not_a_link"));
    const std::string id(*digits);
    if (my_id == nullptr) return failed(error("no_account"));
    if (*my_id == id) return failed(error("that_is_you"));

    const Value* row = nullptr;
    if (const Rows* friends = social.get("friends").if_rows()) row = friends->find(id);
    std::optional<Friend> fr;
    if (row != nullptr) {
        if (auto got = Friend::from_value(*row)) fr = std::move(*got);
    }
    if (!fr) return failed(command_error::with_text(error("unknown_friend"), "id", id));
    const auto open = std::ranges::find_if(fr->hosting, [](const FriendComputer& c) { return c.sharing; });
    if (open == fr->hosting.end()) return failed(command_error::with_text(error("nothing_open"), "name", fr->name));
    return JoinPlan{JoinServerPlan{"friend.join", Value(Map{{"computer", Value(open->id)}}),
                                   JoinTarget{JoinTarget::Friend{id}}}};
}

JoinPlan join(const HostState& state, const Value& args) { return join(state.social, state.met_pins, args); }

}  // namespace session

}  // namespace brindlet_model
