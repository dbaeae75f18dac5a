#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pbx {

/// Where the record ends lie in what one LineScanner::Scan call appended:
/// offsets into the appended text, just past each end (a rotation may cut
/// there). Nothing when no record ended.
struct LineScanEnds {
  std::optional<std::size_t> first;
  std::optional<std::size_t> last;
};

/// The cleaning of a line-framed stream, one chunk after another: it keeps
/// only whether the stream stands inside a record, never any text. Records end
/// at LF, CR LF and CR, and at a NUL right after record text, which becomes
/// CR LF; every other NUL is removed; nothing else changes but, when asked,
/// A to Z lower-cased. A CR at the end of a chunk may be the first half of a
/// CR LF: its record counts as ended only when the next byte that is no NUL
/// arrives and is not LF (the end then lies just before that byte), so no cut
/// ever parts a CR from its LF. When the file ends just after such a CR
/// (EndAtCr), the CR has ended its record there, and an LF that then comes is
/// that CR's second half: it is dropped, so that no file begins with an empty
/// record.
class LineScanner {
 public:
  /// Appends the cleaned `chunk` to `out` and says where records ended in what
  /// was appended. Never throws but std::bad_alloc.
  LineScanEnds Scan(std::string_view chunk, bool lowercase, std::string& out);

  /// Whether the stream stands between records: its last byte (NULs left
  /// out) ended one, and no CR waits for a possible LF.
  bool AtRecordEnd() const noexcept {
    return state_ == State::kBetween || state_ == State::kCrEnded;
  }

  /// Whether the last byte (NULs left out) is a CR that may yet be followed by
  /// its LF.
  bool AfterCr() const noexcept { return state_ == State::kAfterCr; }

  /// The file ends here: a CR that waited for a possible LF has ended its
  /// record, and an LF that comes next (NULs left out) is dropped as its
  /// second half. Anything else is left as it stands.
  void EndAtCr() noexcept {
    if (state_ == State::kAfterCr)
      state_ = State::kCrEnded;
  }

  /// The stream ends here (its connection changed): true when it stood inside
  /// a record, whose text then still lacks its end. The next byte begins a
  /// record.
  bool EndStream() noexcept { return std::exchange(state_, State::kBetween) == State::kInRecord; }

  /// A new stream: the next byte begins a record.
  void Reset() noexcept { state_ = State::kBetween; }

 private:
  enum class State { kBetween, kInRecord, kAfterCr, kCrEnded };
  State state_ = State::kBetween;
};

}  // namespace pbx
