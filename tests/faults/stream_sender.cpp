/*
 * Sends numbered call records over one connection in bursts, each on a background thread joined
 * before the next starts, so the sequence number and any unsent rest carry over between bursts.
 */
#include "stream_sender.hpp"

#include <algorithm>

#include "support/call_records.hpp"

namespace pbx::testing {

StreamSender::StreamSender(int site, std::string_view source, std::uint16_t port, StreamPace pace)
    : site_(site), pace_(pace), connection_(source, port) {
  if (pace_.writeSize < 64)
    connection_.NoDelay();
}

StreamSender::~StreamSender() {
  Stop();
}

void StreamSender::Start(std::size_t budget) {
  Wait();
  stop_ = false;
  thread_ = std::thread([this, budget] { Run(budget); });
}

void StreamSender::Wait() {
  if (thread_.joinable())
    thread_.join();
}

void StreamSender::Stop() {
  stop_ = true;
  Wait();
}

void StreamSender::Run(std::size_t budget) {
  std::size_t spent = 0;
  while (!stop_ && !peerWentAway_ && spent < budget) {
    while (pending_.size() < pace_.writeSize)
      pending_ += CallRecord(site_, nextSequence_++);
    // With 100 bytes of budget left and a writeSize of 64, the last two writes are 64 and 36
    // bytes.
    const std::size_t size = std::min({pace_.writeSize, pending_.size(), budget - spent});
    const std::size_t taken = connection_.Send(std::string_view(pending_).substr(0, size));
    sent_.append(pending_, 0, taken);
    pending_.erase(0, taken);
    spent += taken;
    sentBytes_ += taken;
    // A short write ends this burst and makes later ones return without sending.
    if (taken < size)
      peerWentAway_ = true;
    if (pace_.pause.count() > 0)
      std::this_thread::sleep_for(pace_.pause);
  }
}

}  // namespace pbx::testing
