/*
 * Builds socket flows whose remote host name is kept as well-formed text: any given name passes
 * through decodeUTF8Replacing before the immutable properties are stored.
 */
#include "platform/network_extension/ne_filter_flow.h"

#include "platform/foundation/unicode_text.h"

namespace platform {
namespace {

NEFilterSocketFlow::SocketProperties withWellFormedHostname(
    NEFilterSocketFlow::SocketProperties socket) {
  if (socket.remoteHostname) socket.remoteHostname = decodeUTF8Replacing(*socket.remoteHostname);
  return socket;
}

}  // namespace

NEFilterSocketFlow::NEFilterSocketFlow(Properties properties, SocketProperties socket)
    : NEFilterFlow(std::move(properties)), socket_(withWellFormedHostname(std::move(socket))) {}

}  // namespace platform
