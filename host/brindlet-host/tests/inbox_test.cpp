// The host's inbox files: what a file loads as, the lines each operation writes,
// compaction past 256 dead lines, failures that keep memory ahead of the file,
// and the lines as readers not written here (jq, Python's cbor2) see them.
#include "brindlet_host/inbox.hpp"

#include <brindlet_model/cbor.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace brindlet_host {
namespace {

namespace fs = std::filesystem;
namespace bm = brindlet_model;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// getline drops the line feed and also returns a last line that has none, so a cut line shows up
// here as a line of its own.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The time is fixed and `durable` is true, so a second call with the same arguments builds an
// equal entry. Tests rely on that to compare what was loaded with what was appended.
InboxEntry moment(std::string id, std::string kind = "rewind.first_on", bm::Value data = bm::Value(bm::Map{{"length_s", bm::Value(30)}})) {
  return InboxEntry{std::move(id), std::move(kind), 1700000000000, std::move(data), true};
}

// The hex CBOR of a value, as the "data" of an "append" line.
std::string hex_of(const bm::Value& value) {
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char buf[3];
  for (const auto b : bm::cbor::encode(value)) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

class InboxFiles : public ::testing::Test {
 protected:
  // The logger is registered before any test loads an inbox, under the name whose messages the
  // tests read back. It is dropped first because spdlog throws when a name is registered twice.
  // The sink keeps the latest 64 messages in memory.
  void SetUp() override {
    char templ[] = "/tmp/brindlet-inbox-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root_ = templ;
    folder_ = root_ / "inbox";
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    spdlog::drop("brindlet_host::inbox_file");
    spdlog::register_logger(std::make_shared<spdlog::logger>("brindlet_host::inbox_file", sink_));
  }
  // The registry is global to the process, so the logger is taken out again and does not carry one
  // test's sink into the next.
  void TearDown() override {
    spdlog::drop("brindlet_host::inbox_file");
    fs::remove_all(root_);
  }

  // A function that returns a value cannot use ASSERT, so a failed load is recorded here and null
  // is returned. Callers must check the pointer before using it.
  std::unique_ptr<Inbox> load() {
    auto loaded = Inbox::load_all(folder_);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
    return loaded ? std::move(*loaded) : nullptr;
  }
  // Makes the folder itself, since tests place files in it before the first load.
  void write_file(const std::string& name, const std::string& bytes) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  std::vector<std::string> warnings() const { return sink_->last_formatted(); }

  fs::path root_;
  fs::path folder_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Follows one person from no file at all to four lines. The count of dead lines is 2 for the two
// "seq" lines plus 2 for the ack, which stands for itself and the append it cancels; the ack of
// "9" finds nothing kept and adds neither a line nor a count.
TEST_F(InboxFiles, AFreshInboxHandsOutIdsAndWritesOneLinePerOperation) {
  auto inbox = load();
  ASSERT_TRUE(inbox);
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "people's moments: the folder is private";
  EXPECT_TRUE(inbox->pending("owner").empty());
  EXPECT_FALSE(fs::exists(folder_ / "owner.inbox")) << "pending makes no inbox";

  EXPECT_EQ(inbox->next_id("owner"), "1");
  EXPECT_EQ(inbox->next_id("owner"), "2");
  inbox->append("owner", moment("2"));
  inbox->ack("owner", "9");  // not kept: nothing written
  inbox->ack("owner", "2");
  ASSERT_EQ(::stat((folder_ / "owner.inbox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto data = hex_of(bm::Value(bm::Map{{"length_s", bm::Value(30)}}));
  // Each line is compared byte for byte, so the order of keys within "append" (at, data, durable,
  // id, kind) is part of what is checked.
  EXPECT_EQ(lines_of(folder_ / "owner.inbox"),
            (std::vector<std::string>{
                R"({"seq":1})", R"({"seq":2})",
                R"({"append":{"at":1700000000000,"data":")" + data + R"(","durable":true,"id":"2","kind":"rewind.first_on"}})",
                R"({"ack":"2"})"}));
  EXPECT_EQ(inbox->dead("owner"), 4u) << "seq lines 1 each, an ack 2";
}

// Each row is a whole file, with the moments it must leave, the highest number it must yield and
// its dead count. A line that cannot be used costs one dead line and does not stop the lines after
// it from loading.
TEST_F(InboxFiles, WhatAFileLoadsAs) {
  const std::string good = hex_of(bm::Value("x"));
  // `at` and `durable` are spliced in as raw text, so a row can write a fraction or a negative
  // time, or leave "durable" out altogether, which a typed entry could not express.
  const auto append = [&](std::string id, std::string at, std::string data, std::string durable = R"(,"durable":false)") {
    return R"({"append":{"at":)" + at + R"(,"data":")" + data + "\"" + durable + R"(,"id":")" + id + R"(","kind":"k"}})";
  };
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> kept;  // ids, in order
    std::uint64_t seq;
    std::uint64_t dead;
  };
  // The number is the largest seen in "seq" lines and numeric ids: 4, "+7" and 5 give 7, with the
  // two "seq" lines dead. Ids such as "a" and "b" leave it at 0. In the cut file the second append
  // is not taken, so its id does not count and the number stays 1.
  const Case cases[] = {
      {"seq lines and numeric ids: the largest", R"({"seq":4})" "\n" + append("+7", "1", good) + "\n" R"({"seq":5})" "\n",
       {"+7"}, 7, 2},
      {"a last line without its line feed is left out and counted", append("1", "1", good) + "\n" + append("2", "1", good),
       {"1"}, 1, 1},
      {"an ack of an id not kept counts 2", append("1", "1", good) + "\n" R"({"ack":"zz"})" "\n", {"1"}, 1, 2},
      {"one ack removes both moments with its id",
       append("a", "1", good) + "\n" + append("b", "1", good) + "\n" + append("a", "1", good) + "\n" R"({"ack":"a"})" "\n",
       {"b"}, 0, 2},
      {"at 1.5 is dead", append("1", "1.5", good) + "\n", {}, 0, 1},
      {"odd-length hex is dead", append("1", "1", good + "0") + "\n", {}, 0, 1},
      {"a CBOR value followed by another byte is dead", append("1", "1", good + "00") + "\n", {}, 0, 1},
      {"not JSON, not an object, trailing text, unknown keys are dead",
       "{\n[1]\n{\"seq\":1} x\n{\"what\":1}\n{\"seq\":-1}\n", {}, 0, 5},
      {"a line that is not UTF-8 is dead, the rest still loads", "{\"ack\":\"\xff\"}\n" + append("3", "1", good) + "\n",
       {"3"}, 3, 1},
      {"carriage returns before line feeds are not part of the line", append("4", "1", good) + "\r\n", {"4"}, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows reuse one file name, so the folder is cleared to keep an earlier row's lines out.
    fs::remove_all(folder_);
    write_file("p.inbox", c.file);
    auto inbox = load();
    ASSERT_TRUE(inbox);
    std::vector<std::string> kept;
    for (const auto& m : inbox->pending("p")) kept.push_back(m.id);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(inbox->seq("p"), c.seq);
    EXPECT_EQ(inbox->dead("p"), c.dead);
  }

  // "durable" absent loads durable; a cut line gets its line feed before the next line.
  fs::remove_all(folder_);
  // A good line with id "1" and no "durable" key, then a fragment without a line feed, as an
  // interrupted write would leave. The fragment does not raise the number, so the next id is "2".
  write_file("p.inbox", append("1", "-5", good, "") + "\n" R"({"seq":)");
  auto inbox = load();
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->pending("p").size(), 1u);
  EXPECT_TRUE(inbox->pending("p")[0].durable);
  EXPECT_EQ(inbox->pending("p")[0].at, -5);
  EXPECT_EQ(inbox->pending("p")[0].data, bm::Value("x"));
  EXPECT_EQ(inbox->next_id("p"), "2");
  const auto lines = lines_of(folder_ / "p.inbox");
  // Three lines show that a line feed was written ahead of the new one. Without it the new text
  // would run on from the fragment, and the next load would find a single unusable line where the
  // number 2 should be.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"seq":)");
  EXPECT_EQ(lines[2], R"({"seq":2})");
}

// What stands in an inbox file's place instead of a file the host wrote is
// never waited on or read: the load answers at once, puts each aside with a
// warning, and the person's next moment starts a clean file; the other
// people's inboxes load as before.
TEST_F(InboxFiles, AFifoALinkOutAndAnOversizedFileArePutAsideAndTheLoadGoesOn) {
  write_file("owner.inbox", R"({"seq":3})" "\n");
  ASSERT_EQ(::mkfifo((folder_ / "pipe.inbox").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder_ / "zero.inbox");
  {
    std::ofstream big(folder_ / "big.inbox", std::ios::binary);
    // One byte over the limit. The content is all line feeds, so only the size can be the reason
    // for the refusal.
    big << std::string(Inbox::kFileLimit + 1, '\n');
  }
  auto inbox = load();
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->seq("owner"), 3u);
  const std::pair<const char*, const char*> refused[] = {
      {"pipe", "a FIFO"}, {"zero", "a link out of the data folder"}, {"big", "larger than 16777216 bytes"}};
  const auto logged = warnings();
  for (const auto& [name, what] : refused) {
    SCOPED_TRACE(name);
    const fs::path path = folder_ / (std::string(name) + ".inbox");
    // Checked with symlink_status because one of the three is a link: the entry itself must be
    // gone from the old name and stand under the new one, wherever it leads.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(path.string() + ".unreadable")));
    const std::string line = "inbox " + path.string() + ": " + what + "; put aside as " + path.string() +
                             ".unreadable; its moments are not read";
    // The sink returns formatted lines, which carry more than the message, so the expected text is
    // searched for within each line.
    EXPECT_NE(std::find_if(logged.begin(), logged.end(), [&](const std::string& l) { return l.find(line) != std::string::npos; }),
              logged.end())
        << ::testing::PrintToString(logged);
    // A refused file leaves its person with no history, so numbering begins again at 1, as the
    // next check shows for "pipe".
    EXPECT_EQ(inbox->seq(name), 0u);
  }
  EXPECT_EQ(inbox->next_id("pipe"), "1");
  EXPECT_EQ(lines_of(folder_ / "pipe.inbox"), std::vector<std::string>{R"({"seq":1})"});
}

TEST_F(InboxFiles, FileNamesKeepLettersDigitsAndDashesAndAreDistinctForTheHostsKeys) {
  EXPECT_EQ(Inbox::file_name("owner"), "owner");
  EXPECT_EQ(Inbox::file_name("p:1"), "p_1");
  EXPECT_EQ(Inbox::file_name("p0000a3f9.x"), "p0000a3f9_x");
  // One underscore replaces a whole character, not each of its bytes: the four non-ASCII
  // characters here take two to four bytes each in UTF-8, yet give four underscores around the
  // kept dash.
  EXPECT_EQ(Inbox::file_name("é-ü中😀"), "_-___");
  // The colon turns into an underscore, so these names stay apart through the letter before it
  // ("f_123", "d_123") and not through the mark itself. Two keys that gave the same name would
  // share a file.
  const std::vector<std::string> keys{"owner", "f:123", "d:123", "q:123", "l:123", "p000000000000000a", "s7", "sff"};
  std::set<std::string> names;
  for (const auto& k : keys) names.insert(Inbox::file_name(k));
  EXPECT_EQ(names.size(), keys.size());

  auto inbox = load();
  ASSERT_TRUE(inbox);
  (void)inbox->next_id("p:1");
  EXPECT_TRUE(fs::exists(folder_ / "p_1.inbox"));
  // Both leftovers carry the number 99, so loading either one by mistake would show in the numbers
  // checked below.
  write_file("x.inbox.tmp", "{\"seq\":99}\n");
  write_file(".p_1.inbox.tmp", "{\"seq\":99}\n");
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seq("p:1"), 1u) << "temporary files are not inboxes";
  EXPECT_EQ(again->seq("x"), 0u);
}

// The inner block destroys the first inbox, so the second knows only what the file holds. Three
// ids were handed out and one of two moments was acknowledged, which leaves moment "3" and makes
// the next id "4".
TEST_F(InboxFiles, ThePersistentStateSurvivesARestart) {
  {
    auto inbox = load();
    ASSERT_TRUE(inbox);
    for (int i = 0; i < 3; ++i) (void)inbox->next_id("owner");
    inbox->append("owner", moment("2"));
    inbox->append("owner", moment("3", "clip.ready", bm::Value(bm::List{bm::Value(true), bm::Value(-1)})));
    inbox->ack("owner", "2");
  }
  auto inbox = load();
  ASSERT_TRUE(inbox);
  const auto kept = inbox->pending("owner");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], moment("3", "clip.ready", bm::Value(bm::List{bm::Value(true), bm::Value(-1)})));
  EXPECT_EQ(inbox->next_id("owner"), "4");
}

// Moments stored with ids of their own (as the social mirror keeps the
// server's), so only acks count: 128 acks leave 256 dead lines, the 129th
// rewrites the file as one "seq" line and the kept moments.
TEST_F(InboxFiles, The129thAckCompactsTheFileThroughATemporaryOne) {
  auto inbox = load();
  ASSERT_TRUE(inbox);
  // The ids s0 to s129 are not numeric, so they leave the number at 0, and appends count nothing
  // towards the dead lines.
  for (int i = 0; i < 130; ++i) inbox->append("owner", moment("s" + std::to_string(i)));
  for (int i = 0; i < 128; ++i) inbox->ack("owner", "s" + std::to_string(i));
  // 128 acks at 2 each make exactly 256, which is still allowed: compaction needs more than that.
  // The file has grown to 258 lines by then.
  EXPECT_EQ(inbox->dead("owner"), 256u);
  EXPECT_EQ(lines_of(folder_ / "owner.inbox").size(), 130u + 128u) << "no compaction yet";

  // A directory where the temporary file goes: not compacted, logged, tried again.
  fs::create_directories(folder_ / ".owner.inbox.tmp" / "in-the-way");
  inbox->ack("owner", "s128");
  EXPECT_EQ(inbox->dead("owner"), 258u);
  const auto logged = warnings();
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find("inbox " + (folder_ / "owner.inbox").string() + ": not compacted: "), std::string::npos)
      << logged.back();
  fs::remove_all(folder_ / ".owner.inbox.tmp");

  (void)inbox->next_id("owner");  // the next counted line tries again
  EXPECT_EQ(inbox->dead("owner"), 0u);
  const auto lines = lines_of(folder_ / "owner.inbox");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"seq":1})");
  EXPECT_EQ(lines[1], Inbox::append_line(moment("s129")));
  EXPECT_FALSE(fs::exists(folder_ / ".owner.inbox.tmp"));
  auto reloaded = load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->pending("owner"), inbox->pending("owner"));
  // The reloaded inbox counts the "seq" line at the head of the file as dead, while the one that
  // did the rewrite stands at 0. The two counts may differ by that line even though the contents
  // agree.
  EXPECT_EQ(reloaded->dead("owner"), 1u);
}

// The caller is not told of a failed write: ids are still handed out and moments still kept, and
// each lost line leaves one warning, here one for the id and one for the append.
TEST_F(InboxFiles, AWriteThatFailsIsLoggedAndTheMomentIsStillKept) {
  auto inbox = load();
  ASSERT_TRUE(inbox);
  // A directory where the file belongs: every append to it fails, even for root.
  fs::create_directories(folder_ / "owner.inbox");
  EXPECT_EQ(inbox->next_id("owner"), "1");
  inbox->append("owner", moment("1"));
  EXPECT_EQ(inbox->pending("owner").size(), 1u) << "memory stays ahead of the file";
  EXPECT_EQ(inbox->dead("owner"), 0u) << "a line not written counts nothing";
  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[1].find("inbox " + (folder_ / "owner.inbox").string() + ": "), std::string::npos) << logged[1];

  // Unlike a FIFO or a link that leads out, a folder in an inbox's place is not put aside. The
  // whole load is refused, and the error names the file.
  const auto failed = Inbox::load_all(folder_);
  ASSERT_FALSE(failed) << "a file that cannot be read fails the load";
  EXPECT_NE(failed.error().find("owner.inbox"), std::string::npos);
}

// Runs a command and gives back its standard output. Debian's own Python, where
// its cbor2 package is installed, whatever else is first on the path.
std::string run(const std::string& command) {
  // The command's output is compared as a whole, so a non-zero exit is made visible by adding
  // "(failed)" to it; a missing tool then fails the comparison. If the pipe cannot be opened at
  // all, nothing is returned.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) out += "(failed)";
  return out;
}

TEST_F(InboxFiles, ReadersNotWrittenHereReadTheLinesAsWritten) {
  auto inbox = load();
  ASSERT_TRUE(inbox);
  (void)inbox->next_id("owner");
  // The values are picked for where two encoders could disagree: a letter outside ASCII, quotation
  // marks, a negative number, a boolean and a nested list.
  inbox->append("owner", moment("1", "clip.ready",
                                bm::Value(bm::Map{{"name", bm::Value("Zoë \"one\"")}, {"n", bm::Value(-70000)},
                                                  {"ok", bm::Value(false)}, {"list", bm::Value(bm::List{bm::Value(1)})}})));
  inbox->ack("owner", "1");
  const fs::path file = folder_ / "owner.inbox";
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3u);
  // jq prints each object compactly (-c) with its keys sorted (-S). Output equal to the file
  // therefore shows that the lines were already written that way.
  const std::string sorted = run("jq -cS . " + file.string());
  std::string expected;
  for (const auto& l : lines) expected += l + "\n";
  EXPECT_EQ(sorted, expected) << "every line is compact with its keys in byte order";

  // Only the "append" line is decoded: its hex goes through cbor2 and is printed as JSON with
  // sorted keys, so the order of the encoded map does not matter. Non-ASCII letters are printed as
  // they are, to match the literal below.
  const std::string decoded = run(
      "/usr/bin/python3 -c 'import sys,json,cbor2\n"
      "for line in open(sys.argv[1]):\n"
      "  v=json.loads(line)\n"
      "  if \"append\" in v: print(json.dumps(cbor2.loads(bytes.fromhex(v[\"append\"][\"data\"])),sort_keys=True,ensure_ascii=False))' " +
      file.string());
  EXPECT_EQ(decoded, "{\"list\": [1], \"n\": -70000, \"name\": \"Zoë \\\"one\\\"\", \"ok\": false}\n");
}

}  // namespace
}  // namespace brindlet_host
