/*
 * Builds a NATS client connection from a server list, a client name and a login, and puts client
 * status codes into words for the callers' failure texts. ConnectNats creates an options object,
 * applies the settings one after the other while each succeeds, connects with them and hands the
 * open connection to the caller, who must destroy it. On a failure it returns null with the reason
 * in `failure`.
 */
#include "forward/nats_connection.hpp"

#include <exception>
#include <memory>

namespace pbx::forward {
namespace {

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};

}  // namespace

std::string NatsText(natsStatus status, jsErrCode code) {
  std::string text = natsStatus_GetText(status);
  if (code != 0)
    text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  return text;
}

natsConnection* ConnectNats(const std::vector<std::string>& servers, const std::string& name,
                            const NatsLogin& login, std::string& failure) noexcept {
  try {
    natsOptions* raw = nullptr;
    if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) {
      failure = "can't make the client's options: " + NatsText(s);
      return nullptr;
    }
    // Frees the options on every return from here on, the successful one included: the connection
    // works from its own copy.
    std::unique_ptr<natsOptions, OptionsDeleter> options(raw);
    std::vector<const char*> urls;
    bool secure = false;
    for (const auto& url : servers) {
      urls.push_back(url.c_str());
      secure = secure || url.starts_with("tls://");
    }
    natsStatus s =
        natsOptions_SetServers(options.get(), urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK)
      s = natsOptions_SetName(options.get(), name.c_str());
    // Milliseconds allowed for connecting to one server. The reconnect settings below act only on
    // a connection that was once made; -1 sets no limit on the attempts.
    if (s == NATS_OK)
      s = natsOptions_SetTimeout(options.get(), 2000);
    if (s == NATS_OK)
      s = natsOptions_SetMaxReconnect(options.get(), -1);
    if (s == NATS_OK)
      s = natsOptions_SetReconnectWait(options.get(), 250);
    if (s == NATS_OK)
      s = natsOptions_SetPingInterval(options.get(), 5000);
    // The null stands for a separate seed file: the one credentials file must hold both the user's
    // JWT and its seed.
    if (s == NATS_OK && !login.credentialsFile.empty())
      s = natsOptions_SetUserCredentialsFromFiles(options.get(), login.credentialsFile.c_str(),
                                                  nullptr);
    if (s == NATS_OK && !login.user.empty())
      s = natsOptions_SetUserInfo(options.get(), login.user.c_str(), login.password.c_str());
    if (s == NATS_OK && !login.token.empty())
      s = natsOptions_SetToken(options.get(), login.token.c_str());
    if (s == NATS_OK && secure)
      s = natsOptions_SetSecure(options.get(), true);
    if (s == NATS_OK && !login.tlsCa.empty())
      s = natsOptions_LoadCATrustedCertificates(options.get(), login.tlsCa.c_str());
    if (s != NATS_OK) {
      failure = "can't set up the client: " + NatsText(s);
      return nullptr;
    }
    natsConnection* connection = nullptr;
    if (s = natsConnection_Connect(&connection, options.get()); s != NATS_OK) {
      failure = "can't connect to " + servers.front() +
                (servers.size() > 1 ? " or the other servers" : "") + ": " + NatsText(s);
      return nullptr;
    }
    return connection;
  } catch (const std::exception& e) {
    failure = e.what();
    return nullptr;
  }
}

}  // namespace pbx::forward
