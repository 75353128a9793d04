/*
 * Tests the netstat listener parser on text shaped like verbose netstat output. The row builders
 * put each field where the parser's protocol rules look, so a case varies only the protocol,
 * addresses, state and process text. Table cases cover the header search, the bounds of the
 * process text, which bad rows are skipped and which make the output unparsable, and the address
 * helpers; a seeded random test then damages realistic lines.
 */
#include "inventory/netstat_listening_socket.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "inventory/testing/output_text.h"
#include "platform/foundation/unicode_text.h"

namespace velk::inventory {

void PrintTo(const NetstatListeningSocket& s, std::ostream* os) {
  *os << (s.transport == NetstatListeningSocket::Transport::tcp ? "tcp " : "udp ")
      << s.localAddress << " port " << s.localPort << " pid " << s.processID;
}

namespace {

using Transport = NetstatListeningSocket::Transport;
using Listeners = std::vector<NetstatListeningSocket>;

// The verbose header of recent releases: "Local Address" and "Foreign Address" are two fields
// each, and eight columns follow "process:pid".
const std::string kBanner = "Active Internet connections (including servers)";
// Split at spaces it gives 21 fields with "process:pid" thirteenth, so the parser counts 21 - 13 =
// 8 trailing columns.
const std::string kHeader =
    "Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)          "
    "rxbytes      txbytes  rhiwat  shiwat    process:pid    state    options           gencnt"
    "    flags   flags1 usscnt rtncnt fltrs";
// Exactly eight fields, matching the header's trailing columns.
const std::string kTrailing =
    "   00100 00000006 0000000000001c2d 00000000 00000800      1      0 000001";

// Fields: protocol 1, queues 2 and 3, local address 4, "*.*" 5, state 6, counters 7 to 10, process
// text from 11, where the tcp rules look. An empty trailing string puts the process text last.
std::string tcpRow(const std::string& proto, const std::string& local, const std::string& state,
                   const std::string& process, const std::string& trailing = kTrailing) {
  return proto + "       0      0  " + local + "   *.*   " + state +
         "          0            0  131072  131072   " + process + trailing;
}

// No state column: the foreign address is field 5, which the udp rules need to be "*.*", and the
// process text starts at field 10.
std::string udpRow(const std::string& proto, const std::string& local,
                   const std::string& foreign, const std::string& process) {
  return proto + "       0      0  " + local + "   " + foreign +
         "             0            0  786896    9216  " + process + kTrailing;
}

using testing::lines;

struct ListenerCase {
  const char* what;
  std::string output;
  std::optional<Listeners> expected;  // nothing: unparsable
};

void expectListenerCases(const std::vector<ListenerCase>& cases) {
  for (const ListenerCase& c : cases) {
    EXPECT_EQ(parseNetstatListeners(c.output), c.expected) << c.what << "\n" << c.output;
  }
}

// Listeners are mixed with rows to skip: an established connection, TIME_WAIT, port 0, a connected
// udp socket, port "*" and an unknown protocol. Expected rows keep input order and the repeated
// listener appears twice, so the parser neither sorts nor removes duplicates.
TEST(ParseNetstatListenersTest, ReadsRealisticOutputsInRowOrder) {
  const std::string tcp = lines({
      kBanner,
      kHeader,
      tcpRow("tcp4", "192.168.1.20.49512", "ESTABLISHED", "apsd:372"),
      tcpRow("tcp4", "127.0.0.1.631", "LISTEN", "cupsd:412"),
      tcpRow("tcp46", "*.22", "LISTEN", "launchd:1"),
      tcpRow("tcp4", "*.22", "LISTEN", "launchd:1"),
      tcpRow("tcp6", "fe80::1%lo0.5353", "LISTEN", "mDNSResponder:364"),
      tcpRow("tcp6", "::1.8021", "LISTEN", "Google Chrome Helper:5012"),
      tcpRow("tcp4", "127.0.0.1.8021", "LISTEN", "Google Chrome Helper:5012"),  // duplicate kept
      tcpRow("tcp4", "127.0.0.1.0", "LISTEN", "x:9"),                            // port 0
      tcpRow("tcp4", "10.0.0.5.5000", "TIME_WAIT", "-:0"),
  });
  const std::string udp = lines({
      kBanner,
      kHeader,
      udpRow("udp4", "*.5353", "*.*", "mDNSResponder:364"),
      udpRow("udp6", "*.5353", "*.*", "mDNSResponder:364"),
      udpRow("udp4", "192.168.1.20.61234", "17.253.4.125.123", "timed:301"),  // connected
      udpRow("udp4", "*.*", "*.*", "configd:88"),                              // port "*"
      udpRow("udp46", "*.443", "*.*", "Code Helper (Plugin):7001"),
      udpRow("icm6", "*.*", "*.*", "ping:4"),  // another protocol
  });
  // tcp46 and udp46 end in "6", so their "*" host becomes "::"; the zone is dropped from
  // "fe80::1%lo0".
  expectListenerCases({
      {"tcp run",
       tcp,
       Listeners{{Transport::tcp, "127.0.0.1", 631, 412},
                 {Transport::tcp, "::", 22, 1},
                 {Transport::tcp, "0.0.0.0", 22, 1},
                 {Transport::tcp, "fe80::1", 5353, 364},
                 {Transport::tcp, "::1", 8021, 5012},
                 {Transport::tcp, "127.0.0.1", 8021, 5012}}},
      {"udp run",
       udp,
       Listeners{{Transport::udp, "0.0.0.0", 5353, 364},
                 {Transport::udp, "::", 5353, 364},
                 {Transport::udp, "::", 443, 7001}}},
  });
}

// The same rows must parse alike whatever ends the lines, including multi-byte UTF-8 separators
// and blank lines between rows.
TEST(ParseNetstatListenersTest, CutsLinesAtEveryBreakAlike) {
  const std::vector<std::string> rows = {kBanner, kHeader,
                                         tcpRow("tcp4", "127.0.0.1.631", "LISTEN", "cupsd:412"),
                                         tcpRow("tcp6", "::1.631", "LISTEN", "cupsd:412")};
  const Listeners expected = {{Transport::tcp, "127.0.0.1", 631, 412},
                              {Transport::tcp, "::1", 631, 412}};
  for (const std::string end : {"\n", "\r\n", "\r", "\x0B", "\x0C", "\xC2\x85", "\xE2\x80\xA8",
                                "\xE2\x80\xA9", "\n\n  \n"}) {
    EXPECT_EQ(parseNetstatListeners(lines(rows, end)), expected) << ::testing::PrintToString(end);
  }
}

TEST(ParseNetstatListenersTest, ProcessTextSitsBetweenFixedAndTrailingColumns) {
  // Twelve fields ending in "process:pid", so no trailing columns; three more names below give
  // three.
  const std::string lastColumnHeader =
      "Proto Recv-Q Send-Q Local Address Foreign Address (state) rxbytes txbytes rhiwat shiwat "
      "process:pid";
  const std::string threeTrailingHeader = lastColumnHeader + " state options gencnt";
  // With kHeader's 8 trailing columns, the row cut to 12 fields is below the 8 + 11 = 19 needed;
  // in "name:88 tail" the colon is not in the last process field, so the ID is refused.
  expectListenerCases({
      {"process:pid last (T = 0): a name with two inner spaces",
       lines({lastColumnHeader, tcpRow("tcp4", "*.80", "LISTEN", "My  Web Server:88", "")}),
       Listeners{{Transport::tcp, "0.0.0.0", 80, 88}}},
      {"three trailing columns: the process text ends four fields from the end",
       lines({threeTrailingHeader,
              tcpRow("tcp4", "*.80", "LISTEN", "Web Server:88", " 00100 00000006 1c2d")}),
       Listeners{{Transport::tcp, "0.0.0.0", 80, 88}}},
      {"a colon inside the name: the last colon counts",
       lines({kHeader, tcpRow("tcp4", "*.80", "LISTEN", "a:b c:88")}),
       Listeners{{Transport::tcp, "0.0.0.0", 80, 88}}},
      {"the ID must be in the last field of the process text",
       lines({kHeader, tcpRow("tcp4", "*.80", "LISTEN", "name:88 tail")}), std::nullopt},
      {"too short for the trailing columns",
       lines({kHeader, tcpRow("tcp4", "*.80", "LISTEN", "", " 00100 00000006")}), std::nullopt},
      {"udp process text starts at field 10",
       lines({lastColumnHeader, "udp4 0 0 *.53 *.* 0 0 1 2 dns:53"}),
       Listeners{{Transport::udp, "0.0.0.0", 53, 53}}},
      {"tcp process text starts at field 11, so field 10 alone is too short",
       lines({lastColumnHeader, "tcp4 0 0 *.53 *.* LISTEN 0 0 1 dns:53"}), std::nullopt},
  });
}

TEST(ParseNetstatListenersTest, HeaderRules) {
  const std::string row = tcpRow("tcp4", "127.0.0.1.631", "LISTEN", "cupsd:412");
  // A header with no rows gives an empty list, not nothing; a repeated header row is skipped
  // because "Proto" is no known protocol.
  expectListenerCases({
      {"empty output", "", std::nullopt},
      {"only empty lines", "\n\r\n  \n", std::nullopt},
      {"no header", lines({kBanner, row}), std::nullopt},
      {"header needs the word and one space, case included",
       lines({"proto " + kHeader.substr(6), row}), std::nullopt},
      {"indented header is not a header", lines({" " + kHeader, row}), std::nullopt},
      {"no process:pid column (netstat without -v)",
       lines({"Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)",
              "tcp4       0      0  127.0.0.1.631          *.*                    LISTEN"}),
       std::nullopt},
      {"header on the last line", lines({kBanner, kHeader}), Listeners{}},
      {"rows before the header are ignored", lines({row, kHeader}), Listeners{}},
      {"repeated header rows are skipped", lines({kHeader, kHeader, row}),
       Listeners{{Transport::tcp, "127.0.0.1", 631, 412}}},
  });
}

TEST(ParseNetstatListenersTest, BadRowsAreSkippedOrMakeTheOutputUnparsable) {
  const auto out = [](const std::string& row) { return lines({kHeader, row}); };
  const Listeners none{};
  const Listeners port631{{Transport::tcp, "127.0.0.1", 631, 412}};
  // Number rules as the cases show: a leading plus is accepted, "-0" reads as 0, other negatives
  // and 4294967296 are refused. A five-field udp4 row fails although udp's listen field is the
  // fifth, since the six-field minimum holds for every protocol. In the tab case "tcp4" and the
  // next field form one first field, which no protocol matches.
  expectListenerCases({
      // Protocol first: unknown protocols are skipped however short.
      {"protocol case matters", out("TCP4 0 0 127.0.0.1.631"), none},
      {"bare tcp is not a protocol", out(tcpRow("tcp", "*.22", "LISTEN", "sshd:9")), none},
      // Then the field count.
      {"tcp4 with five fields", out("tcp4 0 0 127.0.0.1.631 *.*"), std::nullopt},
      {"udp4 with five fields", out("udp4 0 0 *.53 *.*"), std::nullopt},
      // Then the state: a non-listener is skipped even when the rest is malformed.
      {"ESTABLISHED with a bad ID", out(tcpRow("tcp4", "nohost.1", "ESTABLISHED", "x:y")), none},
      {"state must be exactly LISTEN", out(tcpRow("tcp4", "*.22", "listen", "sshd:9")), none},
      // Then the process ID, before the address: a LISTEN row with port "*" still needs one.
      {"bad ID with port *", out(tcpRow("tcp4", "*.*", "LISTEN", "x:y")), std::nullopt},
      {"no colon", out(tcpRow("tcp4", "127.0.0.1.631", "LISTEN", "cupsd412")), std::nullopt},
      {"empty ID", out(tcpRow("tcp4", "127.0.0.1.631", "LISTEN", "cupsd:")), std::nullopt},
      {"negative ID", out(tcpRow("tcp4", "127.0.0.1.631", "LISTEN", "cupsd:-5")), std::nullopt},
      {"ID above 32 bits", out(tcpRow("tcp4", "127.0.0.1.631", "LISTEN", "cupsd:4294967296")),
       std::nullopt},
      {"ID with a plus sign", out(tcpRow("tcp4", "127.0.0.1.631", "LISTEN", "cupsd:+412")),
       port631},
      {"ID -0 reads as 0", out(tcpRow("tcp4", "127.0.0.1.631", "LISTEN", "kernel:-0")),
       Listeners{{Transport::tcp, "127.0.0.1", 631, 0}}},
      // The address last.
      {"host name", out(tcpRow("tcp4", "localhost.631", "LISTEN", "cupsd:412")), std::nullopt},
      {"no dot", out(tcpRow("tcp4", "localhost", "LISTEN", "cupsd:412")), std::nullopt},
      {"empty port", out(tcpRow("tcp4", "127.0.0.1.", "LISTEN", "cupsd:412")), std::nullopt},
      {"port 65536", out(tcpRow("tcp4", "127.0.0.1.65536", "LISTEN", "cupsd:412")),
       std::nullopt},
      {"port 65535", out(tcpRow("tcp4", "127.0.0.1.65535", "LISTEN", "cupsd:412")),
       Listeners{{Transport::tcp, "127.0.0.1", 65535, 412}}},
      {"port +631", out(tcpRow("tcp4", "127.0.0.1.+631", "LISTEN", "cupsd:412")), port631},
      {"port 0 skipped", out(tcpRow("tcp4", "127.0.0.1.0", "LISTEN", "cupsd:412")), none},
      {"port * skipped", out(tcpRow("tcp4", "127.0.0.1.*", "LISTEN", "cupsd:412")), none},
      {"a tab is part of a field, not a separator",
       out("tcp4\t0 0 127.0.0.1.631 *.* LISTEN 0 0 1 1 cupsd:412" + kTrailing), none},
  });
}

TEST(SplitAddressAndPortTest, CutsAtTheLastDot) {
  struct Row {
    const char* address;
    const char* protocol;
    std::optional<HostAndPort> result;
  };
  const std::vector<Row> rows = {
      {"*.22", "tcp4", HostAndPort{"0.0.0.0", 22u}},
      {"*.22", "udp4", HostAndPort{"0.0.0.0", 22u}},
      {"*.22", "tcp46", HostAndPort{"::", 22u}},
      {"*.22", "tcp6", HostAndPort{"::", 22u}},
      {"*.*", "udp46", HostAndPort{"::", std::nullopt}},
      {"10.1.2.3.8080", "tcp4", HostAndPort{"10.1.2.3", 8080u}},
      {"fe80::aede:48ff:fe00:1122%en0.5353", "udp6", HostAndPort{"fe80::aede:48ff:fe00:1122",
                                                                   5353u}},
      {"::ffff:10.0.0.1.443", "tcp6", HostAndPort{"::ffff:10.0.0.1", 443u}},
      {"127.0.0.1.0", "tcp4", HostAndPort{"127.0.0.1", std::nullopt}},
      {"127.0.0.1", "tcp4", std::nullopt},  // the last dot leaves host "127.0.0"
      {"127.0.0.1.65536", "tcp4", std::nullopt},
      {"127.0.0.1.", "tcp4", std::nullopt},
      {"127.0.0.1.x", "tcp4", std::nullopt},
      {"**.22", "tcp4", std::nullopt},
      {"22", "tcp4", std::nullopt},
      {".22", "tcp4", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(splitAddressAndPort(r.address, r.protocol), r.result) << r.address;
  }
}

// "%%fe80::1%en0" skips two empty pieces before "fe80::1", while "%" keeps nothing and fails. The
// tests expect three-part and leading-zero IPv4 text and an embedded NUL after a valid address to
// be refused.
TEST(NormalizedHostTest, TrimsCutsTheZoneAndChecksSyntax) {
  struct Row {
    std::string host;
    std::optional<std::string> result;
  };
  const std::vector<Row> rows = {
      {"192.0.2.1", "192.0.2.1"},
      {"\t192.0.2.1\xC2\xA0", "192.0.2.1"},
      {"0:0:0:0:0:0:0:1", "0:0:0:0:0:0:0:1"},  // not re-formatted
      {"fe80::1%lo0", "fe80::1"},
      {"fe80::1%", "fe80::1"},
      {"%fe80::1", "fe80::1"},
      {"%%fe80::1%en0", "fe80::1"},
      {"%", std::nullopt},
      {"", std::nullopt},
      {"192.0.2.1\n", std::nullopt},  // line breaks are not trimmed
      {"192.0.2", std::nullopt},
      {"192.0.2.001", std::nullopt},
      {"localhost", std::nullopt},
      {std::string("192.0.2.1\0x", 11), std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(normalizedHost(r.host), r.result) << ::testing::PrintToString(r.host);
  }
}

// The fixed seed gives every run the same outputs, so a failure reproduces.
TEST(ParseNetstatListenersTest, AnyTextGivesWellFormedRowsOrUnparsable) {
  // Realistic lines, then damaged by deleting a span or splicing in raw bytes decoded with
  // replacement; every result must be rows of valid listeners or unparsable.
  std::mt19937 random(20261217);
  const auto pick = [&random](const std::vector<std::string>& from) {
    return from[random() % from.size()];
  };
  const std::vector<std::string> protocols = {"tcp4", "tcp6", "tcp46", "udp4", "udp46", "icm4"};
  const std::vector<std::string> addresses = {"*.22", "*.*", "127.0.0.1.631", "fe80::1%lo0.53",
                                              "::1.0", "10.0.0.1.65536", "host.80"};
  const std::vector<std::string> processes = {"sshd:9", "My  App:88", "x:", "a:b c:7", ":+1"};
  const std::vector<std::string> breaks = {"\n", "\r\n", "\r", "\xE2\x80\xA8", "\n\n"};
  int withRows = 0;
  for (int round = 0; round < 3000; ++round) {
    // One output in four starts without the header line.
    std::string output = random() % 4 == 0 ? "" : kHeader + pick(breaks);
    const int lineCount = static_cast<int>(random() % 12);
    for (int i = 0; i < lineCount; ++i) {
      std::string line = random() % 2 == 0
                             ? tcpRow(pick(protocols), pick(addresses),
                                      random() % 3 == 0 ? "CLOSED" : "LISTEN", pick(processes))
                             : udpRow(pick(protocols), pick(addresses),
                                      random() % 3 == 0 ? "1.2.3.4.5" : "*.*", pick(processes));
      // Deletes up to 39 characters from a random position; erase clamps the count at the line's
      // end, and every built row is non-empty.
      if (random() % 6 == 0) line.erase(random() % line.size(), random() % 40);
      if (random() % 6 == 0) {
        std::string raw(1 + random() % 4, '\0');
        // The cast keeps the low byte, so any byte value can occur.
        for (char& c : raw) c = static_cast<char>(random());
        line.insert(random() % (line.size() + 1), platform::decodeUTF8Replacing(raw));
      }
      output += line + pick(breaks);
    }
    const auto listeners = parseNetstatListeners(output);
    if (!listeners) continue;
    if (!listeners->empty()) ++withRows;
    // An address that normalizedHost returns unchanged is a numeric literal with no blanks or
    // zone.
    for (const NetstatListeningSocket& s : *listeners) {
      EXPECT_GE(s.localPort, 1u);
      EXPECT_LE(s.localPort, 65535u);
      EXPECT_EQ(normalizedHost(s.localAddress), s.localAddress);
    }
  }
  EXPECT_GT(withRows, 100);  // the damage must leave accepting paths reachable
}

}  // namespace
}  // namespace velk::inventory
