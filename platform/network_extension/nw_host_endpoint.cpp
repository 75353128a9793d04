#include "platform/network_extension/nw_host_endpoint.h"

#include "platform/foundation/unicode_text.h"

namespace platform {

std::shared_ptr<const NWHostEndpoint> NWHostEndpoint::endpointWithHostname(std::string hostname,
                                                                           std::string port) {
  // The system side may hand over any bytes; what an endpoint holds is well-formed text.
  return std::make_shared<const NWHostEndpoint>(Passkey(), decodeUTF8Replacing(hostname),
                                                decodeUTF8Replacing(port));
}

std::shared_ptr<const NWBonjourServiceEndpoint> NWBonjourServiceEndpoint::endpointWithName(
    std::string name, std::string type, std::string domain) {
  return std::make_shared<const NWBonjourServiceEndpoint>(
      Passkey(), decodeUTF8Replacing(name), decodeUTF8Replacing(type), decodeUTF8Replacing(domain));
}

}  // namespace platform
