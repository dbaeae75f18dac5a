#include "forward/nats_publisher.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <vector>

namespace pbx::forward {
namespace {

std::string Text(natsStatus status, jsErrCode code = static_cast<jsErrCode>(0)) {
  std::string text = natsStatus_GetText(status);
  if (code != 0)
    text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  return text;
}

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};

}  // namespace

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
  Disconnect();
}

void NatsPublisher::Disconnect() noexcept {
  client_.reset();
}

bool NatsPublisher::Connect(std::string& failure) noexcept {
  if (client_)
    return true;
  try {
    natsOptions* raw = nullptr;
    if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) {
      failure = "can't make the client's options: " + Text(s);
      return false;
    }
    std::unique_ptr<natsOptions, OptionsDeleter> options(raw);
    std::vector<const char*> urls;
    bool secure = false;
    for (const auto& url : settings_.servers) {
      urls.push_back(url.c_str());
      secure = secure || url.starts_with("tls://");
    }
    natsStatus s =
        natsOptions_SetServers(options.get(), urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK)
      s = natsOptions_SetName(options.get(), ("pbxcollector " + settings_.instance).c_str());
    if (s == NATS_OK)
      s = natsOptions_SetTimeout(options.get(), 2000);
    // Once connected the client itself goes on trying, for ever, every server
    // it knows of; the forwarder waits meanwhile.
    if (s == NATS_OK)
      s = natsOptions_SetMaxReconnect(options.get(), -1);
    if (s == NATS_OK)
      s = natsOptions_SetReconnectWait(options.get(), 250);
    if (s == NATS_OK)
      s = natsOptions_SetPingInterval(options.get(), 5000);
    if (s == NATS_OK && !settings_.credentialsFile.empty())
      s = natsOptions_SetUserCredentialsFromFiles(options.get(), settings_.credentialsFile.c_str(),
                                                  nullptr);
    if (s == NATS_OK && !settings_.user.empty())
      s = natsOptions_SetUserInfo(options.get(), settings_.user.c_str(),
                                  settings_.password.c_str());
    if (s == NATS_OK && !settings_.token.empty())
      s = natsOptions_SetToken(options.get(), settings_.token.c_str());
    if (s == NATS_OK && secure)
      s = natsOptions_SetSecure(options.get(), true);
    if (s == NATS_OK && !settings_.tlsCa.empty())
      s = natsOptions_LoadCATrustedCertificates(options.get(), settings_.tlsCa.c_str());
    if (s != NATS_OK) {
      failure = "can't set up the client: " + Text(s);
      return false;
    }
    auto client = std::make_unique<Client>();
    if (s = natsConnection_Connect(&client->connection, options.get()); s != NATS_OK) {
      client->connection = nullptr;
      failure = "can't connect to " + settings_.servers.front() +
                (settings_.servers.size() > 1 ? " or the other servers" : "") + ": " + Text(s);
      return false;
    }
    if (s = natsConnection_JetStream(&client->js, client->connection, nullptr); s != NATS_OK) {
      client->js = nullptr;
      failure = "can't use JetStream: " + Text(s);
      return false;
    }
    client_ = std::move(client);
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
    return false;
  }
}

bool NatsPublisher::Publish(const OutgoingMessage& message, std::string& failure) noexcept {
  if (!client_ && !Connect(failure))
    return false;
  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, message.subject.c_str(), nullptr, message.data.data(),
                                static_cast<int>(message.data.size()));
  if (s != NATS_OK) {
    failure = "can't make a message: " + Text(s);
    return false;
  }
  std::unique_ptr<natsMsg, MsgDeleter> msg(raw);
  const std::string site = std::to_string(message.site);
  const std::string offset = std::to_string(message.offset);
  s = natsMsgHeader_Set(msg.get(), "Pbx-Site", site.c_str());
  if (s == NATS_OK)
    s = natsMsgHeader_Set(msg.get(), "Pbx-File", message.file.c_str());
  if (s == NATS_OK)
    s = natsMsgHeader_Set(msg.get(), "Pbx-Offset", offset.c_str());
  if (s == NATS_OK)
    s = natsMsgHeader_Set(msg.get(), "Pbx-Received", message.received.c_str());
  if (s != NATS_OK) {
    failure = "can't set a header: " + Text(s);
    return false;
  }
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MsgId = message.msgId.c_str();
  options.MaxWait = kAckWaitMs;
  options.ExpectStream = settings_.stream.c_str();
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  s = js_PublishMsg(&ack, client_->js, msg.get(), &options, &code);
  if (ack)
    jsPubAck_Destroy(ack);
  if (s != NATS_OK) {
    failure = "the stream " + settings_.stream + " did not acknowledge: " + Text(s, code);
    return false;
  }
  return true;
}

std::uint64_t NatsPublisher::MaxDataBytes() const noexcept {
  // The headers take a few hundred bytes; the servers' default limit is 1 MiB.
  constexpr std::int64_t kHeaderRoom = 4096;
  const std::int64_t limit = client_ ? natsConnection_GetMaxPayload(client_->connection) : 0;
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(limit > 0 ? limit : 1 << 20, 2 * kHeaderRoom) - kHeaderRoom);
}

bool NatsPublisher::LastStored(const std::string& subject, std::optional<StoredPosition>& last,
                               std::string& failure) noexcept {
  last.reset();
  if (!client_ && !Connect(failure))
    return false;
  natsMsg* raw = nullptr;
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = kAckWaitMs;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s =
      js_GetLastMsg(&raw, client_->js, settings_.stream.c_str(), subject.c_str(), &options, &code);
  if (s == NATS_NOT_FOUND || code == JSNoMessageFoundErr)
    return true;
  if (s != NATS_OK) {
    failure = "can't ask the stream " + settings_.stream + " for " + subject + ": " + Text(s, code);
    return false;
  }
  std::unique_ptr<natsMsg, MsgDeleter> msg(raw);
  const char* file = nullptr;
  const char* offset = nullptr;
  if (natsMsgHeader_Get(msg.get(), "Pbx-File", &file) != NATS_OK ||
      natsMsgHeader_Get(msg.get(), "Pbx-Offset", &offset) != NATS_OK) {
    return true;  // not one of ours: nothing to go by
  }
  try {
    last = StoredPosition{file, std::stoull(offset),
                          static_cast<std::uint64_t>(natsMsg_GetDataLength(msg.get()))};
  } catch (const std::exception&) {
    last.reset();
  }
  return true;
}

}  // namespace pbx::forward
