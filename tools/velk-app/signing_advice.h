// Why the services would not serve this application, in words that say what to do. Asked only
// after a service did not answer: a service says nothing to a peer it refuses.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velk::tools {

// Checks the signature of `app` (this program) and, when given, of the inventory helper it
// starts: signed by a team, as velk-app, anchored in VELK_DEVELOPER_ROOT_CERTS, helper of the
// same team. One sentence per problem found; empty when none is.
std::vector<std::string> signingAdvice(const std::string& app,
                                       const std::optional<std::string>& helper);

// The same for velk-filter, which velk-app does not start: `filter` is the executable of the
// process serving the filter's Mach service, when it could be found.
std::vector<std::string> filterSigningAdvice(const std::string& app,
                                             const std::optional<std::string>& filter);

}  // namespace velk::tools
