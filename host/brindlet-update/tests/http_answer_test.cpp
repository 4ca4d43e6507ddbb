// Heads and bodies read from bytes in memory, delivered in the pieces given.
#include "brindlet_update/http.hpp"

#include "support/client_run.hpp"

#include <gtest/gtest.h>

namespace {

using update_test::read_pieces;

TEST(Answer, BodyModes) {
  // Each string in pieces is what one read delivers, so a row controls where the bytes are split.
  // The body is compared even when an error is expected: bytes handed out before the failure stay
  // handed out.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string body;
    std::string error;
  };
  // Bytes after a counted body are ignored. Chunk sizes are hexadecimal: "1a" is 26 and "+A " is
  // 10, while 10000000000000000 is 2^64 and one too large for 64 bits. The long chunk line is "1;"
  // plus 16383 characters, 16385 in all, with no line end. Chunked wins over Content-Length, and
  // gzip in the transfer encoding is not unpacked: the bytes come out as sent.
  const Case cases[] = {
      {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA"}, "hello", ""},
      {"length with a plus", {"HTTP/1.1 200 OK\r\ncontent-length: +3\r\n\r\nabc"}, "abc", ""},
      {"length zero", {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"}, "", ""},
      {"until close", {"HTTP/1.0 200 OK\r\n\r\nab", "cd", "e"}, "abcde", ""},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, "hello", ""},
      {"gzip, chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n"}, "abc", ""},
      {"chunked beats a length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\n\r\n"}, "wxyz", ""},
      {"a size with an extension",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;x=y\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n"},
       std::string(26, 'z'), ""},
      {"sizes in either case, with a plus and blanks",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+A \r\n0123456789\r\n 0 ; end\r\nX-Trailer: 1\r\n\r\n"},
       "0123456789", ""},
      {"chunks split anywhere",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2", "\r", "\nab", "\r", "\n1\r\nc\r", "\n0\r\n", "\r\n"},
       "abc", ""},
      {"junk after chunk data",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY\r\n0\r\n\r\n"}, "abc",
       "a chunk without its line end"},
      {"a lone carriage return after chunk data",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r", "X\n0\r\n\r\n"}, "abc",
       "a chunk without its line end"},
      {"an unreadable chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, "",
       "a chunk size zz"},
      {"an empty chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n"}, "", "a chunk size ;x"},
      {"a chunk size over 64 bits",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n"}, "",
       "a chunk size 10000000000000000"},
      {"a chunk line too long",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(16383, 'e')}, "",
       "a chunk line too long"},
      {"closed inside a chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc"}, "abc",
       "the answer ended early"},
      {"closed before the last chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"}, "abc",
       "the answer ended early"},
      {"closed in a counted body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "abc"}, "abc",
       "the answer ended early"},
  };
  for (const auto& c : cases) {
    const auto got = read_pieces(c.pieces);
    EXPECT_EQ(got.body, c.body) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
}

TEST(Answer, HeadersInOrderWithDuplicatesAndTrimmed) {
  // The names X-A and x-a differ only in case. Both are kept, in order and as spelled, not merged.
  // Blanks around a value are cut, and the line without a colon is skipped without failing the
  // answer.
  const auto got = read_pieces({"HTTP/1.1 206 Partial Content\r\nX-A:  1 \r\nno colon here\r\nx-a:2\r\n"
                                "Content-Range: bytes 5-9/10\r\nContent-Length: 5\r\n\r\n56789"});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.status, 206);
  const brindlet_update::http::Headers expected{
      {"X-A", "1"}, {"x-a", "2"}, {"Content-Range", "bytes 5-9/10"}, {"Content-Length", "5"}};
  EXPECT_EQ(got.headers, expected);
  EXPECT_EQ(got.body, "56789");
}

TEST(Answer, HeadRefusals) {
  struct Case {
    std::vector<std::string> pieces;
    std::string error;
  };
  // A bad status line is quoted in the error: "2OO" has letters for zeros, and 70000 is refused
  // although it is all digits. The escape byte is written out as \x1b, so a server cannot steer
  // the terminal that shows the message. The last length is 2^64, one more than 64 bits hold.
  const Case cases[] = {
      {{}, "no answer"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n"}, "no answer"},
      {{"HTTP/2 200\r\n\r\n"}, "not HTTP/1: HTTP/2 200"},
      {{"SSH-2.0-OpenSSH\r\n\r\n"}, "not HTTP/1: SSH-2.0-OpenSSH"},
      {{"HTTP/1.1\r\n\r\n"}, "HTTP/1.1"},
      {{"HTTP/1.1 2OO OK\r\n\r\n"}, "HTTP/1.1 2OO OK"},
      {{"HTTP/1.1 70000 Far\r\n\r\n"}, "HTTP/1.1 70000 Far"},
      {{"HTTP/1.1 \x1b[2J 200\r\n\r\n"}, "HTTP/1.1 \\x1b[2J 200"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n"}, "Content-Length 12x"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}, "Content-Length -1"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n"}, "Content-Length 18446744073709551616"},
  };
  for (const auto& c : cases) {
    // The row without pieces has no first piece to use as its label.
    EXPECT_EQ(read_pieces(c.pieces).error, c.error) << (c.pieces.empty() ? "" : c.pieces[0]);
  }
}

// A head of exactly the limit, blank line included, arriving a few bytes at a
// time; one byte more without the blank line is refused.
TEST(Answer, TheHeadMayTakeUpTo16384Bytes) {
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
  // The padding fills what the start and the four bytes of the blank line leave of 16384, so the
  // test still fits if the start changes.
  const std::string head = start + std::string(16384 - start.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 16384u);
  std::vector<std::string> pieces;
  // This makes 16 pieces of 1000 bytes and one of 384, so the blank line arrives in the last piece
  // and the limit has to hold across reads.
  for (std::size_t i = 0; i < head.size(); i += 1000) pieces.push_back(head.substr(i, 1000));
  pieces.push_back("ok");
  // It starts at the largest value so that the first read already lowers it.
  std::size_t smallest_room = SIZE_MAX;
  const auto got = read_pieces(pieces, &smallest_room);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "ok");
  // Even with a nearly full head gathered, a read must still offer 64 KiB.
  EXPECT_GE(smallest_room, 65536u);

  // Here 16385 bytes arrive without a blank line, so the head is refused for its length before its
  // end is seen.
  const std::string too_long = start + std::string(16385 - start.size(), 'p');
  pieces.clear();
  for (std::size_t i = 0; i < too_long.size(); i += 1000) pieces.push_back(too_long.substr(i, 1000));
  pieces.push_back("\r\n\r\n");
  EXPECT_EQ(read_pieces(pieces).error, "headers too long");
  // The blank line arriving with the byte over the limit is too late as well.
  EXPECT_EQ(read_pieces({start + std::string(16385 - start.size() - 4, 'p') + "\r\n\r\n"}).error, "headers too long");
}

// The body comes out in the pieces read, never gathered, each read offering at
// least 64 KiB of room.
TEST(Answer, PiecesAsTheyArrive) {
  std::size_t smallest_room = SIZE_MAX;
  // The body is 2 + 70000 + 129998 = 200000 bytes, the first two arriving together with the head.
  const auto got = read_pieces({"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\nab", std::string(70000, 'x'),
                                std::string(129998, 'y')},
                               &smallest_room);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body.size(), 200000u);
  // The bytes that came with the head are handed out on their own, without waiting for more.
  EXPECT_EQ(got.pieces.front(), 2u);
  EXPECT_GE(smallest_room, 65536u);
  // The last 129998 bytes exceed this bound, so they have to come out in at least two pieces.
  for (const std::size_t piece : got.pieces) EXPECT_LE(piece, 70000u);
}

}  // namespace
