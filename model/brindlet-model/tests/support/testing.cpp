/*
 * Reads and writes hex fixtures and builds random values for tests. `random_value` calls itself
 * for nested items and takes every choice from the caller's generator, so a seed fixes the result
 * only while the order of draws stays the same. Adding or moving a draw changes what existing
 * seeds produce, and so can another standard library, whose distributions may map the same numbers
 * differently.
 */
#include "support/testing.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace brindlet_model::testing {

Bytes hex(std::string_view text) {
    std::string compact;
    for (char c : text) {
        // Drops spaces anywhere, even inside a pair: "0 1f f" reads as 01 ff. Tabs and line breaks
        // stay in and make the fixture bad.
        if (c != ' ') compact.push_back(c);
    }
    auto bytes = value::hex_decode(compact);
    if (!bytes) {
        // The length is passed along because a string_view need not end in a zero byte.
        std::fprintf(stderr, "bad hex fixture: %.*s\n", static_cast<int>(text.size()), text.data());
        std::abort();
    }
    return *bytes;
}

std::string to_hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

namespace {

// `max_len` counts pieces, not bytes: 6 pieces can take 24 bytes, and empty pieces can make the
// text shorter. Every piece is whole UTF-8, so any joining of them is too.
std::string random_text(std::mt19937_64& rng, std::size_t max_len) {
    // A small alphabet so keys collide and sort in interesting ways, including bytes
    // above 0x7f and four-byte forms.
    static const char* const pieces[] = {"a", "b", "B", "z", "0", "9", ".", "id", "\xc3\xa9", "\xe2\x82\xac",
                                         "\xf0\x9f\x98\x80", "\x7f", ""};
    std::uniform_int_distribution<std::size_t> len(0, max_len);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::string s;
    for (std::size_t i = len(rng); i > 0; --i) s += pieces[pick(rng)];
    return s;
}

std::int64_t random_int(std::mt19937_64& rng) {
    static const std::int64_t edges[] = {0,         1,          23,         24,         255,
                                         256,       65535,      65536,      4294967295, 4294967296,
                                         -1,        -24,        -25,        -256,       -257,
                                         -65537,    std::numeric_limits<std::int64_t>::max(),
                                         std::numeric_limits<std::int64_t>::min()};
    if (rng() % 2 == 0) return edges[rng() % std::size(edges)];
    // The shift by 0 to 63 spreads the results over all magnitudes. Unshifted draws would nearly
    // all be huge. A shift by 63 leaves 0 or -1.
    return static_cast<std::int64_t>(rng()) >> (rng() % 64);
}

}  // namespace

Value random_value(std::mt19937_64& rng, const RandomShape& shape, int depth) {
    // From `max_depth` on, just the five kinds without children remain, which ends the recursion.
    const int cases = depth >= shape.max_depth ? 5 : 8;
    std::uniform_int_distribution<int> count(0, shape.max_items);
    switch (rng() % cases) {
        case 0:
            return Value();
        case 1:
            return Value(rng() % 2 == 0);
        case 2:
            return Value(random_int(rng));
        case 3:
            return Value(random_text(rng, 6));
        case 4: {
            Bytes b(rng() % 8);
            for (auto& x : b) x = static_cast<std::uint8_t>(rng());
            return Value(std::move(b));
        }
        case 5: {
            List list;
            for (int i = count(rng); i > 0; --i) list.push_back(random_value(rng, shape, depth + 1));
            return Value(std::move(list));
        }
        case 6: {
            Map map;
            // Equal keys replace each other, so the map can end up smaller than the count drawn.
            // The right side of the assignment is evaluated first, so the value is drawn before
            // its key.
            for (int i = count(rng); i > 0; --i) map[random_text(rng, 3)] = random_value(rng, shape, depth + 1);
            return Value(std::move(map));
        }
        default: {
            Rows rows;
            const int n = count(rng);
            for (int i = 0; i < n; ++i) {
                std::string id = "r" + std::to_string(rng() % 12);
                // Twelve possible ids make repeats likely. A repeat is skipped, because `push`
                // would keep both rows.
                if (rows.find(id) != nullptr) continue;
                Map row;
                for (int k = count(rng) / 2; k > 0; --k) row[random_text(rng, 2)] = random_value(rng, shape, depth + 1);
                // Set after the random fields, since "id" is also one of the text pieces and could
                // have been drawn as a key. It copies `id`, which is moved away on the next line.
                row["id"] = id;
                rows.push(std::move(id), Value(std::move(row)));
            }
            return Value(std::move(rows));
        }
    }
}

}  // namespace brindlet_model::testing
