// Downloading and staging against a package server on the loopback interface,
// over TLS with a test CA trusted through SSL_CERT_FILE as the system's roots.
#include "brindlet_update/download.hpp"

#include "support/client_run.hpp"
#include "support/package_server.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include <sys/mount.h>
#include <unistd.h>

namespace {

using namespace brindlet_update;
using namespace std::chrono_literals;
using update_test::LoopbackServer;
using update_test::Scratch;
using update_test::Served;
using update_test::Serving;
using update_test::slurp;
namespace fs = std::filesystem;

// 100 bytes that differ from each other, so that a byte out of place shows.
std::string hundred_bytes() {
  // Stepping by 7 modulo 53 visits 53 different letters, 'A' to 'u', before the sequence repeats
  // at i = 53. Neighbours therefore differ, and data shifted by 10 or 50 bytes does not match the
  // original.
  std::string out;
  for (int i = 0; i < 100; ++i) out += static_cast<char>('A' + (i * 7) % 53);
  return out;
}

// Fixture for a download from a local TLS server. A test calls serve() first, builds an offer from
// that server's port, then calls fetch() and looks at the folder, at what the server saw and at
// the progress reports. The certificates are made once for the suite; the package, the counters
// and the scratch folder are new for each test.
class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the path keeps test processes that run at the same time from writing to
    // each other's certificate folder.
    trusted_ = new update_test::TrustedPki(fs::path(::testing::TempDir()) /
                                           ("update-download-pki-" + std::to_string(::getpid())));
    // pki_ only borrows from trusted_, so it is valid until TearDownTestSuite deletes the owner.
    pki_ = &trusted_->pki();
  }
  static void TearDownTestSuite() {
    delete trusted_;
    pki_ = nullptr;
  }

  // A server of `package`, one script per expected connection.
  std::unique_ptr<LoopbackServer> serve(std::vector<Serving> connections, std::size_t close_after = 0) {
    // The scripts share package_ and served_, so the byte count adds up over all connections of a
    // test, even across two servers. package_ is read here: a test that wants another package must
    // replace it before calling serve() and offer_for().
    std::vector<LoopbackServer::Script> scripts;
    for (const auto serving : connections) {
      scripts.push_back(update_test::package_script(package_, serving, served_, close_after));
    }
    return std::make_unique<LoopbackServer>(std::move(scripts), &pki_->server);
  }

  // Size and digest are taken from the current package_, so the offer is truthful unless a test
  // alters it afterwards. The port is part of the URL, which is why the server must exist first.
  Offer offer_for(const LoopbackServer& server, std::string file = "0.3.9/x.zip") const {
    return Offer{Version::parse("0.3.9").value(), "Fixes.",
                 Package{file, package_->size(), update_test::sha256_hex(*package_)},
                 "https://127.0.0.1:" + std::to_string(server.port()) + "/" + file, Speaks{2, 1, 1}};
  }

  // Runs one download and appends its progress to reports_. The list is not cleared between calls,
  // so a second fetch in the same test adds to the reports of the first.
  std::expected<fs::path, DownloadError> fetch(const Offer& offer, const fs::path& folder) {
    return update_test::run([&] {
      return download(folder, offer, http::Options{.extra_roots = {}, .time_limit = 5s, .stop = nullptr, .lookup = {}},
                      [this](std::uint64_t done, std::uint64_t size) { reports_.emplace_back(done, size); });
    });
  }

  static update_test::TrustedPki* trusted_;
  static const update_test::TestPki* pki_;
  std::shared_ptr<const std::string> package_ = std::make_shared<const std::string>(hundred_bytes());
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
  // Pairs of bytes done and total size, in the order the callback received them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports_;
  Scratch folder_{"update-download"};
};
update_test::TrustedPki* Download::trusted_ = nullptr;
const update_test::TestPki* Download::pki_ = nullptr;

// With 50 of 100 bytes stored, the request asks for "bytes=50-" and 50 body bytes arrive. Success
// shows that the digest took in the stored half as well, since the second half alone would not
// match it.
TEST_F(Download, HalfAPartialFileAsksForTheRestAndTheDigestCoversTheWhole) {
  auto server = serve({Serving::ranges});
  update_test::put(folder_ / "0.3.9.part", package_->substr(0, 50));
  const auto got = fetch(offer_for(*server), folder_.path());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, folder_ / "0.3.9.zip");
  EXPECT_EQ(slurp(*got), *package_);
  EXPECT_FALSE(fs::exists(folder_ / "0.3.9.part"));
  ASSERT_EQ(server->requests().size(), 1u);
  // The line breaks on both sides pin the complete header line, so a range with an end such as
  // "bytes=50-99" would not match.
  EXPECT_NE(server->requests()[0].find("\r\nRange: bytes=50-\r\n"), std::string::npos) << server->requests()[0];
  EXPECT_EQ(served_->body_bytes, 50u) << "only the second half travels";
  ASSERT_FALSE(reports_.empty());
  // Progress counts the stored bytes: a resumed download starts at 50 of 100, not at 0.
  EXPECT_EQ(reports_.front(), (std::pair<std::uint64_t, std::uint64_t>{50, 100}));
  EXPECT_EQ(reports_.back(), (std::pair<std::uint64_t, std::uint64_t>{100, 100}));
}

TEST_F(Download, AServerThatIgnoresRangesRewritesThePartialFileWhole) {
  auto server = serve({Serving::whole});
  // The stored half is wrong: only a whole rewrite gives the right digest.
  update_test::put(folder_ / "0.3.9.part", std::string(50, 'x'));
  // Writing must restart at offset 0. Appending the 100 received bytes to the 50 stored ones would
  // give 150 bytes and a wrong digest.
  const auto got = fetch(offer_for(*server), folder_.path());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(slurp(*got), *package_);
  EXPECT_EQ(served_->body_bytes, 100u);
}

// The reply does not continue at byte 50, so none of it may be appended. The stored bytes are not
// shown to be wrong by this, so they stay for a later attempt and the failure counts as a network
// error.
TEST_F(Download, ARangeFromAnotherOffsetFailsAndKeepsThePartialFile) {
  auto server = serve({Serving::wrong_range});
  update_test::put(folder_ / "0.3.9.part", package_->substr(0, 50));
  const auto got = fetch(offer_for(*server), folder_.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "network: a range that does not start at 50");
  EXPECT_EQ(got.error().code(), "no_connection");
  EXPECT_EQ(slurp(folder_ / "0.3.9.part"), package_->substr(0, 50));
}

// 150 stored bytes cannot be the beginning of a 100 byte package, so there is nothing to resume
// and the request goes out without a range.
TEST_F(Download, APartialFileLongerThanThePackageStartsOver) {
  auto server = serve({Serving::ranges});
  update_test::put(folder_ / "0.3.9.part", std::string(150, 'x'));
  const auto got = fetch(offer_for(*server), folder_.path());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(slurp(*got), *package_);
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].find("Range:"), std::string::npos) << "truncated before the request";
}

// Too much data means the content is wrong, not the connection. Unlike after a network error, the
// partial file is deleted, because resuming from it would carry the wrong bytes along.
TEST_F(Download, OneByteMoreThanSignedDeletesThePartialFile) {
  auto server = serve({Serving::extra_byte});
  const auto got = fetch(offer_for(*server), folder_.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "not the signed package: more than the signed 100 bytes");
  EXPECT_EQ(got.error().code(), "bad_package");
  EXPECT_FALSE(fs::exists(folder_ / "0.3.9.part"));
  EXPECT_FALSE(fs::exists(folder_ / "0.3.9.zip"));
}

TEST_F(Download, AnEarlyCloseKeepsWhatCameAndTheNextAttemptAsksFromThere) {
  // The 10 is close_after, which is why the error reads "10 of 100 bytes" and ten bytes remain on
  // disk.
  auto server = serve({Serving::early_close}, 10);
  const auto offer = offer_for(*server);
  const auto got = fetch(offer, folder_.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "network: 10 of 100 bytes");
  EXPECT_EQ(slurp(folder_ / "0.3.9.part"), package_->substr(0, 10));

  // The partial file is found by folder and version, not by URL, so a download begun at one server
  // resumes at another.
  auto again = serve({Serving::ranges});
  const auto resumed = fetch(offer_for(*again), folder_.path());
  ASSERT_TRUE(resumed) << resumed.error().text();
  ASSERT_EQ(again->requests().size(), 1u);
  EXPECT_NE(again->requests()[0].find("\r\nRange: bytes=10-\r\n"), std::string::npos);
  EXPECT_EQ(slurp(*resumed), *package_);
}

TEST_F(Download, AWrongDigestLeavesNoFile) {
  auto server = serve({Serving::ranges});
  auto offer = offer_for(*server);
  // The size still fits, so the body is received in full and only the digest comparison can refuse
  // it. The error names the digest computed from the received bytes, not the one in the offer.
  offer.package.sha256 = std::string(64, '0');
  const auto got = fetch(offer, folder_.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "not the signed package: sha256 " + update_test::sha256_hex(*package_));
  EXPECT_FALSE(fs::exists(folder_ / "0.3.9.zip"));
  EXPECT_FALSE(fs::exists(folder_ / "0.3.9.part"));
}

TEST_F(Download, AVerifiedFinalFileIsUsedWithoutAnyRequest) {
  // The single script is not used by the first fetch, which makes no connection, and so is still
  // there for the second.
  auto server = serve({Serving::ranges});
  const auto offer = offer_for(*server);
  update_test::put(folder_ / "0.3.9.zip", *package_);
  const auto got = fetch(offer, folder_.path());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(server->accepted(), 0);
  // A caller that follows progress still gets one report, already at 100 of 100.
  EXPECT_EQ(reports_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 100}}));

  // A final file with another digest is replaced by a fresh download.
  update_test::put(folder_ / "0.3.9.zip", std::string(100, 'y'));
  // The 'y' file has the right length of 100 bytes, so only its digest gives it away.
  const auto again = fetch(offer, folder_.path());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(server->accepted(), 1);
  EXPECT_EQ(slurp(*again), *package_);
}

TEST_F(Download, ThePackageNameIsTheVersionAndTheExtension) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"0.3.9/x.zip", "zip"}, {"0.3.9/pkg", "pkg"}, {"a.b/c", "pkg"},
      {"x.tar.gz", "gz"},     {"x.", "pkg"},        {"", "pkg"},
  };
  // The extension follows the last dot of the last path component. A dot in a folder name, as in
  // "a.b/c", does not count, and a missing or empty extension becomes "pkg".
  for (const auto& [file, extension] : cases) EXPECT_EQ(package_extension(file), extension) << file;
  auto server = serve({Serving::ranges});
  const auto paths = package_paths(folder_.path(), offer_for(*server, "0.3.9/pkg"));
  // The folder part of the package's file name is dropped: both paths lie directly in the target
  // folder. The partial name carries no extension of the package.
  EXPECT_EQ(paths.final, folder_ / "0.3.9.pkg");
  EXPECT_EQ(paths.partial, folder_ / "0.3.9.part");
  const auto got = fetch(offer_for(*server, "0.3.9/pkg"), folder_.path());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, folder_ / "0.3.9.pkg");
}

TEST_F(Download, ProgressOnlyWhenTheWholePercentChanges) {
  std::string big;
  for (int i = 0; i < 300'000; ++i) big += static_cast<char>(i * 31);
  // Replaced before the script and the offer are made, since both read package_.
  package_ = std::make_shared<const std::string>(big);
  std::vector<LoopbackServer::Script> scripts{
      update_test::package_script(package_, Serving::ranges, served_, 0, 1000)};
  LoopbackServer server(std::move(scripts), &pki_->server);
  const auto got = fetch(offer_for(server), folder_.path());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_GE(reports_.size(), 2u);
  EXPECT_EQ(reports_.front().first, 0u) << "the first report is always made";
  EXPECT_EQ(reports_.back().first, big.size());
  // Whole percents run from 0 to 100, so there can be at most 101 reports however many pieces the
  // body arrives in.
  EXPECT_LE(reports_.size(), 101u);
  for (std::size_t i = 1; i < reports_.size(); ++i) {
    // Integer division makes the percent: of 300000 bytes, 2999 is still 0 and 3000 is 1. Two
    // neighbouring reports with the same percent would fail here.
    EXPECT_GT(reports_[i].first * 100 / big.size(), reports_[i - 1].first * 100 / big.size());
  }
}

TEST_F(Download, AFullFileSystemIsNotEnoughSpace) {
  const auto mount_point = folder_ / "small";
  fs::create_directories(mount_point);
  // Mounting needs privileges that many build machines do not give, so a refusal skips the test
  // instead of failing it.
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "this sandbox does not allow mounting a 64 KiB tmpfs: " << std::strerror(errno);
  }
  std::string big(256 * 1024, 'p');
  package_ = std::make_shared<const std::string>(big);
  auto server = serve({Serving::ranges});
  // The "updates" folder does not exist yet; the download has to create it before it runs out of
  // space. The package of 256 KiB is four times the size of the file system.
  const auto got = fetch(offer_for(*server), mount_point / "updates");
  ::umount2(mount_point.c_str(), MNT_DETACH);
  // The unmount comes before the assertions because a failing ASSERT returns at once and would
  // leave the tmpfs mounted inside the scratch folder.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "not enough space");
  EXPECT_EQ(got.error().code(), "no_space");
}

TEST(DownloadError, TextsAndCodes) {
  // ENOSPC gets a kind of its own with an empty detail, while another errno such as EACCES keeps
  // the system's message and the general code "failed".
  const DownloadError full = DownloadError::of(IoError::of(ENOSPC));
  EXPECT_EQ(full, (DownloadError{DownloadError::Kind::DiskFull, ""}));
  EXPECT_EQ(full.text(), "not enough space");
  const DownloadError io = DownloadError::of(IoError::of(EACCES));
  EXPECT_EQ(io.text(), "Permission denied");
  EXPECT_EQ(io.code(), "failed");
  EXPECT_EQ((DownloadError{DownloadError::Kind::Network, "status 404"}).text(), "network: status 404");
}

// The staging of a downloaded package, with the log lines it writes.
class Staging : public ::testing::Test {
 protected:
  // stage() is given no logger, so the test registers one under the name "update" that writes to
  // lines_. The pattern leaves out the time, which lets the tests compare the whole log text.
  void SetUp() override {
    log_ = std::make_shared<spdlog::logger>("update", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_));
    log_->set_pattern("%l %v");
    spdlog::register_logger(log_);
  }
  // spdlog throws when a name is registered twice, so the next test's SetUp depends on this drop.
  void TearDown() override { spdlog::drop("update"); }

  static Offer offer(std::uint8_t model_oldest, const std::string& sha256, std::uint64_t size) {
    return Offer{Version::parse("0.3.9").value(), "Fixes.", Package{"0.3.9/x.zip", size, sha256}, "",
                 Speaks{2, 1, model_oldest}};
  }

  // The sink keeps a reference to this stream. Declared before log_, the stream is destroyed after
  // it.
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> log_;
  Scratch folder_{"update-staging"};
};

TEST_F(Staging, TheRecordPrunesOlderPackagesAndMatchesOpenssl) {
  const std::string package(4096, 'z');
  update_test::put(folder_ / "0.3.9.zip", package);
  update_test::put(folder_ / "0.3.8.zip", "older");
  update_test::put(folder_ / "0.3.9.part", "left over");
  // An oldest model of 2 makes others_need_it true in the record checked below.
  stage(folder_.path(), offer(2, update_test::sha256_hex(package), package.size()), folder_ / "0.3.9.zip");

  const auto staged = read_staged(folder_.path());
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged, (Staged{"0.3.9", "Fixes.", "0.3.9.zip", update_test::sha256_hex(package), 4096, true}));
  // The file on disk is exactly the text that the record read back produces, so reading and
  // writing agree in both directions.
  EXPECT_EQ(slurp(folder_ / "staged.json"), staged_text(*staged));
  EXPECT_FALSE(fs::exists(folder_ / "0.3.8.zip"));
  EXPECT_FALSE(fs::exists(folder_ / "0.3.9.part"));
  EXPECT_EQ(lines_.str(), "info 0.3.9 is ready\n");

  // The openssl tool agrees with the record.
  const std::string command = "openssl dgst -sha256 -r " + (folder_ / "0.3.9.zip").string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);
  // With -r the tool prints the digest first and the file name after it, so the first 64
  // characters are the hex digest.
  EXPECT_EQ(std::string(line).substr(0, 64), staged->sha256);

  // Its package deleted, the record reads as nothing.
  fs::remove(folder_ / "0.3.9.zip");
  // read_staged needs the package beside the record: staged.json alone does not count as a staged
  // update.
  EXPECT_EQ(read_staged(folder_.path()), std::nullopt);
}

TEST_F(Staging, OthersNeedItOnlyWhenTheOldestModelIsAboveThisBuilds) {
  // The limit lies between 1 and 2: an oldest model of 2 is above this build's, while 1 and 0 are
  // not.
  EXPECT_TRUE(staged_record(offer(2, "", 1), "/u/0.3.9.zip").others_need_it);
  EXPECT_FALSE(staged_record(offer(1, "", 1), "/u/0.3.9.zip").others_need_it);
  EXPECT_FALSE(staged_record(offer(0, "", 1), "/u/0.3.9.zip").others_need_it);
  // Only the file name is recorded, without its folder. The byte 0xFF is not valid UTF-8 and
  // becomes U+FFFD, written EF BF BD, so that the JSON text stays valid.
  EXPECT_EQ(staged_record(offer(1, "", 1), std::string("/u/0.3.9.\xFFz")).file, "0.3.9.\xEF\xBF\xBDz");
}

TEST_F(Staging, AFailedRecordIsLoggedAndThePackageIsStillReady) {
  update_test::put(folder_ / "0.3.9.zip", "p");
  fs::create_directory(folder_ / "staged.tmp");  // the writer cannot open its temporary
  stage(folder_.path(), offer(1, "", 1), folder_ / "0.3.9.zip");
  // The order matters as well: the warning about the record comes first, and the package is still
  // announced as ready.
  EXPECT_EQ(lines_.str(), "warning staged.json: Is a directory\ninfo 0.3.9 is ready\n");
  EXPECT_TRUE(fs::exists(folder_ / "0.3.9.zip"));
}

}  // namespace
