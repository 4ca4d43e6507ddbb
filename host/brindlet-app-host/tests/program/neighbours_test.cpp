/*
 * Pins the words and numeric order of the update outcomes and the version text of the build, and
 * checks that the in-memory update files and marks hub keep to the behaviour expected of them when
 * called through their interfaces.
 */
#include "brindlet_app_host/program/neighbours.hpp"

#include "support/neighbours.hpp"

#include <gtest/gtest.h>

namespace brindlet_app_host {
namespace {

TEST(UpdateOutcome, WordsInTheirOrderAndBack) {
  const std::vector<std::pair<update::Outcome, std::string_view>> cases = {
      {update::Outcome::trying, "trying"},         {update::Outcome::updated, "updated"},
      {update::Outcome::did_not_start, "did_not_start"}, {update::Outcome::busy, "busy"},
      {update::Outcome::no_write, "no_write"},     {update::Outcome::translocated, "translocated"},
      {update::Outcome::bad_package, "bad_package"}, {update::Outcome::no_space, "no_space"},
      {update::Outcome::failed, "failed"},
  };
  // The row number must equal the enum value: busy is row 3 and has value 3. An outcome inserted
  // in the middle shifts the rest and fails here.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [outcome, word] = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(outcome), i) << word;
    EXPECT_EQ(update::outcome_word(outcome), word);
    EXPECT_EQ(update::outcome_of_word(word), outcome);
  }
  // Matching is exact, so a capital, a trailing space or a hyphen gives no outcome.
  for (std::string_view other : {"", "Trying", "updated ", "no-space", "failed "}) {
    EXPECT_EQ(update::outcome_of_word(other), std::nullopt) << other;
  }
}

// This text has to change together with the version of the build.
TEST(UpdateOutcome, TheVersionIsThisBuilds) { EXPECT_EQ(update::version_text(), "0.3.8"); }

TEST(UpdateFilesDouble, TakingTheLastRecordRemovesIt) {
  test_doubles::MemoryUpdateFiles files;
  files.last["/u"] = update::Last{"0.3.7", "0.3.8", update::Outcome::updated, ""};
  update::UpdateFiles& part = files;
  EXPECT_EQ(part.take_last("/u")->to, "0.3.8");
  EXPECT_EQ(part.read_last("/u"), std::nullopt);
}

TEST(MarksHubDouble, GivesEachPersonOneSlotFromOne) {
  test_doubles::RecordingMarksHub hub;
  MarksHub& marks = hub;
  EXPECT_EQ(marks.slot_for("ann", ""), 1);
  EXPECT_EQ(marks.slot_for("bob", ""), 2);
  // Asking again returns the slot already given.
  EXPECT_EQ(marks.slot_for("ann", ""), 1);
}

}  // namespace
}  // namespace brindlet_app_host
