/*
 * Converts a system-clock time to milliseconds since the Unix epoch through a double count of
 * seconds.
 */
#include "filter/unix_milliseconds.h"

namespace velk::filter {

std::int64_t unixMilliseconds(std::chrono::system_clock::time_point time) {
  const double seconds = std::chrono::duration<double>(time.time_since_epoch()).count();
  return static_cast<std::int64_t>(seconds * 1000.0);
}

}  // namespace velk::filter
