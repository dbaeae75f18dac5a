/*
 * Plays the exchange's side of a TCP session on the io_context the test runs. An accepted socket
 * becomes a Connection that sends each login prompt in pieces, waits for its answer, and then
 * writes the text the test has queued. Reading runs beside this from start to end, feeding both
 * the answer check and the record of received text. Text sent while no connection is open waits in
 * the exchange and is handed to the next one.
 */
#include "simulated_exchange.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <asio/ip/address.hpp>
#include <asio/write.hpp>

namespace pbx::testing {

using namespace std::chrono_literals;

// One accepted connection: its login, then whatever the test sends. Kept
// alive by its own pending operations, so a replaced one ends quietly.
struct SimulatedExchange::Connection : std::enable_shared_from_this<Connection> {
  Connection(asio::ip::tcp::socket s, std::vector<Prompt> p, std::size_t piece)
      : socket(std::move(s)),
        timer(socket.get_executor()),
        prompts(std::move(p)),
        pieceBytes(piece) {}

  // Reading starts before the first prompt, so an early answer or a close during login is noticed.
  void Start() {
    Read();
    NextPrompt();
  }

  void NextPrompt() {
    if (step >= prompts.size()) {
      loggedIn = true;
      Flush();
      return;
    }
    toSend = prompts[step].prompt;
    SendPiece();
  }

  // Sends one piece and calls itself again 5 ms after the write, until nothing is left. With
  // pieceBytes 3, "login:" goes out as "log" and "in:", and the third call moves on to the answer.
  // pieceBytes must be at least 1, or toSend would never shrink.
  void SendPiece() {
    if (toSend.empty())
      return AwaitAnswer();
    const std::size_t size = std::min(pieceBytes, toSend.size());
    // The handler shares ownership of the piece, because async_write needs its buffer intact until
    // it completes.
    auto piece = std::make_shared<std::string>(toSend.substr(0, size));
    toSend.erase(0, size);
    asio::async_write(socket, asio::buffer(*piece),
                      [self = shared_from_this(), piece](std::error_code ec, std::size_t) {
                        if (ec)
                          return;
                        self->timer.expires_after(5ms);
                        self->timer.async_wait([self](std::error_code) { self->SendPiece(); });
                      });
  }

  void AwaitAnswer() {
    waiting = true;
    CheckAnswer();
  }

  void CheckAnswer() {
    // Input that arrives while a prompt is still going out is only stored; AwaitAnswer looks at it
    // later. After the login this also keeps step, then equal to prompts.size(), from being used
    // as an index.
    if (!waiting)
      return;
    const std::string& awaited = prompts[step].awaited;
    // The search starts behind the previous answer, so one answer cannot satisfy two prompts. An
    // empty awaited text is found at once and the login moves on.
    const auto at = received.find(awaited, answeredUpTo);
    if (at == std::string::npos)
      return;
    answeredUpTo = at + awaited.size();
    waiting = false;
    ++step;
    NextPrompt();
  }

  void Read() {
    socket.async_read_some(asio::buffer(buffer),
                           [self = shared_from_this()](std::error_code ec, std::size_t size) {
                             if (ec) {
                               // End of stream arrives here as an error too.
                               self->closed = true;
                               return;
                             }
                             self->received.append(self->buffer.data(), size);
                             self->CheckAnswer();
                             self->Read();
                           });
  }

  void Send(std::string text) {
    outgoing += text;
    if (loggedIn)
      Flush();
  }

  void Flush() {
    // One write at a time, since overlapping async_write calls could mix their bytes. Text added
    // meanwhile gathers in outgoing and leaves with the Flush from the handler.
    if (writing || outgoing.empty())
      return;
    writing = true;
    auto text = std::make_shared<std::string>(std::move(outgoing));
    outgoing.clear();
    asio::async_write(socket, asio::buffer(*text),
                      [self = shared_from_this(), text](std::error_code, std::size_t) {
                        self->writing = false;
                        self->Flush();
                      });
  }

  void Close() {
    closed = true;
    // The error_code overloads keep a second Close, or one after the peer has gone, from throwing.
    std::error_code ignored;
    timer.cancel();
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  std::vector<Prompt> prompts;
  std::size_t pieceBytes;
  std::size_t step = 0;
  std::string toSend;
  bool waiting = false;
  bool loggedIn = false;
  bool closed = false;
  bool writing = false;
  std::size_t answeredUpTo = 0;
  std::string received;
  std::string outgoing;
  std::array<char, 4096> buffer{};
};

SimulatedExchange::SimulatedExchange(asio::io_context& io, const std::string& ip)
    : io_(io), address_(asio::ip::make_address(ip)), acceptor_(io) {
  Listen();
}

SimulatedExchange::~SimulatedExchange() {
  GoDown();
}

void SimulatedExchange::Listen() {
  acceptor_.open(asio::ip::tcp::v4());
  // Has to come between open and bind; it lets ComeUp bind the port again while old connections
  // linger in the system.
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind({address_, port_});
  acceptor_.listen();
  // The first bind asks for port 0; keeping the port the system chose makes later calls bind the
  // same one.
  port_ = acceptor_.local_endpoint().port();
  AcceptNext();
}

void SimulatedExchange::AcceptNext() {
  acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
    // Closing the acceptor ends the pending accept with an error, and that ends the chain of
    // accepts.
    if (ec)
      return;
    ++accepted_;
    if (connection_)
      connection_->Close();
    connection_ = std::make_shared<Connection>(std::move(socket), prompts_, pieceBytes_);
    connection_->Start();
    if (!pending_.empty())
      connection_->Send(std::exchange(pending_, {}));
    AcceptNext();
  });
}

// Each connection copies these when accepted, so a change leaves a login under way as it is.
void SimulatedExchange::SetLogin(std::vector<Prompt> prompts, std::size_t pieceBytes) {
  prompts_ = std::move(prompts);
  pieceBytes_ = pieceBytes;
}

void SimulatedExchange::Send(std::string text) {
  if (connection_ && !connection_->closed)
    connection_->Send(std::move(text));
  else
    pending_ += text;
}

void SimulatedExchange::Drop() {
  if (connection_)
    connection_->Close();
}

void SimulatedExchange::GoDown() {
  std::error_code ignored;
  acceptor_.close(ignored);
  Drop();
}

void SimulatedExchange::ComeUp() {
  Listen();
}

bool SimulatedExchange::LoggedIn() const {
  return connection_ && connection_->loggedIn && !connection_->closed;
}

// The reference follows the live buffer and grows with later reads; copy the text to keep it past
// a new connection.
const std::string& SimulatedExchange::Received() const {
  static const std::string kNone;
  return connection_ ? connection_->received : kNone;
}

bool SimulatedExchange::SawClose() const {
  return connection_ && connection_->closed;
}

}  // namespace pbx::testing
