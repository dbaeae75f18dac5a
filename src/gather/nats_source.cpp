/*
 * Reads a JetStream pull consumer ahead of the gatherer. A fetcher thread, started by Connect,
 * requests messages, decodes them, gives each a token and queues them in ahead_; Fetch moves them
 * from there to the caller and keeps the library's message in held_ under that token until Ack or
 * Nak settles it. The queue, its byte count, the last failure and the stop flag are shared under
 * mutex_, with changed_ waking either side, while held_ belongs to the calling thread. Disconnect
 * must stop the fetcher before it frees the client.
 */
#include "gather/nats_source.hpp"

#include <nats/nats.h>

#include "forward/nats_connection.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

namespace pbx::gather {
namespace {

using forward::ConnectNats;
using forward::NatsText;

// One request asks for at most this much; the server ends it at the first
// limit reached, or when it expires with what it has.
constexpr std::size_t kFetchBatch = 1024;
constexpr std::int64_t kFetchBytes = std::int64_t{16} << 20;
constexpr std::chrono::milliseconds kFetchExpires{500};
constexpr std::chrono::milliseconds kFirstBackOff{250};
constexpr std::chrono::milliseconds kMaxBackOff{4000};

// The whole text must be the number: "12" gives 12, while "", "12x", "-1" and a value past 64 bits
// give none.
std::optional<std::uint64_t> Number(const char* text) {
  if (!text)
    return std::nullopt;
  const std::string_view view(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc{} || end != view.data() + view.size())
    return std::nullopt;
  return value;
}

struct MsgListDeleter {
  void operator()(natsMsgList* list) const { natsMsgList_Destroy(list); }
};

// Both become names in the gathered folder: no separator, no dot leading (no
// "..", no hidden file), as a forwarder never writes them.
bool PlainName(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find_first_of("/\\") == std::string::npos;
}

// The forwarder's message `msg` as the gatherer takes it; none when it is not
// one of the forwarder's.
std::optional<GatheredMessage> Decoded(natsMsg* msg) {
  const char* id = nullptr;
  const char* file = nullptr;
  const char* offset = nullptr;
  const char* end = nullptr;
  natsMsgHeader_Get(msg, "Nats-Msg-Id", &id);
  natsMsgHeader_Get(msg, "Pbx-File", &file);
  natsMsgHeader_Get(msg, "Pbx-Offset", &offset);
  natsMsgHeader_Get(msg, "Pbx-End", &end);
  // The instance is the id's first part: <instance>/<file>/<offset|end>.
  const std::string_view idText = id ? id : "";
  // For "east/log1/4096" the slash is at 4 and the instance is "east"; the file's name is taken
  // from Pbx-File, not from the id.
  const auto slash = idText.find('/');
  if (!file || slash == std::string_view::npos || slash == 0)
    return std::nullopt;
  GatheredMessage message;
  message.instance = std::string(idText.substr(0, slash));
  message.base = file;
  if (end) {
    message.end = Number(end);
  } else if (const auto at = Number(offset)) {
    message.offset = *at;
    message.data.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  }
  // An instance may hold no dot at all, a base just no leading one: "a.b" is refused as an
  // instance and accepted as a base.
  const bool ours = PlainName(message.instance) &&
                    message.instance.find('.') == std::string::npos && PlainName(message.base) &&
                    (message.end || offset != nullptr);
  if (!ours)
    return std::nullopt;
  return message;
}

}  // namespace

// Owns the handles of one connection and frees them in the reverse order of their making. Null
// ones are skipped, so a Connect that fails half way cleans up by dropping its Client.
struct NatsSource::Client {
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* subscription = nullptr;
  ~Client() {
    if (subscription)
      natsSubscription_Destroy(subscription);
    if (js)
      jsCtx_Destroy(js);
    if (connection)
      natsConnection_Destroy(connection);
  }
};

// Keeps the library's message alive until it is settled, since acknowledging needs the message
// itself and not just its data.
struct NatsSource::Held {
  natsMsg* message = nullptr;
  ~Held() {
    if (message)
      natsMsg_Destroy(message);
  }
};

NatsSource::NatsSource(GatherSettings settings) : settings_(std::move(settings)) {}

NatsSource::~NatsSource() {
  Disconnect();
}

void NatsSource::Disconnect() noexcept {
  // First, so that no other thread uses ahead_ or the subscription below, which is why no lock is
  // taken.
  StopFetching();
  // Fetched and never handed over: back to the stream at once, rather than
  // after the wait for their acknowledgement.
  for (Fetched& one : ahead_)
    natsMsg_Nak(one.held->message, nullptr);
  ahead_.clear();
  aheadBytes_ = 0;
  // Handed over but not settled: these get no answer here and come again after the acknowledgement
  // wait. They are freed before the connection.
  held_.clear();
  client_.reset();
}

void NatsSource::StopFetching() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopFetching_ = true;
  }
  changed_.notify_all();
  if (fetcher_.joinable())
    fetcher_.join();
}

bool NatsSource::Connect(std::string& failure) noexcept {
  if (client_)
    return true;
  try {
    auto client = std::make_unique<Client>();
    client->connection = ConnectNats(settings_.servers, "pbxcollector " + settings_.consumer,
                                     settings_.login, failure);
    if (!client->connection)
      return false;
    natsStatus s = natsConnection_JetStream(&client->js, client->connection, nullptr);
    if (s != NATS_OK) {
      client->js = nullptr;
      failure = "can't use JetStream: " + NatsText(s);
      return false;
    }
    jsSubOptions subOptions;
    jsSubOptions_Init(&subOptions);
    subOptions.Stream = settings_.stream.c_str();
    subOptions.ManualAck = true;
    subOptions.Config.Durable = settings_.consumer.c_str();
    subOptions.Config.AckPolicy = js_AckExplicit;
    subOptions.Config.AckWait = kAckWaitMs * 1000000;  // nanoseconds
    // startAll decides where a consumer made here begins: at the oldest message the stream holds,
    // or with those that arrive from now on.
    subOptions.Config.DeliverPolicy = settings_.startAll ? js_DeliverAll : js_DeliverNew;
    // The server stops delivering while this many messages are unacknowledged; the ones queued in
    // ahead_ count as well as the ones handed over.
    subOptions.Config.MaxAckPending = 20000;
    jsErrCode code = static_cast<jsErrCode>(0);
    s = js_PullSubscribe(&client->subscription, client->js, settings_.subjects.c_str(),
                         settings_.consumer.c_str(), nullptr, &subOptions, &code);
    if (s != NATS_OK) {
      client->subscription = nullptr;
      failure = "can't bind to the consumer " + settings_.consumer + " of the stream " +
                settings_.stream + ": " + NatsText(s, code);
      return false;
    }
    // Where the consumer stands: a later message that skips past the next
    // sequence may have skipped messages the stream no longer holds.
    jsConsumerInfo* info = nullptr;
    if (js_GetConsumerInfo(&info, client->js, settings_.stream.c_str(), settings_.consumer.c_str(),
                           nullptr, &code) == NATS_OK &&
        info) {
      // A consumer that never delivered starts past what the stream no
      // longer holds: for one that is to read it all, that is a drop too.
      const bool fresh = info->Delivered.Consumer == 0;
      // With 0 here, and a stream and first message both starting at sequence 500, the jump counts
      // as a skip and MarkDropped can report 1 to 499.
      lastSequence_ = fresh && settings_.startAll ? 0 : info->Delivered.Stream;
      jsConsumerInfo_Destroy(info);
    }
    // client_, like lastSequence_ and stopFetching_, has to be set before the thread starts, which
    // reads it without a check.
    client_ = std::move(client);
    stopFetching_ = false;
    fetcher_ = std::thread([this] { FetchAhead(); });
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
    return false;
  }
}

bool NatsSource::Fetch(std::size_t most, std::chrono::milliseconds wait,
                       std::vector<GatheredMessage>& messages, std::string& failure) noexcept {
  if (!client_ && !Connect(failure))
    return false;
  try {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return !ahead_.empty() || !fetchFailure_.empty(); });
    // Queued messages are handed out before a failure is told, and the exchange clears the failure
    // so that it is told once. When the wait ends with neither, the call succeeds and adds
    // nothing.
    if (ahead_.empty()) {
      if (fetchFailure_.empty())
        return true;
      failure = std::exchange(fetchFailure_, {});
      return false;
    }
    for (std::size_t taken = 0; taken < most && !ahead_.empty(); ++taken) {
      Fetched& next = ahead_.front();
      aheadBytes_ -= next.message.data.size();
      held_.emplace(next.message.token, std::move(next.held));
      messages.push_back(std::move(next.message));
      ahead_.pop_front();
    }
    lock.unlock();
    changed_.notify_all();
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
    return false;
  }
}

void NatsSource::FetchAhead() noexcept {
  std::chrono::milliseconds backOff{0};
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The byte bound is tested before a request, so the queue can pass kAheadBytes by what one
      // request brings.
      changed_.wait(lock, [&] {
        return stopFetching_ || (ahead_.size() < kAheadMessages && aheadBytes_ < kAheadBytes);
      });
      if (stopFetching_)
        return;
    }
    std::string failure;
    bool fetched = false;
    try {
      fetched = FetchOnce(failure);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (fetched) {
      backOff = std::chrono::milliseconds{0};
      continue;
    }
    // Failures in a row wait 250, 500, 1000, 2000 and then 4000 ms; the clamp also lifts the
    // starting 0 to 250.
    backOff = std::clamp(backOff * 2, kFirstBackOff, kMaxBackOff);
    std::unique_lock lock(mutex_);
    fetchFailure_ = failure;
    changed_.notify_all();
    if (changed_.wait_for(lock, backOff, [&] { return stopFetching_; }))
      return;
  }
}

bool NatsSource::FetchOnce(std::string& failure) {
  std::size_t room = 0;
  {
    std::lock_guard lock(mutex_);
    // At least 1 here: FetchAhead saw room, and this thread alone adds to the queue. With 300
    // places left the request asks for 300, not 1024.
    room = kAheadMessages - std::min(kAheadMessages, ahead_.size());
  }
  jsFetchRequest request;
  jsFetchRequest_Init(&request);
  request.Batch = static_cast<int>(std::min(room, kFetchBatch));
  request.MaxBytes = kFetchBytes;
  request.Expires = kFetchExpires.count() * 1000000;  // nanoseconds
  natsMsgList list{};
  const natsStatus s = natsSubscription_FetchRequest(&list, client_->subscription, &request);
  if (s == NATS_TIMEOUT)
    return true;
  if (s != NATS_OK) {
    failure = "can't fetch from the consumer " + settings_.consumer + ": " + NatsText(s);
    return false;
  }
  const std::unique_ptr<natsMsgList, MsgListDeleter> guard(&list);
  const std::uint64_t before = lastSequence_;
  bool skipped = false;
  std::vector<Fetched> fetched;
  for (int i = 0; i < list.Count; ++i) {
    auto held = std::make_unique<Held>();
    // Taken out of the list and replaced by null, or the guard would free a message that Held owns
    // too.
    held->message = std::exchange(list.Msgs[i], nullptr);
    std::uint64_t sequence = 0;
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, held->message) == NATS_OK && meta) {
      pending_ = meta->NumPending;
      sequence = meta->Sequence.Stream;
      jsMsgMetaData_Destroy(meta);
    }
    // Messages sent again have an old sequence and change nothing. From 10, an 11 is no skip; a 14
    // is one, and lastSequence_ becomes 14.
    if (sequence > lastSequence_) {
      skipped = skipped || sequence > lastSequence_ + 1;
      lastSequence_ = sequence;
    }
    std::optional<GatheredMessage> message = Decoded(held->message);
    if (!message) {
      natsMsg_Ack(held->message, nullptr);  // not a forwarder's message: nothing to gather
      continue;
    }
    message->token = nextToken_++;
    message->sequence = sequence;
    fetched.push_back({std::move(*message), std::move(held)});
  }
  // Done before the queue is filled, as the gatherer may take messages from it at once, and
  // outside the lock, as it asks the server.
  if (skipped)
    MarkDropped(before, fetched);
  std::uint64_t bytes = 0;
  for (const Fetched& one : fetched)
    bytes += one.message.data.size();
  {
    std::lock_guard lock(mutex_);
    for (Fetched& one : fetched)
      ahead_.push_back(std::move(one));
    aheadBytes_ += bytes;
  }
  changed_.notify_all();
  return true;
}

// Marks the first message at or past the stream's first sequence with the range lost before it.
// With `before` 10, fetched 11, 12 and 20 and a stream that starts at 18, `previous` climbs to 12
// and message 20 gets 13 to 17. Had the stream started at 13, nothing would be marked, since 12
// was fetched.
void NatsSource::MarkDropped(std::uint64_t before, std::vector<Fetched>& fetched) {
  // The sequence skipped: past messages the consumer does not take (other
  // subjects), or past messages the stream no longer holds. Only the
  // stream's first sequence tells which.
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_GetStreamInfo(&info, client_->js, settings_.stream.c_str(), nullptr, &code) != NATS_OK ||
      !info)
    return;
  const std::uint64_t first = info->State.FirstSeq;
  jsStreamInfo_Destroy(info);
  if (first <= before + 1)
    return;
  std::uint64_t previous = before;
  for (Fetched& one : fetched) {
    if (one.message.sequence >= first) {
      if (previous + 1 < first)
        one.message.droppedBefore = StreamDrop{previous + 1, first - 1};
      return;
    }
    previous = std::max(previous, one.message.sequence);
  }
}

// An unknown token is ignored, so settling one twice has no further effect; erasing the entry
// frees the message.
void NatsSource::Ack(std::uint64_t token) noexcept {
  const auto found = held_.find(token);
  if (found == held_.end())
    return;
  natsMsg_Ack(found->second->message, nullptr);
  held_.erase(found);
}

void NatsSource::Nak(std::uint64_t token) noexcept {
  const auto found = held_.find(token);
  if (found == held_.end())
    return;
  // The delay of 1000 ms keeps a message that was handed back from being sent again at once.
  natsMsg_NakWithDelay(found->second->message, 1000, nullptr);
  held_.erase(found);
}

void NatsSource::InProgress(std::uint64_t token) noexcept {
  const auto found = held_.find(token);
  if (found != held_.end())
    natsMsg_InProgress(found->second->message, nullptr);
}

}  // namespace pbx::gather
