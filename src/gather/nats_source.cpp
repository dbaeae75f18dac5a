#include "gather/nats_source.hpp"

#include <nats/nats.h>

#include <charconv>
#include <string_view>
#include <vector>

namespace pbx::gather {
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

}  // namespace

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
  held_.clear();
  client_.reset();
}

bool NatsSource::Connect(std::string& failure) noexcept {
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
      s = natsOptions_SetName(options.get(), ("pbxcollector " + settings_.consumer).c_str());
    if (s == NATS_OK)
      s = natsOptions_SetTimeout(options.get(), 2000);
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
    jsSubOptions subOptions;
    jsSubOptions_Init(&subOptions);
    subOptions.Stream = settings_.stream.c_str();
    subOptions.ManualAck = true;
    subOptions.Config.Durable = settings_.consumer.c_str();
    subOptions.Config.AckPolicy = js_AckExplicit;
    subOptions.Config.AckWait = kAckWaitMs * 1000000;  // nanoseconds
    subOptions.Config.DeliverPolicy = settings_.startAll ? js_DeliverAll : js_DeliverNew;
    subOptions.Config.MaxAckPending = 20000;
    jsErrCode code = static_cast<jsErrCode>(0);
    s = js_PullSubscribe(&client->subscription, client->js, settings_.subjects.c_str(),
                         settings_.consumer.c_str(), nullptr, &subOptions, &code);
    if (s != NATS_OK) {
      client->subscription = nullptr;
      failure = "can't bind to the consumer " + settings_.consumer + " of the stream " +
                settings_.stream + ": " + Text(s, code);
      return false;
    }
    client_ = std::move(client);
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
    natsMsgList list{};
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = natsSubscription_Fetch(&list, client_->subscription,
                                                static_cast<int>(most), wait.count(), &code);
    if (s == NATS_TIMEOUT)
      return true;
    if (s != NATS_OK) {
      failure = "can't fetch from the consumer " + settings_.consumer + ": " + Text(s, code);
      return false;
    }
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* msg = list.Msgs[i];
      list.Msgs[i] = nullptr;
      auto held = std::make_unique<Held>();
      held->message = msg;
      jsMsgMetaData* meta = nullptr;
      if (natsMsg_GetMetaData(&meta, msg) == NATS_OK && meta) {
        pending_ = meta->NumPending;
        jsMsgMetaData_Destroy(meta);
      }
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
      const auto slash = idText.find('/');
      GatheredMessage message;
      if (file && slash != std::string_view::npos && slash > 0) {
        message.instance = std::string(idText.substr(0, slash));
        message.base = file;
        if (end) {
          message.end = Number(end);
        } else if (const auto at = Number(offset)) {
          message.offset = *at;
          message.data.assign(natsMsg_GetData(msg),
                              static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        }
      }
      // Both become names in the gathered folder: no separator, no dot
      // leading (no "..", no hidden file), as a forwarder never writes them.
      const auto plainName = [](const std::string& name) {
        return !name.empty() && name.front() != '.' &&
               name.find_first_of("/\\") == std::string::npos;
      };
      const bool ours = plainName(message.instance) &&
                        message.instance.find('.') == std::string::npos &&
                        plainName(message.base) && (message.end || offset != nullptr);
      if (!ours) {
        natsMsg_Ack(msg, nullptr);  // not a forwarder's message: nothing to gather
        continue;
      }
      message.token = nextToken_++;
      held_.emplace(message.token, std::move(held));
      messages.push_back(std::move(message));
    }
    natsMsgList_Destroy(&list);
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
    return false;
  }
}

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
  natsMsg_NakWithDelay(found->second->message, 1000, nullptr);
  held_.erase(found);
}

void NatsSource::InProgress(std::uint64_t token) noexcept {
  const auto found = held_.find(token);
  if (found != held_.end())
    natsMsg_InProgress(found->second->message, nullptr);
}

}  // namespace pbx::gather
