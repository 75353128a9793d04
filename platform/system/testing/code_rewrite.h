#pragma once

// Writes into the code of a library mapped by this process, as injected code would be copied
// into the pages of a root-owned library: for tests and the test peer. The bytes written are
// those the page already holds, so the process runs on unchanged, but the page is now its own
// copy rather than the file's. Header-only, so that a program can use it without the test
// libraries.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/foundation/unique_fd.h"

namespace platform::testing {

enum class CodeRewrite {
  kMprotect,  // made writable for a moment, written and made executable again
  kProcMem,   // written through /proc/self/mem, as ptrace or another process's /proc/PID/mem
};

// Stores the byte `at` already holds. Not instrumented: ThreadSanitizer keeps no shadow for code.
__attribute__((no_sanitize("thread"))) inline void storeSameByte(void* at) {
  volatile std::uint8_t* const byte = static_cast<std::uint8_t*>(at);
  *byte = *byte;
}

// Rewrites the first page of the `nth` executable mapping of a library (a file other than the
// main executable). The library's path, or nothing when there is no such mapping or the write
// failed.
inline std::optional<std::string> rewriteLibraryCode(CodeRewrite how, int nth = 0) {
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (permissions.size() != 4 || permissions[2] != 'x' || !path.starts_with('/') ||
        path == self || nth-- > 0) {
      continue;
    }
    const auto page = static_cast<std::uintptr_t>(std::stoull(range.substr(0, range.find('-')), nullptr, 16));
    const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* const address = reinterpret_cast<void*>(page);
    if (how == CodeRewrite::kMprotect) {
      // Executable throughout: another thread may be running this very code.
      if (::mprotect(address, size, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return std::nullopt;
      storeSameByte(address);
      if (::mprotect(address, size, PROT_READ | PROT_EXEC) != 0) return std::nullopt;
      return path;
    }
    const UniqueFd memory(::open("/proc/self/mem", O_RDWR | O_CLOEXEC));
    std::uint8_t byte = 0;
    const auto at = static_cast<off_t>(page);
    if (!memory.valid() || ::pread(memory.get(), &byte, 1, at) != 1 ||
        ::pwrite(memory.get(), &byte, 1, at) != 1) {
      return std::nullopt;
    }
    return path;
  }
  return std::nullopt;
}

}  // namespace platform::testing
