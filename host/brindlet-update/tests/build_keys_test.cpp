// The build setting that compiles trusted keys into the programs: the script
// the build runs turns a key file into the text the updater reads, and fails
// the build on a file that is not a key list.
#include "brindlet_update/manifest.hpp"
#include "brindlet_update/trial.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <iterator>

#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
namespace bu = brindlet_update;

const std::string hex_a(64, 'a');
const std::string hex_b = std::string(32, 'B') + std::string(32, '0');

class BuildKeys : public ::testing::Test {
 protected:
  // Runs the script on a key file holding `text` (none: the setting left
  // empty); its exit code.
  int write_header(const std::optional<std::string>& text) {
    std::string keys_file;
    if (text) {
      keys_file = (scratch_ / "keys.txt").string();
      std::ofstream(keys_file, std::ios::binary) << *text;
    }
    const auto status = bu::run_and_wait(bu::Program{
        BRINDLET_CMAKE,
        {"-DKEYS_FILE=" + keys_file, "-DOUT=" + header().string(), "-P", BRINDLET_BUILD_KEYS_SCRIPT},
        {}});
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  fs::path header() const { return scratch_ / "keys.hpp"; }

  // The text the header's literal holds, its escapes read back.
  std::string compiled_text() const {
    std::ifstream in(header());
    const std::string h((std::istreambuf_iterator<char>(in)), {});
    const auto open = h.find("key_text = \"");
    const auto close = h.find("\";", open);
    if (open == std::string::npos || close == std::string::npos) return "<no literal>";
    std::string out;
    for (std::size_t at = open + 12; at + 4 <= close; at += 4) {
      if (h.compare(at, 2, "\\x") != 0) return "<not escaped>";
      unsigned byte = 0;
      std::from_chars(h.data() + at + 2, h.data() + at + 4, byte, 16);
      out += static_cast<char>(byte);
    }
    return out;
  }

  update_test::Scratch scratch_{"build-keys"};
};

TEST_F(BuildKeys, AKeyFileBecomesTheTextTheUpdaterReads) {
  // A comment that would end a plain or raw literal stays inside it.
  const std::string file = "# release key \")\\\" \\x00\nrelease-1 " + hex_a + " release\n\npreview-1 " + hex_b +
                           " preview  # signed by CI\n";
  ASSERT_EQ(write_header(file), 0);
  const std::string text = compiled_text();
  EXPECT_TRUE(text.ends_with(file)) << text;
  const auto keys = bu::parse_trusted_keys(text, "release");
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front().id, "release-1");
  EXPECT_EQ(keys->front().key[0], 0xaa);
}

TEST_F(BuildKeys, NoSettingIsTheKeylessTextTheProgramsCarryToday) {
  ASSERT_EQ(write_header(std::nullopt), 0);
  EXPECT_EQ(compiled_text(), bu::builtin_key_text());
  const auto keys = bu::parse_trusted_keys(compiled_text(), "release");
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
}

TEST_F(BuildKeys, AFileThatIsNoKeyListFailsTheBuild) {
  const std::string cases[] = {
      "release-1 abcd\n",                          // a short key
      "release-1 " + hex_a + " beta\n",            // no such channel
      "release/1 " + hex_a + "\n",                 // an id with a slash
      "# only comments\n\n",                       // no key at all
      "lonely\n",                                  // no key on the line
      std::string(70000, '#'),                     // far too large for a key list
  };
  for (const auto& c : cases) {
    EXPECT_NE(write_header(c), 0) << c.substr(0, 40);
    EXPECT_FALSE(fs::exists(header())) << c.substr(0, 40);
  }
  std::error_code ec;
  const auto missing = bu::run_and_wait(bu::Program{
      BRINDLET_CMAKE,
      {"-DKEYS_FILE=" + (scratch_ / "absent").string(), "-DOUT=" + header().string(), "-P",
       BRINDLET_BUILD_KEYS_SCRIPT},
      {}});
  ASSERT_TRUE(missing);
  EXPECT_NE(WEXITSTATUS(*missing), 0);
}

}  // namespace
