/*
 * Sends generated records as UDP datagrams, with one thread and one connected socket per stream of
 * each site. RunUdpLoad starts the threads with a common start time, and each runs SendStream,
 * which fills batches of up to 32 records and hands them over with sendmmsg. Counts and exceptions
 * go into one slot per thread, read only after all have joined.
 */
#include "udp_load.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "socket_util.hpp"
#include "support/call_records.hpp"
#include "support/site_addresses.hpp"

namespace pbx::peers {

using testing::kLineBytes;
using testing::SiteAddress;
using testing::WriteRecord;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBatch = 32;

void WaitUntil(Clock::time_point when) {
  // Sleeping costs tens of microseconds of lateness, so the last stretch spins.
  const auto spinFrom = when - std::chrono::microseconds(80);
  // A time already past returns at once, so a stream that fell behind catches up.
  if (Clock::now() < spinFrom)
    std::this_thread::sleep_until(spinFrom);
  while (Clock::now() < when) {
  }
}

// Sends the records stream, stream + streams, ... of one site; returns how many.
std::uint64_t SendStream(const UdpLoadPlan& plan, int site, int stream, Clock::time_point start,
                         Clock::time_point deadline) {
  auto socket = BoundSocket(SOCK_DGRAM, SiteAddress(site));
  if (!StartConnect(socket.Get(), plan.port))
    throw std::runtime_error("UDP connect did not complete at once");
  const auto step = static_cast<std::uint64_t>(plan.streamsPerSender);
  const double rate = plan.ratePerSender / static_cast<double>(step);
  std::vector<char> records(kBatch * kLineBytes);
  iovec iov[kBatch];
  mmsghdr messages[kBatch];
  std::uint64_t sent = 0;
  auto seq = static_cast<std::uint64_t>(stream);
  // With 10 datagrams and 3 streams, stream 1 sends records 1, 4 and 7.
  while (seq < plan.datagramsPerSender) {
    if (Clock::now() > deadline)
      throw std::runtime_error("the UDP load did not finish sending in time");
    // Paces whole batches against the common start, so lateness does not add up: 1000 a second
    // over 2 streams is 500 each, and after 32 records the next batch is due at 64 ms.
    if (rate > 0)
      WaitUntil(start + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(sent) / rate)));
    std::size_t batch = 0;
    for (; batch < kBatch && seq < plan.datagramsPerSender; ++batch, seq += step) {
      WriteRecord(site, seq, records.data() + batch * kLineBytes);
      iov[batch] = {records.data() + batch * kLineBytes, kLineBytes};
      // Clears what the batch before left here; no destination is set, as the socket is connected.
      messages[batch] = {};
      messages[batch].msg_hdr.msg_iov = &iov[batch];
      messages[batch].msg_hdr.msg_iovlen = 1;
    }
    // sendmmsg may take only the first messages of a batch, so the rest go again from `done`.
    std::size_t done = 0;
    while (done < batch) {
      const int n =
          ::sendmmsg(socket.Get(), messages + done, static_cast<unsigned>(batch - done), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        pollfd p{socket.Get(), POLLOUT, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      if (n < 0)
        ThrowErrno("sendmmsg for site " + std::to_string(site));
      done += static_cast<std::size_t>(n);
    }
    sent += batch;
  }
  return sent;
}

}  // namespace

UdpLoadResult RunUdpLoad(const UdpLoadPlan& plan, Clock::time_point deadline) {
  const auto start = Clock::now();
  const auto streams = static_cast<std::size_t>(plan.streamsPerSender);
  std::vector<std::uint64_t> sent(static_cast<std::size_t>(plan.senders) * streams);
  std::vector<std::exception_ptr> failures(sent.size());
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < sent.size(); ++i)
      workers.emplace_back([&, i] {
        try {
          // With 2 streams per sender, worker 5 plays stream 1 of the third site.
          const int site = plan.firstSite + static_cast<int>(i / streams);
          sent[i] = SendStream(plan, site, static_cast<int>(i % streams), start, deadline);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
  }
  for (const auto& f : failures)
    if (f)
      std::rethrow_exception(f);
  UdpLoadResult result;
  // Read after the workers have joined, so it covers starting the threads and the slowest stream.
  result.sendTime = Clock::now() - start;
  for (const auto s : sent)
    result.sent += s;
  return result;
}

}  // namespace pbx::peers
