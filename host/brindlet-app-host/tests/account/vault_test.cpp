// The vault: its scopes, the folder store's files and seals, and carrying the
// preview build's keys.
#include "account/log_lines.hpp"
#include "page/page_server_fixture.hpp"

#include "brindlet_app_host/account/vault.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

namespace {

namespace vault = brindlet_app_host::vault;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using page_test::TempDir;

// The lookup returns nullopt for a name missing from the map and the stored text otherwise, so a
// test can tell an unset variable from one set to the empty string. The closure owns the map, so
// it stays valid after the argument is gone.
vault::Env env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. A path that can't be
// examined gives 0, which fails the comparisons with 0600 and 0700.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type but keeps setuid, setgid and sticky beside the nine permission
  // bits, so a stray special bit also breaks equality with 0700.
  return st.st_mode & 07777;
}

// Reads in binary so the bytes arrive unchanged. A file that can't be opened reads as the empty
// string, not as an error.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The zero near the end catches code that treats an item as a C string, which would stop after
// "secret-bytes". That readable prefix is also what the sealing test looks for on disk.
const Bytes secret{'s', 'e', 'c', 'r', 'e', 't', '-', 'b', 'y', 't', 'e', 's', 0, 1, 2};

TEST(VaultScope, TheEnvironmentWordFollowsTheDefault) {
  // Each case gives the environment, then the expected scopes of the own and the preview vault.
  // "ci" is appended after a dot, behind ".preview" where there is one. An empty word, or the byte
  // 0xff, which never occurs in UTF-8, leaves the defaults.
  const std::vector<std::tuple<std::map<std::string, std::string>, std::string, std::string>> cases{
      {{}, "app.brindlet", "app.brindlet.preview"},
      {{{"BRINDLET_VAULT_SCOPE", "ci"}}, "app.brindlet.ci", "app.brindlet.preview.ci"},
      {{{"BRINDLET_VAULT_SCOPE", ""}}, "app.brindlet", "app.brindlet.preview"},
      {{{"BRINDLET_VAULT_SCOPE", "\xff"}}, "app.brindlet", "app.brindlet.preview"},
  };
  for (const auto& [env, own, preview] : cases) {
    EXPECT_EQ(vault::Vault::open_default(env_of(env))->scope(), own);
    EXPECT_EQ(vault::Vault::for_preview(env_of(env))->scope(), preview);
  }
}

TEST(VaultOpen, AnEmptyKeychainUsesTheDataRootAndIgnoresThePassword) {
  TempDir dir;
  const auto root = dir.path().string();
  // An empty keychain variable counts as none: the item lands under vault/s in the data root, and
  // the password is dropped although it was given.
  auto plain = vault::Vault::open("s", env_of({{"BRINDLET_DATA_DIR", root},
                                              {"BRINDLET_KEYCHAIN", ""},
                                              {"BRINDLET_KEYCHAIN_PASSWORD", "pw"}}));
  EXPECT_FALSE(plain->keychain());
  EXPECT_FALSE(plain->has_password());
  ASSERT_TRUE(plain->set("device-key", secret));
  EXPECT_TRUE(fs::exists(dir.path() / "vault" / "s" / "device-key"));

  // With a keychain named, its folder takes the place of the data root's vault folder, so the
  // scope folder sits directly in kc, and the password is kept.
  auto named = vault::Vault::open("s", env_of({{"BRINDLET_DATA_DIR", root},
                                              {"BRINDLET_KEYCHAIN", root + "/kc"},
                                              {"BRINDLET_KEYCHAIN_PASSWORD", "pw"}}));
  EXPECT_EQ(named->keychain(), root + "/kc");
  EXPECT_TRUE(named->has_password());
  ASSERT_TRUE(named->set("device-key", secret));
  EXPECT_TRUE(fs::exists(dir.path() / "kc" / "s" / "device-key"));
}

TEST(FolderStore, ItemsArePrivateFilesReplacedWhole) {
  TempDir dir;
  const fs::path root = dir.path() / "kc";
  vault::Vault v("app.brindlet", std::make_shared<vault::FolderStore>(root, std::nullopt));
  // get returns an expected around an optional. One star passes the error layer, so a false result
  // here means "no such item"; a false get without a star means the read itself failed. The second
  // star reaches the bytes.
  EXPECT_FALSE(*v.get("device-key")) << "nothing before the first store";
  EXPECT_FALSE(fs::exists(root)) << "reading makes no folder";
  ASSERT_TRUE(v.set("device-key", secret));
  EXPECT_EQ(**v.get("device-key"), secret);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "app.brindlet"), 0700u);
  EXPECT_EQ(mode_of(root / "app.brindlet" / "device-key"), 0600u);

  // A folder opened up by someone is closed again at the next store.
  fs::permissions(root / "app.brindlet", fs::perms::all);
  const Bytes other{9, 8, 7};
  ASSERT_TRUE(v.set("device-key", other));
  // The folder was just set to 0777, so 0700 here can only come from the second set.
  EXPECT_EQ(mode_of(root / "app.brindlet"), 0700u);
  EXPECT_EQ(**v.get("device-key"), other);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root / "app.brindlet")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"device-key"}) << "no temporary left behind";

  ASSERT_TRUE(v.delete_item("device-key"));
  EXPECT_FALSE(*v.get("device-key"));
  EXPECT_TRUE(v.delete_item("device-key")) << "removing a missing item is no error";
  // Unlike device-key, host-key was never stored in this test, and deleting it still succeeds.
  EXPECT_TRUE(v.delete_item("host-key"));
}

TEST(FolderStore, NamesAndScopesCannotFormPaths) {
  TempDir dir;
  const fs::path root = dir.path() / "kc";
  auto store = std::make_shared<vault::FolderStore>(root, std::nullopt);
  vault::Vault v("app.brindlet", store);
  // The 65 letters are one past the longest accepted name, since 64 pass below. The last name is
  // built with an explicit length, because a plain literal would end at its zero byte and become
  // "a".
  const std::vector<std::string> names{"",      "../device-key", "a/b",     "..", ".", "Device-Key", "-x",
                                       "x y",   ".hidden",       std::string(65, 'a'), std::string("a\0b", 3)};
  for (const auto& name : names) {
    const auto set = v.set(name, secret);
    ASSERT_FALSE(set) << name;
    EXPECT_EQ(set.error(), "keychain: not an item name");
    // No star here: a bad name must be an error, not merely an absent item.
    EXPECT_FALSE(v.get(name)) << name;
    EXPECT_FALSE(v.delete_item(name)) << name;
  }
  EXPECT_TRUE(vault::is_item_name("earlier-devices"));
  EXPECT_TRUE(vault::is_item_name(std::string(64, 'a')));

  // A scope is one folder below the root, whatever its bytes.
  for (const std::string scope : {"app.brindlet./../x", "../../etc", "a/b"}) {
    vault::Vault odd(scope, store);
    ASSERT_TRUE(odd.set("host-key", secret)) << scope;
    const auto folder = store->scope_folder(scope);
    ASSERT_TRUE(folder);
    // Joining "a/b" to the root directly would give a folder whose parent is root/a. Requiring the
    // root itself as parent shows that the scope became a single folder name.
    EXPECT_EQ(folder->parent_path(), root) << scope;
    EXPECT_EQ(**odd.get("host-key"), secret);
  }
  // As folder names these would mean the root's parent or the root itself, so storing under them
  // is refused instead of being mapped to a folder.
  for (const std::string scope : {"..", ".", ""}) {
    EXPECT_FALSE(vault::Vault(scope, store).set("host-key", secret)) << scope;
  }
  std::size_t outside = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    const auto& path = entry.path();
    // The sum adds 1 for an entry that is neither the root nor below it. The slash in the prefix
    // matters: without it a sibling such as "kc2" would pass as inside "kc".
    outside += path == root || path.string().starts_with(root.string() + "/") ? 0 : 1;
  }
  EXPECT_EQ(outside, 0u);
}

TEST(FolderStore, SealedItemsOpenOnlyWithThePassword) {
  TempDir dir;
  const fs::path root = dir.path() / "kc";
  vault::Vault sealed("app.brindlet", std::make_shared<vault::FolderStore>(root, "correct horse"));
  ASSERT_TRUE(sealed.set("device-key", secret));
  ASSERT_TRUE(sealed.set("host-key", Bytes{1, 2, 3}));
  EXPECT_EQ(**sealed.get("device-key"), secret);
  const auto on_disk = file_text(root / "app.brindlet" / "device-key");
  // The file is read directly, past the store, because get would return the opened bytes and show
  // nothing about how they are kept.
  EXPECT_EQ(on_disk.find("secret-bytes"), std::string::npos) << "the bytes are not in clear";
  // The .seal file lies in the root, beside the scope folders and not in one of them.
  EXPECT_EQ(mode_of(root / ".seal"), 0600u);

  // A second store over the same folder, without a password, must report an error here. An absent
  // item would look to a caller as if nothing had been stored.
  vault::Vault no_password("app.brindlet", std::make_shared<vault::FolderStore>(root, std::nullopt));
  const auto without = no_password.get("device-key");
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "keychain: the item is sealed and no password is given");

  vault::Vault wrong("app.brindlet", std::make_shared<vault::FolderStore>(root, "wrong"));
  const auto with_wrong = wrong.get("device-key");
  ASSERT_FALSE(with_wrong);
  EXPECT_EQ(with_wrong.error(), "keychain " + root.string() + ": the password does not unlock it");
  EXPECT_FALSE(wrong.set("device-key", Bytes{4})) << "a wrong password stores nothing";
  // Reading the first bytes back shows that the refused set left the existing item in place.
  EXPECT_EQ(**sealed.get("device-key"), secret);

  // A sealed file moved to another item's place does not open there.
  fs::copy_file(root / "app.brindlet" / "device-key", root / "app.brindlet" / "host-key",
                fs::copy_options::overwrite_existing);
  // Password and scope are unchanged and only the item name differs, so opening must depend on the
  // name the bytes were sealed for.
  const auto moved = sealed.get("host-key");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "keychain: the item does not open");

  // An item stored without a password is not taken while one is given.
  vault::Vault plain("app.brindlet.other", std::make_shared<vault::FolderStore>(root, std::nullopt));
  // A separate scope under the same root keeps this item apart from the sealed ones. Storing
  // without a password works even though the root already has a seal.
  ASSERT_TRUE(plain.set("device-key", secret));
  EXPECT_FALSE(vault::Vault("app.brindlet.other", std::make_shared<vault::FolderStore>(root, "correct horse"))
                   .get("device-key"));
}

// ---- Carrying the preview's keys.

struct CarryCase {
  std::string what;
  // Names stocked in each vault before the carry.
  std::vector<std::string> host_has, preview_has;
  std::string fail_set;  // a name whose store fails in this vault
  // A name whose read fails in the preview vault; empty means no failure is armed.
  std::string fail_preview_get;
  // Both the expected return value and the text expected under "secrets" in carried.json. It must
  // be set in each case, since the loop dereferences it.
  std::optional<std::string> outcome;
  // Must list device-key before host-key, the order in which the loop collects them.
  std::vector<std::string> host_after;
  std::vector<std::string> warnings;
};

TEST(CarrySecrets, CopiesWhatThisVaultLacks) {
  // "none" means nothing was copied, "done" that something was, "refused" that a read or a store
  // failed. In the case where storing device-key fails, the preview also has host-key, yet the
  // host ends up empty: the first failure stops the carry.
  const std::vector<CarryCase> cases{
      {"both here", {"device-key", "host-key"}, {"device-key", "host-key"}, "", "", "none", {"device-key", "host-key"}, {}},
      {"host key from the preview", {"device-key"}, {"host-key"}, "", "", "done", {"device-key", "host-key"}, {}},
      {"device key only at the preview", {}, {"device-key"}, "", "", "done", {"device-key"}, {}},
      {"both from the preview", {}, {"device-key", "host-key"}, "", "", "done", {"device-key", "host-key"}, {}},
      {"neither anywhere", {}, {}, "", "", "none", {}, {}},
      {"storing the device key fails", {}, {"device-key", "host-key"}, "device-key", "", "refused", {},
       {"warning keeping device-key: keychain: denied"}},
      {"reading the preview fails", {}, {"device-key"}, "", "device-key", "refused", {},
       {"warning reading the preview's device-key: keychain: locked"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before carry_secrets reads it.
    std::ofstream(dir.path() / "carried.json")
        << R"({"format":"brindlet.carried","v":1,"from":"brindlet preview","version":null,"carried":true,"secrets":"pending"})";
    auto host_store = std::make_shared<vault::MemoryStore>();
    auto preview_store = std::make_shared<vault::MemoryStore>();
    vault::Vault host("app.brindlet", host_store), preview("app.brindlet.preview", preview_store);
    for (const auto& n : c.host_has) ASSERT_TRUE(host.set(n, Bytes{1}));
    for (const auto& n : c.preview_has) ASSERT_TRUE(preview.set(n, Bytes{2}));
    // Failures are armed after the stocking, so they can't hit the setup. The bare text "denied"
    // comes back in the warning as "keychain: denied".
    if (!c.fail_set.empty()) host_store->fail_set(c.fail_set, "denied");
    if (!c.fail_preview_get.empty()) preview_store->fail_get(c.fail_preview_get, "locked");
    account_test::LogLines log("carry");
    EXPECT_EQ(vault::carry_secrets(dir.path(), host, preview), c.outcome) << c.what;
    std::vector<std::string> after;
    for (const auto n : {"device-key", "host-key"}) {
      if (auto got = host.get(n); got && *got) after.push_back(n);
    }
    EXPECT_EQ(after, c.host_after) << c.what;
    EXPECT_EQ(log.lines(), c.warnings) << c.what;
    for (const auto& n : c.preview_has) {
      // The name with the armed failure is skipped, because its get may return an error and the
      // star below needs a value.
      if (n != c.fail_preview_get) {
        EXPECT_TRUE(*preview.get(n)) << "the preview keeps its items";
      }
    }
    const auto written = vault::read_carried(dir.path());
    ASSERT_TRUE(written) << c.what;
    EXPECT_EQ((*written)["secrets"], *c.outcome) << c.what;
    EXPECT_EQ((*written)["from"], "brindlet preview") << "other keys stay";
    EXPECT_EQ(file_text(dir.path() / "carried.json").find('\n'), std::string::npos) << "compact";
    // The test created the file with the process's default mode, so 0600 has to come from the
    // rewrite.
    EXPECT_EQ(mode_of(dir.path() / "carried.json"), 0600u);
  }
}

TEST(CarrySecrets, LeavesAFileThatIsNotPendingAlone) {
  // A finished status, no status, a status that is not text, an array in place of an object, and
  // text that does not parse.
  for (const std::string text : {R"({"secrets":"done"})", R"({"carried":false})", R"({"secrets":1})", "[1]",
                                 "not json"}) {
    TempDir dir;
    std::ofstream(dir.path() / "carried.json") << text;
    auto store = std::make_shared<vault::MemoryStore>();
    vault::Vault host("a", store), preview("b", std::make_shared<vault::MemoryStore>());
    // The preview holds a key the host lacks, so the empty host store below shows that the carry
    // never started.
    ASSERT_TRUE(preview.set("device-key", Bytes{2}));
    EXPECT_FALSE(vault::carry_secrets(dir.path(), host, preview)) << text;
    EXPECT_EQ(file_text(dir.path() / "carried.json"), text);
    EXPECT_EQ(store->size(), 0u);
  }
  // With no carried.json at all there is likewise no outcome, and none is created.
  TempDir empty;
  vault::Vault host("a", std::make_shared<vault::MemoryStore>()), preview("b", std::make_shared<vault::MemoryStore>());
  EXPECT_FALSE(vault::carry_secrets(empty.path(), host, preview));
  EXPECT_FALSE(fs::exists(empty.path() / "carried.json"));
}

/// A store that removes carried.json when it is first asked for an item, as if
/// it vanished between the two readings.
struct VanishingStore : vault::MemoryStore {
  fs::path file;
  // Runs on each get, but removing a file that is already gone is not an error, so later calls
  // pass straight on to the memory store.
  std::expected<std::optional<Bytes>, std::string> get(std::string_view scope, std::string_view name) override {
    fs::remove(file);
    return MemoryStore::get(scope, name);
  }
};

TEST(CarrySecrets, AFileThatVanishesStillGivesTheOutcome) {
  TempDir dir;
  std::ofstream(dir.path() / "carried.json") << R"({"secrets":"pending"})";
  // This store backs the host vault, so the file is read as pending first and is gone once the
  // host is asked for an item. The key is still copied; only recording the outcome fails, with a
  // warning.
  auto store = std::make_shared<VanishingStore>();
  store->file = dir.path() / "carried.json";
  vault::Vault host("a", store), preview("b", std::make_shared<vault::MemoryStore>());
  ASSERT_TRUE(preview.set("device-key", Bytes{2}));
  account_test::LogLines log("carry");
  EXPECT_EQ(vault::carry_secrets(dir.path(), host, preview), "done");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning carried.json: no carried.json"});
  // The file is not made anew just to hold the outcome.
  EXPECT_FALSE(fs::exists(dir.path() / "carried.json"));
}

}  // namespace
