// The arrival probe against peers not written here: Python's own HTTP server
// serving `offer.json`, and a small Python socket that records the request and
// answers as told (or never). The answer reader on its own, case by case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "brindlet_player/arrival.hpp"
#include "support/child.hpp"

namespace brindlet_player {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Three parts joined by dots. The tests expect `link_of` to keep the first two,
// "AAAAAAAAAAA.0123456789abcdef", and the third spells SECRET so that a leak into a request is
// easy to search for.
constexpr std::string_view token = "AAAAAAAAAAA.0123456789abcdef.SECRETSECRETSECRETSECRETSECRET12";

// Listens on [::1], prints its port, then for every connection prints the
// request's bytes in hex and answers as its mode says.
constexpr const char* peer_script = R"(
import socket, sys, time
mode = sys.argv[1]
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::1", 0))
s.listen(4)
print(s.getsockname()[1], flush=True)
answers = {
    "studio": b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{"arrival":{"computer":" Studio ","owner":"Ana"}}',
    "missing": b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n',
}
head = b'HTTP/1.1 200 OK\r\n\r\n'
body = b'{"arrival":{"computer":"Big"}}'
answers["big"] = head + body + b' ' * (65536 - len(head) - len(body)) + b'x' * (70000 - 65536)
while True:
    c, _ = s.accept()
    if mode == "silent":
        time.sleep(10)
        continue
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(4096)
        if not chunk:
            break
        data += chunk
    print(data.hex(), flush=True)
    c.sendall(answers[mode])
    c.close()
)";

// Takes two digits per byte, so "4745" becomes "GE". An odd digit at the end is dropped, and a
// pair that does not begin with a hex digit makes `std::stoi` throw.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class ArrivalPeer : public ::testing::Test {
 protected:
  // Starts the peer in `mode`; its port.
  std::uint16_t start(const std::string& mode) {
    // Port 0 stands for every failure here: no Python, no child, or no line within ten seconds. A
    // bound socket never reports port 0, so the tests can assert against it.
    if (!testing::on_path("python3")) return 0;
    peer_ = testing::Child::start({"python3", "-u", "-c", peer_script, mode});
    if (!peer_) return 0;
    // The peer prints its port only after `listen`, so once this line is read a probe can connect
    // without a retry.
    const auto port = peer_->read_line(10s);
    return port ? static_cast<std::uint16_t>(std::stoi(*port)) : 0;
  }
  // Call it once after each probe, and only after `start` has succeeded, since `peer_` is
  // dereferenced unchecked. The peer prints one line per connection, so a skipped call would leave
  // the next one reading an older request. A silent peer prints none.
  std::optional<std::string> recorded() {
    auto hex = peer_->read_line(5s);
    if (!hex) return std::nullopt;
    return unhex(*hex);
  }

  // Kept in the fixture because `start` returns only the port, while the peer must go on serving
  // and its output must stay readable for the rest of the test.
  std::optional<testing::Child> peer_;
};

TEST_F(ArrivalPeer, SendsIdAndPinOnlyWithABracketedHostEitherWay) {
  const auto port = start("studio");
  ASSERT_NE(port, 0) << "the Python peer did not start";
  // The same text is wanted for both spellings of the host: "::1" must gain brackets and "[::1]"
  // must not gain a second pair.
  const std::string want = "GET /offer.json?link=AAAAAAAAAAA.0123456789abcdef HTTP/1.1\r\nHost: [::1]:" +
                           std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  for (std::string_view host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    const auto found = arrival::probe(host, port, arrival::link_of(token));
    // The peer sends " Studio " with spaces, so this also checks trimming over a real connection.
    EXPECT_EQ(found, (Arrival{"Studio", "Ana"}));
    const auto request = recorded();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(*request, want);
    EXPECT_EQ(request->find("SECRET"), std::string::npos);
  }
}

// The limit counts the head too: 19 bytes of head, 30 of JSON and 65,487 spaces make 65,536, and
// then 4,464 "x" bytes follow. Reading even one of those puts text after the JSON, which makes the
// answer invalid.
TEST_F(ArrivalPeer, ReadsNoMoreThanSixtyFourKilobytes) {
  const auto port = start("big");
  ASSERT_NE(port, 0);
  // The first 65,536 bytes hold the JSON and white space; the rest would spoil it.
  EXPECT_EQ(arrival::probe("::1", port, "id.pin"), (Arrival{"Big", std::nullopt}));
}

// This 404 has an empty body. The table in `ReadsOnlyA200WithATextComputer` covers a 404 that
// carries good JSON.
TEST_F(ArrivalPeer, AStatusOtherThan200GivesNothing) {
  const auto port = start("missing");
  ASSERT_NE(port, 0);
  EXPECT_EQ(arrival::probe("::1", port, "id.pin"), std::nullopt);
}

// The peer accepts and then holds the connection open for ten seconds, so neither a refusal nor a
// close ends the wait; the probe's own time limit has to.
TEST_F(ArrivalPeer, ASilentPeerCostsUnderEightHundredMilliseconds) {
  const auto port = start("silent");
  ASSERT_NE(port, 0);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(arrival::probe("[::1]", port, "id.pin"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 800ms);
}

TEST(ArrivalProbe, NothingListeningOrNoSuchNameGivesNothing) {
  // A port just closed again is refused at once.
  const auto port = [] {
    // The child binds without listening and exits after printing, which frees the port. Without
    // Python the test still runs, against port 1.
    auto s = testing::Child::start({"python3", "-c",
                                    "import socket; s=socket.socket(socket.AF_INET6); s.bind(('::1',0)); "
                                    "print(s.getsockname()[1])"});
    auto line = s ? s->read_line(10s) : std::nullopt;
    return line ? static_cast<std::uint16_t>(std::stoi(*line)) : std::uint16_t{1};
  }();
  EXPECT_EQ(arrival::probe("::1", port, "id.pin"), std::nullopt);
  // The `.invalid` ending is reserved and never resolves, so this takes the failed lookup path,
  // not the refused connection.
  EXPECT_EQ(arrival::probe("no-such-host.invalid", 80, "id.pin"), std::nullopt);
}

TEST(ArrivalProbe, PythonsHttpServerServingOfferJson) {
  if (!testing::on_path("python3")) GTEST_SKIP() << "python3 is not installed";
  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto folder = fs::temp_directory_path() / ("offer-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the server starts.
  std::ofstream(folder / "offer.json") << R"({"arrival":{"computer":" Studio "},"other":[1,2]})";
  // Port "0" lets the system choose a free one, and `-u` stops Python from holding back the line
  // that names it.
  auto server = testing::Child::start(
      {"python3", "-u", "-m", "http.server", "0", "--bind", "::1", "--directory", folder.string()});
  ASSERT_TRUE(server.has_value());
  const auto line = server->read_line(10s);
  ASSERT_TRUE(line.has_value());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex("port ([0-9]+)"))) << *line;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  std::optional<Arrival> found;
  // The server prints its line just before it serves; give it a moment.
  for (int i = 0; i < 20 && !found; ++i) {
    // An empty result means try again: up to 20 tries with 50 ms between them, so about a second
    // of pauses plus the probes' own time.
    found = arrival::probe("::1", port, arrival::link_of(token));
    if (!found) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(found, (Arrival{"Studio", std::nullopt}));
  fs::remove_all(folder);
}

TEST(ArrivalAnswer, ReadsOnlyA200WithATextComputer) {
  // `want` is empty where the whole answer must be rejected. An `Arrival` without an owner means
  // only the owner was unusable.
  struct Case {
    std::string response;
    std::optional<Arrival> want;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  // A bad computer rejects the answer, while a blank or non-text owner is merely dropped. Trimming
  // covers Unicode spaces such as U+00A0. Nesting may reach 128 levels: the two outer objects plus
  // 126 arrays pass, and 127 arrays make 129 and fail. Brackets inside a string do not count
  // towards depth, and an escaped quote does not end the string, as the last row shows.
  const std::vector<Case> cases = {
      {ok + R"({"arrival":{"computer":" Studio "}})", Arrival{"Studio", std::nullopt}},
      {ok + R"({"arrival":{"computer":"Studio","owner":"  Ana\t"}} )" + "\n", Arrival{"Studio", "Ana"}},
      {ok + R"({"arrival":{"computer":"Studio","owner":"   "}})", Arrival{"Studio", std::nullopt}},
      {ok + R"({"arrival":{"computer":"Studio","owner":7}})", Arrival{"Studio", std::nullopt}},
      {ok + R"({"arrival":{"computer":"\u00a0Atelier\u3000"}})", Arrival{"Atelier", std::nullopt}},
      {"HTTP/1.1   200\r\n\r\n" R"({"arrival":{"computer":"Studio"}})", Arrival{"Studio", std::nullopt}},
      {"HTTP/1.1 404 Not Found\r\n\r\n" R"({"arrival":{"computer":"Studio"}})", std::nullopt},
      {"HTTP/1.1 2000 OK\r\n\r\n" R"({"arrival":{"computer":"Studio"}})", std::nullopt},
      {ok + R"({"arrival":{"computer":42}})", std::nullopt},
      {ok + R"({"arrival":{"computer":"   "}})", std::nullopt},
      {ok + R"({"arrival":{"owner":"Ana"}})", std::nullopt},
      {ok + R"({"arrival":["Studio"]})", std::nullopt},
      {ok + R"({"computer":"Studio"})", std::nullopt},
      {ok + R"(["arrival"])", std::nullopt},
      {ok + R"({"arrival":{"computer":"Studio"}} trailing)", std::nullopt},
      {ok + R"({"arrival":{"computer":"Studio")", std::nullopt},
      {"HTTP/1.1 200 OK\r\n" R"({"arrival":{"computer":"Studio"}})", std::nullopt},
      {"HTTP/1.1 200 \xff\r\n\r\n" R"({"arrival":{"computer":"Studio"}})", std::nullopt},
      {"", std::nullopt},
      {ok + std::string(128, '[') + std::string(128, ']'), std::nullopt},
      {ok + "{\"arrival\":{\"computer\":\"Studio\",\"deep\":" + std::string(126, '[') + std::string(126, ']') + "}}",
       Arrival{"Studio", std::nullopt}},
      {ok + "{\"arrival\":{\"computer\":\"Studio\",\"deep\":" + std::string(127, '[') + std::string(127, ']') + "}}",
       std::nullopt},
      {ok + "{\"arrival\":{\"computer\":\"[[[[\\\"\",\"owner\":\"]\"}}", Arrival{"[[[[\"", "]"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Reports the row's index, counted from zero, when a case fails.
    SCOPED_TRACE(i);
    EXPECT_EQ(arrival::parse_answer(cases[i].response), cases[i].want);
  }
}

TEST(ArrivalNames, FlagsWinThenTheArrival) {
  const std::optional<Arrival> found = Arrival{"Studio", "Ana"};
  const std::optional<Arrival> nameless = Arrival{"Studio", std::nullopt};
  // A flag that was not given. It is typed because the same empty value is passed to both pickers.
  const std::optional<std::string> none;
  EXPECT_EQ(arrival::pick_computer(std::string("Den"), found), "Den");
  EXPECT_EQ(arrival::pick_computer(none, found), "Studio");
  EXPECT_EQ(arrival::pick_computer(none, std::nullopt), std::nullopt);
  EXPECT_EQ(arrival::pick_owner(std::string("Bo"), found), "Bo");
  EXPECT_EQ(arrival::pick_owner(none, found), "Ana");
  // An arrival without an owner gives no owner; the computer's name is not used in its place.
  EXPECT_EQ(arrival::pick_owner(none, nameless), std::nullopt);
  EXPECT_EQ(arrival::pick_owner(none, std::nullopt), std::nullopt);
  EXPECT_EQ(arrival::link_of(token), "AAAAAAAAAAA.0123456789abcdef");
  // Text without a dot comes back whole.
  EXPECT_EQ(arrival::link_of("nodot"), "nodot");
}

}  // namespace
}  // namespace brindlet_player
