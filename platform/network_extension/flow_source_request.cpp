#include "platform/network_extension/flow_source_request.h"

#include <charconv>
#include <map>
#include <vector>

namespace platform {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

std::string percentEncode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F && c != '%' && c != '=') {
      out.push_back(c);
    } else {
      out += {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
    }
  }
  return out;
}

std::optional<int> hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (text.size() - i < 3) return std::nullopt;
    const auto high = hexDigit(text[i + 1]);
    const auto low = hexDigit(text[i + 2]);
    if (!high || !low) return std::nullopt;
    out.push_back(static_cast<char>(*high * 16 + *low));
    i += 2;
  }
  return out;
}

std::string hexEncode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (const std::uint8_t byte : bytes) out += {kHex[byte >> 4], kHex[byte & 0x0F]};
  return out;
}

std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto high = hexDigit(text[i]);
    const auto low = hexDigit(text[i + 1]);
    if (!high || !low) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(*high * 16 + *low));
  }
  return bytes;
}

template <typename Integer>
std::optional<Integer> integer(std::string_view text) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    if (space != 0) out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return out;
}

using Fields = std::map<std::string, std::string, std::less<>>;

// A text of the line in a reason: in its line form, so that the reason stays one printable line.
std::string quoted(std::string_view text) { return "\"" + percentEncode(text) + "\""; }

// Says why a line is refused, for the person who wrote it: `why` may be null.
std::nullopt_t refuse(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return std::nullopt;
}

// key=value words, decoded; nothing on a malformed or repeated word.
std::optional<Fields> fieldsOf(const std::vector<std::string_view>& items, std::string* why) {
  Fields fields;
  for (const std::string_view item : items) {
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos || equals == 0) {
      return refuse(why, quoted(item) + " is not a KEY=VALUE field");
    }
    const std::string_view key = item.substr(0, equals);
    auto value = percentDecode(item.substr(equals + 1));
    if (!value) return refuse(why, quoted(key) + ": a % is not followed by two hex digits");
    if (!fields.emplace(std::string(key), std::move(*value)).second) {
      return refuse(why, quoted(key) + " is given twice");
    }
  }
  return fields;
}

std::optional<std::string> take(Fields& fields, std::string_view key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  std::string value = std::move(it->second);
  fields.erase(it);
  return value;
}

std::shared_ptr<const NEFilterFlow> flowOf(Fields fields, std::string* why) {
  const auto refused = [why](std::string text) {
    refuse(why, std::move(text));
    return nullptr;
  };
  NEFilterFlow::Properties properties;
  const auto id = take(fields, "id");
  if (!id) return refused("a flow needs id=UUID");
  const auto identifier = NSUUID::initWithUUIDString(*id);
  if (!identifier) return refused("id: " + quoted(*id) + " is not a UUID");
  properties.identifier = *identifier;
  if (const auto direction = take(fields, "direction")) {
    const auto value = integer<long>(*direction);
    if (!value) return refused("direction: " + quoted(*direction) + " is not a number");
    properties.direction = static_cast<NETrafficDirection>(*value);
  }
  for (const auto& [key, token] : {std::pair{"app", &properties.sourceAppAuditToken},
                                   std::pair{"process", &properties.sourceProcessAuditToken}}) {
    if (const auto text = take(fields, key)) {
      *token = hexDecode(*text);
      if (!*token) return refused(std::string(key) + ": not an even number of hex digits");
    }
  }
  const auto socket = take(fields, "socket").value_or("1");
  if (socket == "0") {
    if (!fields.empty()) {
      return refused(quoted(fields.begin()->first) + " is a field of socket flows (socket=0 given)");
    }
    return std::make_shared<const NEFilterFlow>(std::move(properties));
  }
  if (socket != "1") return refused("socket: " + quoted(socket) + " is neither 0 nor 1");

  NEFilterSocketFlow::SocketProperties endpoint;
  const auto host = take(fields, "host");
  const auto port = take(fields, "port");
  if (host.has_value() != port.has_value()) return refused("host and port go together");
  if (host) {
    endpoint.remoteEndpoint = NWHostEndpoint::endpointWithHostname(*host, *port);
    endpoint.remoteFlowEndpoint = nw_endpoint_create_host(*host, *port);
  }
  endpoint.remoteHostname = take(fields, "hostname");
  if (const auto protocol = take(fields, "protocol")) {
    const auto value = integer<int>(*protocol);
    if (!value) return refused("protocol: " + quoted(*protocol) + " is not a number");
    endpoint.socketProtocol = *value;
  }
  if (!fields.empty()) return refused("unknown field " + quoted(fields.begin()->first));
  return std::make_shared<const NEFilterSocketFlow>(std::move(properties), std::move(endpoint));
}

std::string fieldsText(const NEFilterFlow& flow) {
  std::string out = "id=" + flow.identifier().UUIDString() +
                    " direction=" + std::to_string(static_cast<long>(flow.direction()));
  if (flow.sourceAppAuditToken()) out += " app=" + hexEncode(*flow.sourceAppAuditToken());
  if (flow.sourceProcessAuditToken()) {
    out += " process=" + hexEncode(*flow.sourceProcessAuditToken());
  }
  const auto* socket = dynamic_cast<const NEFilterSocketFlow*>(&flow);
  if (socket == nullptr) return out + " socket=0";
  if (const auto host = std::dynamic_pointer_cast<const NWHostEndpoint>(socket->remoteEndpoint())) {
    out += " host=" + percentEncode(host->hostname()) + " port=" + percentEncode(host->port());
  }
  if (socket->remoteHostname()) out += " hostname=" + percentEncode(*socket->remoteHostname());
  out += " protocol=" + std::to_string(socket->socketProtocol());
  return out;
}

}  // namespace

std::optional<FlowSourceRequest> parseFlowSourceRequest(std::string_view line, std::string* why) {
  std::vector<std::string_view> items = words(line);
  if (items.empty()) return refuse(why, "an empty request");
  const std::string_view verb = items.front();
  items.erase(items.begin());
  if (verb == "start") {
    if (!items.empty()) return refuse(why, "start takes nothing after it");
    return FlowSourceStart{};
  }
  if (verb == "stop") {
    const auto reason = items.size() == 1 ? integer<long>(items[0]) : std::nullopt;
    if (!reason) return refuse(why, "stop takes one number, the reason");
    return FlowSourceStop{static_cast<NEProviderStopReason>(*reason)};
  }
  if (verb == "flow") {
    auto fields = fieldsOf(items, why);
    if (!fields) return std::nullopt;
    auto flow = flowOf(std::move(*fields), why);
    if (flow == nullptr) return std::nullopt;
    return FlowSourceNewFlow{std::move(flow)};
  }
  if (verb == "report") {
    const bool noFlow = !items.empty() && items.back() == "noflow";
    if (noFlow) items.pop_back();
    auto fields = fieldsOf(items, why);
    if (!fields) return std::nullopt;
    NEFilterReport report;
    const auto event = take(*fields, "event");
    const auto out = take(*fields, "out");
    const auto in = take(*fields, "in");
    if (!event || !out || !in) return refuse(why, "a report needs event=N out=N in=N");
    const auto eventValue = integer<long>(*event);
    const auto outValue = integer<std::int64_t>(*out);
    const auto inValue = integer<std::int64_t>(*in);
    if (!eventValue || !outValue || !inValue) {
      return refuse(why, "event, out and in of a report are numbers");
    }
    report.event = static_cast<NEFilterReportEvent>(*eventValue);
    report.bytesOutboundCount = *outValue;
    report.bytesInboundCount = *inValue;
    if (noFlow) {
      if (!fields->empty()) return refuse(why, "a report of noflow has no flow fields");
    } else {
      report.flow = flowOf(std::move(*fields), why);
      if (report.flow == nullptr) return std::nullopt;
    }
    return FlowSourceReport{std::move(report)};
  }
  return refuse(why, quoted(verb) + " is not a request (start, stop, flow, report)");
}

std::string formatFlowSourceRequest(const FlowSourceRequest& request) {
  if (std::holds_alternative<FlowSourceStart>(request)) return "start";
  if (const auto* stop = std::get_if<FlowSourceStop>(&request)) {
    return "stop " + std::to_string(static_cast<long>(stop->reason));
  }
  if (const auto* flow = std::get_if<FlowSourceNewFlow>(&request)) {
    return "flow " + fieldsText(*flow->flow);
  }
  const NEFilterReport& report = std::get<FlowSourceReport>(request).report;
  std::string out = "report event=" + std::to_string(static_cast<long>(report.event)) +
                    " out=" + std::to_string(report.bytesOutboundCount) +
                    " in=" + std::to_string(report.bytesInboundCount);
  return out + " " + (report.flow == nullptr ? std::string("noflow") : fieldsText(*report.flow));
}

std::string formatVerdict(const NEFilterNewFlowVerdict& verdict) {
  if (verdict.decision() == NEFilterNewFlowVerdict::Decision::kDrop) return "drop";
  return std::string("allow report=") + (verdict.shouldReport() ? "1" : "0") +
         " frequency=" + std::to_string(static_cast<long>(verdict.statisticsReportFrequency()));
}

}  // namespace platform
