#pragma once
// The Timing pattern: every timeout and period of a module lives in one struct with the
// production values as defaults; components take it (and, where logic depends on elapsed
// time, a base::MonotonicClock) as constructor arguments, so tests shrink the waits and
// move time by hand instead of sleeping.
//
//   // breaker.hpp
//   struct BreakerTiming {
//       base::Nanos open_for = std::chrono::seconds(30);   // how long an open breaker stays open
//       base::Nanos probe_every = std::chrono::seconds(5);
//   };
//
//   class Breaker {
//   public:
//       explicit Breaker(BreakerTiming timing = {}, const base::MonotonicClock& clock = base::system_clock())
//           : timing_(timing), clock_(clock) {}
//       bool is_open() const { return clock_.now() < opened_at_ + timing_.open_for; }
//       ...
//   };
//
//   // breaker_test.cpp
//   base::FakeClock clock;
//   Breaker b(BreakerTiming{.open_for = 100ms}, clock);
//   clock.advance(101ms);
//
// Rules: a Timing struct holds durations only (no behaviour); values from configuration
// are converted with base::saturating_secs/saturating_millis; deadlines are formed with
// rt::deadline_after (saturating); an asynchronous wait uses rt::sleep / rt::with_deadline
// on the real steady clock, so tests shrink the Timing rather than fake the clock for it.

#include "base/clock.hpp"
#include "rt/time.hpp"
