#include "platform/bounded_file.hpp"

#include <algorithm>

#include "platform/bounded_read.hpp"

namespace pbx::platform {

BoundedFile ReadWithin(std::uint64_t size, std::uint64_t limit, const ReadSome& readSome) {
  using Outcome = BoundedFile::Outcome;
  // No string holds more than max_size bytes: a larger bound reads as that.
  limit = std::min<std::uint64_t>(limit, std::string().max_size() - 1);
  std::string bytes(static_cast<std::size_t>(std::min(size, limit)) + 1, '\0');
  const auto most = static_cast<std::size_t>(limit) + 1;
  std::size_t got = 0;
  while (got < most) {
    if (got == bytes.size())
      bytes.resize(std::min(2 * bytes.size(), most));
    std::string failure;
    const std::int64_t n = readSome(bytes.data() + got, bytes.size() - got, failure);
    if (n < 0)
      return {Outcome::kFailed, {}, std::move(failure), {}};
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit)
    return {Outcome::kTooLarge, {}, {}, std::nullopt};
  bytes.resize(got);
  return {Outcome::kRead, std::move(bytes), {}, {}};
}

std::string SizeText(std::uint64_t limit) {
  constexpr std::uint64_t kKiB = 1024;
  if (limit >= kKiB * kKiB && limit % (kKiB * kKiB) == 0)
    return std::to_string(limit / (kKiB * kKiB)) + " MiB";
  if (limit >= kKiB && limit % kKiB == 0)
    return std::to_string(limit / kKiB) + " KiB";
  return std::to_string(limit) + " bytes";
}

std::string BoundedFileText(std::string_view what, std::string_view path, const BoundedFile& read,
                            std::uint64_t limit) {
  std::string text(what);
  text.append(" ").append(path).append(" ");
  switch (read.outcome) {
    case BoundedFile::Outcome::kRead:
      return text + "was read";
    case BoundedFile::Outcome::kMissing:
      return text + "does not exist";
    case BoundedFile::Outcome::kNotRegular:
      return text + "is " + read.reason;
    case BoundedFile::Outcome::kTooLarge:
      text += "is larger than " + SizeText(limit);
      if (read.size)
        text += " (" + std::to_string(*read.size) + " bytes)";
      return text;
    case BoundedFile::Outcome::kFailed:
      return text + "cannot be read: " + read.reason;
  }
  return text;
}

}  // namespace pbx::platform
