// My session row as the host sends it, and a replica that holds it, for the
// tests of the host commands and of following my session.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "brindlet_model/record.hpp"
#include "brindlet_model/replica.hpp"
#include "brindlet_model/value.hpp"

namespace brindlet_player::testing {

namespace bm = brindlet_model;

/// A row of every required field: id `id`, phase `phase`, watch only, nothing off.
inline bm::Map session_row(std::string id = "p-1", bm::Value phase = bm::Value("playing")) {
  return bm::Map{
      {"id", bm::Value(std::move(id))},
      {"target", bm::Value(bm::Map{{"computer", bm::Value("Studio")}})},
      {"phase", std::move(phase)},
      {"level", bm::Value("watch_only")},
      {"controls_off", bm::Value(false)},
      {"point_and_draw", bm::Value(false)},
      {"came_by", bm::Value("link")},
      {"slow", bm::Value(false)},
      {"sound", bm::Value(true)},
      {"clipboard", bm::Value(false)},
  };
}

/// The `session` domain holding `rows`, each under its `id` (or "?" without one).
inline bm::Value session_domain(std::vector<bm::Map> rows) {
  bm::Rows table;
  for (bm::Map& row : rows) {
    const bm::Value& id = row["id"];
    std::string key = id.if_text() ? id.as_text() : std::string("?");
    table.push(std::move(key), bm::Value(std::move(row)));
  }
  return bm::Value(bm::Map{{"sessions", bm::Value(std::move(table))}});
}

/// A snapshot of the `session` domain at `rev`, through the replica's own rules.
inline void receive_session(bm::Replica& replica, std::uint64_t rev, std::vector<bm::Map> rows) {
  (void)replica.apply(bm::ModelRecord::Snapshot{"session", rev, bm::Shared<bm::Value>(session_domain(std::move(rows)))},
                      0);
}

}  // namespace brindlet_player::testing
