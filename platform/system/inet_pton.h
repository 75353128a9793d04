// Address-syntax checks of the socket library.
#pragma once

#include <string_view>

namespace platform {

// inet_pton(3) over a text that may hold any bytes: 1 when `text` is a valid address of
// `family` (AF_INET or AF_INET6), written to `destination` when it is not null; 0 when it is not
// (a text with a NUL inside is never an address); -1 for an unsupported family.
int inet_pton(int family, std::string_view text, void* destination);

}  // namespace platform
