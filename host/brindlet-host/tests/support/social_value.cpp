/*
 * Builds the `social` domain's value as plain model values, for tests that need a copy to work on.
 * Friends are keyed rows, each made by the same helper, so a test can add its own friend or
 * replace a single field.
 */
#include "support/social_value.hpp"

#include <fmt/format.h>

namespace brindlet_host::testing {

namespace bm = brindlet_model;

// `hosting` starts as empty rows, meaning no computer to join; a test puts its own rows there.
bm::Value friend_value(const std::string& id, const std::string& name) {
  return bm::Value(bm::Map{{"id", bm::Value(id)},
                           {"name", bm::Value(name)},
                           {"online", bm::Value(false)},
                           {"since", bm::Value(1)},
                           {"hosting", bm::Value(bm::Rows{})},
                           {"default_level", bm::Value("watch_only")},
                           {"point_and_draw", bm::Value(false)}});
}

bm::Value social_value(std::size_t friends, const std::string& pass_key) {
  bm::Rows rows;
  // Ids count from 0: two friends give f0 "Friend 0" and f1 "Friend 1", and zero leaves the rows
  // empty.
  for (std::size_t i = 0; i < friends; ++i) {
    const auto id = fmt::format("f{}", i);
    rows.push(id, friend_value(id, fmt::format("Friend {}", i)));
  }
  bm::Rows keys;
  keys.push("k1", bm::Value(bm::Map{{"id", bm::Value("k1")}, {"key", bm::Value(pass_key)}}));
  bm::Map me{{"id", bm::Value("12345")},
             {"name", bm::Value("Me")},
             {"since", bm::Value(1)},
             {"device", bm::Value(bm::Map{{"id", bm::Value("d")}, {"name", bm::Value("Desk")}})}};
  return bm::Value(bm::Map{{"me", bm::Value(std::move(me))},
                           {"friends", bm::Value(std::move(rows))},
                           {"requests", bm::Value(bm::Map{})},
                           {"recovery", bm::Value(bm::Map{{"left", bm::Value(3)}, {"total", bm::Value(5)}})},
                           {"pass_keys", bm::Value(std::move(keys))}});
}

}  // namespace brindlet_host::testing
