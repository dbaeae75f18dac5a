/*
 * Publishes messages to a JetStream stream and asks it for the last message stored under a
 * subject. Calls that need the server connect first when there is no client yet. A batch goes out
 * asynchronously: the client's callback records each answer by message id in a map guarded by a
 * mutex, and the batch is judged from that map once the answers are in or the wait has run out.
 * The headers written on publishing are the ones read back later to tell how far a file got in the
 * stream.
 */
#include "forward/nats_publisher.hpp"

#include <nats/nats.h>

#include "forward/nats_connection.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace pbx::forward {
namespace {

// Called by the client, on a thread of its own, once for a message's answer. The id header ties
// the answer to its batch entry. A non-null `ack` counts as acknowledged, also when the stream
// already held the id. The handler owns `msg` and must free it, whereas `ack` and `error` stay the
// client's.
void OnAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id) {
    std::string text;
    if (!ack && error)
      text = NatsText(error->Err, error->ErrCode);
    static_cast<NatsPublisher*>(closure)->Record(id, ack != nullptr, text);
  }
  natsMsg_Destroy(msg);
}

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};

}  // namespace

// Owns the connection and the JetStream context made on it. The context goes first because it uses
// the connection; null pointers let a half-built client be destroyed too.
struct NatsPublisher::Client {
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  ~Client() {
    if (js)
      jsCtx_Destroy(js);
    if (connection)
      natsConnection_Destroy(connection);
  }
};

NatsPublisher::NatsPublisher(ForwardSettings settings) : settings_(std::move(settings)) {}

NatsPublisher::~NatsPublisher() {
  // The context holds a plain pointer to this object for OnAck, so the client goes before the
  // members that Record uses.
  Disconnect();
}

void NatsPublisher::Disconnect() noexcept {
  client_.reset();
}

bool NatsPublisher::Connect(std::string& failure) noexcept {
  // An existing client is kept even while its link is down, since the client reconnects by itself.
  if (client_)
    return true;
  try {
    // Built in a local and moved to client_ only when complete: after a failure client_ is still
    // null and the next call starts afresh.
    auto client = std::make_unique<Client>();
    client->connection = ConnectNats(settings_.servers, "pbxcollector " + settings_.instance,
                                     settings_.login, failure);
    if (!client->connection)
      return false;
    jsOptions jsOpts;
    jsOptions_Init(&jsOpts);
    jsOpts.PublishAsync.AckHandler = OnAck;
    jsOpts.PublishAsync.AckHandlerClosure = this;
    if (const natsStatus s = natsConnection_JetStream(&client->js, client->connection, &jsOpts);
        s != NATS_OK) {
      client->js = nullptr;
      failure = "can't use JetStream: " + NatsText(s);
      return false;
    }
    client_ = std::move(client);
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
    return false;
  }
}

namespace {

// The message with its headers; null after a failure, which `failure` names.
std::unique_ptr<natsMsg, MsgDeleter> MakeMessage(const OutgoingMessage& message,
                                                 std::string& failure) {
  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, message.subject.c_str(), nullptr, message.data.data(),
                                static_cast<int>(message.data.size()));
  if (s != NATS_OK) {
    failure = "can't make a message: " + NatsText(s);
    return nullptr;
  }
  std::unique_ptr<natsMsg, MsgDeleter> msg(raw);
  const std::string site = std::to_string(message.site);
  // An end message carries the file's end in Pbx-End and neither offset nor receive time: an end
  // of 5000 gives Pbx-End 5000. Data at offset 1200 gives Pbx-Offset 1200 and Pbx-Received.
  // AskLastStored tells the two kinds apart by these names.
  const std::string offset = std::to_string(message.end ? *message.end : message.offset);
  s = natsMsgHeader_Set(msg.get(), "Pbx-Site", site.c_str());
  if (s == NATS_OK)
    s = natsMsgHeader_Set(msg.get(), "Pbx-File", message.file.c_str());
  if (s == NATS_OK && message.end) {
    s = natsMsgHeader_Set(msg.get(), "Pbx-End", offset.c_str());
  } else {
    // A failure with Pbx-File reaches this branch even for an end message, so both steps here test
    // the status again.
    if (s == NATS_OK)
      s = natsMsgHeader_Set(msg.get(), "Pbx-Offset", offset.c_str());
    if (s == NATS_OK)
      s = natsMsgHeader_Set(msg.get(), "Pbx-Received", message.received.c_str());
  }
  if (s != NATS_OK) {
    failure = "can't set a header: " + NatsText(s);
    msg.reset();
  }
  return msg;
}

}  // namespace

// Sends one message and blocks until the stream answers or kAckWaitMs has passed, without using
// the map that Record fills.
bool NatsPublisher::Publish(const OutgoingMessage& message, std::string& failure) noexcept {
  if (!client_ && !Connect(failure))
    return false;
  auto msg = MakeMessage(message, failure);
  if (!msg)
    return false;
  natsStatus s = NATS_OK;
  jsPubOptions options;
  jsPubOptions_Init(&options);
  // The server drops a repeat of an id within the stream's duplicate window and still acknowledges
  // it, so sending again after a lost answer does not store the bytes twice.
  options.MsgId = message.msgId.c_str();
  options.MaxWait = kAckWaitMs;
  // The server refuses the message when another stream takes the subject, so an acknowledgement
  // means this stream has it.
  options.ExpectStream = settings_.stream.c_str();
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  s = js_PublishMsg(&ack, client_->js, msg.get(), &options, &code);
  if (ack)
    jsPubAck_Destroy(ack);
  if (s != NATS_OK) {
    failure = "the stream " + settings_.stream + " did not acknowledge: " + NatsText(s, code);
    return false;
  }
  return true;
}

// Runs on the client's thread while PublishBatch may still be sending, hence the lock. A later
// answer for the same id replaces the earlier one, and lastError_ keeps the latest refusal.
void NatsPublisher::Record(std::string_view msgId, bool acknowledged,
                           std::string_view error) noexcept {
  try {
    std::lock_guard lock(acksMutex_);
    acks_.insert_or_assign(std::string(msgId), acknowledged);
    if (!acknowledged)
      lastError_ = error;
  } catch (...) {
    // Unrecorded: the message counts as unacknowledged and goes again.
  }
}

bool NatsPublisher::PublishBatch(std::span<const OutgoingMessage> messages,
                                 std::vector<bool>& acknowledged, std::string& failure) noexcept {
  // Set before any return, so the caller finds one flag per message, false, even when connecting
  // fails.
  acknowledged.assign(messages.size(), false);
  if (!client_ && !Connect(failure))
    return false;
  {
    // Must come before the first send: answers can arrive while the loop below is still running,
    // and clearing later would lose them.
    std::lock_guard lock(acksMutex_);
    acks_.clear();
    lastError_.clear();
  }
  std::string sendFailure;
  for (const auto& message : messages) {
    auto msg = MakeMessage(message, sendFailure);
    // A message that cannot be built is passed over and the rest still go; having no answer, its
    // flag stays false.
    if (!msg)
      continue;
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MsgId = message.msgId.c_str();
    options.MaxWait = kAckWaitMs;
    options.ExpectStream = settings_.stream.c_str();
    // The client takes the message over through this pointer. When it refuses, the message is
    // still ours and is freed below.
    natsMsg* raw = msg.release();
    if (const natsStatus s = js_PublishMsgAsync(client_->js, &raw, &options); s != NATS_OK)
      sendFailure = "can't publish: " + NatsText(s);
    natsMsg_Destroy(raw);  // null once the client took it
  }
  jsPubOptions wait;
  jsPubOptions_Init(&wait);
  // One wait for the whole batch, half as long again as for a single answer: a kAckWaitMs of 1000
  // would give 1500.
  wait.MaxWait = kAckWaitMs + kAckWaitMs / 2;
  if (js_PublishAsyncComplete(client_->js, &wait) != NATS_OK) {
    // What has no answer yet is taken back: an answer that comes later is
    // dropped, and the message goes again under its id.
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, client_->js) == NATS_OK)
      natsMsgList_Destroy(&pending);
    if (sendFailure.empty())
      sendFailure = "no acknowledgement within " + std::to_string(wait.MaxWait) + " ms";
  }
  // Only the recorded answers decide, even after the wait ran out. With a acknowledged, b refused
  // and c unanswered the flags are true, false, false, the result is false and `failure` gives b's
  // refusal, which goes before a local send failure.
  std::lock_guard lock(acksMutex_);
  bool all = true;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto found = acks_.find(messages[i].msgId);
    acknowledged[i] = found != acks_.end() && found->second;
    all = all && acknowledged[i];
  }
  if (!all) {
    failure = "the stream " + settings_.stream +
              " did not acknowledge: " + (lastError_.empty() ? sendFailure : lastError_);
  }
  return all;
}

std::uint64_t NatsPublisher::MaxDataBytes() const noexcept {
  // The headers take a few hundred bytes; the servers' default limit is 1 MiB.
  constexpr std::int64_t kHeaderRoom = 4096;
  // Without a client the limit is taken as 1 MiB: 1048576 - 4096 = 1044480 bytes. The floor of
  // 8192 keeps the result at 4096 or more, so the subtraction cannot go negative and wrap when
  // made unsigned.
  const std::int64_t limit = client_ ? natsConnection_GetMaxPayload(client_->connection) : 0;
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(limit > 0 ? limit : 1 << 20, 2 * kHeaderRoom) - kHeaderRoom);
}

bool NatsPublisher::LastStored(const std::string& subject, std::optional<StoredPosition>& last,
                               std::string& failure) noexcept {
  last.reset();
  if (!client_ && !Connect(failure))
    return false;
  return AskLastStored(subject, last, failure);
}

bool NatsPublisher::LastStoredEach(std::span<const std::string> subjects,
                                   std::vector<std::optional<StoredPosition>>& last,
                                   std::string& failure) noexcept {
  // Connecting happens here, before any thread starts, so the askers only read client_.
  if (!client_ && !Connect(failure))
    return false;
  try {
    // Sized before the threads start: each asker then writes only the elements whose index it
    // took, which needs no lock.
    last.assign(subjects.size(), std::nullopt);
    // Each asker takes the next subject not yet taken; the client's requests
    // share the connection, each waiting for its own answer.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failureMutex;
    // `next++` hands out each index once. After a failure no asker begins another subject, though
    // requests under way finish; the exchange lets only the first failure write its reason.
    const auto ask = [&] {
      for (std::size_t i = next++; i < subjects.size() && !failed; i = next++) {
        std::string why;
        if (!AskLastStored(subjects[i], last[i], why)) {
          std::lock_guard lock(failureMutex);
          if (!failed.exchange(true))
            failure = why;
        }
      }
    };
    std::vector<std::thread> askers;
    try {
      // The calling thread asks too, hence the + 1: three subjects need at most two extra threads,
      // and one or none needs no thread.
      while (askers.size() + 1 < std::min(kAskersAtOnce, subjects.size()))
        askers.emplace_back(ask);
    } catch (const std::system_error&) {
      // No more threads: the ones there are, and this one, ask the rest.
    }
    ask();
    // The askers use this function's locals by reference, so all must end before it returns.
    for (auto& asker : askers)
      asker.join();
    return !failed;
  } catch (const std::exception& e) {
    failure = e.what();
    return false;
  }
}

// Needs client_ to be set. True with `last` empty means there is no position to go by; false means
// the stream could not be asked.
bool NatsPublisher::AskLastStored(const std::string& subject, std::optional<StoredPosition>& last,
                                  std::string& failure) noexcept {
  last.reset();
  natsMsg* raw = nullptr;
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = kAckWaitMs;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s =
      js_GetLastMsg(&raw, client_->js, settings_.stream.c_str(), subject.c_str(), &options, &code);
  // A subject with nothing stored yet is a normal answer, not a failure.
  if (s == NATS_NOT_FOUND || code == JSNoMessageFoundErr)
    return true;
  if (s != NATS_OK) {
    failure =
        "can't ask the stream " + settings_.stream + " for " + subject + ": " + NatsText(s, code);
    return false;
  }
  // The header texts belong to the message, so it must live until the position has been built from
  // them.
  std::unique_ptr<natsMsg, MsgDeleter> msg(raw);
  const char* file = nullptr;
  const char* offset = nullptr;
  const char* end = nullptr;
  if (natsMsgHeader_Get(msg.get(), "Pbx-File", &file) != NATS_OK)
    return true;  // not one of ours: nothing to go by
  try {
    if (natsMsgHeader_Get(msg.get(), "Pbx-End", &end) == NATS_OK && end) {
      last = StoredPosition{file, std::stoull(end), 0, true};
      return true;
    }
    if (natsMsgHeader_Get(msg.get(), "Pbx-Offset", &offset) != NATS_OK)
      return true;
    // The data length tells how far the message reaches: offset 1200 with 300 bytes ends at 1500.
    last = StoredPosition{file, std::stoull(offset),
                          static_cast<std::uint64_t>(natsMsg_GetDataLength(msg.get()))};
  } catch (const std::exception&) {
    // A number that cannot be read, or is too large, is treated like a message without the
    // headers.
    last.reset();
  }
  return true;
}

}  // namespace pbx::forward
