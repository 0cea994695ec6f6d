// SPDX-License-Identifier: MIT
#include "engine/gf16.h"

#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <cstring>
#include <vector>

namespace quarvel::gf16 {
namespace {

// Multiplies 16-bit words, and whole regions of them, by way of logarithms, and adds the products
// into a destination by XOR. The log and exp tables are built once, on first use, and the
// single-element functions read them directly. A region call goes through MultiplyAddBy, which
// spreads one factor over small nibble tables, lets a vector kernel do the whole blocks it can,
// and hands the rest to MultiplyAddPlain. The processor is asked once which kernel it can run, and
// that answer is kept for the life of the process.
constexpr uint32_t kPolynomial = 0x1100B;

struct Tables {
  std::vector<uint16_t> log = std::vector<uint16_t>(65536);
  // Twice the period, so that the sum of two logarithms needs no reduction.
  std::vector<uint16_t> exp = std::vector<uint16_t>(2 * kOrder);
  // Walks the powers of 2, filling both tables in one pass. log[0] stays 0, which is no logarithm
  // at all, so a caller must deal with a zero operand before looking it up.
  Tables() {
    uint32_t value = 1;
    for (uint32_t k = 0; k < kOrder; ++k) {
      exp[k] = exp[k + kOrder] = static_cast<uint16_t>(value);
      log[value] = static_cast<uint16_t>(k);
      value <<= 1;
      // Brings a value that has grown to 17 bits back into the field: 0x8000 doubles to 0x10000,
      // and the XOR with the polynomial leaves 0x100B.
      if (value & 0x10000) value ^= kPolynomial;
    }
  }
};

const Tables& Field() {
  static const Tables tables;
  return tables;
}

// The products of a factor with each nibble of a word, split into their low and high bytes:
// what a byte shuffle looks up sixteen at a time.
struct NibbleTables {
  // The alignment is what _mm_load_si128 demands; with rows of 16 bytes it holds for each row, not
  // just the first.
  alignas(16) std::array<std::array<uint8_t, 16>, 4> low, high;
  explicit NibbleTables(Element factor) {
    for (int k = 0; k < 4; ++k) {
      for (int v = 0; v < 16; ++v) {
        // A word is the XOR of its four nibbles in place, so its product is the XOR of four
        // entries. For factor 2, k = 3 and v = 8 the operand is 0x8000 and the product 0x100B,
        // stored as 0x0B in low and 0x10 in high.
        const Element product = Multiply(factor, static_cast<Element>(v << (4 * k)));
        low[k][v] = static_cast<uint8_t>(product & 0xff);
        high[k][v] = static_cast<uint8_t>(product >> 8);
      }
    }
  }
};

// Built from single bytes, so neither the alignment of p nor the byte order of the host matters.
uint16_t LoadWord(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void StoreWord(uint8_t* p, uint16_t w) {
  p[0] = static_cast<uint8_t>(w & 0xff);
  p[1] = static_cast<uint8_t>(w >> 8);
}

// Sixteen words of a and b each, their bytes gathered into a vector of low bytes and one of
// high bytes, looked up by nibble, and put back in place.
__attribute__((target("ssse3"))) size_t MultiplyAddSsse3(uint8_t* dst, const uint8_t* src,
                                                         size_t bytes, const NibbleTables& t) {
  // Even positions, the low bytes of the words, go to the first eight places and odd positions to
  // the last eight.
  const __m128i gather = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  const __m128i nibble = _mm_set1_epi8(0x0f);
  __m128i low[4], high[4];
  for (int k = 0; k < 4; ++k) {
    low[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.low[k].data()));
    high[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.high[k].data()));
  }
  size_t done = 0;
  // Only full 32-byte blocks are done: for 100 bytes this returns 96 and leaves 4 to the caller.
  for (; done + 32 <= bytes; done += 32) {
    const __m128i a =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done)), gather);
    const __m128i b = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done + 16)), gather);
    const __m128i lo = _mm_unpacklo_epi64(a, b), hi = _mm_unpackhi_epi64(a, b);
    // The shift works on 16-bit units and drags in bits of the neighbouring byte; the mask drops
    // them and keeps each index below 16, as the shuffle needs.
    const __m128i n[4] = {_mm_and_si128(lo, nibble), _mm_and_si128(_mm_srli_epi16(lo, 4), nibble),
                          _mm_and_si128(hi, nibble), _mm_and_si128(_mm_srli_epi16(hi, 4), nibble)};
    __m128i rl = _mm_setzero_si128(), rh = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) {
      rl = _mm_xor_si128(rl, _mm_shuffle_epi8(low[k], n[k]));
      rh = _mm_xor_si128(rh, _mm_shuffle_epi8(high[k], n[k]));
    }
    auto* out = reinterpret_cast<__m128i*>(dst + done);
    // Interleaving the low and high result bytes undoes the gathering, so each product meets the
    // word it came from.
    _mm_storeu_si128(out, _mm_xor_si128(_mm_loadu_si128(out), _mm_unpacklo_epi8(rl, rh)));
    _mm_storeu_si128(out + 1, _mm_xor_si128(_mm_loadu_si128(out + 1), _mm_unpackhi_epi8(rl, rh)));
  }
  return done;
}

// The same on 256-bit vectors: each 128-bit lane does what the SSSE3 kernel does.
__attribute__((target("avx2"))) size_t MultiplyAddAvx2(uint8_t* dst, const uint8_t* src,
                                                       size_t bytes, const NibbleTables& t) {
  const __m256i gather = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  __m256i low[4], high[4];
  for (int k = 0; k < 4; ++k) {
    low[k] = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(t.low[k].data())));
    high[k] = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(t.high[k].data())));
  }
  size_t done = 0;
  for (; done + 64 <= bytes; done += 64) {
    const __m256i a = _mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + done)), gather);
    const __m256i b = _mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + done + 32)), gather);
    // The unpacking stays within each lane, so lo mixes bytes of both loads out of memory order.
    // The interleaving at the end works by lane too and restores it.
    const __m256i lo = _mm256_unpacklo_epi64(a, b), hi = _mm256_unpackhi_epi64(a, b);
    const __m256i n[4] = {
        _mm256_and_si256(lo, nibble), _mm256_and_si256(_mm256_srli_epi16(lo, 4), nibble),
        _mm256_and_si256(hi, nibble), _mm256_and_si256(_mm256_srli_epi16(hi, 4), nibble)};
    __m256i rl = _mm256_setzero_si256(), rh = _mm256_setzero_si256();
    for (int k = 0; k < 4; ++k) {
      rl = _mm256_xor_si256(rl, _mm256_shuffle_epi8(low[k], n[k]));
      rh = _mm256_xor_si256(rh, _mm256_shuffle_epi8(high[k], n[k]));
    }
    auto* out = reinterpret_cast<__m256i*>(dst + done);
    _mm256_storeu_si256(out,
                        _mm256_xor_si256(_mm256_loadu_si256(out), _mm256_unpacklo_epi8(rl, rh)));
    _mm256_storeu_si256(
        out + 1, _mm256_xor_si256(_mm256_loadu_si256(out + 1), _mm256_unpackhi_epi8(rl, rh)));
  }
  return done;
}

enum class Kernel { Plain, Ssse3, Avx2 };

// Asked of the processor here, when a set is first made or read, rather than through
// __builtin_cpu_supports, whose library constructor looks at every feature at every start.
Kernel Chosen() {
  static const Kernel kernel = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return Kernel::Plain;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    // AVX2 also needs the system to keep the YMM registers (OSXSAVE, and XCR0's SSE and AVX
    // state bits).
    bool avx2 = false;
    // xgetbv is an invalid instruction unless the system has turned on OSXSAVE, so this test must
    // come first.
    if ((c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0) {
      unsigned low = 0, high = 0;
      __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
      unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
      avx2 = (low & 6U) == 6U && __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) != 0 &&
             (b7 & bit_AVX2) != 0;
    }
    return avx2 ? Kernel::Avx2 : ssse3 ? Kernel::Ssse3 : Kernel::Plain;
  }();
  return kernel;
}

}  // namespace

// Adds logarithms. Without the zero test log[0] would pass for the logarithm of 1, and 0 times 5
// would give 5. The largest sum, 65534 + 65534, still lies inside the doubled exp table.
Element Multiply(Element a, Element b) {
  if (a == 0 || b == 0) return 0;
  const Tables& f = Field();
  return f.exp[f.log[a] + f.log[b]];
}

// Negates the logarithm modulo the group order. For 1 the logarithm is 0, and the remainder brings
// 65535 back to 0, giving 1 again.
Element Inverse(Element a) {
  const Tables& f = Field();
  return f.exp[(kOrder - f.log[a]) % kOrder];
}

// The exponent is tested first, so 0 to the power 0 is 1. The product needs 64 bits, since a
// logarithm times a large exponent overflows 32.
Element Power(Element base, uint32_t exponent) {
  if (exponent == 0) return 1;
  if (base == 0) return 0;
  const Tables& f = Field();
  return f.exp[static_cast<uint32_t>((uint64_t{f.log[base]} * exponent) % kOrder)];
}

Element Exp(uint32_t k) { return Field().exp[k % kOrder]; }

void MultiplyAddPlain(uint8_t* dst, const uint8_t* src, size_t bytes, Element factor) {
  if (factor == 0) return;
  const Tables& f = Field();
  const uint32_t logFactor = f.log[factor];
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const uint16_t word = LoadWord(src + i);
    // A zero word adds nothing and has no logarithm, so it is passed over.
    if (word != 0) StoreWord(dst + i, LoadWord(dst + i) ^ f.exp[f.log[word] + logFactor]);
  }
}

namespace {

// Runs the kernel it is given without asking the processor, so the caller must pass one that can
// run here.
void MultiplyAddBy(Kernel kernel, uint8_t* dst, const uint8_t* src, size_t bytes, Element factor) {
  if (factor == 0) return;
  size_t done = 0;
  if (factor == 1) {
    // A sum: what the first recovery slice of every set is.
    for (; done < bytes; ++done) dst[done] ^= src[done];
    return;
  }
  // Below 32 bytes no vector kernel completes a block, and the 64 products for the tables would be
  // wasted. From 32 to 63 bytes the AVX2 kernel returns 0 and the plain loop does everything.
  if (kernel != Kernel::Plain && bytes >= 32) {
    const NibbleTables tables(factor);
    done = kernel == Kernel::Avx2 ? MultiplyAddAvx2(dst, src, bytes, tables)
                                  : MultiplyAddSsse3(dst, src, bytes, tables);
  }
  MultiplyAddPlain(dst + done, src + done, bytes - done, factor);
}

}  // namespace

void MultiplyAdd(uint8_t* dst, const uint8_t* src, size_t bytes, Element factor) {
  MultiplyAddBy(Chosen(), dst, src, bytes, factor);
}

std::vector<std::string> AvailableKernels() {
  std::vector<std::string> kernels = {"plain"};
  if (Chosen() == Kernel::Ssse3 || Chosen() == Kernel::Avx2) kernels.emplace_back("ssse3");
  if (Chosen() == Kernel::Avx2) kernels.emplace_back("avx2");
  return kernels;
}

// The names are those AvailableKernels gives; any other string means the plain kernel.
void MultiplyAddWith(const std::string& kernel, uint8_t* dst, const uint8_t* src, size_t bytes,
                     Element factor) {
  MultiplyAddBy(kernel == "avx2"    ? Kernel::Avx2
                : kernel == "ssse3" ? Kernel::Ssse3
                                    : Kernel::Plain,
                dst, src, bytes, factor);
}

const char* KernelName() {
  switch (Chosen()) {
    case Kernel::Avx2:
      return "avx2";
    case Kernel::Ssse3:
      return "ssse3";
    case Kernel::Plain:
      break;
  }
  return "plain";
}

}  // namespace quarvel::gf16
