/*
 * Compares two loaded sets of settings, the running one and a newly read one, and works out what a
 * reload has to act on. CompareSettings fills one SettingsChange from the sites, the keys of the
 * service's own section and the forwarder's section. KeepForRestart then uses that result to put
 * the running port and forwarder settings back into the new set, so the comparison has to come
 * first. ChangeText turns the same result into one line of text.
 */
#include "config/settings_change.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>

#include "config/loaded_settings.hpp"
#include "config/setting_table.hpp"

namespace pbx {
namespace {

constexpr std::string_view kLocalPortKey = "local_port";

using Entries = std::vector<const SiteEntry*>;

// A number may stand on several entries, which keep their table order. The pointers lead into
// `table.entries`, so the table must stay unchanged while the map is in use.
std::map<std::int16_t, Entries> ByNumber(const SiteTable& table) {
  std::map<std::int16_t, Entries> numbers;
  for (const SiteEntry& entry : table.entries)
    numbers[entry.number].push_back(&entry);
  return numbers;
}

// The login steps a dial-out entry uses; null for none or a section not read.
const LoginScript* LoginOf(const LoadedSettings& file, const SiteEntry& entry) {
  if (!entry.options.login)
    return nullptr;
  const auto found = file.dial.logins.find(*entry.options.login);
  return found == file.dial.logins.end() ? nullptr : &found->second;
}

// Whether the connection of an entry can stay: what it is reached by and how
// it is opened (a serial port's line settings too) are the same.
bool SameLink(const LoadedSettings& running, const SiteEntry& was, const LoadedSettings& next,
              const SiteEntry& is) {
  // The login name counts here even if both names lead to the same steps. The steps themselves are
  // compared below, since a section can change under an unchanged name.
  if (was.address != is.address || was.udp != is.udp || was.options.dial != is.options.dial ||
      was.options.login != is.options.login || was.options.Line() != is.options.Line())
    return false;
  const LoginScript* before = LoginOf(running, was);
  const LoginScript* after = LoginOf(next, is);
  // Equal pointers cover two entries without steps. If just one side has steps, the links differ.
  return before == after || (before && after && *before == *after);
}

// The reads of `section`, by key, the later read of a key winning.
std::map<std::string, const SettingRead*, std::less<>> ReadsByKey(const LoadedSettings& file,
                                                                  std::string_view section) {
  // The values point into `file.reads`, which must not change meanwhile. std::less<> allows a
  // lookup by string_view without building a string.
  std::map<std::string, const SettingRead*, std::less<>> reads;
  for (const SettingRead& read : file.reads) {
    if (read.section == section)
      reads[read.key] = &read;
  }
  return reads;
}

// Sorts each site number into at most one list: added, removed, replaced (its link differs) or
// retuned (the link can stay, other options differ). The maps are ordered, so each list comes out
// ascending.
void CompareSites(const LoadedSettings& running, const LoadedSettings& next,
                  SettingsChange& change) {
  const auto before = ByNumber(running.sites);
  const auto after = ByNumber(next.sites);
  for (const auto& [number, entries] : before) {
    if (!after.contains(number))
      change.removed.push_back(number);
  }
  for (const auto& [number, entries] : after) {
    const auto was = before.find(number);
    if (was == before.end()) {
      change.added.push_back(number);
      continue;
    }
    // Entries are paired by position below, which needs equal counts; two differing entries of one
    // number that swap places therefore count as replaced.
    if (was->second.size() != entries.size()) {
      change.replaced.push_back(number);
      continue;
    }
    bool sameLinks = true;
    bool sameOptions = true;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      sameLinks = sameLinks && SameLink(running, *was->second[i], next, *entries[i]);
      sameOptions = sameOptions && was->second[i]->options == entries[i]->options;
    }
    // The link is tested first because a replaced site takes up its new options anyway. Edited
    // login steps under the same name end here too, although the options compare equal.
    if (!sameLinks) {
      change.replaced.push_back(number);
    } else if (!sameOptions) {
      change.retuned.push_back(number);
    }
  }
}

// Keys in the order the start reads them: the new file's first, then those
// only the running settings read.
void CompareKeys(const LoadedSettings& running, const LoadedSettings& next,
                 SettingsChange& change) {
  const auto before = ReadsByKey(running, kSettingsSection);
  const auto after = ReadsByKey(next, kSettingsSection);
  // Compares the text, not the value: 5005 rewritten as 5005.0 is a changed key, while the port
  // comparison below still finds the same port.
  const auto changed = [&](const std::string& key) {
    const auto was = before.find(key);
    const auto is = after.find(key);
    if (was == before.end() || is == after.end())
      return true;
    return was->second->text != is->second->text;
  };
  for (const SettingRead& read : next.reads) {
    if (read.section != kSettingsSection || !changed(read.key) ||
        std::find(change.keys.begin(), change.keys.end(), read.key) != change.keys.end())
      continue;
    change.keys.push_back(read.key);
  }
  for (const SettingRead& read : running.reads) {
    if (read.section == kSettingsSection && !after.contains(read.key) &&
        std::find(change.keys.begin(), change.keys.end(), read.key) == change.keys.end())
      change.keys.push_back(read.key);
  }
  change.localPort = running.settings.localPort != next.settings.localPort;
  if (change.localPort) {
    const auto is = after.find(kLocalPortKey);
    change.localPortLine = is == after.end() ? 0 : is->second->line;
  }
}

void CompareForward(const LoadedSettings& running, const LoadedSettings& next,
                    SettingsChange& change) {
  const auto before = ReadsByKey(running, kForwardSection);
  const auto after = ReadsByKey(next, kForwardSection);
  // Leaves the line numbers out, so that moving a key within the file is no change.
  const auto text = [](const auto& reads) {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& [key, read] : reads)
      texts.emplace_back(key, read->text);
    return texts;
  };
  change.forward = running.hasForward != next.hasForward || text(before) != text(after);
  if (!change.forward)
    return;
  // The first key of the section that the new file holds, else its header's.
  for (const auto& [key, read] : after) {
    if (read->InFile() && (change.forwardLine == 0 || read->line < change.forwardLine))
      change.forwardLine = read->line;
  }
}

// Adds nothing for an empty list, so separators stand only between parts: 3 and 7 added, then 5
// removed, give "sites added: 3, 7; sites removed: 5".
template <typename Number>
void AppendNumbers(std::string& text, std::string_view what, const std::vector<Number>& numbers) {
  if (numbers.empty())
    return;
  text += text.empty() ? "" : "; ";
  text += what;
  for (std::size_t i = 0; i < numbers.size(); ++i)
    text += (i == 0 ? " " : ", ") + std::to_string(numbers[i]);
}

}  // namespace

bool SettingsChange::Empty() const noexcept {
  return added.empty() && removed.empty() && replaced.empty() && retuned.empty() && keys.empty() &&
         !forward;
}

SettingsChange CompareSettings(const LoadedSettings& running, const LoadedSettings& next) {
  SettingsChange change;
  CompareSites(running, next, change);
  CompareKeys(running, next, change);
  CompareForward(running, next, change);
  return change;
}

void KeepForRestart(LoadedSettings& next, const LoadedSettings& running,
                    const SettingsChange& change) {
  // Swaps the matching reads along with the values, so that both tell the same story. If `next`
  // later serves as the running side, a file that still asks for port 5006 against a kept 5005 is
  // reported as changed again, and one set back to 5005 is not.
  const auto keep = [&](auto&& kept) {
    std::vector<SettingRead> reads;
    std::copy_if(next.reads.begin(), next.reads.end(), std::back_inserter(reads),
                 [&](const SettingRead& read) { return !kept(read); });
    std::copy_if(running.reads.begin(), running.reads.end(), std::back_inserter(reads), kept);
    next.reads = std::move(reads);
  };
  if (change.localPort) {
    next.settings.localPort = running.settings.localPort;
    keep([](const SettingRead& read) {
      return read.section == kSettingsSection && read.key == kLocalPortKey;
    });
  }
  if (change.forward) {
    next.forward = running.forward;
    next.hasForward = running.hasForward;
    next.forwardAskedSecrets = running.forwardAskedSecrets;
    keep([](const SettingRead& read) { return read.section == kForwardSection; });
  }
}

std::string ChangeText(const SettingsChange& change, const std::string& path) {
  std::string changes;
  AppendNumbers(changes, "sites added:", change.added);
  AppendNumbers(changes, "sites removed:", change.removed);
  // CompareSites puts no number in both lists, so joining them repeats none. Sorting is needed
  // after the join: replaced 12 and retuned 3 read "3, 12".
  std::vector<std::int16_t> changed = change.replaced;
  changed.insert(changed.end(), change.retuned.begin(), change.retuned.end());
  std::sort(changed.begin(), changed.end());
  AppendNumbers(changes, "sites changed:", changed);
  if (!change.keys.empty()) {
    changes += changes.empty() ? "keys changed: " : "; keys changed: ";
    for (std::size_t i = 0; i < change.keys.size(); ++i)
      changes += (i == 0 ? "" : ", ") + change.keys[i];
  }
  if (change.forward)
    changes += changes.empty() ? "[Forward] changed" : "; [Forward] changed";
  return "Settings reloaded from " + path + ": " + (changes.empty() ? "nothing changed" : changes) +
         ".";
}

}  // namespace pbx
