#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pbx {

namespace platform {
class IniReader;
}

/// How a site's stream becomes file text.
enum class Framing {
  /// Each chunk cleaned on its own (NULs removed, spaces trimmed at its ends)
  /// and written whole, followed by `append_return`'s terminator: the files
  /// existing readers know.
  kChunk,
  /// The stream written as it arrives, every record whole and exact: records
  /// end at LF, CR LF, CR, or a NUL right after record text (written as
  /// CR LF); the other NULs are removed, nothing is trimmed or appended, and a
  /// rotation waits for the end of a record the site is in the middle of.
  kLine,
};

/// The framing of one site, or the service-wide one.
struct SiteFraming {
  Framing framing = Framing::kChunk;
  /// Whether A to Z are lower-cased.
  bool lowercase = true;
  /// `finish_on_close`: whether the site's file is finished as soon as the
  /// exchange's close of its TCP connection has brought it to disk, rather
  /// than at the next rotation. Service-wide: a site takes the global value.
  bool finishOnClose = false;

  /// Whether the text framing is what a file without the keys gives: chunk,
  /// lower-cased (finishOnClose changes no byte of the files).
  bool Default() const noexcept { return framing == Framing::kChunk && lowercase; }
  bool operator==(const SiteFraming&) const = default;
};

/// "chunk" or "line".
std::string_view FramingName(Framing framing) noexcept;

/// "chunk" or "line", blanks around it ignored; nothing for any other text.
std::optional<Framing> ParseFraming(std::string_view text) noexcept;

/// "1" (lower-case) or "0" (keep the case as sent), blanks around it ignored;
/// nothing for any other text.
std::optional<bool> ParseLowercase(std::string_view text) noexcept;

/// Reads `framing`, `lowercase` and `finish_on_close` of "TCP Server Service"
/// into `settings`. A key that is absent or empty keeps its default (chunk, 1,
/// 0). Throws
/// RunTimeError 512 "Invalid value for <key>: <text>" for any other text, and
/// the reader's own failures.
void ReadFramingSettings(platform::IniReader& reader, SiteFraming& settings);

}  // namespace pbx
