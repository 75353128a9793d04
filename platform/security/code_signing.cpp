/*
 * Routes every code-signing call to one process-wide SecurityBackend and converts between paths
 * and file URL texts. A scoped installer swaps a backend into an atomic pointer and puts the
 * previous one back when it ends. When nothing is installed, a Linux backend built from the
 * environment's trust anchors is created on first use and kept for the life of the process. Each
 * Sec* function reads the pointer anew on every call, so the backend in force is whichever is
 * installed at that moment.
 */
#include "platform/security/code_signing.h"

#include <atomic>

#include "platform/foundation/hex_digit.h"
#include "platform/foundation/unicode_text.h"
#include "platform/security/linux_security_backend.h"
#include "platform/security/security_backend.h"

namespace platform {
namespace {

// Null means no backend is installed and the default one serves calls.
std::atomic<SecurityBackend*> installed{nullptr};

SecurityBackend& defaultBackend() {
  // A function-local static, so it is built only if some call finds nothing installed, and C++
  // makes its construction thread-safe.
  static LinuxSecurityBackend backend(trustAnchorsFromEnvironment());
  return backend;
}

// Characters copied into a URL as they are. '/' is among them so path separators stay literal.
// Everything else is escaped, including '%' and each byte of a multi-byte character.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

SecurityBackend& installedSecurityBackend() {
  // Acquire pairs with the installer's and destructor's writes, so a backend installed on another
  // thread is seen fully constructed.
  SecurityBackend* backend = installed.load(std::memory_order_acquire);
  return backend != nullptr ? *backend : defaultBackend();
}

// The exchange returns what was installed before, possibly null. Installers therefore behave as a
// stack and must end in reverse order of their start.
ScopedSecurityBackend::ScopedSecurityBackend(SecurityBackend& backend)
    : previous_(installed.exchange(&backend, std::memory_order_acq_rel)) {}

ScopedSecurityBackend::~ScopedSecurityBackend() {
  // Puts back exactly what was there at construction, so nested scopes unwind to the outer backend
  // or to none.
  installed.store(previous_, std::memory_order_release);
}

std::string fileURLStringForPath(const std::string& path) {
  std::string url = "file://";
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (isUnreserved(u)) {
      url.push_back(c);
    } else {
      url.push_back('%');
      url.push_back(kUpperHexDigits[u >> 4]);
      url.push_back(kUpperHexDigits[u & 0xF]);
    }
  }
  return url;
}

std::optional<std::string> pathFromFileURL(const PropertyList& value) {
  static constexpr std::string_view kScheme = "file://";
  const std::string* text = value.stringValue();
  if (text == nullptr || text->size() <= kScheme.size() || text->compare(0, kScheme.size(), kScheme) != 0 ||
      (*text)[kScheme.size()] != '/') {
    return std::nullopt;
  }
  std::string path;
  for (std::size_t i = kScheme.size(); i < text->size(); ++i) {
    const char c = (*text)[i];
    if (c != '%') {
      path.push_back(c);
      continue;
    }
    // An escape needs two more characters, so "%2" at the end is rejected rather than read past
    // the text.
    if (i + 2 >= text->size()) return std::nullopt;
    const int high = hexValue((*text)[i + 1]);
    const int low = hexValue((*text)[i + 2]);
    // %00 is refused because a path cannot hold a NUL byte. Any other byte is kept, even one
    // forming invalid UTF-8, until the decode below.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Escapes may spell any bytes; the path handed out is well-formed text.
  return decodeUTF8Replacing(path);
}

OSStatus SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags flags,
                                     SecStaticCodeRef& staticCode) {
  // Each wrapper passes its arguments through unchanged. The status and any stored result are the
  // backend's own.
  return installedSecurityBackend().SecStaticCodeCreateWithPath(path, flags, staticCode);
}
OSStatus SecStaticCodeCheckValidity(const SecStaticCodeRef& staticCode, SecCSFlags flags,
                                    const SecRequirementRef& requirement) {
  return installedSecurityBackend().SecStaticCodeCheckValidity(staticCode, flags, requirement);
}
OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef& self) {
  return installedSecurityBackend().SecCodeCopySelf(flags, self);
}
OSStatus SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags flags,
                               SecStaticCodeRef& staticCode) {
  return installedSecurityBackend().SecCodeCopyStaticCode(code, flags, staticCode);
}
OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host, const PropertyList& attributes,
                                        SecCSFlags flags, SecCodeRef& guest) {
  return installedSecurityBackend().SecCodeCopyGuestWithAttributes(host, attributes, flags, guest);
}
OSStatus SecCodeCheckValidity(const SecCodeRef& code, SecCSFlags flags,
                              const SecRequirementRef& requirement) {
  return installedSecurityBackend().SecCodeCheckValidity(code, flags, requirement);
}
OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags,
                                       std::optional<PropertyList>& information) {
  return installedSecurityBackend().SecCodeCopySigningInformation(code, flags, information);
}
OSStatus SecRequirementCreateWithString(const std::string& text, SecCSFlags flags,
                                        SecRequirementRef& requirement) {
  return installedSecurityBackend().SecRequirementCreateWithString(text, flags, requirement);
}

}  // namespace platform
