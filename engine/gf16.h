// SPDX-License-Identifier: MIT
// Arithmetic in GF(2^16) as PAR2 2.0 defines it: the polynomial x^16 + x^12 + x^3 + x + 1
// (0x1100B), 2 as the generator, and regions of 16-bit words stored least significant byte
// first. The region kernels are chosen once, by what the processor offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarvel::gf16 {

using Element = uint16_t;

// The order of the multiplicative group: 2^k runs through every element but 0 as k goes
// from 0 to 65534.
constexpr uint32_t kOrder = 65535;

Element Multiply(Element a, Element b);
// `a` must not be 0.
Element Inverse(Element a);
Element Power(Element base, uint32_t exponent);
// 2^k.
Element Exp(uint32_t k);

// dst ^= factor * src, word by word, over `bytes` bytes (an even number). The regions may
// lie anywhere in memory but must not overlap.
void MultiplyAdd(uint8_t* dst, const uint8_t* src, size_t bytes, Element factor);
// The same, a word at a time from the tables alone: what the fast kernels are tested against.
void MultiplyAddPlain(uint8_t* dst, const uint8_t* src, size_t bytes, Element factor);
// Which kernel MultiplyAdd uses here ("avx2", "ssse3" or "plain"), for the benchmarks.
const char* KernelName();
// For the tests: every kernel this processor can run, and MultiplyAdd through one of them.
std::vector<std::string> AvailableKernels();
void MultiplyAddWith(const std::string& kernel, uint8_t* dst, const uint8_t* src, size_t bytes,
                     Element factor);

}  // namespace quarvel::gf16
