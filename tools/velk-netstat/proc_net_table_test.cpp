#include "tools/velk-netstat/proc_net_table.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inventory/netstat_listening_socket.h"

namespace velk::inventory {
// gtest finds PrintTo through the type's namespace, so failure messages show a listener as "tcp
// ADDRESS port N pid N" instead of raw bytes.
void PrintTo(const NetstatListeningSocket& s, std::ostream* os) {
  *os << (s.transport == NetstatListeningSocket::Transport::tcp ? "tcp " : "udp ")
      << s.localAddress << " port " << s.localPort << " pid " << s.processID;
}
}  // namespace velk::inventory

namespace velk::tools {
namespace {

using inventory::NetstatListeningSocket;
using inventory::parseNetstatListeners;

// Tables as the kernel prints them on a little-endian machine (each address word in host order).
const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
const std::string kTcp4 =
    kHeader +
    "   0: 0100007F:0277 00000000:0000 0A 00000000:00000003 00:00000000 00000000     0        0 "
    "1001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0501A8C0:C350 7D04FD11:01BB 01 00000010:00000000 02:000004C7 00000000  1000        0 "
    "1002 2 0000000000000000 20 4 30 10 -1\n"
    "   2: 0501A8C0:C351 7D04FD11:01BB 06 00000000:00000000 03:00001767 00000000     0        0 "
    "0 3 0000000000000000\n"
    "   3: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1003 1 0000000000000000 100 0 0 10 0\n";
// The all-zero address is "::"; port 0x16 is 22.
const std::string kTcp6Wildcard =
    "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 2001 1 0000000000000000 100 0 0 10 0\n";
// The words 000080FE and 01000000 become bytes fe 80 00 00 and 00 00 00 01 on little-endian,
// giving fe80::1, with port 0x14E9, 5353.
const std::string kTcp6LinkLocal =
    "   1: 000080FE000000000000000001000000:14E9 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 2002 1 0000000000000000 100 0 0 10 0\n";
const std::string kTcp6 = kHeader + kTcp6Wildcard + kTcp6LinkLocal;
// The header carries more columns and the rows number from 100; the parser checks only "sl" and
// the first ten fields. Row 100 is unconnected (state 07) on port 5353; row 101 is connected to
// port 123.
const std::string kUdp4 =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode ref pointer drops\n"
    "  100: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000   104        0 "
    "3001 2 0000000000000000 0\n"
    "  101: 0501A8C0:EE8A 7D04FD11:007B 01 00000000:00000000 00:00000000 00000000     0        0 "
    "3002 2 0000000000000000 0\n";

// "Web Server" tests a name holding a space, and mDNSResponder owns two inodes, one TCP and one
// UDP.
const std::map<std::uint64_t, SocketOwner> kOwners = {
    {1001, {412, "cupsd"}},         {1002, {372, "apsd"}},
    {1003, {88, "Web Server"}},     {2001, {1, "sshd"}},
    {2002, {364, "mDNSResponder"}}, {3001, {364, "mDNSResponder"}},
    {3002, {301, "timed"}},
};

// On a parse failure this records the failure with the text but returns an empty vector, so the
// calling case still runs.
std::vector<ProcSocket> table(const std::string& text, Family family) {
  auto sockets = parseProcNetTable(text, family);
  EXPECT_TRUE(sockets.has_value()) << text;
  return sockets.value_or(std::vector<ProcSocket>{});
}

// The stand-in's output is read by the system's own parser: every listener with a known owner
// comes out with its address, port and process, and nothing else does.
TEST(FormatNetstatTest, ListenersReadBackThroughTheInventoryParser) {
  using T = NetstatListeningSocket::Transport;
  struct Case {
    const char* what;
    Transport transport;
    std::vector<ProcSocket> sockets;
    std::vector<NetstatListeningSocket> expected;
  };
  // The TCP over IPv4 case expects neither the established row nor the time-wait row.
  const std::vector<Case> cases = {
      {"TCP over IPv4: listeners kept, connected and time-wait sockets not; owner name with a space",
       Transport::tcp, table(kTcp4, Family::inet4),
       {{T::tcp, "127.0.0.1", 631, 412}, {T::tcp, "0.0.0.0", 8080, 88}}},
      {"TCP over IPv6: the wildcard and a link-local address", Transport::tcp,
       table(kTcp6, Family::inet6), {{T::tcp, "::", 22, 1}, {T::tcp, "fe80::1", 5353, 364}}},
      {"UDP: the unconnected socket only", Transport::udp, table(kUdp4, Family::inet4),
       {{T::udp, "0.0.0.0", 5353, 364}}},
  };
  for (const Case& c : cases) {
    const std::string output = formatNetstat(c.transport, c.sockets, kOwners);
    EXPECT_EQ(parseNetstatListeners(output), c.expected) << c.what << "\n" << output;
  }
}

// As macOS netstat lists every socket, so does the stand-in: a listener whose owner cannot be read
// (another user's process, for an ordinary user) is listed with process ID 0, which names no
// process, rather than left out of an inventory that says it is complete.
TEST(FormatNetstatTest, ListsListenersWhoseOwnerIsUnknownUnderProcessZero) {
  using T = NetstatListeningSocket::Transport;
  // Inode 1003 of the 8080 listener is absent here, so that listener must still appear, with
  // process 0.
  const std::map<std::uint64_t, SocketOwner> onlyCups = {{1001, {412, "cupsd"}}};
  const std::string output = formatNetstat(Transport::tcp, table(kTcp4, Family::inet4), onlyCups);
  EXPECT_EQ(parseNetstatListeners(output),
            (std::vector<NetstatListeningSocket>{{T::tcp, "127.0.0.1", 631, 412},
                                                 {T::tcp, "0.0.0.0", 8080, 0}}))
      << output;
  // The connected socket still gets its row even though only listeners are parsed back.
  EXPECT_NE(output.find("ESTABLISHED"), std::string::npos) << "every socket has a row\n" << output;
}

TEST(FormatNetstatTest, WritesMacStatesAndEndpoints) {
  const std::string output = formatNetstat(Transport::tcp, table(kTcp4, Family::inet4), kOwners);
  // The protocol padded to 6 characters, then receive 0 and send 16, each followed by spaces.
  EXPECT_NE(output.find("tcp4  0 16  192.168.1.5.50000"), std::string::npos) << output;
  EXPECT_NE(output.find("17.253.4.125.443"), std::string::npos) << output;
  EXPECT_NE(output.find("ESTABLISHED"), std::string::npos) << output;
  // "127.0.0.1.631" is 13 characters, padded to 22 and then followed by one space: ten spaces
  // before "*.*".
  EXPECT_NE(output.find("3 0  127.0.0.1.631          *.*"), std::string::npos) << output;
  EXPECT_NE(output.find("TIME_WAIT"), std::string::npos) << output;
}

TEST(ParseProcNetTableTest, ReadsEveryRowAndRefusesMalformedTables) {
  const auto sockets = parseProcNetTable(kHeader + kTcp6LinkLocal, Family::inet6);
  ASSERT_TRUE(sockets.has_value());
  ASSERT_EQ(sockets->size(), 1u);
  // The first two bytes and the last one show that every word of the IPv6 address was decoded in
  // host order.
  EXPECT_EQ((*sockets)[0].localAddress[0], 0xfe);
  EXPECT_EQ((*sockets)[0].localAddress[1], 0x80);
  EXPECT_EQ((*sockets)[0].localAddress[15], 0x01);
  EXPECT_EQ((*sockets)[0].localPort, 5353);
  EXPECT_EQ((*sockets)[0].state, 10u);
  EXPECT_EQ((*sockets)[0].inode, 2002u);
  // All four rows are read, the time-wait one too, and a header alone gives an empty table instead
  // of nothing.
  EXPECT_EQ(parseProcNetTable(kTcp4, Family::inet4)->size(), 4u);
  EXPECT_EQ(parseProcNetTable(kHeader, Family::inet4)->size(), 0u);

  // An IPv6 row read as IPv4 fails because its colon is at 32 instead of 8; the short address has
  // 31 digits; the cut row has only nine fields.
  const struct {
    const char* what;
    std::string text;
    Family family;
  } bad[] = {
      {"empty text", "", Family::inet4},
      {"no header", kTcp4.substr(kHeader.size()), Family::inet4},
      {"IPv6 row read as IPv4", kTcp6, Family::inet4},
      {"IPv6 address one digit short",
       kHeader + "   0: 000080FE00000000000000000100000:14E9 00000000000000000000000000000000:0000 "
                 "0A 00000000:00000000 00:00000000 00000000 0 0 2002 1\n",
       Family::inet6},
      {"row cut before the inode", kHeader + "   0: 0100007F:0277 00000000:0000 0A 0:0 0 0 0 0\n",
       Family::inet4},
      {"port not hexadecimal", kHeader + "   0: 0100007F:02G7 00000000:0000 0A 00000000:00000000 "
                                         "00:00000000 00000000 0 0 1 1\n",
       Family::inet4},
  };
  for (const auto& c : bad) EXPECT_EQ(parseProcNetTable(c.text, c.family), std::nullopt) << c.what;
}

TEST(SocketInodeTest, OnlySocketLinks) {
  const struct {
    const char* link;
    std::optional<std::uint64_t> inode;
  } cases[] = {
      {"socket:[12345]", 12345},  {"socket:[]", std::nullopt},  {"socket:[12a]", std::nullopt},
      {"pipe:[12345]", std::nullopt}, {"/dev/null", std::nullopt}, {"socket:[1", std::nullopt},
  };
  // "socket:[1" lacks its closing bracket, and "pipe:[12345]" has the wrong prefix.
  for (const auto& c : cases) EXPECT_EQ(socketInode(c.link), c.inode) << c.link;
}

}  // namespace
}  // namespace velk::tools
