#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pbx {

struct LoadedSettings;

/// What a reload finds between the settings the service runs with and the
/// file read anew. Sites are told by number: a number is one socket element
/// and one file stream, whatever entries share it. Every list is in ascending
/// order (keys in the order the start reads them).
struct SettingsChange {
  /// Numbers only the new file has: listened for, and dialled for `dial`.
  std::vector<std::int16_t> added;
  /// Numbers only the running settings have: drained and finished.
  std::vector<std::int16_t> removed;
  /// Numbers whose connection cannot stay: an entry's address, its transport,
  /// its `dial` port or its `login` (the name or the section's steps) changed,
  /// or an entry of the number came or went. Closed and finished as a removed
  /// site, then set up as an added one.
  std::vector<std::int16_t> replaced;
  /// Numbers where only `silence`, `framing` or `lowercase` changed: the
  /// connection and the file stay.
  std::vector<std::int16_t> retuned;
  /// The keys of [TCP Server Service] whose text changed, by name; never a
  /// value.
  std::vector<std::string> keys;
  /// Whether `local_port` is among `keys`, and its line in the new file.
  bool localPort = false;
  std::int32_t localPortLine = 0;
  /// Whether [Forward] came, went or had a key's text changed, and the line
  /// of its header in the new file (0 when it went).
  bool forward = false;
  std::int32_t forwardLine = 0;

  /// Whether nothing changed at all.
  bool Empty() const noexcept;
};

/// Compares `running` with `next`, both as LoadSettings read them. A key
/// counts as changed when the text read differs (a key moved to another line
/// is not changed; one the file now writes, even at its default, is); a secret named by [Forward]
/// whose value alone changed in the secrets file is not seen. Never throws but std::bad_alloc.
SettingsChange CompareSettings(const LoadedSettings& running, const LoadedSettings& next);

/// Makes `next` keep what `running` has where a reload cannot apply a change
/// while the service runs (`local_port`, [Forward]): its values and their
/// reads, so that the next reload compares with what still runs. Never throws
/// but std::bad_alloc.
void KeepForRestart(LoadedSettings& next, const LoadedSettings& running,
                    const SettingsChange& change);

/// The text of the reload's information entry: "Settings reloaded from PATH:
/// sites added: 51, 52; sites removed: 7; sites changed: 12; keys changed:
/// file_interval, max_count." or "...: nothing changed.". Names keys, never
/// values.
std::string ChangeText(const SettingsChange& change, const std::string& path);

}  // namespace pbx
