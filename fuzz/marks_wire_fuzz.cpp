// The marks wire format over any bytes: the first byte is the record kind, the rest
// the body. Decoding never reads past the body; what decodes re-encodes to a body
// that decodes to the same message; only kinds other than 1..4 are unknown. The
// same body read as a pointer keeps its first 14 bytes exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "brindlet_marks/wire.hpp"

using namespace brindlet_marks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t kind = data[0];
  // A copy of exactly the body's size, so that the sanitizer sees any read past it.
  const std::vector<std::uint8_t> body(data + 1, data + size);

  const auto message = MarkMessage::decode(kind, body);
  const bool known_kind = kind >= 1 && kind <= 4;
  if (!message) {
    if ((message.error().kind == MarkWireError::Kind::UnknownKind) == known_kind) std::abort();
    if (message.error().message().empty()) std::abort();
  } else {
    if (!known_kind || message->kind() != kind) std::abort();
    const std::vector<std::uint8_t> again = message->encode();
    // Decoding ignores only what follows the fields; a chip that ended after keep_ms
    // gains its label's length byte.
    if (again.size() > body.size() + (kind == 3 ? 1 : 0)) std::abort();
    const auto back = MarkMessage::decode(kind, again);
    if (!back || !(*back == *message)) std::abort();
    if (back->encode() != again) std::abort();
  }

  const auto pointer = PointerMessage::decode(body);
  if (body.size() < pointer_bytes) {
    if (pointer) std::abort();
  } else {
    if (!pointer) std::abort();
    const auto bytes = pointer->encode();
    if (std::memcmp(bytes.data(), body.data(), pointer_bytes) != 0) std::abort();
  }
  return 0;
}
