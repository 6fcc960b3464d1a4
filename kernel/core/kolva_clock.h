// The millisecond clock that every timing, time-out and interval of the
// kernel and above reads.
#ifndef KOLVA_KERNEL_CORE_CLOCK_H
#define KOLVA_KERNEL_CORE_CLOCK_H

#include <cstdint>

#include "kolvaio/kolva_platform.h"

namespace KolvaCpp {

// Milliseconds of the monotonic high-resolution counter (counter * 1000 /
// frequency), read anew at each call. Only the difference of two readings
// means anything; the clock never jumps with wall-clock changes.
// Safe to call from any thread.
class Clock {
 public:
  static int64_t now() { return KolvaPlatformMilliseconds(); }
};

}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_CORE_CLOCK_H
