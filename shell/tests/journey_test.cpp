// The journey descriptor, the door's line readers and the evidence file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include "brindlet_shell/app/main_window.hpp"
#include "brindlet_shell/app/shell_app.hpp"

#include "brindlet_shell/journey.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace brindlet_shell::journey;
using nlohmann::json;
namespace fs = std::filesystem;

// The accepted cases use exactly 32 characters and the refused list below holds a token of 31, so
// a shorter value here would make every good descriptor fail too.
const std::string kToken32(32, 'k');

TEST(JourneyDescriptor, OnlyACompleteDescriptorMakesAJourneyRun) {
  // The unknown key "extra" and the blanks and newline after the object are let through, while the
  // refused list below shows that other text after the object is not.
  auto got = read_descriptor(R"({"dir":"/tmp/j","port":4100,"token":")" + kToken32 +
                             R"(","host_args":["--local","--fixture"],"extra":{"x":1}}   )" "\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Journey{"/tmp/j", 4100, kToken32, {"--local", "--fixture"}}));
  EXPECT_TRUE(read_descriptor(R"({"dir":"d","port":65535,"token":")" + kToken32 + R"("})")->host_args.empty());
  EXPECT_FALSE(read_descriptor(R"({"dir":"d","port":80,"token":")" + kToken32 + R"("})")->players_shown);
  EXPECT_TRUE(read_descriptor(R"({"dir":"d","port":80,"token":")" + kToken32 + R"(","players_shown":true})")
                  ->players_shown);

  const std::string t = kToken32;
  // Apart from the last, each entry breaks one rule of a descriptor that would otherwise pass, so
  // a failure points at that rule. The ports 0 and 65536 lie just outside the range, whose upper
  // end 65535 is accepted above.
  for (const std::string& bad : std::vector<std::string>{
           R"({"dir":"d","port":1,"token":")" + std::string(31, 'k') + R"("})",
           R"({"dir":"d","port":0,"token":")" + t + R"("})",
           R"({"dir":"d","port":65536,"token":")" + t + R"("})",
           R"({"dir":"d","port":-1,"token":")" + t + R"("})",
           R"({"dir":"d","port":80.5,"token":")" + t + R"("})",
           R"({"dir":"d","port":"80","token":")" + t + R"("})",
           R"({"port":80,"token":")" + t + R"("})",
           R"({"dir":1,"port":80,"token":")" + t + R"("})",
           std::string(R"({"dir":"d","port":80})"),
           R"({"dir":"d","port":80,"token":")" + t + R"(","host_args":"--local"})",
           R"({"dir":"d","port":80,"token":")" + t + R"(","host_args":[1]})",
           R"({"dir":"d","port":80,"token":")" + t + R"(","players_shown":"yes"})",
           R"({"dir":"d","port":80,"token":")" + t + R"("} x)",
           R"([{"dir":"d","port":80,"token":")" + t + R"("}])",
           std::string(""),
       }) {
    EXPECT_FALSE(read_descriptor(bad)) << bad;
  }
}

TEST(JourneyDescriptor, AFileOthersMayWriteIsNotUsed) {
  brindlet_shell::test_support::TempFolder folder;
  const auto file = folder.path / "j.json";
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before any mode is set or the file is read.
  std::ofstream(file) << R"({"dir":"d","port":80,"token":")" << kToken32 << R"("})";
  // Write permission for group or others decides: 0620 & 022 is 020 and 0602 & 022 is 002, both
  // refused, while 0644 & 022 is 0 and passes although others may read it.
  for (const auto& [mode, used] : std::vector<std::pair<unsigned, bool>>{
           {0600, true}, {0644, true}, {0400, true}, {0620, false}, {0602, false}, {0666, false}}) {
    ::chmod(file.c_str(), mode);
    EXPECT_EQ(read_descriptor_file(file).has_value(), used) << std::oct << mode;
  }
  // A link to a descriptor is not followed, and a folder is no descriptor.
  ::chmod(file.c_str(), 0600);
  // The target has just been put back to 0600, a mode accepted above, so the refusal can only come
  // from the path being a link.
  fs::create_symlink(file, folder.path / "link.json");
  EXPECT_FALSE(read_descriptor_file(folder.path / "link.json"));
  EXPECT_FALSE(read_descriptor_file(folder.path));
  EXPECT_FALSE(read_descriptor_file(folder.path / "missing.json"));
}

TEST(JourneyEvidence, LinesAreAppendedInOrderInAPrivateFolderAndFile) {
  brindlet_shell::test_support::TempFolder folder;
  // The test creates neither of the two lower folders, so the first write has to make both.
  const Journey journey{folder.path / "deep" / "evidence", 80, kToken32, {}};
  // Read before the first write, so that the line's time can be held between this value and a
  // later reading of the same clock.
  const auto before = unix_ms_now();
  EXPECT_EQ(evidence_in(journey, "open", "https://example.com/"), journey.dir);
  EXPECT_EQ(evidence_in(journey, "login", "on"), journey.dir);
  struct stat st {};
  ASSERT_EQ(::stat(journey.dir.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits,
  // so the match is exact.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((journey.dir / "os.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(journey.dir / "os.jsonl");
  std::string first, second, third;
  ASSERT_TRUE(std::getline(in, first));
  ASSERT_TRUE(std::getline(in, second));
  EXPECT_FALSE(std::getline(in, third));
  // Checked on the raw text because the parsed object would not show the order in which the keys
  // were written.
  EXPECT_TRUE(first.starts_with(R"({"kind":"open","ms":)")) << first;
  const auto line = json::parse(first);
  EXPECT_GE(line["ms"].get<std::uint64_t>(), before);
  EXPECT_LE(line["ms"].get<std::uint64_t>(), unix_ms_now());
  EXPECT_EQ(line["value"], "https://example.com/");
  EXPECT_EQ(json::parse(second)["kind"], "login");
  // No journey run in this process: nothing is written.
  EXPECT_FALSE(evidence("open", "x"));
}

TEST(JourneyDoorLines, TheHelloMustPresentTheTokenExactly) {
  EXPECT_TRUE(hello_matches(R"({"token":")" + kToken32 + R"("})", kToken32));
  EXPECT_TRUE(hello_matches(R"({"op":"state","token":")" + kToken32 + R"("})", kToken32));
  // The tokens here are one character too long, one too short (substr(1) leaves 31) and a number;
  // the rest lack the key, are not JSON, or are an array instead of an object.
  for (const std::string& bad : std::vector<std::string>{R"({"token":")" + kToken32 + R"(x"})", R"({"token":")" + kToken32.substr(1) + R"("})",
                                 std::string(R"({"token":1})"), std::string("{}"), std::string("not json"),
                                 R"([")" + kToken32 + R"("])"}) {
    EXPECT_FALSE(hello_matches(bad, kToken32)) << bad;
  }
  EXPECT_TRUE(token_matches("", ""));
  EXPECT_FALSE(token_matches("a", ""));
  // The explicit length keeps the zero byte, giving three characters against two. A comparison
  // that stopped at the zero byte would take them as equal.
  EXPECT_FALSE(token_matches(std::string("ab\0", 3), "ab"));
}

TEST(JourneyDoorLines, RequestsKeepTheirIdAndAnOpThatIsText) {
  auto r = brindlet_shell::journey::read_request(R"({"op":"eval","id":[1,"x"],"js":"1"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->op, "eval");
  EXPECT_EQ(r->id, json::array({1, "x"}));
  EXPECT_EQ(r->body["js"], "1");
  // An op that is not text does not lose the request: it is read with an empty op and a null id.
  // Only input that does not parse as JSON gives nothing, so even a bare 7 is a request.
  auto no_op = brindlet_shell::journey::read_request(R"({"op":5})");
  ASSERT_TRUE(no_op);
  EXPECT_EQ(no_op->op, "");
  EXPECT_TRUE(no_op->id.is_null());
  EXPECT_EQ(brindlet_shell::journey::read_request("7")->op, "");
  EXPECT_FALSE(brindlet_shell::journey::read_request("{"));
  EXPECT_FALSE(brindlet_shell::journey::read_request(""));
}

/// One end of a connected pair, read line by line.
struct LineEnd {
  int fd = -1;
  // Bytes received but not yet returned. They must outlive a call, since one receive may bring
  // several lines or part of one.
  std::string pending;
  // Whoever sets fd hands over ownership; a copy of this struct would close the same descriptor a
  // second time.
  ~LineEnd() {
    if (fd >= 0) ::close(fd);
  }
  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
  // the test program. A failed assertion here leaves only this helper, not the calling test.
  void send(const std::string& line) { ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size())); }
  // With "a\nb\nc" pending, two calls give "a" and "b" without touching the socket; the third
  // receives more and appends it after "c". End of stream or an error gives nothing.
  std::optional<std::string> line() {
    for (;;) {
      if (auto lf = pending.find('\n'); lf != std::string::npos) {
        std::string l = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        return l;
      }
      char chunk[4096];
      const auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      pending.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

TEST(JourneyConnection, UnansweredRequestsTimeOutAndAnEndedLoopIsSaidSo) {
  // Held by pointer so that the loop can be destroyed midway while the serving thread still has
  // its proxy.
  auto loop = std::make_unique<brindlet_shell::app::EventLoop>();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  LineEnd harness;
  harness.fd = fds[0];
  std::thread served([fd = fds[1], proxy = loop->proxy()] {
    serve_connection(fd, kToken32, proxy, std::chrono::milliseconds(300));
  });
  harness.send(R"({"token":")" + kToken32 + "\"}\n");
  EXPECT_EQ(harness.line(), R"({"ok":true,"pid":)" + std::to_string(::getpid()) + "}");
  // Nobody handles the loop's events: the answer is "timeout" after the limit.
  const auto begun = std::chrono::steady_clock::now();
  harness.send(R"({"op":"state","id":1})" "\n");
  EXPECT_EQ(harness.line(), R"({"error":"timeout","id":1,"ok":false})");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(300));
  loop.reset();
  harness.send(R"({"op":"state","id":2})" "\n");
  EXPECT_EQ(harness.line(), R"({"error":"ended","id":2,"ok":false})");
  ::shutdown(harness.fd, SHUT_WR);
  // Only the writing half was shut down, so this can still read and sees the serving side close.
  // The join that follows returns only once serve_connection has ended.
  EXPECT_FALSE(harness.line());
  served.join();
}

TEST(JourneyConnection, AHelloThatNeverEndsIsRefused) {
  brindlet_shell::app::EventLoop loop;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  LineEnd harness;
  harness.fd = fds[0];
  std::thread served([fd = fds[1], proxy = loop.proxy()] { serve_connection(fd, kToken32, proxy); });
  // A peer that has not shown the token may not fill the shell's memory.
  const std::string endless(70 * 1024, 'x');
  (void)::send(harness.fd, endless.data(), endless.size(), MSG_NOSIGNAL);
  // The bytes sent hold no newline, so this answer comes without a finished hello line. The send's
  // result is ignored because the other side may close before taking everything.
  EXPECT_EQ(harness.line(), R"({"error":"token","ok":false})");
  EXPECT_FALSE(harness.line());
  served.join();
}

TEST(ActivationPolicy, RegularOnlyWithTheMainOrASquadWindowOnScreen) {
  using brindlet_shell::app::ActivationPolicy;
  brindlet_shell::app::ShellApp app;
  EXPECT_EQ(activation_policy(app), ActivationPolicy::accessory);
  // The window pointers can stay null, because the result follows from the map's keys and the
  // offscreen flag.
  app.windows["indicator"] = nullptr;
  EXPECT_EQ(activation_policy(app), ActivationPolicy::accessory);
  app.windows["squad:a"] = nullptr;
  EXPECT_EQ(activation_policy(app), ActivationPolicy::regular);
  app.windows.erase("squad:a");
  app.windows["main"] = nullptr;
  EXPECT_EQ(activation_policy(app), ActivationPolicy::regular);
  app.offscreen = true;
  EXPECT_EQ(activation_policy(app), ActivationPolicy::accessory);
}

}  // namespace
