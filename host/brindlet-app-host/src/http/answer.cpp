// The client's pure parts: addresses, request heads, answers, chunked bodies and
// the PEM file of extra authorities.
#include "brindlet_app_host/http/client.hpp"

#include "answer_detail.hpp"
#include "brindlet_app_host/http/text.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace brindlet_app_host::http {

namespace {

std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Empty text also counts as all digits, as there is no character to fail the test.
bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accepts the text only if it is a number from end to end, so "80x" and the empty string give
// nothing, as does 70000 for a 16-bit type. One leading plus is dropped because from_chars does
// not accept it.
template <class T>
std::optional<T> read_number(std::string_view text, int base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string openssl_error_text() {
  // Takes the oldest queued error and clears the rest, so they do not show up in a later,
  // unrelated call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? std::string(reason) : fmt::format("error {:#x}", code);
}

}  // namespace

Client::Client(std::string_view address) : base_(strip_trailing_slashes(address)) {}

std::expected<Endpoint, std::string> parse_base(std::string_view base) {
  const std::size_t sep = base.find("://");
  const std::string_view scheme = sep == std::string_view::npos ? "" : base.substr(0, sep);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(fmt::format("not an http(s) address: {}", base));
  }
  Endpoint endpoint;
  endpoint.tls = scheme == "https";
  endpoint.authority = std::string(strip_trailing_slashes(base.substr(sep + 3)));
  const std::string_view authority = endpoint.authority;
  const std::size_t colon = authority.rfind(':');
  // With no colon, "x" stands for the part after it: it fails the digit test, so the whole
  // authority becomes the host with the scheme's default port.
  const std::string_view after =
      colon == std::string_view::npos ? std::string_view("x") : authority.substr(colon + 1);
  std::string_view host;
  // The digit test also handles bare IPv6 addresses. "[::1]" splits at its last colon into "1]",
  // which is not a number, so it stays whole; "[::1]:8080" gives the host "[::1]" and port 8080.
  if (!all_digits(after)) {
    host = authority;
    endpoint.port = endpoint.tls ? 443 : 80;
  } else {
    host = authority.substr(0, colon);
    const auto port = read_number<std::uint16_t>(after, 10);
    endpoint.port = port ? *port : 443;
  }
  // The brackets belong to the address syntax, not to the host. They go from host only; authority
  // keeps them for the Host header.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  endpoint.host = std::string(host);
  return endpoint;
}

std::expected<std::vector<Der>, std::string> read_server_ca(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The BIO reads straight from text without copying it, so text must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return std::unexpected(openssl_error_text());
  std::vector<Der> certificates;
  // The loop tells its normal end from a failure by the last queued error, so errors left from
  // earlier work must go first.
  ERR_clear_error();
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 0) {
      const unsigned long code = ERR_peek_last_error();
      // Finding no further start line is how the end of the file shows. Other errors, such as a
      // damaged block, fail the whole read, even after good certificates.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return std::unexpected(openssl_error_text());
    }
    // Blocks of other kinds, such as keys, are passed over. OpenSSL allocates all three buffers
    // anew for each block, so they are freed whether or not it was kept.
    if (std::strcmp(name, "CERTIFICATE") == 0) certificates.emplace_back(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  if (certificates.empty()) return std::unexpected(fmt::format("{}: no certificate", path.string()));
  return certificates;
}

// Decodes until the zero-size chunk, the only thing that sets complete; otherwise the data is what
// arrived before the break. For "4\r\nWiki\r\n0\r\n\r\n" it reads size 4, takes "Wiki" from offset
// 3, moves on to 9, and finds the 0.
Dechunked dechunk(std::string_view body) {
  Dechunked out;
  std::size_t at = 0;
  while (body.size() - at > 1) {
    const std::size_t line_end = body.find("\r\n", at);
    if (line_end == std::string_view::npos) break;
    const std::string line = utf8_lossy(body.substr(at, line_end - at));
    const auto size = read_number<std::uint64_t>(trim_unicode_space(line), 16);
    if (!size) break;
    if (*size == 0) {
      out.complete = true;
      break;
    }
    const std::size_t start = line_end + 2;
    // Compared by subtraction, because adding a huge declared size to start could overflow and
    // pass the test.
    if (*size > body.size() - start) break;
    out.data.append(body.substr(start, *size));
    at = start + *size;
    // Steps over the line break after the data, but never past the end, as the loop's unsigned
    // subtraction would then wrap.
    at = body.size() - at >= 2 ? at + 2 : body.size();
  }
  return out;
}

std::expected<std::string, std::string> request_head(std::string_view method, std::string_view path,
                                                     std::string_view authority,
                                                     const std::optional<std::string>& token,
                                                     std::string_view content_type,
                                                     std::size_t content_length) {
  // A line break inside one of these values would end its header line early and turn the rest into
  // a header of its own.
  if (has_line_break(method) || has_line_break(path) || has_line_break(authority) ||
      (token && has_line_break(*token)) || has_line_break(content_type)) {
    return std::unexpected(std::string("refused: a line break in the request"));
  }
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, path, authority);
  if (token) head += fmt::format("Authorization: Bearer {}\r\n", *token);
  // With the connection closed after the answer, the end of the stream also marks the end of a
  // body that declares no length.
  head += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                      content_type, content_length);
  return head;
}

// Splits the head from the body at the first blank line and works out whether the body is whole.
// delimited is set when the last chunk or a declared length proves it; without either, the body is
// simply what was received.
std::expected<ReadAnswer, std::string> read_answer_detail(std::string_view received) {
  const std::size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::unexpected(std::string("no answer"));
  const std::string head = utf8_lossy(received.substr(0, end));
  ReadAnswer read;
  const auto words = split_unicode_space(head);
  // The status is the second word of the head, as in "HTTP/1.1 200 OK"; one that cannot be read
  // becomes 0.
  if (words.size() >= 2) read.answer.status = read_number<std::uint16_t>(words[1], 10).value_or(0);
  const std::string_view body = received.substr(end + 4);
  const std::string lower = ascii_lower(head);
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    Dechunked decoded = dechunk(body);
    if (!decoded.complete) return std::unexpected(std::string("answer cut short"));
    read.answer.body = std::move(decoded.data);
    read.delimited = true;
    return read;
  }
  read.answer.body = std::string(body);
  // The declared length tells a whole body from one the peer cut short.
  std::size_t at = 0;
  // The leading line break ties the match to the start of a line, so "x-content-length:" is not
  // taken for it. The 16 added below is the length of this search text; a value that is not a
  // number sends the search on to the next such header.
  while ((at = lower.find("\ncontent-length:", at)) != std::string::npos) {
    at += 16;
    const std::size_t line_end = lower.find('\n', at);
    const auto declared = read_number<std::uint64_t>(
        trim_unicode_space(std::string_view(lower).substr(at, line_end - at)), 10);
    if (!declared) continue;
    // These statuses carry no body even when a length is declared: a 304 with a length of 1200 and
    // nothing after the head is complete.
    const bool no_body = read.answer.status == 204 || read.answer.status == 304 ||
                         (read.answer.status >= 100 && read.answer.status < 200);
    if (!no_body && body.size() < *declared) return std::unexpected(std::string("answer cut short"));
    read.delimited = true;
    break;
  }
  return read;
}

// For callers that need only the answer; whether the body's end was proven is dropped here.
std::expected<Answer, std::string> read_answer(std::string_view received) {
  auto read = read_answer_detail(received);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->answer);
}

}  // namespace brindlet_app_host::http
