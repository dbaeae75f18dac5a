#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace pbx::platform {

/// A local date and time to the second.
struct LocalDateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

/// A local date and time with the microseconds into its second, both from one
/// reading of the clock.
struct LocalInstant {
  LocalDateTime time;
  /// 0 to 999999.
  int microsecond = 0;
};

/// A reading of the steady clock: a point that means something only against
/// another reading of the same process.
using SteadyTime = std::chrono::steady_clock::time_point;

/// The clocks: the wall clock, which says what time it is and which anyone
/// may set (an administrator, a time service, a virtual machine's host), and
/// the steady clock, which only runs on. Times that are shown come from the
/// wall clock; every elapsed time the service measures (silence, back-offs,
/// waits, lag) is taken on the steady clock, so that setting the wall clock
/// moves none of them.
class Clock {
 public:
  virtual ~Clock() = default;
  /// The current local date and time.
  virtual LocalDateTime Now() const = 0;
  /// Now, with the microseconds into the second. A clock that does not tell
  /// them gives Now() at microsecond 0.
  virtual LocalInstant PreciseNow() const { return {Now(), 0}; }
  /// Seconds elapsed since local midnight, with their fraction.
  virtual float SecondsSinceMidnight() const = 0;
  /// The current time in seconds since the Unix epoch (UTC), with their
  /// fraction: the time the health reports give.
  virtual double UnixSeconds() const;
  /// The steady clock now. It never goes back and keeps the pace of real
  /// time whatever is done to the wall clock (on Linux it stands while the
  /// machine is suspended).
  virtual SteadyTime SteadyNow() const;
};

/// The process-wide pseudo-random generator.
class Random {
 public:
  virtual ~Random() = default;
  /// Seeds the generator; the same seed gives the same sequence.
  virtual void Seed(float seed) = 0;
  /// The next value r, uniform, 0 <= r < 1.
  virtual float Next() = 0;
};

std::unique_ptr<Clock> MakeClock();
std::unique_ptr<Random> MakeRandom();

}  // namespace pbx::platform
