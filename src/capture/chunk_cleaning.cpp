// The cleaning runs on every received byte. Lower-casing never makes or
// removes a space or a NUL, so once the ends are trimmed the three steps share
// one pass, taken in blocks of fixed size: a block is copied out, tested for a
// NUL and lower-cased in one loop of known length (which the compiler turns
// into vector instructions at the ordinary optimisation level), and copied
// back down whole. Only a block that holds a NUL goes back byte by byte.
#include "capture/chunk_cleaning.hpp"

#include <cstring>

namespace pbx {
namespace {

constexpr std::size_t kBlockBytes = 64;

bool IsSpaceOrNul(char c) {
  return c == ' ' || c == '\0';
}

unsigned char LowerByte(unsigned char c) {
  return static_cast<unsigned char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
}

template <bool kLower>
unsigned char CaseByte(unsigned char c) {
  if constexpr (kLower) {
    return LowerByte(c);
  } else {
    return c;
  }
}

template <bool kLower>
std::size_t Clean(std::span<char> bytes) noexcept {
  char* const text = bytes.data();
  std::size_t from = 0;
  std::size_t end = bytes.size();
  // Once the NULs are gone, the spaces at an end are those of the run of
  // spaces and NULs there.
  while (from < end && IsSpaceOrNul(text[from]))
    ++from;
  while (end > from && IsSpaceOrNul(text[end - 1]))
    --end;

  // `to` never passes `from`, so each store lands on bytes already read.
  std::size_t to = 0;
  for (; from + kBlockBytes <= end; from += kBlockBytes) {
    unsigned char block[kBlockBytes];
    std::memcpy(block, text + from, kBlockBytes);
    unsigned char noNul = 1;
    for (unsigned char& c : block) {
      noNul &= c != 0;
      c = CaseByte<kLower>(c);
    }
    if (noNul) {
      std::memcpy(text + to, block, kBlockBytes);
      to += kBlockBytes;
      continue;
    }
    for (const unsigned char c : block) {
      if (c != 0)
        text[to++] = static_cast<char>(c);
    }
  }
  for (; from < end; ++from) {
    if (text[from] != '\0')
      text[to++] = static_cast<char>(CaseByte<kLower>(static_cast<unsigned char>(text[from])));
  }
  return to;
}

}  // namespace

void CleanChunk(std::string& strData) noexcept {
  strData.resize(Clean<true>(strData));
}

void CleanChunk(std::string& strData, bool lowercase) noexcept {
  strData.resize(lowercase ? Clean<true>(strData) : Clean<false>(strData));
}

std::size_t CleanChunkInPlace(std::span<char> text, bool lowercase) noexcept {
  return lowercase ? Clean<true>(text) : Clean<false>(text);
}

}  // namespace pbx
