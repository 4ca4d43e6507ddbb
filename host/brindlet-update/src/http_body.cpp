// An answer's head and its body in its three modes.
#include "brindlet_update/http.hpp"

#include "text.hpp"
#include "utf8.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace brindlet_update::http {

namespace asio = boost::asio;

namespace {

// The longest head, and the longest chunk size or trailer line, line ends included.
constexpr std::size_t max_head = 16384;
// Each read offers at least this much room.
constexpr std::size_t read_room = 64 * 1024;

// The test before the shift refuses a value whose top four bits are in use, as they would be lost.
// "1a" goes from 1 to 16 + 10 = 26; sixteen "f" digits still fit, and a seventeenth digit fails.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = text::hex_digit(c);
    if (digit < 0 || value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// The defaults describe an answer with neither header: its body lasts until the connection closes.
// `length` has a meaning only in the length mode.
struct Head {
  std::uint16_t status = 0;
  Headers headers;
  Body::Mode mode = Body::Mode::until_close;
  std::uint64_t length = 0;
};

std::expected<Head, std::string> parse_head(std::string_view bytes) {
  const std::string decoded = utf8::lossy(bytes);
  std::vector<std::string_view> lines;
  // The text after the last line end is a line too, so even empty input gives one empty line and
  // lines.front() is valid. The views point into `decoded`, which must stay alive and unchanged
  // while they are used.
  for (std::size_t start = 0; start <= decoded.size();) {
    const std::size_t end = decoded.find("\r\n", start);
    lines.push_back(std::string_view(decoded).substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  const std::string_view status_line = lines.front();
  if (!status_line.starts_with("HTTP/1.")) return std::unexpected("not HTTP/1: " + text::shown(status_line));
  const auto w = text::words(status_line);
  const auto status = w.size() >= 2 ? parse_number(w[1]) : std::nullopt;
  if (!status) return std::unexpected(text::shown(status_line));

  Head head;
  head.status = *status;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    // A line without a colon is passed over and does not fail the answer.
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(text::trimmed(lines[i].substr(0, colon)), text::trimmed(lines[i].substr(colon + 1)));
  }
  // This comes before Content-Length and returns at once, so chunked wins when both are present.
  // The search is for a part of the value: "gzip, Chunked" counts as well.
  if (const auto coding = header(head.headers, "transfer-encoding")) {
    std::string lowered(*coding);
    std::ranges::transform(lowered, lowered.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lowered.find("chunked") != std::string::npos) {
      head.mode = Body::Mode::chunked;
      return head;
    }
  }
  if (const auto length = header(head.headers, "content-length")) {
    const auto n = text::plus_decimal(*length, UINT64_MAX);
    // Falling back to the until-close mode here would let a body that was cut short pass as
    // complete.
    if (!n) return std::unexpected("Content-Length " + text::shown(*length));
    head.mode = Body::Mode::length;
    head.length = *n;
  }
  return head;
}

}  // namespace

asio::awaitable<std::expected<Response, std::string>> read_response(std::unique_ptr<Connection> connection) {
  std::vector<std::uint8_t> received;
  std::size_t end = 0;
  // Zero can stand for "not found yet" because a blank line that was found puts the end at 4 or
  // more.
  std::size_t head_end = 0;
  while (head_end == 0) {
    received.resize(end + read_room);
    auto n = co_await connection->read_some(std::span(received).subspan(end));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(std::string("no answer"));
    // The blank line may straddle two reads.
    const std::size_t from = end >= 3 ? end - 3 : 0;
    end += *n;
    const std::string_view seen(reinterpret_cast<const char*>(received.data()), end);
    const std::size_t blank = seen.find("\r\n\r\n", from);
    if (blank != std::string_view::npos) {
      head_end = blank + 4;
    }
    // The second test is needed because one read can bring up to 64 KiB, so a head may be both
    // complete and over the limit.
    if ((head_end == 0 && end > max_head) || head_end > max_head) {
      co_return std::unexpected(std::string("headers too long"));
    }
  }
  auto head = parse_head(std::string_view(reinterpret_cast<const char*>(received.data()), head_end - 4));
  if (!head) co_return std::unexpected(std::move(head.error()));
  // The vector is first cut to the bytes really read, then loses the head. What remains is the
  // start of the body that came in the same reads, and it is handed on so that it is not lost.
  received.resize(end);
  received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(head_end));
  co_return Response{head->status, std::move(head->headers),
                     Body(std::move(connection), std::move(received), head->mode, head->length)};
}

// end_ is taken from buffer_, as `buffered` has been moved from. Members are initialised in the
// order of their declaration, so buffer_ must be declared before end_.
Body::Body(std::unique_ptr<Connection> connection, std::vector<std::uint8_t> buffered, Mode mode,
           std::uint64_t length)
    : connection_(std::move(connection)),
      buffer_(std::move(buffered)),
      end_(buffer_.size()),
      mode_(mode),
      due_(mode == Mode::length ? length : 0) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

// The unread bytes are those from begin_ to end_. They move to the front before the read, so 100
// and 130 become 0 and 30. The move or the resize can spoil every span take() gave out, so a
// caller must be done with a piece before it asks for the next. A result of 0 means the peer
// closed.
asio::awaitable<std::expected<std::size_t, std::string>> Body::fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() < end_ + read_room) buffer_.resize(end_ + read_room);
  auto n = co_await connection_->read_some(std::span(buffer_).subspan(end_));
  if (n) end_ += *n;
  co_return n;
}

asio::awaitable<std::expected<std::string, std::string>> Body::line() {
  std::size_t searched = 0;  // bytes from begin_ known to hold no line end (bar a last "\r")
  while (true) {
    // The view is made anew each round because fill() may move or reallocate the buffer.
    // `searched` stays right, being counted from begin_.
    const std::string_view seen(reinterpret_cast<const char*>(buffer_.data()) + begin_, end_ - begin_);
    // The search steps back one byte, since a "\r" at the end of the last read may have its "\n"
    // in this one.
    const std::size_t found = seen.find("\r\n", searched > 0 ? searched - 1 : 0);
    if (found != std::string_view::npos) {
      if (found + 2 > max_head) co_return std::unexpected(std::string("a chunk line too long"));
      std::string out(seen.substr(0, found));
      begin_ += found + 2;
      co_return out;
    }
    if (seen.size() > max_head) co_return std::unexpected(std::string("a chunk line too long"));
    searched = seen.size();
    auto n = co_await fill();
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(std::string("the answer ended early"));
  }
}

// The result is an error text, and an empty optional means that unread bytes are ready.
asio::awaitable<std::optional<std::string>> Body::some_due() {
  if (begin_ < end_) co_return std::nullopt;
  auto n = co_await fill();
  if (!n) co_return std::move(n.error());
  if (*n == 0) co_return std::string("the answer ended early");
  co_return std::nullopt;
}

// The smaller count is chosen in 64 bits before the cast, so a huge `most` is not cut down first.
// Bytes beyond `most` stay in the buffer for the next step.
std::span<const std::uint8_t> Body::take(std::uint64_t most) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(most, end_ - begin_));
  const std::span<const std::uint8_t> piece(buffer_.data() + begin_, n);
  begin_ += n;
  return piece;
}

asio::awaitable<std::expected<std::optional<std::span<const std::uint8_t>>, std::string>> Body::next_chunk() {
  using Piece = std::optional<std::span<const std::uint8_t>>;
  // A failure is final: later calls repeat it and do not read on from an unknown place in the
  // stream.
  if (failed_) co_return std::unexpected(*failed_);
  const auto fail = [&](std::string message) {
    failed_ = message;
    return std::unexpected(std::move(message));
  };

  switch (mode_) {
    case Mode::length: {
      // The end is known from the count alone. Another read could wait on a server that keeps the
      // connection open.
      if (due_ == 0) co_return Piece();
      if (auto missing = co_await some_due(); missing) co_return fail(std::move(*missing));
      const auto piece = take(due_);
      due_ -= piece.size();
      co_return Piece(piece);
    }
    case Mode::until_close: {
      if (begin_ == end_) {
        auto n = co_await fill();
        if (!n) co_return fail(std::move(n.error()));
        // Closing is the normal end in this mode, so it is no error here.
        if (*n == 0) co_return Piece();
      }
      co_return Piece(take(end_ - begin_));
    }
    case Mode::chunked: break;
  }

  // Each break leaves only the switch, and the loop goes on with the new state: size_line, data,
  // data_end and back, until a size of 0 leads through the trailers to done.
  while (true) {
    switch (chunked_) {
      case Chunked::size_line: {
        auto size_line = co_await line();
        if (!size_line) co_return fail(std::move(size_line.error()));
        const std::string_view size_text(*size_line);
        // Anything from the first ";" is dropped, so "1a;x=y" is a chunk of 26 bytes. Without a
        // ";" the whole line is taken.
        const auto size = parse_hex(text::trimmed(size_text.substr(0, size_text.find(';'))));
        if (!size) co_return fail("a chunk size " + text::shown(size_text));
        due_ = *size;
        chunked_ = *size == 0 ? Chunked::trailers : Chunked::data;
        break;
      }
      case Chunked::data: {
        if (auto missing = co_await some_due(); missing) co_return fail(std::move(*missing));
        const auto piece = take(due_);
        // A chunk may go out in several pieces: of 26 bytes with 10 buffered, 10 go now and up to
        // 16 on the next call. The state changes only once the count reaches 0.
        due_ -= piece.size();
        if (due_ == 0) chunked_ = Chunked::data_end;
        co_return Piece(piece);
      }
      case Chunked::data_end: {
        // The data must be followed by its line end at once; anything else is
        // known to be wrong from its first byte.
        while (end_ - begin_ < 2) {
          if (begin_ < end_ && buffer_[begin_] != '\r') co_return fail("a chunk without its line end");
          auto n = co_await fill();
          if (!n) co_return fail(std::move(n.error()));
          if (*n == 0) co_return fail("the answer ended early");
        }
        // Both bytes are tested here because the loop above does not run when two are already
        // buffered.
        if (buffer_[begin_] != '\r' || buffer_[begin_ + 1] != '\n') co_return fail("a chunk without its line end");
        begin_ += 2;
        chunked_ = Chunked::size_line;
        break;
      }
      case Chunked::trailers: {
        auto trailer = co_await line();
        if (!trailer) co_return fail(std::move(trailer.error()));
        // Trailer lines are read and dropped up to the empty one. After that, further calls report
        // the end without touching the connection.
        if (trailer->empty()) chunked_ = Chunked::done;
        break;
      }
      case Chunked::done: co_return Piece();
    }
  }
}

}  // namespace brindlet_update::http
