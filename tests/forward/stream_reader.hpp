#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pbx::testing {

/// One message of the stream as a consumer sees it.
struct StoredMessage {
  std::uint64_t sequence = 0;
  std::string subject;
  std::string msgId;
  std::string site;
  std::string file;
  std::uint64_t offset = 0;
  std::string received;
  std::string data;
  /// The file's size, for its end message (which has no data).
  std::optional<std::uint64_t> end;
};

/// Every message of the stream `stream`, read one by one by sequence over the
/// servers `urls` (comma-separated). Throws std::runtime_error with the
/// client's text.
std::vector<StoredMessage> ReadWholeStream(const std::string& urls, const std::string& stream);

/// A site's files rebuilt from the messages: each file's bytes laid out by
/// offset. Any gap or overlap, an end message that is not the file's size,
/// and any message id stored twice, is listed in `faults`.
struct Rebuilt {
  std::map<std::string, std::string> files;   // base name -> bytes
  std::map<std::string, std::uint64_t> ends;  // base name -> its end message's size
  std::vector<std::string> faults;
  std::set<std::string> duplicateIds;
};
Rebuilt Rebuild(const std::vector<StoredMessage>& messages);

/// Every capture file of the data folder `data` that holds bytes, by base
/// name, with its bytes.
std::map<std::string, std::string> FilesOnDisk(const std::filesystem::path& data);

/// What differs between the stream's rebuilt files and the files on disk;
/// empty when every file is in the stream byte for byte and nothing else is.
std::string Differences(const Rebuilt& rebuilt, const std::map<std::string, std::string>& disk);

}  // namespace pbx::testing
