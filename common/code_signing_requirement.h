#pragma once

// The code-signing requirement an XPC peer must satisfy: signed through the developer chain, with
// the given identifier, by the same team as this program's own signature.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// The identifiers a requirement may be built for, in this order: the container application, the
// filter extension, the inventory helper.
inline constexpr std::array<std::string_view, 3> allowedPeerIdentifiers = {
    "velk-app", "velk-filter", "velk-inventory"};

// Whether `identifier` is one of allowedPeerIdentifiers, compared exactly.
bool isAllowedPeerIdentifier(std::string_view identifier);

// Whether every byte of `teamIdentifier` is an ASCII digit or capital letter. True for the empty
// text; codeSigningRequirement rejects that on its own.
bool isValidTeamIdentifier(std::string_view teamIdentifier);

// The requirement text for a peer signed as `identifier` by this program's own team, or nothing
// when this program has no usable team identity or the identifier is not allowed. Reads the own
// signature on every call and keeps no state, so any thread may call it. Logs nothing.
std::optional<std::string> codeSigningRequirement(std::string_view identifier);

}  // namespace velk
