// The clock and the generator are the same on every platform: the standard
// library's.
#include "platform/clock.hpp"

#include <bit>
#include <chrono>
#include <ctime>
#include <random>

#include "platform/local_time.hpp"

namespace pbx::platform {
namespace {

LocalDateTime Local(std::time_t t) noexcept {
  const std::tm tm = LocalTm(t);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

class SystemClock final : public Clock {
 public:
  LocalDateTime Now() const override { return Local(std::time(nullptr)); }

  LocalInstant PreciseNow() const override {
    const auto now = std::chrono::system_clock::now();
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    const auto microsecond = std::chrono::duration_cast<std::chrono::microseconds>(now - second);
    return {Local(std::chrono::system_clock::to_time_t(second)),
            static_cast<int>(microsecond.count())};
  }

  float SecondsSinceMidnight() const override {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const std::tm tm = LocalTm(t);
    const auto fraction =
        std::chrono::duration<double>(now - std::chrono::system_clock::from_time_t(t)).count();
    return static_cast<float>(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec + fraction);
  }
};

class StdRandom final : public Random {
 public:
  void Seed(float seed) override { engine_.seed(std::bit_cast<std::uint32_t>(seed)); }

  float Next() override {
    // 24 random bits fill a float's mantissa exactly, so the value stays below 1.
    return static_cast<float>(engine_() >> 8) * (1.0f / 16777216.0f);
  }

 private:
  std::mt19937 engine_{5489u};
};

}  // namespace

double Clock::UnixSeconds() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

SteadyTime Clock::SteadyNow() const {
  return std::chrono::steady_clock::now();
}

std::unique_ptr<Clock> MakeClock() {
  return std::make_unique<SystemClock>();
}
std::unique_ptr<Random> MakeRandom() {
  return std::make_unique<StdRandom>();
}

}  // namespace pbx::platform
