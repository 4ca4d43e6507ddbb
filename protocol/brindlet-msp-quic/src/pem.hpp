// RFC 7468 text encoding: a small reader and writer of PEM blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_msp_quic::pem {

/// One block: its label ("CERTIFICATE", "PRIVATE KEY", ...) and decoded bytes.
struct Block {
  std::string label;
  std::vector<std::uint8_t> der;
};

/// Every block of `text` in order. Text outside blocks is ignored; lines may end
/// in LF or CRLF. A begin line without its end line, an end line of another
/// label or bad base64 is a fault, described in the error text.
std::expected<std::vector<Block>, std::string> read_blocks(std::string_view text);

/// One block: the begin line, the standard base64 of `der` with padding wrapped
/// at 64 characters, the end line; every line ends with a single LF.
std::string write_block(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace brindlet_msp_quic::pem
