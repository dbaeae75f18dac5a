#pragma once

// The call-record generators that the tests, the benchmarks and the fuzzers
// share. Each gives lines of comma-separated fields without spaces, with
// capitals the collector lower-cases, ending in CR LF, so that the trimming of
// a chunk's ends leaves them whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pbx::testing {

/// `count` short call-record lines of one site, numbered from `first`.
std::string CallRecords(int site, int first, int count);

/// One call-record line of `site`, numbered `sequence`. Lines of one site are
/// unique, so any piece of a stream longer than a line says where in the
/// stream it lies.
std::string CallRecord(int site, std::int64_t sequence);

/// Every fixed-length record (WriteRecord) is this long, CR LF included.
inline constexpr std::size_t kLineBytes = 100;

/// Writes the `seq`-th record of `site` into `out` (kLineBytes bytes): comma
/// separated fields of mixed-case letters and digits without spaces, beginning
/// with "S<site>,Q<seq>," and ending in CR LF. Only a function of its inputs, so
/// a checker regenerates exactly what the sender sent.
void WriteRecord(int site, std::uint64_t seq, char* out);

/// Appends the `seq`-th record of `site` (WriteRecord) to `out`.
void AppendRecord(std::string& out, int site, std::uint64_t seq);

/// Records `first` to `first + count - 1` of `site` (WriteRecord), joined.
std::string Records(int site, std::uint64_t first, std::uint64_t count);

/// The sequence number written into a record by WriteRecord; nullopt when the
/// bytes do not hold one where it belongs.
std::optional<std::uint64_t> SequenceOf(std::string_view record);

/// What the collector writes for `sent`, for any split of it into chunks, as
/// long as it holds no spaces: NULs removed, A to Z lower-cased, every other
/// byte kept.
std::string Cleaned(std::string_view sent);

/// `size` pseudo-random bytes of every value but the space: NULs, control
/// characters, capitals and bytes above 127 included.
std::string BytesWithoutSpaces(std::size_t size, std::uint32_t seed);

}  // namespace pbx::testing
