// A stand-in for macOS's /usr/sbin/netstat, as far as velk-inventory uses it:
//
//   velk-netstat -anvl -p tcp|udp
//
// prints the machine's TCP or UDP sockets (IPv4 and IPv6, from /proc/net) in the verbose macOS
// layout, each with the process that holds it (found through the socket inodes of /proc/*/fd);
// a socket whose holder cannot be read (another user's process, for an ordinary user) is still
// listed, as "?:0".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tools/velk-netstat/proc_net_table.h"

namespace {

using velk::tools::Family;
using velk::tools::SocketOwner;
using velk::tools::Transport;

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A command name as one line of printable text.
std::string printableName(std::string name) {
  while (!name.empty() && name.back() == '\n') name.pop_back();
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return name;
}

// Every socket inode held by a process, with the lowest process ID holding it. Processes that
// end or deny us while we look are passed over.
std::map<std::uint64_t, SocketOwner> socketOwners() {
  std::map<std::uint64_t, SocketOwner> owners;
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pidText = process.path().filename();
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(pidText));
    std::optional<std::string> name;
    std::error_code fdError;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
      std::error_code linkError;
      const auto target = std::filesystem::read_symlink(fd.path(), linkError);
      if (linkError) continue;
      const auto inode = velk::tools::socketInode(target.string());
      if (!inode) continue;
      if (!name) name = printableName(readFile(process.path() / "comm").value_or(""));
      const auto [at, inserted] = owners.try_emplace(*inode, SocketOwner{pid, *name});
      if (!inserted && pid < at->second.pid) at->second = SocketOwner{pid, *name};
    }
  }
  return owners;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: netstat -anvl -p tcp|udp\n"
      "Prints this machine's TCP or UDP sockets with their owning processes, in the layout of\n"
      "macOS netstat (a stand-in for /usr/sbin/netstat).\n";
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() != 3 || args[0] != "-anvl" || args[1] != "-p" ||
      (args[2] != "tcp" && args[2] != "udp")) {
    // The stand-in answers the one command line velk-inventory gives.
    std::string given;
    for (const std::string& arg : args) given += (given.empty() ? "" : " ") + arg;
    std::fprintf(stderr, "netstat: this stand-in takes only -anvl -p tcp or -anvl -p udp, not '%s'\n%s",
                 given.c_str(), kUsage);
    return 2;
  }
  const Transport transport = args[2] == "tcp" ? Transport::tcp : Transport::udp;
  std::vector<velk::tools::ProcSocket> sockets;
  for (const auto& [suffix, family] : {std::pair{"", Family::inet4}, {"6", Family::inet6}}) {
    const std::string path = "/proc/net/" + args[2] + suffix;
    const auto text = readFile(path);
    // A kernel without IPv6 has no tcp6/udp6 table; any other table must read.
    if (!text && family == Family::inet6 && !std::filesystem::exists(path)) continue;
    const auto table = text ? velk::tools::parseProcNetTable(*text, family) : std::nullopt;
    if (!table) {
      std::fprintf(stderr, "netstat: cannot read %s\n", path.c_str());
      return 1;
    }
    sockets.insert(sockets.end(), table->begin(), table->end());
  }
  const std::string output = velk::tools::formatNetstat(transport, sockets, socketOwners());
  std::fwrite(output.data(), 1, output.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
