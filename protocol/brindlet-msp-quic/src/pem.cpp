#include "pem.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace brindlet_msp_quic::pem {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view begin_prefix = "-----BEGIN ";
constexpr std::string_view end_prefix = "-----END ";
constexpr std::string_view dashes = "-----";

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
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t padding = 0;
  std::size_t symbols = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    const int v = value[static_cast<unsigned char>(c)];
    if (v < 0 || padding > 0) {
      return std::unexpected("invalid base64 text");
    }
    ++symbols;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (symbols % 4 != 0 || padding > 2) {
    return std::unexpected("invalid base64 length");
  }
  return out;
}

}  // namespace

std::expected<std::vector<Block>, std::string> read_blocks(std::string_view text) {
  std::vector<Block> blocks;
  std::optional<std::string> open_label;
  std::string body;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line = trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!open_label) {
      if (auto label = marker_label(line, begin_prefix)) {
        open_label = std::string(*label);
        body.clear();
      }
      continue;
    }
    if (auto label = marker_label(line, end_prefix)) {
      if (*label != *open_label) {
        return std::unexpected(fmt::format("malformed PEM: END {} closes BEGIN {}", *label, *open_label));
      }
      auto der = decode_base64(body);
      if (!der) {
        return std::unexpected(fmt::format("malformed PEM: {} in a {} block", der.error(), *open_label));
      }
      blocks.push_back({std::move(*open_label), std::move(*der)});
      open_label.reset();
      continue;
    }
    if (line.starts_with(begin_prefix)) {
      return std::unexpected(fmt::format("malformed PEM: BEGIN inside a {} block", *open_label));
    }
    body.append(line);
  }
  if (open_label) {
    return std::unexpected(fmt::format("malformed PEM: no END line for {}", *open_label));
  }
  return blocks;
}

std::string write_block(std::string_view label, std::span<const std::uint8_t> der) {
  std::string b64;
  b64.reserve((der.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= der.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{der[i]} << 16) | (std::uint32_t{der[i + 1]} << 8) | der[i + 2];
    b64 += alphabet[(n >> 18) & 63];
    b64 += alphabet[(n >> 12) & 63];
    b64 += alphabet[(n >> 6) & 63];
    b64 += alphabet[n & 63];
  }
  if (const std::size_t rest = der.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{der[i]} << 16;
    if (rest == 2) n |= std::uint32_t{der[i + 1]} << 8;
    b64 += alphabet[(n >> 18) & 63];
    b64 += alphabet[(n >> 12) & 63];
    b64 += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    b64 += '=';
  }
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (std::size_t at = 0; at < b64.size(); at += 64) {
    out.append(b64, at, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

}  // namespace brindlet_msp_quic::pem
