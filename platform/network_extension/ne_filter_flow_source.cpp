/*
 * Listens on a Unix socket path and accepts connections one after another on a dedicated thread.
 * For each peer with this process's uid or root, it reads newline-ended request lines, passes each
 * to handle and writes back one response line. handle parses the line and routes start, stop,
 * new-flow and report requests to the shared NEFilterSession, which decides whether the provider
 * is called. The destructor sets stopping_ and shuts down both the listening socket and the
 * connection being served, under lock_, so the serving thread wakes, sees the flag and returns
 * before the path is removed.
 */
#include "platform/network_extension/ne_filter_flow_source.h"

#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>
#include <vector>

#include "platform/network_extension/flow_source_request.h"
#include "platform/xpc/unix_socket.h"
#include "platform/xpc/xpc_connection.h"

namespace platform {
namespace {

// A request line longer than this ends the connection.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

// writeBuffers may write only part of the text, so each pass resends from the first unwritten
// byte. Any failure returns false, and the caller then drops the connection.
bool writeAll(const UniqueFd& socket, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const iovec buffer{const_cast<char*>(text.data() + done), text.size() - done};
    const auto written = xpc::writeBuffers(socket, std::span<const iovec>(&buffer, 1));
    if (!written) return false;
    done += *written.value;
  }
  return true;
}

}  // namespace

SysResult<std::unique_ptr<NEFilterFlowSource>> NEFilterFlowSource::listen(
    const std::string& path, std::shared_ptr<NEFilterSession> session) {
  using Result = SysResult<std::unique_ptr<NEFilterFlowSource>>;
  xpc::SocketFile bound;
  auto listening = xpc::listenAt(path, &bound);
  if (!listening) return Result::failure(listening.error);
  return Result::success(std::unique_ptr<NEFilterFlowSource>(
      new NEFilterFlowSource(std::move(*listening.value), path, bound, std::move(session))));
}

SysResult<std::unique_ptr<NEFilterFlowSource>> NEFilterFlowSource::listen(
    const std::string& path, std::shared_ptr<NEFilterDataProvider> provider) {
  // Wraps the provider in a fresh session, which attaches itself to the provider as its host; the
  // source then owns that session alone.
  return listen(path, std::make_shared<NEFilterSession>(std::move(provider)));
}

NEFilterFlowSource::NEFilterFlowSource(UniqueFd socket, std::string path,
                                       xpc::SocketFile boundFile,
                                       std::shared_ptr<NEFilterSession> session)
    : socket_(std::move(socket)),
      path_(std::move(path)),
      boundFile_(boundFile),
      session_(std::move(session)) {
  // The thread is started last, in the constructor body, so every member it reads is already
  // initialised.
  thread_ = std::thread([this] { serve(); });
}

NEFilterFlowSource::~NEFilterFlowSource() {
  {
    const std::lock_guard guard(lock_);
    stopping_ = true;
    // Shutting down the listening socket wakes a blocked acceptOn, and shutting down the current
    // connection wakes a blocked readSome. Either way serve next checks stopping_ and returns, so
    // join below does not wait on a client.
    xpc::shutdownSocket(socket_);
    if (current_ != nullptr) xpc::shutdownSocket(*current_);
  }
  thread_.join();
  xpc::removeListeningPath(boundFile_, path_);
}

std::optional<NEFilterSettings> NEFilterFlowSource::appliedSettings() const {
  return session_->appliedSettings();
}

void NEFilterFlowSource::serve() {
  for (;;) {
    auto accepted = xpc::acceptOn(socket_);
    {
      const std::lock_guard guard(lock_);
      // stopping_ is checked after accept returns, so a connection accepted during shutdown is
      // dropped unserved. A failed accept just tries again.
      if (stopping_) return;
      if (!accepted) continue;
      // current_ points into accepted, which lives until the end of this iteration; it is cleared
      // below before accepted is destroyed.
      current_ = &*accepted.value;
    }
    const auto credentials = xpc::peerCredentials(*accepted.value);
    // A peer whose credentials cannot be read, or whose uid is neither ours nor root, is closed
    // without reading a single request.
    if (credentials && (credentials.value->uid == ::getuid() || credentials.value->uid == 0)) {
      serveConnection(*accepted.value);
    }
    const std::lock_guard guard(lock_);
    current_ = nullptr;
  }
}

void NEFilterFlowSource::serveConnection(const UniqueFd& connection) {
  std::string pending;
  std::vector<std::uint8_t> buffer(16 * 1024);
  for (;;) {
    const auto got = xpc::readSome(connection, buffer);
    // A read error or end of stream ends the connection; any unfinished line still in pending is
    // discarded.
    if (!got || *got.value == 0) return;
    pending.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got.value));
    std::size_t newline;
    // Every complete line already buffered is handled before reading more, so several requests
    // sent in one write are answered one by one, in order.
    while ((newline = pending.find('\n')) != std::string::npos) {
      bool answered = false;
      {
        // What the provider sends while it handles the request goes out after the answer: the
        // system waits for a verdict, the application for nothing.
        const ScopedSendDeferral deferral;
        std::string response = handle(std::string_view(pending).substr(0, newline));
        response.push_back('\n');
        pending.erase(0, newline + 1);
        answered = writeAll(connection, response);
      }
      if (!answered) return;
    }
    // The limit is checked only after all complete lines are consumed, so it applies to an
    // unfinished line alone. Once more than 64 KiB are pending without a newline, the connection
    // is dropped.
    if (pending.size() > kMaxLineBytes) return;
  }
}

std::string NEFilterFlowSource::handle(std::string_view line) {
  // Any line the parser rejects is answered with invalid, and the session is not touched.
  const auto request = parseFlowSourceRequest(line);
  if (!request) return "invalid";
  if (std::holds_alternative<FlowSourceStart>(*request)) {
    const NEFilterSession::StartResult started = session_->start();
    switch (started.outcome) {
      case NEFilterSession::StartOutcome::kStarted:
        return "started";
      case NEFilterSession::StartOutcome::kAlreadyStarted:
        return "refused already started";
      case NEFilterSession::StartOutcome::kFailed:
        break;
    }
    // Reached only for kFailed, where the session carries the provider's error. For example,
    // domain NEFilterErrorDomain with code 6 gives "error NEFilterErrorDomain 6".
    return "error " + started.error->domain + " " + std::to_string(started.error->code);
  }
  constexpr const char* kNotStarted = "refused not started";
  if (const auto* stop = std::get_if<FlowSourceStop>(&*request)) {
    return session_->stop(stop->reason) ? "stopped" : kNotStarted;
  }
  if (const auto* flow = std::get_if<FlowSourceNewFlow>(&*request)) {
    const auto verdict = session_->handleNewFlow(flow->flow);
    return verdict ? formatVerdict(*verdict) : kNotStarted;
  }
  // Any request that is not a start, stop or new flow is read as a report. "ok" means the session
  // handed it to the provider.
  return session_->handleReport(std::get<FlowSourceReport>(*request).report) ? "ok" : kNotStarted;
}

}  // namespace platform
