/*
 * Writes one configuration file per nats-server node, runs each node as a child process and
 * creates JetStream streams on them. All ports are picked before the first file is written,
 * because each node's routes name the ports of the others. A restart launches from the same file,
 * so a node comes back with its ports and store folder. Each launch waits until the client port
 * accepts connections, and that probe, like the creation of a stream, runs through the test host.
 */
#include "nats_cluster.hpp"

#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <asio/ip/tcp.hpp>

#include "loopback_client.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

// Holds for each node, not for the cluster: nodes are launched one after another, so three of them
// may take up to 60 s in all.
constexpr auto kStartLimit = 20s;
constexpr auto kStreamLimit = 60s;

std::filesystem::path ServerProgram() {
  for (const char* path : {"/usr/bin/nats-server", "/usr/sbin/nats-server"}) {
    if (::access(path, X_OK) == 0)
      return path;
  }
  // The empty path is what NatsServerAvailable takes for no server, so a test can skip before it
  // builds a cluster.
  return {};
}

// Whether something accepts TCP connections on `address`:`port` from where
// the calling thread runs.
bool Accepts(const std::string& address, int port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  // With an error code given, a refused connection is a plain false and the caller can ask again;
  // a malformed IPv4 address would still throw.
  socket.connect(
      asio::ip::tcp::endpoint(asio::ip::make_address_v4(address), static_cast<std::uint16_t>(port)),
      ec);
  return !ec;
}

}  // namespace

bool NatsServerAvailable() {
  return !ServerProgram().empty();
}

NatsCluster::NatsCluster(int nodes, const std::string& extraConfig, TestHost place,
                         const std::filesystem::path& stores)
    : place_(place) {
  // Only the JetStream stores move to a given folder; the configuration files stay in the
  // temporary one.
  const std::filesystem::path storeRoot = stores.empty() ? folder_.Path() : stores;
  const std::string address = place_.Address();
  for (int n = 0; n < nodes; ++n) {
    ports_.push_back(FreePort());
    routePorts_.push_back(FreePort());
  }
  servers_.resize(static_cast<std::size_t>(nodes));
  for (int n = 0; n < nodes; ++n) {
    std::string node = "n";
    node += std::to_string(n);
    // The extra configuration comes after the closed jetstream block, so it has to consist of
    // top-level settings.
    std::string config = "server_name: " + node + "\nlisten: " + address + ":" +
                         std::to_string(ports_[n]) + "\njetstream {\n  store_dir: \"" +
                         (storeRoot / node).string() +
                         "\"\n  max_memory_store: 64MB\n  max_file_store: 2GB\n}\n" + extraConfig;
    // A node alone gets no cluster block and so runs JetStream standalone, with no peers to elect
    // a leader with.
    if (nodes > 1) {
      config += "cluster {\n  name: pbxtest\n  listen: " + address + ":" +
                std::to_string(routePorts_[n]) + "\n  routes: [";
      // The comma depends on how many routes are written, not on the index: node 0 of 3 skips
      // itself and still starts its list with node 1, without a comma.
      for (int other = 0, listed = 0; other < nodes; ++other) {
        if (other != n)
          config += std::string(listed++ ? ", " : " ") + "\"nats-route://" + address + ":" +
                    std::to_string(routePorts_[other]) + "\"";
      }
      config += " ]\n}\n";
    }
    std::ofstream(folder_.Path() / (node + ".conf")) << config;
  }
  for (int n = 0; n < nodes; ++n)
    Launch(n);
}

void NatsCluster::Launch(int n) {
  std::string configName = "n";
  configName += std::to_string(n);
  configName += ".conf";
  const auto config = folder_.Path() / configName;
  const auto command = place_.Command(ServerProgram().string(), {"-c", config.string()});
  // The new process is made before the old one's guard is released, so a node that still runs
  // would hold its ports against it: Kill has to come before Restart.
  servers_[n] = std::make_unique<ChildProcess>(
      command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
      folder_.Path());
  const auto accepting = [&] {
    bool accepts = false;
    place_.Run([&] { accepts = Accepts(place_.Address(), ports_[n]); });
    return accepts;
  };
  // A server that exits ends the wait at once; the check after it tells that exit from a node that
  // accepts. Accepting clients does not mean that a cluster has elected its leaders, which is why
  // creating a stream retries.
  const bool up = WaitUntil([&] { return !servers_[n]->Running() || accepting(); }, kStartLimit);
  if (!up || !servers_[n]->Running())
    throw std::runtime_error("nats-server node " + std::to_string(n) + " did not start:\n" +
                             servers_[n]->Stderr());
}

std::string NatsCluster::Urls() const {
  return UrlsWith("");
}

std::string NatsCluster::UrlsWith(const std::string& login) const {
  std::string urls;
  for (const int port : ports_) {
    if (!urls.empty())
      urls += ",";
    urls += "nats://";
    if (!login.empty())
      urls.append(login).append("@");
    urls.append(place_.Address()).append(":").append(std::to_string(port));
  }
  return urls;
}

void NatsCluster::Signal(int n, int signal) {
  servers_[n]->Signal(signal);
}

void NatsCluster::SignalAll(int signal) {
  for (auto& server : servers_)
    server->Signal(signal);
}

void NatsCluster::Kill(int n) {
  servers_[n]->Signal(SIGKILL);
  // Waits for the exit, up to 10 s, so that the ports and the store are released before a restart
  // wants them.
  servers_[n]->WaitForExit(10s);
}

void NatsCluster::Restart(int n) {
  Launch(n);
}

void NatsCluster::CreateStream(const std::string& name, const std::string& subjects, int replicas,
                               int duplicateSeconds, const std::string& login,
                               std::int64_t maxMessages) const {
  // The client's sockets, and the threads it starts, are the cluster's host's.
  place_.Run(
      [&] { CreateStreamHere(name, subjects, replicas, duplicateSeconds, login, maxMessages); });
}

void NatsCluster::CreateStreamHere(const std::string& name, const std::string& subjects,
                                   int replicas, int duplicateSeconds, const std::string& login,
                                   std::int64_t maxMessages) const {
  natsConnection* connection = nullptr;
  natsStatus s = natsConnection_ConnectTo(&connection, UrlsWith(login).c_str());
  if (s != NATS_OK)
    throw std::runtime_error(std::string("can't connect: ") + natsStatus_GetText(s));
  jsCtx* js = nullptr;
  s = natsConnection_JetStream(&js, connection, nullptr);
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + kStreamLimit;
  while (s == NATS_OK) {
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = name.c_str();
    const char* subject = subjects.c_str();
    config.Subjects = &subject;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Replicas = replicas;
    // The window is in nanoseconds: 120 s become 120,000,000,000, too much for an int, so the cast
    // comes before the multiplications.
    config.Duplicates = static_cast<int64_t>(duplicateSeconds) * 1000 * 1000 * 1000;
    if (maxMessages > 0)
      config.MaxMsgs = maxMessages;
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus added = js_AddStream(&info, js, &config, nullptr, &code);
    if (info)
      jsStreamInfo_Destroy(info);
    if (added == NATS_OK)
      break;
    // Kept from each failed attempt, since the client's last error can be replaced by the next
    // call; the exception reports the latest one.
    last = std::string(natsStatus_GetText(added)) + " " + std::to_string(code) + " " +
           nats_GetLastError(nullptr);
    if (std::chrono::steady_clock::now() > deadline) {
      // Carries the failure past the cleanup to the throw below. The deadline is looked at only
      // after an attempt, so at least one is made.
      s = added;
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  if (js)
    jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  if (s != NATS_OK)
    throw std::runtime_error("can't create the stream " + name + ": " + last);
}

}  // namespace pbx::testing
