// RFC 7468 text encoding: the one reader and writer of PEM blocks, used for the
// host's and the Player's certificates and keys.
#pragma once

#include <cstddef>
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

/// The most base64 text one block may hold (10 MiB): a larger block is refused
/// before it is decoded.
inline constexpr std::size_t max_block_text = 10 * 1024 * 1024;

/// Every block of `text` in order. Text outside blocks is ignored; lines may end
/// in LF or CRLF, and white space around a line is passed over. The faults, as
/// the error's text:
/// - "illegal section start: {line}": a line that begins "-----BEGIN " but is no
///   begin line (no label, or not closed by five dashes);
/// - "missing section end marker: -----END {label}-----": a block that the text
///   ends in, or that a begin line or the end line of another label interrupts;
/// - "base64 decode error: {reason}": a block whose body is not padded base64;
/// - "PEM section exceeds maximum allowed size of 10 MB": a block's body holds
///   more than `max_block_text` characters.
/// The reader's own copies of a block's text are cleared before it returns, so
/// reading a private key leaves the key only in the returned blocks.
std::expected<std::vector<Block>, std::string> read_blocks(std::string_view text);

/// One block: the begin line, the standard base64 of `der` with padding wrapped
/// at 64 characters, the end line; every line ends with a single LF. The
/// writer's working copy of the base64 is cleared; the caller clears the result
/// when it holds a secret.
std::string write_block(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace brindlet_msp_quic::pem
