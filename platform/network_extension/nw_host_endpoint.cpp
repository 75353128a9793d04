#include "platform/network_extension/nw_host_endpoint.h"

namespace platform {

std::shared_ptr<const NWHostEndpoint> NWHostEndpoint::endpointWithHostname(std::string hostname,
                                                                           std::string port) {
  return std::make_shared<const NWHostEndpoint>(Passkey(), std::move(hostname), std::move(port));
}

std::shared_ptr<const NWBonjourServiceEndpoint> NWBonjourServiceEndpoint::endpointWithName(
    std::string name, std::string type, std::string domain) {
  return std::make_shared<const NWBonjourServiceEndpoint>(Passkey(), std::move(name),
                                                          std::move(type), std::move(domain));
}

}  // namespace platform
