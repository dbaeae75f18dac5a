#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace pbx {

/// Cleans a received chunk in place: removes every NUL, then the spaces (the
/// space character alone) at both ends, then lower-cases A to Z; every other
/// byte stays as received. One pass over the bytes; never allocates, never
/// throws.
void CleanChunk(std::string& text) noexcept;

/// CleanChunk, lower-casing only when `lowercase` is set.
void CleanChunk(std::string& text, bool lowercase) noexcept;

/// The same cleaning of the bytes of `text`, lower-casing only when
/// `lowercase` is set: the cleaned text is left at its start, and its length
/// is returned. Never throws.
std::size_t CleanChunkInPlace(std::span<char> text, bool lowercase = true) noexcept;

}  // namespace pbx
