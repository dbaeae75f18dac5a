/*
 * Turns stream messages into a plan of disk writes and acknowledgements, tracking for each file
 * how far its unbroken bytes reach. Take adds to the pending plan, TakePlan hands it over, and the
 * caller answers with Written or WriteFailed. A file's size advances as soon as its bytes are
 * planned, so a failed plan has to come back through WriteFailed, or later messages would be
 * acknowledged for bytes the disk lacks. Warnings gather in a list until TakeEntries collects
 * them.
 */
#include "gather/gather_ledger.hpp"

#include <algorithm>
#include <utility>

#include "core/reporting.hpp"

namespace pbx::gather {

std::string GatherLedger::KeyOf(std::string_view instance, std::string_view base) {
  std::string key(instance);
  key += '/';
  key += base;
  return key;
}

// `options_` is declared before `outages_` and so initialised first, which lets the latter read
// it. The loaded state is not turned into files here: Take looks each one up at its first message.
GatherLedger::GatherLedger(Options options, GatherState state, const platform::Clock& clock)
    : options_(options),
      clock_(clock),
      loaded_(std::move(state)),
      outages_(options_.maxBackOff, options_.reportInterval) {}

bool GatherLedger::Knows(std::string_view key) const {
  return files_.find(key) != files_.end();
}

void GatherLedger::Take(GatheredMessage message, const DiskFile& disk) {
  ++counters_.messages;
  // Noted before anything else, since UpdateGap below may look for this very drop as the cause of
  // the gap.
  if (message.droppedBefore)
    TakeDrop(*message.droppedBefore);
  const std::uint64_t sequence = message.sequence;
  const std::string key = KeyOf(message.instance, message.base);
  auto found = files_.find(key);
  if (found == files_.end()) {
    File file;
    // The disk is the truth of the bytes; the state file adds the end and
    // whether the gap was told.
    file.finished = disk.finished;
    file.size = disk.size;
    if (const auto saved = loaded_.find(key); saved != loaded_.end()) {
      file.end = saved->second.end;
      file.gapReported = saved->second.gapReported;
    }
    found = files_.emplace(key, std::move(file)).first;
    if (!disk.finished)
      ++counters_.filesOpen;
  }
  File& file = found->second;
  // Comes before the early returns: even a message that is merely acknowledged relies on those
  // earlier bytes, so the plan that acknowledges it has to flush the file too.
  if (const auto unsure = unflushed_.find(key); unsure != unflushed_.end()) {
    plan_.flush.push_back(key);
    unflushed_.erase(unsure);
  }
  // All bytes of such a file are on disk or already planned, so whatever still comes for it is a
  // repeat.
  if (file.finished || file.finishing) {
    counters_.bytesPresent += message.data.size();
    plan_.ack.push_back(message.token);
    return;
  }
  if (message.end) {
    // The first end stands; a repeated end message is just acknowledged.
    if (!file.end) {
      file.end = message.end;
      plan_.saveState = true;  // known before its message is acknowledged
    }
    plan_.ack.push_back(message.token);
    // The end may come after the last bytes, or be 0 for an empty file, which finishes right here.
    CheckFinished(key, file);
    UpdateGap(file, sequence);
    return;
  }
  if (!Place(key, file, message)) {
    const auto held = file.held.find(message.offset);
    if (held != file.held.end()) {
      // Sent again while held: the newer delivery stands for both.
      plan_.ack.push_back(std::exchange(held->second.token, message.token));
    } else if (counters_.held >= options_.maxHeld ||
               heldBytes_ + message.data.size() > options_.maxHeldBytes) {
      plan_.nak.push_back(message.token);  // comes again, once there is room
    } else {
      heldBytes_ += message.data.size();
      ++counters_.held;
      file.held.emplace(message.offset, std::move(message));
    }
    UpdateGap(file, sequence);
    return;
  }
  // What it let through of the held ones, in order.
  while (!file.held.empty() && file.held.begin()->first <= file.size) {
    // `held` is ordered by offset, so the first is the next to fit. With size 100 and messages
    // held at 150 and 200, bytes 100 to 149 let in the one at 150; if that holds 50 bytes, the one
    // at 200 follows.
    GatheredMessage next = std::move(file.held.begin()->second);
    file.held.erase(file.held.begin());
    // Subtracted before Place, which may move the data away.
    heldBytes_ -= next.data.size();
    --counters_.held;
    Place(key, file, next);
  }
  CheckFinished(key, file);
  UpdateGap(file, sequence);
}

bool GatherLedger::Place(const std::string& key, File& file, GatheredMessage& message) {
  if (message.offset > file.size)
    return false;
  const std::uint64_t end = message.offset + message.data.size();
  // Bytes of the message already counted in the size. With size 100, a message of 50 bytes at 80
  // has 20 present, and the other 30 are appended at 100. A message wholly present leaves nothing
  // to append and is only acknowledged.
  const std::uint64_t present = std::min(end, file.size) - message.offset;
  counters_.bytesPresent += present;
  if (end > file.size) {
    // The common case, a message that starts at the end, moves its bytes.
    plan_.appends.push_back(
        {key, file.size, present == 0 ? std::move(message.data) : message.data.substr(present)});
    plan_.bytes += end - file.size;
    file.size = end;
  }
  plan_.ack.push_back(message.token);
  return true;
}

void GatherLedger::CheckFinished(const std::string& key, File& file) {
  if (!file.end || file.size < *file.end || file.finishing)
    return;
  // Stays set, so the key enters one plan only; after a failed write the whole entry is forgotten
  // and starts anew.
  file.finishing = true;
  plan_.finish.push_back(key);
  plan_.saveState = true;
}

void GatherLedger::UpdateGap(File& file, std::uint64_t sequence) {
  // The highest sequence before this message; the maximum keeps a late redelivery from moving it
  // back.
  const std::uint64_t before =
      std::exchange(file.lastSequence, std::max(file.lastSequence, sequence));
  const bool open = !file.finishing && (!file.held.empty() || (file.end && file.size < *file.end));
  if (!open) {
    file.gapSince.reset();
    file.dropped.reset();
    return;
  }
  // A gap keeps its first time and cause while it is open, so further messages do not put off its
  // report.
  if (file.gapSince)
    return;
  file.gapSince = clock_.SteadyNow();
  // Its missing bytes came after its last message and before this one: a
  // drop between them is where they went, unless they come yet.
  for (auto drop = drops_.rbegin(); drop != drops_.rend(); ++drop) {
    // With 10 as the last sequence and 20 now, a drop of 12 to 15 fits. A sequence of 0, not
    // known, matches none.
    if (drop->first > before && drop->last < sequence) {
      file.dropped = *drop;
      break;
    }
  }
}

void GatherLedger::TakeDrop(const StreamDrop& drop) {
  constexpr std::size_t kMostDrops = 64;
  if (drops_.size() == kMostDrops)
    drops_.erase(drops_.begin());
  drops_.push_back(drop);
  // Both ends count: 12 to 15 is 4 messages. Drops that go unreported below stay in this sum for
  // the next report.
  dropsUntold_ += drop.last - drop.first + 1;
  const platform::SteadyTime now = clock_.SteadyNow();
  if (lastDropReport_ && now - *lastDropReport_ < options_.reportInterval)
    return;
  lastDropReport_ = now;
  // After unreported drops of 4 and 6 messages, one of 3 is told with a total of 13; with none
  // unreported, the total is left out.
  entries_.push_back(
      {kTypeWarning, EventKind::kGatherGap,
       "Gathering: the stream no longer holds its messages " + std::to_string(drop.first) + " to " +
           std::to_string(drop.last) +
           (dropsUntold_ > drop.last - drop.first + 1
                ? " (" + std::to_string(dropsUntold_) + " messages since the last report)"
                : std::string()) +
           ": its limits dropped them before they were gathered. A file they "
           "belonged to is told when its gap shows."});
  dropsUntold_ = 0;
}

GatherPlan GatherLedger::TakePlan() {
  // Held messages are not part of the plan; they stay with their files until their bytes fit.
  return std::exchange(plan_, {});
}

void GatherLedger::Written(const GatherPlan& plan, std::chrono::system_clock::time_point now) {
  counters_.bytesWritten += plan.bytes;
  if (!plan.appends.empty())
    counters_.newestWrite = now;
  for (const std::string& key : plan.finish) {
    const auto found = files_.find(key);
    if (found == files_.end() || found->second.finished)
      continue;
    // The entry stays in `files_`, so late repeats are acknowledged without asking the disk again.
    found->second.finished = true;
    ++counters_.filesFinished;
    --counters_.filesOpen;
    loaded_.erase(key);
  }
}

std::vector<std::uint64_t> GatherLedger::WriteFailed(const GatherPlan& plan) {
  std::vector<std::uint64_t> back = plan.nak;
  // None of these was acknowledged yet, as that comes after the disk, so the stream can send them
  // again.
  back.insert(back.end(), plan.ack.begin(), plan.ack.end());
  std::vector<std::string> keys;
  for (const Append& append : plan.appends)
    keys.push_back(append.key);
  keys.insert(keys.end(), plan.finish.begin(), plan.finish.end());
  keys.insert(keys.end(), plan.flush.begin(), plan.flush.end());
  // A key may come several times, once for each append; after the first its file is gone and the
  // lookup skips it.
  for (const std::string& key : keys) {
    unflushed_.insert(key);
    const auto found = files_.find(key);
    if (found == files_.end())
      continue;
    for (auto& [offset, held] : found->second.held) {
      back.push_back(held.token);
      heldBytes_ -= held.data.size();
      --counters_.held;
    }
    // Its end, if learnt now, comes again with its message.
    if (!found->second.finished)
      --counters_.filesOpen;
    // The size here counts bytes that may not have been written. Without the entry, the next
    // message takes the size from the disk and counts the file as open again.
    files_.erase(found);
  }
  return back;
}

void GatherLedger::FinishRefused(const std::string& key) {
  entries_.push_back({kTypeWarning, EventKind::kGatherFinishRefused,
                      "Gathering: the file " + key +
                          " is complete, but a finished file of that name is there already; it "
                          "stays as " +
                          key + ".ip."});
}

GatherState GatherLedger::StateToSave() const {
  // Starts from the loaded state, so that files with no message since the start keep their
  // entries.
  GatherState state = loaded_;
  for (const auto& [key, file] : files_) {
    if (file.finished) {
      state.erase(key);
      continue;
    }
    if (file.end || file.gapReported)
      state[key] = {file.end, file.gapReported};
  }
  return state;
}

std::vector<std::uint64_t> GatherLedger::HeldTokens() const {
  std::vector<std::uint64_t> tokens;
  for (const auto& [key, file] : files_) {
    for (const auto& [offset, held] : file.held)
      tokens.push_back(held.token);
  }
  return tokens;
}

void GatherLedger::CheckGaps() {
  const platform::SteadyTime now = clock_.SteadyNow();
  for (auto& [key, file] : files_) {
    // The shorter of the two: a `gapTimeout` of 3600 s becomes 30 s, one of 10 s stays 10 s.
    const auto timeout = file.dropped
                             ? std::min<std::chrono::seconds>(options_.gapTimeout, kDropGrace)
                             : options_.gapTimeout;
    if (!file.gapSince || file.gapReported || now - *file.gapSince < timeout)
      continue;
    file.gapReported = true;
    plan_.saveState = true;
    // An open gap has a held message or a known end past the size, so with nothing held the end is
    // there to read. With size 100 and the first held at 150, the text says 100 to 149.
    const std::uint64_t upTo = file.held.empty() ? *file.end : file.held.begin()->first;
    const std::string bytes = std::to_string(file.size) + " to " + std::to_string(upTo - 1);
    if (file.dropped) {
      entries_.push_back({kTypeWarning, EventKind::kGatherGap,
                          "Gathering: the stream no longer holds bytes " + bytes + " of the file " +
                              key + ": its limits dropped its messages " +
                              std::to_string(file.dropped->first) + " to " +
                              std::to_string(file.dropped->last) +
                              " before they were gathered. The file stays as " + key + ".ip."});
      continue;
    }
    entries_.push_back(
        {kTypeWarning, EventKind::kGatherGap,
         "Gathering: the file " + key + " has had no bytes " + bytes + " for " +
             forward::SecondsText(now - *file.gapSince) +
             "; the stream may no longer hold them (its limits dropped them before they were "
             "gathered)."});
  }
}

void GatherLedger::RoundFailed(const std::string& failure) {
  counters_.connected = false;
  ++counters_.failures;
  // Asked before Failed, which opens the outage; afterwards the start time would never be set.
  if (!outages_.InOutage())
    counters_.failingSince = clock_.UnixSeconds();
  if (!outages_.Failed(clock_.SteadyNow()))
    return;
  entries_.push_back({kTypeWarning, EventKind::kGatherOutage,
                      "Gathering from the NATS servers failed: " + failure +
                          ". The messages stay in the stream and are gathered once the servers "
                          "answer."});
}

void GatherLedger::RoundSucceeded() {
  counters_.connected = true;
  // Cleared even when the outage was never told and no entry follows.
  counters_.failingSince = 0;
  if (const auto lasted = outages_.Succeeded(clock_.SteadyNow())) {
    entries_.push_back(
        {kTypeInformation, EventKind::kGatherResumed,
         "Gathering from the NATS servers resumed after " + forward::SecondsText(*lasted) + "."});
  }
}

std::vector<forward::LedgerEntry> GatherLedger::TakeEntries() {
  return std::exchange(entries_, {});
}

}  // namespace pbx::gather
