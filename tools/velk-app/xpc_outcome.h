// What an XPC request ended with, shared between the calling thread and the connection's
// handlers (which may still run after the caller has stopped waiting).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/xpc/xpc_connection.h"
#include "platform/xpc/xpc_message.h"

namespace velk::tools {

struct XPCOutcome {
  std::mutex lock;
  std::condition_variable done;
  std::optional<platform::XPCValue> reply;  // guarded by lock
  std::optional<std::string> error;         // guarded by lock

  // The first of reply and error wins.
  void finishWithReply(platform::XPCValue value) {
    std::lock_guard guard(lock);
    if (!reply && !error) reply = std::move(value);
    done.notify_all();
  }
  void finishWithError(std::string text) {
    std::lock_guard guard(lock);
    if (!reply && !error) error = std::move(text);
    done.notify_all();
  }
  // Waits in short steps until an outcome, until `deadline`, or until `stillWorth()` says no.
  bool wait(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stillWorth) {
    std::unique_lock guard(lock);
    while (!reply && !error) {
      if (std::chrono::steady_clock::now() >= deadline || !stillWorth()) return false;
      done.wait_for(guard, std::chrono::milliseconds(100));
    }
    return true;
  }
};

// A proxy's error in words, with its domain and code.
inline std::string describeError(const platform::NSError& error) {
  std::string words = "error";
  if (error.domain == platform::NSCocoaErrorDomain) {
    if (error.code == platform::NSXPCConnectionInterrupted) {
      words = "the service closed the connection";
    } else if (error.code == platform::NSXPCConnectionInvalid) {
      words = "the connection is invalid";
    }
  }
  return words + " (" + error.domain + " " + std::to_string(error.code) + ")";
}

}  // namespace velk::tools
