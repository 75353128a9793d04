/*
 * Turns one script line into the request text the filter parses, or into a reason to refuse it.
 * prepareRequest splits the line into words and, in flow and report lines, rewrites a pid= word
 * into process= with the hex audit token that the given LibProc returns for that pid. It then
 * joins the words with single spaces. The joined text must pass parseFlowSourceRequest, whose
 * reason is passed on unchanged. The parsed request must then pass undeliverable, which refuses an
 * event, direction or port that the parser accepts but that lies outside the ranges checked there.
 */
#include "tools/velk-flow-source/prepared_request.h"

#include <charconv>
#include <memory>
#include <vector>

#include "platform/foundation/hex_digit.h"
#include "platform/network_extension/flow_source_request.h"
#include "platform/network_extension/nw_host_endpoint.h"

namespace velk::tools {
namespace {

// A refusal carries no line to send, only `reason`.
PreparedRequest refused(std::string reason) { return {std::nullopt, std::move(reason)}; }

// The request's words split as the parser splits them (on single spaces).
std::vector<std::string> wordsOf(std::string_view line) {
  // Runs of spaces give no empty words. For "a  b" the first word is "a"; the rest, " b", starts
  // with a space, so nothing is added and one character is dropped, leaving "b". Leading and
  // trailing spaces go the same way, so the later join has single spaces.
  std::vector<std::string> words;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    if (space != 0) words.emplace_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

bool isPortNumber(const std::string& text) {
  // std::from_chars into an unsigned takes no sign, so "-1" and "https" fail, "443x" fails because
  // not all the text was used, and "99999" parses but exceeds 65535. Empty text is refused by the
  // first test.
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() &&
         value <= 65535;
}

// The flow a request carries, if any.
const platform::NEFilterFlow* flowOf(const platform::FlowSourceRequest& request) {
  // The flow stays owned by the request; the pointer is valid only while `request` is.
  if (const auto* newFlow = std::get_if<platform::FlowSourceNewFlow>(&request)) {
    return newFlow->flow.get();
  }
  if (const auto* report = std::get_if<platform::FlowSourceReport>(&request)) {
    return report->report.flow.get();
  }
  return nullptr;
}

// What the system never delivers in a request the filter would still read; empty when none.
std::string undeliverable(const platform::FlowSourceRequest& request) {
  // The event is checked before and apart from any flow, so "report event=9 ... noflow" is still
  // refused.
  if (const auto* report = std::get_if<platform::FlowSourceReport>(&request);
      report != nullptr && (report->report.event < platform::NEFilterReportEventNewFlow ||
                            report->report.event > platform::NEFilterReportEventStatistics)) {
    return "event: " + std::to_string(static_cast<long>(report->report.event)) +
           " is no report event (1 new flow, 2 data decision, 3 flow closed, 4 statistics)";
  }
  const platform::NEFilterFlow* flow = flowOf(request);
  if (flow == nullptr) return {};
  if (flow->direction() < platform::NETrafficDirectionAny ||
      flow->direction() > platform::NETrafficDirectionOutbound) {
    return "direction: " + std::to_string(static_cast<long>(flow->direction())) +
           " is no direction (0 any, 1 inbound, 2 outbound)";
  }
  // Only a socket flow whose remote endpoint is a host endpoint has its port checked; for any
  // other flow or endpoint a cast gives null and the port is skipped.
  const auto* socket = dynamic_cast<const platform::NEFilterSocketFlow*>(flow);
  const auto* host = socket != nullptr
                         ? dynamic_cast<const platform::NWHostEndpoint*>(socket->remoteEndpoint().get())
                         : nullptr;
  if (host != nullptr && !isPortNumber(host->port())) return "port: not a number from 0 to 65535";
  return {};
}

}  // namespace

PreparedRequest prepareRequest(std::string_view line, const platform::LibProc& processes) {
  std::vector<std::string> words = wordsOf(line);
  // Only flow and report lines have pid= rewritten. In any other line the words pass through
  // unchanged, so "start pid=4242" reaches the parser and is refused with the parser's reason.
  const bool carriesFlow = !words.empty() && (words[0] == "flow" || words[0] == "report");
  bool named = false;
  bool hasProcess = false;
  for (std::string& word : words) {
    if (!carriesFlow) break;
    // This test sees each word before any rewrite, so a process= word made from a pid does not
    // count; only one written in the line does.
    if (word.starts_with("process=")) hasProcess = true;
    if (!word.starts_with("pid=")) continue;
    const std::string_view text = std::string_view(word).substr(4);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // Empty text, a non-number, trailing characters as in "12x", a value too large for pid_t, and
    // anything at or below 0 all get this one reason, before the duplicate check.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || pid <= 0) {
      return refused("pid: not a process ID (a number above 0)");
    }
    if (named) return refused("\"pid\" is given twice");
    named = true;
    // The token comes from `processes`, so a test can supply its own process table; a pid with no
    // token is refused with its number.
    const auto token = processes.auditTokenForPid(pid);
    if (!token) return refused("pid: no running process has the ID " + std::to_string(pid));
    // The word is replaced in place, and the range loop does not visit it again.
    word = "process=" + platform::hexEncode(platform::auditTokenBytes(*token));
  }
  if (named && hasProcess) return refused("pid and process both name the process: give one");

  std::string request;
  for (const std::string& word : words) request += (request.empty() ? "" : " ") + word;
  std::string why;
  // On failure the parser writes its reason into `why`, which is returned as the refusal.
  const auto parsed = platform::parseFlowSourceRequest(request, &why);
  if (!parsed) return refused(why);
  if (std::string wrong = undeliverable(*parsed); !wrong.empty()) return refused(std::move(wrong));
  return {std::move(request), {}};
}

}  // namespace velk::tools
