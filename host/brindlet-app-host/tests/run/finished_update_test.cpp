// An update that came through is told once; any other record is left alone.
#include "brindlet_app_host/run/finished_update.hpp"

#include <gtest/gtest.h>

namespace {

using namespace brindlet_app_host;

// Runs finish_update against a record held in memory and checks its return value, what it told and
// what it left behind. The fake ignores the paths it is given. Reading keeps `last` while taking
// empties it, so the record's state afterwards shows which of the two was used.
class Files final : public update::UpdateFiles {
 public:
  std::optional<update::Last> last;
  bool staged = true;
  std::optional<update::Last> read_last(const std::filesystem::path&) override { return last; }
  std::optional<update::Last> take_last(const std::filesystem::path&) override { return std::exchange(last, {}); }
  void remove_staged(const std::filesystem::path&) override { staged = false; }
};

TEST(FinishedUpdate, OnlyATryingRecordForThisVersionIsTakenAndTold) {
  struct Case {
    const char* name;
    std::optional<update::Last> last;
    bool told;
  };
  // The first row is told only while update::version_text() gives 0.3.8, and the third only stays
  // untold while it differs from 0.3.9, so a version change has to be carried into this table.
  const Case cases[] = {
      {"trying this version", update::Last{"0.3.7", "0.3.8", update::Outcome::trying, "notes"}, true},
      {"already updated", update::Last{"0.3.7", "0.3.8", update::Outcome::updated, ""}, false},
      {"trying another version", update::Last{"0.3.7", "0.3.9", update::Outcome::trying, ""}, false},
      {"no record", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files files;
    files.last = c.last;
    std::vector<update::Last> told;
    EXPECT_EQ(run::finish_update(files, "/nowhere", update::version_text(),
                                 [&](const update::Last& l) { told.push_back(l); }),
              c.told);
    if (c.told) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0], *c.last);
      EXPECT_FALSE(files.last);
      EXPECT_FALSE(files.staged);
    } else {
      EXPECT_TRUE(told.empty());
      // Compares against the case's own input, so this also covers the row without a record, where
      // both sides are empty.
      EXPECT_EQ(files.last, c.last);
      EXPECT_TRUE(files.staged);
    }
  }
}

}  // namespace
