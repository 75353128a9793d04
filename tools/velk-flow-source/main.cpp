// The system side of velk-filter's content filter, played from a script: connects to the flow
// source socket of a running extension and sends each line of the script as one request, printing
// the extension's response to each on its own line.
//
//   velk-flow-source SERVICE [SCRIPT]   SERVICE is the extension's NEMachServiceName; the script
//                                       (standard input by default) holds one request per line,
//                                       blank lines and lines starting with "#" skipped.
//
// Requests: start | stop REASON | flow FIELDS | report event=N out=N in=N FIELDS|noflow
// (platform/network_extension/flow_source_request.h describes the fields).

#include <sys/uio.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/xpc/unix_socket.h"

namespace {

bool sendLine(const platform::UniqueFd& socket, std::string line) {
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const iovec buffer{line.data() + done, line.size() - done};
    const auto written = platform::xpc::writeBuffers(socket, std::span<const iovec>(&buffer, 1));
    if (!written) return false;
    done += *written.value;
  }
  return true;
}

// One response line without its newline; nothing when the extension closed the connection.
std::optional<std::string> readLine(const platform::UniqueFd& socket, std::string& pending) {
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    if (const std::size_t newline = pending.find('\n'); newline != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return line;
    }
    const auto got = platform::xpc::readSome(socket, buffer);
    if (!got || *got.value == 0) return std::nullopt;
    pending.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got.value));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: velk-flow-source SERVICE [SCRIPT]\n";
    return 2;
  }
  std::ifstream file;
  if (argc == 3) {
    file.open(argv[2]);
    if (!file) {
      std::cerr << "velk-flow-source: cannot read " << argv[2] << "\n";
      return 2;
    }
  }
  std::istream& script = argc == 3 ? file : std::cin;

  const auto path = platform::xpc::servicePath(platform::xpc::runtimeDirectory(),
                                               std::string(argv[1]) + ".flows");
  auto socket = path ? platform::xpc::connectTo(*path.value)
                     : platform::SysResult<platform::UniqueFd>::failure(path.error);
  if (!socket) {
    std::cerr << "velk-flow-source: cannot reach the filter of " << argv[1] << "\n";
    return 1;
  }
  std::string pending;
  std::string line;
  while (std::getline(script, line)) {
    if (line.empty() || line.front() == '#') continue;
    if (!sendLine(*socket.value, line)) break;
    const auto response = readLine(*socket.value, pending);
    if (!response) {
      std::cerr << "velk-flow-source: the filter closed the connection\n";
      return 1;
    }
    std::cout << *response << std::endl;
  }
  return 0;
}
