// view_link.json: what the gate's living link becomes in the data folder (never
// its secret), what reads back, and what is put aside or dropped at the start.
#include "brindlet_app_host/link_file.hpp"

#include "account/log_lines.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace brindlet_app_host::link_file {
namespace {

namespace fs = std::filesystem;

// Works in a folder made for the one test, so a kept or put-aside file cannot reach the next.
class LinkFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the six X's in place, so it needs the string's own
    // mutable buffer.
    std::string tmpl = (fs::temp_directory_path() / "brindlet-link-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static brindlet_admission::ViewLink link(std::int64_t expires_at) {
    brindlet_admission::ViewLink l;
    l.id = "AAAAAAAAAAE";
    // Byte i is i * 7 modulo 256 (0, 7, 14 and so on), so a shifted or cut hash cannot compare
    // equal.
    for (std::size_t i = 0; i < l.secret_hash.size(); ++i) l.secret_hash[i] = static_cast<std::uint8_t>(i * 7);
    l.expires_at = expires_at;
    l.max_viewers = 4;
    l.reach = brindlet_model::ReachMode::ThisNetwork;
    return l;
  }
  fs::path dir;
};

TEST_F(LinkFile, TheGatesLinkIsKeptWithoutItsSecretAndReadsBack) {
  const auto made = link(5'000);
  keep(dir, made);
  const fs::path path = dir / file_name;
  // Compares the whole text, so the order of the keys and the absence of spaces are fixed too.
  EXPECT_EQ(get(path),
            R"({"format":"brindlet.view-link","v":1,"id":"AAAAAAAAAAE","secret_hash":")" +
                restart::encode_secret_hash(made.secret_hash) +
                R"(","expires_at":5000,"reach":"this_network","max_viewers":4})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode; what is left must let the owner alone read and
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(dir, 4'999),
            (restart::KeptLink{made.id, made.secret_hash, 5'000, 4, brindlet_model::ReachMode::ThisNetwork, {}}));
  // The link went: so does the file.
  keep(dir, std::nullopt);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read(dir, 0), std::nullopt);
}

TEST_F(LinkFile, AnExpiredLinkIsDroppedAndAnyOtherTextPutAside) {
  keep(dir, link(5'000));
  // The expiry itself already counts as expired: 4'999 still read back above, 5'000 does not.
  EXPECT_EQ(read(dir, 5'000), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / file_name)) << "an expired link is of no more use";

  const std::string good = render(link(5'000));
  // Texts that must not be taken as a link: empty, without keys, not JSON, without the closing
  // brace, of version 2, with a hash of 2 digits, with an unknown reach and with the id given
  // twice. Where they expire at 9, the read at 0 comes before it, so expiry cannot be the reason
  // for the refusal.
  const std::vector<std::string> refused = {
      "", "{}", "not json", good.substr(0, good.size() - 1),
      R"({"format":"brindlet.view-link","v":2,"id":"a","secret_hash":")" + std::string(64, '0') +
          R"(","expires_at":9,"reach":"anywhere","max_viewers":4})",
      R"({"format":"brindlet.view-link","v":1,"id":"a","secret_hash":"00","expires_at":9,"reach":"anywhere","max_viewers":4})",
      R"({"format":"brindlet.view-link","v":1,"id":"a","secret_hash":")" + std::string(64, '0') +
          R"(","expires_at":9,"reach":"everywhere","max_viewers":4})",
      R"({"format":"brindlet.view-link","v":1,"id":"a","id":"b","secret_hash":")" + std::string(64, '0') +
          R"(","expires_at":9,"reach":"anywhere","max_viewers":4})",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // read opens it.
    std::ofstream(dir / file_name, std::ios::binary) << text;
    account_test::LogLines log("host");
    EXPECT_EQ(read(dir, 0), std::nullopt);
    const fs::path aside = dir / "view_link.json.unreadable";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning " + (dir / file_name).string() +
                                                    ": not a view link file of this version; put aside as " +
                                                    aside.string()});
    EXPECT_EQ(get(aside), text);
    // Clears the name for the next text, so a file left by an earlier round cannot pass for its
    // result.
    fs::remove(aside);
  }

  // Something else in its place is never waited on.
  ASSERT_EQ(::mkfifo((dir / file_name).c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here: a read
  // that opened it so would hang the test.
  account_test::LogLines log("host");
  EXPECT_EQ(read(dir, 0), std::nullopt);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning " + (dir / file_name).string() + ": a FIFO; put aside as " +
                                                  (dir / "view_link.json.unreadable").string()});
}

}  // namespace
}  // namespace brindlet_app_host::link_file
