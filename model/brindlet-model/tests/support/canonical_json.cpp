/*
 * Turns a model Value into a single JSON text by walking it recursively and appending to one
 * shared string. Equal trees give equal text, since there is one spelling for each value and
 * containers are written in the order they hold their items. A second walk answers whether a null
 * sits anywhere in a tree.
 */
#include "support/canonical_json.hpp"

#include <cstdio>

namespace brindlet_model::testing {

namespace {

void text(std::string_view s, std::string& out) {
    out.push_back('"');
    for (const char c : s) {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative, pass the test below
        // 0x20 and be escaped by mistake.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            // Six characters and the terminating zero need seven bytes, so eight are enough.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// Appends to out and never clears it, which lets nested values write in place. The switch has no
// default, so a new kind needs its own case or it would write nothing.
void write(const Value& value, std::string& out) {
    switch (value.kind()) {
        case Value::Kind::Null:
            out += "null";
            return;
        case Value::Kind::Bool:
            out += value.as_bool() ? "true" : "false";
            return;
        case Value::Kind::Int:
            out += std::to_string(value.as_int());
            return;
        case Value::Kind::Text:
            text(value.as_text(), out);
            return;
        case Value::Kind::Bytes: {
            static const char digits[] = "0123456789abcdef";
            out += "{\"@bytes\":\"";
            for (const std::uint8_t b : value.as_bytes()) {
                // High half first, with leading zeros kept: 0x0a gives "0a", so each byte takes
                // exactly two digits.
                out.push_back(digits[b >> 4]);
                out.push_back(digits[b & 15]);
            }
            out += "\"}";
            return;
        }
        case Value::Kind::List: {
            out.push_back('[');
            bool first = true;
            for (const Value& item : value.as_list()) {
                // The comma goes before every item but the first, so an empty list is [] and
                // nothing trails the last item.
                if (!first) out.push_back(',');
                first = false;
                write(item, out);
            }
            out.push_back(']');
            return;
        }
        case Value::Kind::Map: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : value.as_map()) {
                if (!first) out.push_back(',');
                first = false;
                text(key, out);
                out.push_back(':');
                write(item, out);
            }
            out.push_back('}');
            return;
        }
        case Value::Kind::Rows: {
            out += "{\"@rows\":[";
            bool first = true;
            for (const Row& row : value.as_rows()) {
                if (!first) out.push_back(',');
                first = false;
                // A pair and not an object key, so rows with the same id all survive.
                out.push_back('[');
                text(row.id, out);
                out.push_back(',');
                write(row.value, out);
                out.push_back(']');
            }
            out += "]}";
            return;
        }
    }
}

}  // namespace

std::string canonical_json(const Value& value) {
    std::string out;
    write(value, out);
    return out;
}

// Stops at the first null found. Map keys and row ids are text and need no check, and an empty
// container holds no null.
bool holds_null(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null:
            return true;
        case Value::Kind::List:
            for (const Value& item : value.as_list()) {
                if (holds_null(item)) return true;
            }
            return false;
        case Value::Kind::Map:
            for (const auto& [key, item] : value.as_map()) {
                if (holds_null(item)) return true;
            }
            return false;
        case Value::Kind::Rows:
            for (const Row& row : value.as_rows()) {
                if (holds_null(row.value)) return true;
            }
            return false;
        // Scalars other than null end here; a new container kind would too, unless it gets a case
        // that looks inside.
        default:
            return false;
    }
}

}  // namespace brindlet_model::testing
