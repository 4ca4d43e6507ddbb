// The install-folder tools: the property-list reader, the checks of a new
// install folder, the folder a program is installed in, the unpacking of packages and the exchange of folders.
#include "brindlet_update/bundle.hpp"

#include "support/bundles.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace bu = brindlet_update;
using update_test::ZipEntry;

// An empty string and no value are different answers: <string/> gives "", while a missing key,
// another value type, a broken entity, a cut-off file or the binary form gives nothing. White
// space around the text is dropped and entities are decoded, so "&#x41;&#66;" reads as "AB".
TEST(UpdatePlistValue, ReadsOnlyStringsOfTheTopDictionary) {
  struct Case {
    std::string plist;
    std::string key;
    std::optional<std::string> want;
  };
  // The declaration and the comment in front have to be skipped before the dictionary is found.
  const std::string head = "<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<plist version=\"1.0\"><dict>";
  const std::vector<Case> cases = {
      {update_test::info_plist("app.brindlet", "0.3.8"), "CFBundleShortVersionString", "0.3.8"},
      {update_test::info_plist("app.brindlet", "0.3.8"), "CFBundleIdentifier", "app.brindlet"},
      {update_test::info_plist("app.brindlet", "0.3.8"), "CFBundleName", std::nullopt},
      {head + "<key>V</key>\n  <string>  0.3.8\n</string></dict></plist>", "V", "0.3.8"},
      {head + "<key>V</key><string/></dict></plist>", "V", ""},
      {head + "<key>V</key><string>a &amp; b &lt;c&gt; &#x41;&#66;</string></dict></plist>", "V", "a & b <c> AB"},
      {head + "<key>V</key><string>a &bogus; b</string></dict></plist>", "V", std::nullopt},
      {head + "<key>V</key><integer>3</integer></dict></plist>", "V", std::nullopt},
      {head + "<key>V</key><true/></dict></plist>", "V", std::nullopt},
      // A key of an inner dictionary or array never answers for the top one.
      {head + "<key>Inner</key><dict><key>V</key><string>inner</string></dict>"
              "<key>List</key><array><string>V</string></array><key>V</key><string>top</string></dict></plist>",
       "V", "top"},
      {head + "<key>Inner</key><dict><key>V</key><string>inner</string></dict></dict></plist>", "V", std::nullopt},
      {"<dict><key>V</key><string>x</string></dict>", "V", std::nullopt},
      {"bplist00\x01\x02", "V", std::nullopt},
      {head + "<key>V</key><string>unterminated", "V", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bu::plist_value(c.plist, c.key), c.want) << c.plist;
}

// The checks run in a fixed order: an identifier must be there, it must equal the installed one, a
// version must be there, and it must equal the signed one. The wanted text is the complaint of the
// first check that fails; no value means the folder is accepted.
TEST(UpdateCheckBundle, FirstFailingCheckGivesTheReason) {
  struct Case {
    std::optional<std::string> new_identity;
    std::optional<std::string> installed_identity;
    std::optional<std::string> want;
  };
  const auto identity = [](std::string_view id, std::string_view version) { return bu::identity_text(id, version); };
  // Written by hand, because identity_text takes both members and so cannot leave one out.
  const std::string id_only_new = R"({"identifier": "app.brindlet"})";
  // Used for both sides in one case: two missing identifiers do not count as equal, and the new
  // folder is refused.
  const std::string no_id = R"({"version": "0.3.8"})";
  const std::vector<Case> cases = {
      {identity("app.brindlet", "0.3.8"), identity("app.brindlet", "0.3.7"), std::nullopt},
      {R"({"identifier": " app.brindlet\n", "version": "0.3.8 "})", identity("app.brindlet", "0.3.7"), std::nullopt},
      {no_id, no_id, "no bundle identifier"},
      {identity("app.brindlet", "0.3.8"), no_id, "another app: app.brindlet"},
      {identity("app.other", "0.3.8"), identity("app.brindlet", "0.3.7"), "another app: app.other"},
      {id_only_new, identity("app.brindlet", "0.3.7"), "no version"},
      {R"({"identifier": "app.brindlet", "version": 38})", identity("app.brindlet", "0.3.7"), "no version"},
      {identity("app.brindlet", "0.3"), identity("app.brindlet", "0.3.7"), "version 0.3, signed for 0.3.8"},
      {std::nullopt, identity("app.brindlet", "0.3.7"), "no bundle identifier"},
      {"identifier = app.brindlet", identity("app.brindlet", "0.3.7"), "no bundle identifier"},
  };
  for (const auto& c : cases) {
    update_test::Scratch scratch("check-bundle");
    // The new folder sits one level deeper, so both can have the name "brindlet".
    const fs::path fresh = scratch / "new" / "brindlet";
    const fs::path installed = scratch / "brindlet";
    fs::create_directories(fresh / "share");
    fs::create_directories(installed / "share");
    // Without a value no file is written, so the check meets a folder that lacks its identity
    // file.
    if (c.new_identity) update_test::put(fresh / bu::identity_file, *c.new_identity);
    if (c.installed_identity) update_test::put(installed / bu::identity_file, *c.installed_identity);
    EXPECT_EQ(bu::check_bundle(bu::system_bundle_tools(), fresh, installed, "0.3.8"), c.want)
        << c.new_identity.value_or("(none)");
  }
}

// A program lies in an install folder only as "F/bin/<name>" beside F's
// identity file; the build tree and loose programs lie in none.
TEST(UpdateInstallFolder, OnlyAProgramInBinBesideTheIdentityFile) {
  // The wanted value is the folder itself when the program's path has the exact form, and nothing
  // otherwise. The path is taken as written: "bin/../bin/brindlet" leads to the same place and is
  // still refused, as are a relative path and a program in "/bin".
  update_test::Scratch scratch("install-folder");
  const fs::path folder = scratch / "opt" / "brindlet";
  fs::create_directories(folder / "bin");
  fs::create_directories(folder / "share");
  update_test::put(folder / bu::identity_file, bu::identity_text("app.brindlet", "0.3.8"));
  // A folder whose identity file is a folder, and one whose identity file is a link.
  const fs::path odd = scratch / "odd";
  fs::create_directories(odd / "bin");
  // Makes a directory at the very path where the identity file belongs, so a test for mere
  // existence would accept it.
  fs::create_directories(odd / bu::identity_file);
  const fs::path linked = scratch / "linked";
  fs::create_directories(linked / "bin");
  fs::create_directories(linked / "share");
  // The link leads to a valid identity file, so it is the link itself that must be refused, not
  // what it holds.
  fs::create_symlink(folder / bu::identity_file, linked / bu::identity_file);
  struct Case {
    fs::path program;
    std::optional<fs::path> want;
  };
  const std::vector<Case> cases = {
      {folder / "bin" / "brindlet", folder},
      {folder / "bin" / "brindlet-shell", folder},
      {folder / "share" / "brindlet", std::nullopt},
      {folder / "bin" / "tools" / "brindlet", std::nullopt},
      {folder / "bin" / ".." / "bin" / "brindlet", std::nullopt},
      {scratch / "build" / "host" / "brindlet", std::nullopt},
      {odd / "bin" / "brindlet", std::nullopt},
      {linked / "bin" / "brindlet", std::nullopt},
      {"bin/brindlet", std::nullopt},
      {"/bin/brindlet", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bu::install_folder_of(c.program), c.want) << c.program;
}

// Tools whose answers a test sets, for the signature and team checks that
// this system does not have.
class UpdateScriptedTools final : public bu::BundleTools {
 public:
  // Keyed by the bundle path; a bundle without an entry has no team.
  std::map<fs::path, std::string> teams;
  std::optional<std::string> signature;
  bool unpack(const fs::path&, const fs::path&) override { return false; }
  std::optional<std::string> plutil_extract(const fs::path&, std::string_view) override { return std::nullopt; }
  // Gives the same fitting answers for the new and the installed bundle, so the identifier and
  // version checks pass and the signature and team decide the result.
  std::optional<std::string> identity_value(const fs::path&, std::string_view key) override {
    if (key == bu::identity_key::identifier) return "app.brindlet";
    return "0.3.8";
  }
  // The text is a complaint; no value means that the signature is in order.
  std::optional<std::string> verify_signature(const fs::path&) override { return signature; }
  std::optional<std::string> codesign_team(const fs::path& bundle) override {
    // Uses find because operator[] would add an empty team for an unknown bundle and so turn "no
    // team" into a team with an empty name.
    const auto it = teams.find(bundle);
    if (it == teams.end()) return std::nullopt;
    return it->second;
  }
  void drop_quarantine(const fs::path&) override {}
  void touch(const fs::path&) override {}
  std::expected<void, bu::IoError> swap_bundles(const fs::path&, const fs::path&) override { return {}; }
};

// The installed bundle sets the demand: if it has a team, the new one must have the same, and if
// it has none, a new bundle of any team passes, as the "T2" case shows. A complaint about the
// signature is handed on word for word, even when the teams agree.
TEST(UpdateCheckBundle, SignatureAndTeamChecks) {
  struct Case {
    std::optional<std::string> signature;
    std::optional<std::string> installed_team;
    std::optional<std::string> new_team;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "T2", std::nullopt},
      {std::nullopt, "T1", "T1", std::nullopt},
      {std::nullopt, "T1", std::nullopt, "not signed by team T1"},
      {std::nullopt, "T1", "T2", "not signed by team T1"},
      {"signature: modified", "T1", "T1", "signature: modified"},
  };
  for (const auto& c : cases) {
    UpdateScriptedTools tools;
    tools.signature = c.signature;
    // The paths need not exist on disk, because the scripted tools answer from the map alone.
    if (c.installed_team) tools.teams["/old.app"] = *c.installed_team;
    if (c.new_team) tools.teams["/new.app"] = *c.new_team;
    EXPECT_EQ(bu::check_bundle(tools, "/new.app", "/old.app", "0.3.8"), c.want);
  }
}

// The names directly in the folder, hidden ones included. A set, because the order of
// directory_iterator is unspecified and the result is compared as a whole.
std::set<std::string> update_names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// A link is judged by where it leads from its own folder: "../../B.app" in B.app/Contents climbs
// to the destination and comes back in, so it is allowed, while "../../x" in B.app ends one level
// above it. A link may also come before its target, as Current does before MacOS. An entry below a
// link is refused even when the link stays inside.
TEST(UpdateUnpack, RefusesEntriesThatWouldLeaveTheFolder) {
  using K = ZipEntry::Kind;
  struct Case {
    std::string label;
    std::vector<ZipEntry> entries;
    bool ok;
  };
  const ZipEntry file{"B.app/Contents/Info.plist", K::file, "plist", 0644};
  // In "chained links" each target looks harmless as text, since "up/.." and "top/.." both seem to
  // give B.app/a. Followed for real, up is B.app, top is the parent of that, the destination
  // itself, and esc is the folder above the destination. So a check has to follow the links
  // already unpacked and not just shorten the text.
  const std::vector<Case> cases = {
      {"plain", {file, {"B.app/Contents/MacOS/brindlet", K::file, "#!", 0755}}, true},
      {"inner link",
       {file, {"B.app/Contents/Current", K::symlink, "MacOS", 0755}, {"B.app/Contents/MacOS/x", K::file, "x", 0644}},
       true},
      {"link up but inside", {file, {"B.app/Contents/Up", K::symlink, "../../B.app", 0755}}, true},
      {"dot dot", {file, {"../x", K::file, "x", 0644}}, false},
      {"dot dot inside the path", {file, {"B.app/../../x", K::file, "x", 0644}}, false},
      {"absolute", {file, {"/tmp/brindlet-unpack-abs", K::file, "x", 0644}}, false},
      {"link out", {file, {"B.app/out", K::symlink, "../../x", 0755}}, false},
      {"absolute link", {file, {"B.app/out", K::symlink, "/etc/passwd", 0755}}, false},
      {"through a link", {{"B.app/self", K::symlink, ".", 0755}, {"B.app/self/x", K::file, "x", 0644}}, false},
      {"chained links",
       {{"B.app/a/", K::folder, "", 0755},
        {"B.app/a/up", K::symlink, "..", 0755},
        {"B.app/a/top", K::symlink, "up/..", 0755},
        {"B.app/a/esc", K::symlink, "top/..", 0755}},
       false},
      {"device", {file, {"B.app/null", K::device, "", 0666}}, false},
  };
  for (const auto& c : cases) {
    update_test::Scratch scratch("unpack");
    // One more level around the destination, so that something which climbs out by one step lands
    // in a folder the test can list.
    const fs::path outer = scratch / "outer";
    const fs::path dest = outer / "dest";
    fs::create_directories(dest);
    // The archive lies outside `outer`, which must hold nothing but "dest" afterwards.
    update_test::write_zip(scratch / "p.zip", c.entries);
    EXPECT_EQ(bu::system_bundle_tools().unpack(scratch / "p.zip", dest), c.ok) << c.label;
    EXPECT_EQ(update_names_in(outer), std::set<std::string>{"dest"}) << c.label;
    // The entry with the absolute path would land in the real /tmp, where the listing of `outer`
    // cannot see it.
    EXPECT_FALSE(fs::exists("/tmp/brindlet-unpack-abs")) << c.label;
    // For a refused package the contents of the destination are left open; what counts is that
    // nothing appeared outside it.
    if (c.ok) {
      EXPECT_EQ(update_test::slurp(dest / "B.app/Contents/Info.plist"), "plist") << c.label;
    }
  }
}

TEST(UpdateUnpack, KeepsModesButNoSetUserBits) {
  update_test::Scratch scratch("unpack-modes");
  fs::create_directories(scratch / "dest");
  // 04755 carries the set-user-ID bit, which must be dropped while the other bits stay; 0640 shows
  // that a narrower mode is not widened to a default.
  update_test::write_zip(scratch / "p.zip", {{"B.app/run", ZipEntry::Kind::file, "#!", 04755},
                                             {"B.app/data", ZipEntry::Kind::file, "d", 0640}});
  ASSERT_TRUE(bu::system_bundle_tools().unpack(scratch / "p.zip", scratch / "dest"));
  struct stat st {};
  ASSERT_EQ(::stat((scratch / "dest/B.app/run").c_str(), &st), 0);
  // The mask removes the file type but keeps the set-ID and sticky bits, so a bit that survived
  // the unpacking would make the comparison fail.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((scratch / "dest/B.app/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A file that is no archive and a file that does not exist are both answered with false.
TEST(UpdateUnpack, SomethingThatIsNotAZipFails) {
  update_test::Scratch scratch("unpack-junk");
  fs::create_directories(scratch / "dest");
  update_test::put(scratch / "p.zip", "this is not an archive");
  EXPECT_FALSE(bu::system_bundle_tools().unpack(scratch / "p.zip", scratch / "dest"));
  EXPECT_FALSE(bu::system_bundle_tools().unpack(scratch / "missing.zip", scratch / "dest"));
}

TEST(UpdateSwap, TwiceRestoresBothAndSwapBackCleansUp) {
  update_test::Scratch scratch("swap");
  // The layout of a real update: the staging folder lies beside the install folder and holds the
  // new build under the same name. swap_back is later given just the staging folder and the
  // install path, so it depends on this layout.
  const fs::path staging = scratch / ".B.app.update";
  const fs::path fresh = staging / "B.app";
  const fs::path installed = scratch / "B.app";
  fs::create_directories(fresh);
  fs::create_directories(installed);
  // A marker file in each folder shows which of the two lies at which path after a swap.
  update_test::put(fresh / "which", "new");
  update_test::put(installed / "which", "old");
  auto& tools = bu::system_bundle_tools();
  ASSERT_TRUE(tools.swap_bundles(fresh, installed));
  EXPECT_EQ(update_test::slurp(installed / "which"), "new");
  EXPECT_EQ(update_test::slurp(fresh / "which"), "old");
  // An exchange is its own inverse, so the same call with the same arguments puts both back.
  ASSERT_TRUE(tools.swap_bundles(fresh, installed));
  EXPECT_EQ(update_test::slurp(installed / "which"), "old");
  EXPECT_EQ(update_test::slurp(fresh / "which"), "new");

  // Sets up the state after an install, with the new build in place and the old one in staging,
  // which is where swap_back starts from.
  ASSERT_TRUE(tools.swap_bundles(fresh, installed));
  // No value means success. Besides the exchange it removes the staging folder, and with it the
  // new build that the exchange put there.
  EXPECT_EQ(bu::swap_back(tools, staging, installed), std::nullopt);
  EXPECT_EQ(update_test::slurp(installed / "which"), "old");
  EXPECT_FALSE(fs::exists(staging));
}

TEST(UpdateSwap, MissingSideFailsAndChangesNothing) {
  update_test::Scratch scratch("swap-missing");
  const fs::path installed = scratch / "B.app";
  fs::create_directories(installed);
  const auto swapped = bu::system_bundle_tools().swap_bundles(scratch / "gone.app", installed);
  ASSERT_FALSE(swapped);
  // The number is the system's errno value, so a caller can tell a missing folder from other
  // failures.
  EXPECT_EQ(swapped.error().number, ENOENT);
  const auto back = bu::swap_back(bu::system_bundle_tools(), scratch / ".B.app.update", installed);
  // swap_back reports its failure as text, so the comparison is with the message for ENOENT. Here
  // the staging folder does not exist at all.
  EXPECT_EQ(back, bu::IoError::of(ENOENT).message);
  // Neither failed call may have moved or removed the installed folder.
  EXPECT_TRUE(fs::is_directory(installed));
}

}  // namespace
