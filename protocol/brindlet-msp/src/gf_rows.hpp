// Row arithmetic of the FEC decoder, apart so that its tests can hold the
// vector form and the byte form against each other: the byte form is what
// processors without SSSE3 (and other architectures) run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brindlet_msp::fec::detail {

// dst[i] ^= a · src[i] for i < n (dst may be src): 16 bytes at a time through
// the two nibble tables of `a` where the processor has SSSE3's byte shuffle,
// byte by byte otherwise and for the last n mod 16 bytes.
void mul_add(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t a, std::size_t n);

// The same for from ≤ i < n, byte by byte through the product table.
void mul_add_bytes(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t a, std::size_t from, std::size_t n);

}  // namespace brindlet_msp::fec::detail
