/*
 * Reads PEM text into labelled blocks of decoded bytes and writes bytes back as a PEM block.
 * read_blocks walks the text line by line, gathers the trimmed lines between a begin marker and
 * its matching end marker into one body, and passes that to decode_base64. The first malformed
 * block fails the whole read. Since the contents may be key material, working buffers are reserved
 * up front and wiped after use.
 */
#include "brindlet_msp_quic/pem.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace brindlet_msp_quic::pem {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view begin_prefix = "-----BEGIN ";
constexpr std::string_view end_prefix = "-----END ";
constexpr std::string_view dashes = "-----";

// Gives nullopt for a line that is no whole marker, but an empty view for a marker with an empty
// label; read_blocks tests for both.
std::optional<std::string_view> marker_label(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix) || !line.ends_with(dashes) || line.size() < prefix.size() + dashes.size()) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - dashes.size());
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  std::vector<std::uint8_t> out;
  // Four symbols give three bytes, so this is enough for the whole output. The vector does not
  // move while it grows, and the wipes below reach the one copy.
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t padding = 0;
  std::size_t symbols = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    const int v = value[static_cast<unsigned char>(c)];
    // After the first '=' only more '=' may follow. The offset counts within the joined body,
    // without line breaks.
    if (v < 0 || padding > 0) {
      OPENSSL_cleanse(out.data(), out.size());
      return std::unexpected(fmt::format("invalid symbol at offset {}", at));
    }
    ++symbols;
    // Gathers 6 bits per symbol and takes a byte off the top once 8 are there. For "TWFu", T is 19
    // and W is 22: 19 * 64 + 22 = 1238, shifted right by 4 gives 77, and the low 4 bits, 6, stay
    // for the next byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Padding counts as symbols, so "QQ==" passes with four, while "QQ" without it is refused.
  if (symbols % 4 != 0 || padding > 2) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(std::string("invalid length"));
  }
  return out;
}

}  // namespace

std::expected<std::vector<Block>, std::string> read_blocks(std::string_view text) {
  std::vector<Block> blocks;
  std::optional<std::string> open_label;
  std::string body;
  // The body may be a private key's text: it is cleared on every way out.
  struct Clear {
    std::string& text;
    ~Clear() { OPENSSL_cleanse(text.data(), text.size()); }
  } clear{body};
  body.reserve(std::min(text.size(), max_block_text));  // never moved, so no uncleared copy is left behind
  auto missing_end = [&] { return fmt::format("missing section end marker: {}{}{}", end_prefix, *open_label, dashes); };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line = trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.starts_with(begin_prefix)) {
      auto label = marker_label(line, begin_prefix);
      if (!label || label->empty()) return std::unexpected(fmt::format("illegal section start: {}", line));
      // A begin marker inside an open block means that block was not closed, so the error names
      // the open label.
      if (open_label) return std::unexpected(missing_end());
      open_label = std::string(*label);
      // Wiped before clear, which only sets the length to 0 and would put the old text out of the
      // final wipe's reach.
      OPENSSL_cleanse(body.data(), body.size());
      body.clear();
      continue;
    }
    // Text outside a block is skipped, stray end markers included.
    if (!open_label) continue;
    if (line.starts_with(end_prefix)) {
      // The end label must equal the begin label exactly.
      if (marker_label(line, end_prefix) != std::optional<std::string_view>(*open_label)) {
        return std::unexpected(missing_end());
      }
      auto der = decode_base64(body);
      if (!der) return std::unexpected(fmt::format("base64 decode error: {}", der.error()));
      blocks.push_back({std::move(*open_label), std::move(*der)});
      open_label.reset();
      continue;
    }
    // Tested before the append, which keeps the body within the space reserved above.
    if (body.size() + line.size() > max_block_text) {
      return std::unexpected(std::string("PEM section exceeds maximum allowed size of 10 MB"));
    }
    body.append(line);
  }
  // The text ran out while a block was still open.
  if (open_label) return std::unexpected(missing_end());
  return blocks;
}

std::string write_block(std::string_view label, std::span<const std::uint8_t> der) {
  std::string b64;
  // The exact length, padding included: 4 bytes give (4 + 2) / 3 * 4 = 8. With no regrowth, the
  // wipe at the end covers the only copy in this buffer.
  b64.reserve((der.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= der.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{der[i]} << 16) | (std::uint32_t{der[i + 1]} << 8) | der[i + 2];
    b64 += alphabet[(n >> 18) & 63];
    b64 += alphabet[(n >> 12) & 63];
    b64 += alphabet[(n >> 6) & 63];
    b64 += alphabet[n & 63];
  }
  // One byte left over gives two symbols and "==", two bytes give three symbols and "=".
  if (const std::size_t rest = der.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{der[i]} << 16;
    if (rest == 2) n |= std::uint32_t{der[i + 1]} << 8;
    b64 += alphabet[(n >> 18) & 63];
    b64 += alphabet[(n >> 12) & 63];
    b64 += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    b64 += '=';
  }
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  // Lines of 64 symbols, the last one shorter if need be; empty input leaves just the two markers.
  for (std::size_t at = 0; at < b64.size(); at += 64) {
    out.append(b64, at, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", label);
  // The returned text holds the same contents, and clearing it is up to the caller.
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

}  // namespace brindlet_msp_quic::pem
