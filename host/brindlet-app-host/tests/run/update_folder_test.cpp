// A finished update read from the update folder's real files: the record and
// the staged package go and the owner is told once; any other record stays.
#include "brindlet_app_host/run/finished_update.hpp"
#include "brindlet_app_host/run/update_folder.hpp"
#include "entry/scratch.hpp"

#include <brindlet_model/host/inbox.hpp>

#include <gtest/gtest.h>

namespace {

using namespace brindlet_app_host;
using entry_test::put;
namespace fs = std::filesystem;

constexpr std::string_view trying_here = R"({
  "from": "0.3.7",
  "to": "0.3.8",
  "outcome": "trying",
  "notes": "faster pictures"
})";

// The update folder as the applier leaves it after installing `last`: the
// record, the staged package with its record, and files that are not packages.
fs::path updated_folder(std::string_view last) {
  const auto data = entry_test::make_scratch("update-folder");
  const auto folder = run::update_folder(data);
  fs::create_directories(folder);
  put(folder / "last.json", last);
  put(folder / "staged.json", R"({"version": "0.3.8", "file": "0.3.8.zip"})");
  put(folder / "0.3.8.zip", "package");
  put(folder / "skip.json", R"("0.3.6")");
  put(folder / "plan.json", "{}");
  fs::create_directories(folder / "9-folder");
  return folder;
}

// The owner's moments as the model keeps them: the test's model declares
// `computer.updated` lasting so that the store shows what was told.
struct UpdateFolderOwner {
  HostModelService service;
  brindlet_model::MemoryInboxStore* store = nullptr;
  UpdateFolderOwner() {
    auto kept = std::make_unique<brindlet_model::MemoryInboxStore>();
    store = kept.get();
    service.host().model = brindlet_model::Model(std::move(kept));
    brindlet_model::DomainSpec spec;
    spec.name = "computer";
    spec.moments = {{"computer.updated", true}};
    service.host().model.register_domain(std::move(spec));
  }
  std::vector<brindlet_model::ModelRecord::Moment> told() { return store->pending("owner"); }
};

TEST(UpdateFolder, ATryingRecordForThisBuildIsRemovedWithTheStagedPackageAndToldOnce) {
  const auto folder = updated_folder(trying_here);
  UpdateFolderOwner owner;
  run::UpdateFolder files;
  auto tell = [&](const update::Last& last) { run::tell_updated(owner.service, last, 1'700'000'000'123); };
  EXPECT_TRUE(run::finish_update(files, folder, update::version_text(), tell));

  EXPECT_FALSE(fs::exists(folder / "last.json"));
  EXPECT_FALSE(fs::exists(folder / "staged.json"));
  EXPECT_FALSE(fs::exists(folder / "0.3.8.zip"));
  // Only downloads are pruned: the other records and folders stay.
  EXPECT_TRUE(fs::exists(folder / "skip.json"));
  EXPECT_TRUE(fs::exists(folder / "plan.json"));
  EXPECT_TRUE(fs::exists(folder / "9-folder"));

  const auto told = owner.told();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, "computer.updated");
  EXPECT_EQ(told[0].at, 1'700'000'000'123);
  brindlet_model::Map data;
  data.emplace("from", brindlet_model::Value("0.3.7"));
  data.emplace("to", brindlet_model::Value("0.3.8"));
  data.emplace("notes", brindlet_model::Value("faster pictures"));
  EXPECT_EQ(told[0].data, brindlet_model::Value(std::move(data)));

  // The next start finds no record: nothing is told again.
  EXPECT_FALSE(run::finish_update(files, folder, update::version_text(), tell));
  EXPECT_EQ(owner.told().size(), 1u);
  fs::remove_all(folder.parent_path());
}

TEST(UpdateFolder, AnyOtherRecordIsLeftAsItIsAndNothingIsTold) {
  const char* cases[] = {
      R"({"from": "0.3.7", "to": "0.3.8", "outcome": "updated", "notes": ""})",
      R"({"from": "0.3.7", "to": "0.3.9", "outcome": "trying", "notes": ""})",
      R"({"from": "0.3.7", "to": "0.3.8", "outcome": "hoping", "notes": ""})",
      R"({"from": "0.3.7", "to": "0.3.8", "outcome": "trying"})",
      R"({"from": "0.3.7", "to": 38, "outcome": "trying", "notes": ""})",
      R"({"from": "0.3.7", "to": "0.3.8", "outcome": "trying", "notes": ""} x)",
      R"({"from": "0.3.7", "to": "0.3.8", "to": "0.3.8", "outcome": "trying", "notes": ""})",
      R"(["0.3.7", "0.3.8", "trying"])",
      "\xEF\xBB\xBF" R"({"from": "0.3.7", "to": "0.3.8", "outcome": "trying", "notes": ""})",
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto folder = updated_folder(text);
    UpdateFolderOwner owner;
    run::UpdateFolder files;
    EXPECT_FALSE(run::finish_update(files, folder, update::version_text(), [&](const update::Last& last) {
      run::tell_updated(owner.service, last, 1);
    }));
    EXPECT_EQ(entry_test::slurp(folder / "last.json"), text);
    EXPECT_TRUE(fs::exists(folder / "staged.json"));
    EXPECT_TRUE(fs::exists(folder / "0.3.8.zip"));
    EXPECT_TRUE(owner.told().empty());
    fs::remove_all(folder.parent_path());
  }
}

TEST(UpdateFolder, ReadsBothForms) {
  const update::Last expected{"0.3.7", "0.3.8", update::Outcome::trying, "n"};
  EXPECT_EQ(run::parse_last(R"( ["0.3.7", "0.3.8", "trying", "n"] )"), expected);
  EXPECT_EQ(run::parse_last("\n{\"notes\": \"n\", \"outcome\": \"trying\", \"to\": \"0.3.8\", \"from\": \"0.3.7\", "
                            "\"extra\": 1}\n"),
            expected);
}

}  // namespace
