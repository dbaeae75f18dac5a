/*
 * Reads the messages a stream holds, rebuilds the forwarded files from them and compares these
 * with the files on disk. A failing client call throws, while duplicates, gaps and overlaps are
 * collected in the result for the test to judge. Both sides are keyed by the file's name without
 * its extension, which FilesOnDisk strips.
 */
#include "stream_reader.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pbx::testing {
namespace {

std::string Header(natsMsg* msg, const char* key) {
  const char* value = nullptr;
  // A missing header reads as an empty string; the copy outlives the message, which owns the
  // value.
  return natsMsgHeader_Get(msg, key, &value) == NATS_OK && value ? value : "";
}

void Check(natsStatus s, const std::string& what) {
  if (s != NATS_OK)
    throw std::runtime_error(what + ": " + natsStatus_GetText(s) + " " +
                             nats_GetLastError(nullptr));
}

}  // namespace

std::vector<StoredMessage> ReadWholeStream(const std::string& urls, const std::string& stream) {
  natsConnection* connection = nullptr;
  Check(natsConnection_ConnectTo(&connection, urls.c_str()), "connect");
  jsCtx* js = nullptr;
  std::vector<StoredMessage> messages;
  try {
    Check(natsConnection_JetStream(&js, connection, nullptr), "JetStream");
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    Check(js_GetStreamInfo(&info, js, stream.c_str(), nullptr, &code), "stream info");
    // The range is fixed here, so messages stored during the reading are left out.
    const std::uint64_t first = info->State.FirstSeq;
    const std::uint64_t last = info->State.LastSeq;
    jsStreamInfo_Destroy(info);
    // Sequences start at 1, so a first of 0 means there is nothing to read.
    for (std::uint64_t seq = first; seq != 0 && seq <= last; ++seq) {
      natsMsg* msg = nullptr;
      const natsStatus s = js_GetMsg(&msg, js, stream.c_str(), seq, nullptr, &code);
      // A deleted or dropped message leaves a hole in the sequences, which is no error.
      if (s == NATS_NOT_FOUND)
        continue;
      Check(s, "message " + std::to_string(seq));
      StoredMessage stored;
      stored.sequence = seq;
      stored.subject = natsMsg_GetSubject(msg);
      stored.msgId = Header(msg, "Nats-Msg-Id");
      stored.site = Header(msg, "Pbx-Site");
      stored.file = Header(msg, "Pbx-File");
      // The leading zero makes a missing offset parse as 0 instead of throwing, and leaves others
      // as they are: "0128" is still 128.
      stored.offset = std::stoull(std::string("0").append(Header(msg, "Pbx-Offset")));
      if (const std::string end = Header(msg, "Pbx-End"); !end.empty())
        stored.end = std::stoull(end);
      stored.received = Header(msg, "Pbx-Received");
      stored.data.assign(natsMsg_GetData(msg),
                         static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
      natsMsg_Destroy(msg);
      messages.push_back(std::move(stored));
    }
  } catch (...) {
    if (js)
      jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
    throw;
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  return messages;
}

Rebuilt Rebuild(const std::vector<StoredMessage>& messages) {
  Rebuilt rebuilt;
  std::set<std::string> ids;
  std::map<std::string, std::vector<const StoredMessage*>> byFile;
  for (const auto& message : messages) {
    // A repeated id is noted but its message still takes part, so repeated data also shows up as
    // an overlap below.
    if (!ids.insert(message.msgId).second)
      rebuilt.duplicateIds.insert(message.msgId);
    if (message.end)
      rebuilt.ends[message.file] = *message.end;
    else
      byFile[message.file].push_back(&message);
  }
  for (auto& [file, parts] : byFile) {
    std::sort(parts.begin(), parts.end(),
              [](const StoredMessage* a, const StoredMessage* b) { return a->offset < b->offset; });
    std::string& bytes = rebuilt.files[file];
    for (const StoredMessage* part : parts) {
      // Either way the size is brought to the part's offset, so one fault does not make each later
      // part look wrong. After 10 bytes, a part at 20 is a gap filled with 10 zero bytes; a part
      // at 5 is an overlap that cuts the file to 5 bytes before it is appended.
      if (part->offset != bytes.size()) {
        rebuilt.faults.push_back(file + ": message at " + std::to_string(part->offset) + " after " +
                                 std::to_string(bytes.size()) + " bytes (" +
                                 (part->offset > bytes.size() ? "gap" : "overlap") + ")");
        if (part->offset > bytes.size())
          bytes.resize(part->offset, '\0');
        else
          bytes.resize(part->offset);
      }
      bytes += part->data;
    }
  }
  for (const auto& [file, end] : rebuilt.ends) {
    const auto found = rebuilt.files.find(file);
    // An end message without any data counts as a file of 0 bytes, so an end at 0 is right for an
    // empty file. A file that has no end message is not reported.
    const std::uint64_t size = found == rebuilt.files.end() ? 0 : found->second.size();
    if (end != size)
      rebuilt.faults.push_back(file + ": end message at " + std::to_string(end) + " for " +
                               std::to_string(size) + " bytes");
  }
  return rebuilt;
}

std::map<std::string, std::string> FilesOnDisk(const std::filesystem::path& data) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // An empty file has no bytes to find in the stream and would otherwise be listed as missing
    // from it.
    if (!bytes.str().empty())
      files[entry.path().stem().string()] = bytes.str();
  }
  return files;
}

std::string Differences(const Rebuilt& rebuilt, const std::map<std::string, std::string>& disk) {
  std::string differences;
  for (const auto& [base, bytes] : disk) {
    const auto found = rebuilt.files.find(base);
    if (found == rebuilt.files.end())
      differences += base + ": not in the stream (" + std::to_string(bytes.size()) + " bytes)\n";
    else if (found->second != bytes)
      differences += base + ": " + std::to_string(found->second.size()) + " bytes in the stream, " +
                     std::to_string(bytes.size()) + " in the file\n";
  }
  for (const auto& [base, bytes] : rebuilt.files) {
    if (!disk.contains(base))
      differences += base + ": in the stream only\n";
  }
  return differences;
}

}  // namespace pbx::testing
