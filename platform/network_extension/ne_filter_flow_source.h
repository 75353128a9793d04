#pragma once

// The system side of a content filter on Linux: a socket in the runtime directory where the
// layer's flow source (tools/velk-flow-source) connects to start and stop the filter, deliver new
// flows and read their verdicts, and deliver reports (see flow_source_request.h). Connections of
// other users are refused. Connections are served one after another on one thread, so the
// provider is called from one thread at a time.
//
// As on macOS, the provider sees flows and reports only while its filter runs: from a start
// whose completion carried no error until the next stop. The filter's state belongs to the
// session (shared with the kernel flow source, when there is one), not to a connection: it
// outlives the connection that started it. Requests that do not fit the state are answered
// without calling the provider:
//   flow or report while the filter is not running  -> refused not started
//   stop while the filter is not running            -> refused not started
//   start while it runs                             -> refused already started

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/foundation/sys_result.h"
#include "platform/foundation/unique_fd.h"
#include "platform/xpc/unix_socket.h"
#include "platform/network_extension/ne_filter_data_provider.h"
#include "platform/network_extension/ne_filter_session.h"

namespace platform {

class NEFilterFlowSource {
 public:
  // Serves `provider` at `path`; the errno of xpc::listenAt when the socket cannot be made.
  static SysResult<std::unique_ptr<NEFilterFlowSource>> listen(
      const std::string& path, std::shared_ptr<NEFilterSession> session);
  // The same with a session of its own for `provider`.
  static SysResult<std::unique_ptr<NEFilterFlowSource>> listen(
      const std::string& path, std::shared_ptr<NEFilterDataProvider> provider);
  // Stops serving: no request is handled after this returns.
  ~NEFilterFlowSource();
  NEFilterFlowSource(const NEFilterFlowSource&) = delete;
  NEFilterFlowSource& operator=(const NEFilterFlowSource&) = delete;

  // The response line (without newline) to one request line. Called from one thread at a time
  // (the serving thread; a test that makes no connection may call it itself).
  std::string handle(std::string_view line);

  // What the provider applied last; nothing before it did.
  std::optional<NEFilterSettings> appliedSettings() const;

 private:
  NEFilterFlowSource(UniqueFd socket, std::string path, xpc::SocketFile boundFile,
                     std::shared_ptr<NEFilterSession> session);
  void serve();
  void serveConnection(const UniqueFd& connection);

  const UniqueFd socket_;
  const std::string path_;
  const xpc::SocketFile boundFile_;
  const std::shared_ptr<NEFilterSession> session_;
  std::mutex lock_;
  bool stopping_ = false;              // guarded by lock_
  const UniqueFd* current_ = nullptr;  // guarded by lock_: the connection being served
  std::thread thread_;
};

}  // namespace platform
