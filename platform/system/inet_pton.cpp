#include "platform/system/inet_pton.h"

#include <arpa/inet.h>

#include <array>
#include <string>

namespace platform {

int inet_pton(int family, std::string_view text, void* destination) {
  if (family != AF_INET && family != AF_INET6) return -1;
  // The C call stops at the first NUL, which would accept "1.2.3.4\0junk".
  if (text.find('\0') != std::string_view::npos) return 0;
  std::array<unsigned char, sizeof(in6_addr)> scratch{};
  const std::string terminated(text);
  return ::inet_pton(family, terminated.c_str(),
                     destination != nullptr ? destination : scratch.data());
}

}  // namespace platform
