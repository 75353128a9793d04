// What the fuzz targets share: a quiet log, a file descriptor over bytes, a hard check that stops
// the run with a message, and a cursor that cuts an input into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/foundation/unique_fd.h"

namespace velk::fuzz {

// Installs, once per process, a log sink that renders every entry (so hostile arguments go
// through the formatter) and prints nothing.
void quietLog();

// Stops the run as a crash (libFuzzer keeps the input) when `condition` is false.
void check(bool condition, std::string_view what);

// An in-memory file holding `bytes`, read from offset 0; aborts when none can be made.
platform::UniqueFd memoryFile(std::span<const std::uint8_t> bytes);

// Takes an input apart from its front: small numbers to steer the target, then the rest.
class InputCursor {
 public:
  explicit InputCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The next byte, or 0 once the input is used up.
  std::uint8_t byte();
  // Up to `count` next bytes.
  std::span<const std::uint8_t> take(std::size_t count);
  std::span<const std::uint8_t> rest() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace velk::fuzz
