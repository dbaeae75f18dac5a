// The cleaning runs on every received byte. Lower-casing never makes or
// removes a space or a NUL, so once the ends are trimmed the three steps share
// one pass, taken in blocks of 64 bytes: a block is loaded as four vectors of
// 16 bytes (the compiler's vector types, which become the target's vector
// instructions, or byte loops where it has none), tested for a NUL, and
// lower-cased and stored down whole. Only a block that holds a NUL goes byte
// by byte.
#include "capture/chunk_cleaning.hpp"

#include <cstdint>
#include <cstring>

namespace pbx {
namespace {

using Lanes = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kBlockBytes = 4 * sizeof(Lanes);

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
Lanes CaseLanes(Lanes lanes) {
  if constexpr (kLower) {
    constexpr unsigned char kFirst = 'A';
    constexpr unsigned char kLetters = 26;
    constexpr unsigned char kToLower = 'a' - 'A';
    // A comparison sets every bit of a lane where it holds.
    const auto upper = reinterpret_cast<Lanes>(static_cast<Lanes>(lanes - kFirst) < kLetters);
    return lanes + (upper & kToLower);
  } else {
    return lanes;
  }
}

Lanes Load(const char* from) {
  Lanes lanes;
  std::memcpy(&lanes, from, sizeof lanes);
  return lanes;
}

void Store(char* to, Lanes lanes) {
  std::memcpy(to, &lanes, sizeof lanes);
}

// Takes a comparison's result, whose lanes are all bits set or none.
template <typename Mask>
bool AnyLaneSet(Mask lanes) {
  std::uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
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

  // `to` never passes `from`, and a block is stored only once it is loaded
  // whole, so each store lands on bytes already read.
  std::size_t to = 0;
  for (; from + kBlockBytes <= end; from += kBlockBytes) {
    const char* const block = text + from;
    const Lanes a = Load(block);
    const Lanes b = Load(block + sizeof(Lanes));
    const Lanes c = Load(block + 2 * sizeof(Lanes));
    const Lanes d = Load(block + 3 * sizeof(Lanes));
    if (!AnyLaneSet((a == 0) | (b == 0) | (c == 0) | (d == 0))) {
      Store(text + to, CaseLanes<kLower>(a));
      Store(text + to + sizeof(Lanes), CaseLanes<kLower>(b));
      Store(text + to + 2 * sizeof(Lanes), CaseLanes<kLower>(c));
      Store(text + to + 3 * sizeof(Lanes), CaseLanes<kLower>(d));
      to += kBlockBytes;
      continue;
    }
    for (std::size_t i = from; i < from + kBlockBytes; ++i) {
      if (text[i] != '\0')
        text[to++] = static_cast<char>(CaseByte<kLower>(static_cast<unsigned char>(text[i])));
    }
  }
  for (; from < end; ++from) {
    if (text[from] != '\0')
      text[to++] = static_cast<char>(CaseByte<kLower>(static_cast<unsigned char>(text[from])));
  }
  return to;
}

}  // namespace

void CleanChunk(std::string& text) noexcept {
  text.resize(Clean<true>(text));
}

void CleanChunk(std::string& text, bool lowercase) noexcept {
  text.resize(lowercase ? Clean<true>(text) : Clean<false>(text));
}

std::size_t CleanChunkInPlace(std::span<char> text, bool lowercase) noexcept {
  return lowercase ? Clean<true>(text) : Clean<false>(text);
}

}  // namespace pbx
