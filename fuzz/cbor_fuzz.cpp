// Any byte string must give a value or a decode error, never a crash, a hang or an
// allocation far beyond the input's size. A value that decodes must re-encode to bytes
// that decode to an equal value and re-encode identically.
#include "brindlet_model/cbor.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brindlet_model;
    auto value = cbor::decode(std::span<const std::uint8_t>(data, size));
    if (!value) {
        (void)value.error().fmt();
        return 0;
    }
    const Bytes once = cbor::encode(*value);
    auto again = cbor::decode(once);
    if (!again || !(*again == *value)) std::abort();
    if (cbor::encode(*again) != once) std::abort();
    return 0;
}
