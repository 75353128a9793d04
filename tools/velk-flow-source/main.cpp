// The system side of velk-filter's content filter, played from a script: connects to the flow
// source socket of a running extension and sends each line of the script as one request, printing
// the extension's response to each on its own line. Lines it cannot send are reported on standard
// error with their number, and make the exit status 1.

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/xpc/unix_socket.h"
#include "tools/velk-flow-source/prepared_request.h"

namespace {

// Appends the newline that ends a request, then writes from the first unsent byte until the whole
// line is out, since a write may take only part of it. A failed write gives false, which main
// handles like a closed connection.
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
  // `pending` is shared across calls, and bytes read past the first newline stay in it for the
  // next call: with pending "started\nallow" this returns "started" and keeps "allow". Reads of up
  // to 4096 bytes go on until a newline shows up. A failed read or end of stream gives nothing,
  // even when part of a line is left in pending.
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

constexpr const char* kUsage = R"(usage: velk-flow-source BUNDLE_ID [SCRIPT]
       velk-flow-source --help
Plays the system side of the content filter of the velk-filter whose Info.plist has the
CFBundleIdentifier BUNDLE_ID: sends each request of SCRIPT (standard input when it is absent or
"-") and prints the filter's response to each. One request per line; blank lines and lines
starting with "#" are skipped:
  start                                  -> started | error DOMAIN CODE
  flow id=UUID [FIELD=VALUE ...]         -> allow report=0|1 frequency=N | drop
  report event=N out=N in=N FIELDS|noflow -> ok
  stop REASON                            -> stopped
Flow fields: socket=0|1 direction=N pid=N (the process the flow comes from) or process=HEX and
app=HEX (audit tokens), host=TEXT port=0-65535, hostname=TEXT, protocol=N; texts are
percent-encoded. A line that is not a request is reported on standard error with its number and
not sent, and so is a request the filter refuses (a flow before start, say). Exit status: 0, or 1
when a line was refused or the filter could not be reached, 2 for a wrong use.
)";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Help is given only when it is the sole argument; "--help" next to a BUNDLE_ID fails the option
  // check below and exits 2.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  // A lone "-" is not an option, since it names standard input as the SCRIPT.
  const auto isOption = [](std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; };
  std::string wrong;
  // With no arguments the missing BUNDLE_ID is named; otherwise an option anywhere is reported
  // before a wrong argument count.
  if (args.empty()) {
    wrong = "the BUNDLE_ID of the velk-filter to play for is needed";
  } else if (const auto option = std::find_if(args.begin(), args.end(), isOption);
             option != args.end()) {
    wrong = "unknown option '" + std::string(*option) + "'";
  } else if (args.size() > 2) {
    wrong = "one BUNDLE_ID and at most one SCRIPT, not " + std::to_string(args.size()) +
            " arguments";
  }
  if (!wrong.empty()) {
    std::cerr << "velk-flow-source: " << wrong << "\n" << kUsage;
    return 2;
  }
  std::ifstream file;
  const bool fromFile = args.size() == 2 && args[1] != "-";
  if (fromFile) {
    file.open(std::string(args[1]));
    if (!file) {
      std::cerr << "velk-flow-source: cannot read the script " << args[1] << "\n";
      return 1;
    }
  }
  std::istream& script = fromFile ? file : std::cin;

  const std::string bundleIdentifier(args[0]);
  const std::string directory = platform::xpc::runtimeDirectory();
  // The socket is looked up under the runtime directory by the bundle identifier with ".flows"
  // appended. A failure to form that path is carried into `socket` as its error, so one branch
  // below reports both failures.
  const auto path = platform::xpc::servicePath(directory, bundleIdentifier + ".flows");
  auto socket = path ? platform::xpc::connectTo(*path.value)
                     : platform::SysResult<platform::UniqueFd>::failure(path.error);
  if (!socket) {
    std::cerr << "velk-flow-source: cannot reach the filter of " << bundleIdentifier << " at "
              << (path ? *path.value : directory);
    if (socket.error == EACCES || socket.error == EPERM) {
      std::cerr << ": this user may not connect there (" << std::strerror(socket.error)
                << "); run as the user velk-filter runs as\n";
    } else {
      std::cerr << ": is velk-filter running, with the same VELK_RUNTIME_DIR?\n";
    }
    return 1;
  }
  std::string pending;
  std::string line;
  bool refused = false;
  // `number` counts every line read, skipped ones too, so the numbers reported match the script's
  // own lines.
  for (std::size_t number = 1; std::getline(script, line); ++number) {
    // Only an empty line or one whose very first character is "#" is skipped; a line of spaces
    // goes on to prepareRequest.
    if (line.empty() || line.front() == '#') continue;
    const auto request = velk::tools::prepareRequest(line, platform::LibProc::system());
    // A line refused here is never sent, and the loop goes on with the next one; only the exit
    // status remembers it.
    if (!request.line) {
      std::cerr << "velk-flow-source: line " << number << ": " << request.refusal << "\n";
      refused = true;
      continue;
    }
    // A failed send skips the read. Either way, a missing response ends the run at once with
    // status 1.
    const auto response = sendLine(*socket.value, *request.line)
                              ? readLine(*socket.value, pending)
                              : std::nullopt;
    if (!response) {
      std::cerr << "velk-flow-source: the filter closed the connection\n";
      return 1;
    }
    // std::endl flushes, so a program reading through a pipe sees each response as it arrives.
    std::cout << *response << std::endl;
    // These answers mean the filter turned the request down: they are printed, reported with the
    // line number, and make the exit status 1 without stopping the script.
    if (*response == "invalid" || response->starts_with("refused")) {
      std::cerr << "velk-flow-source: line " << number << ": the filter answered " << *response
                << "\n";
      refused = true;
    }
  }
  return refused ? 1 : 0;
}
