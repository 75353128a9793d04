/*
 * Reads and writes the one-line requests of the flow source protocol. parseFlowSourceRequest
 * splits a line into words and takes the first as the verb. For flow and report it collects
 * key=value words into Fields, which decodes each value only when asked, and flowOf builds an
 * NEFilterFlow or NEFilterSocketFlow from them. Every refusal goes through refuse(), which fills
 * the optional reason. formatFlowSourceRequest and fieldsText write the same fields back,
 * percent-encoding texts so that a formatted line parses back.
 */
#include "platform/network_extension/flow_source_request.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <vector>

#include "platform/foundation/hex_digit.h"

namespace platform {
namespace {

// Keeps bytes from 0x21 to 0x7E except % and =, and turns everything else into %XX with upper-case
// digits. Example: "a host%=\n" becomes a%20host%25%3D%0A, which has no blank, so the value stays
// one word and its first = still ends the key.
std::string percentEncode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F && c != '%' && c != '=') {
      out.push_back(c);
    } else {
      out += {'%', kUpperHexDigits[byte >> 4], kUpperHexDigits[byte & 0x0F]};
    }
  }
  return out;
}

// The text of a percent-encoded value; a value without escapes is used as it stands, so that
// only escaped texts cost a copy (into `storage`).
std::optional<std::string_view> percentDecode(std::string_view text, std::string& storage) {
  if (text.find('%') == std::string_view::npos) return text;
  storage.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      storage.push_back(text[i]);
      continue;
    }
    // A % needs two more characters, so "%4" at the end leaves only two characters from i and is
    // refused.
    if (text.size() - i < 3) return std::nullopt;
    const int high = hexDigitValue(text[i + 1]);
    const int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Example: %3D gives 3 << 4 | 13 = 0x3D, the = sign.
    storage.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return std::string_view(storage);
}

std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
  // An empty text decodes to an empty vector, which a caller keeps as a present but empty token.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hexDigitValue(text[2 * i]);
    const int low = hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

template <typename Integer>
std::optional<Integer> integer(std::string_view text) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12x", an empty text, a value outside the type's range and
  // a leading + all fail, since from_chars accepts none of them.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A text of the line in a reason: in its line form, so that the reason stays one printable line.
std::string quoted(std::string_view text) { return "\"" + percentEncode(text) + "\""; }

// Says why a line is refused, for the person who wrote it: `why` may be null.
std::nullopt_t refuse(std::string* why, std::string text) {
  // Returns nullopt_t, so a caller can return refuse(...) from any function that returns an
  // optional.
  if (why != nullptr) *why = std::move(text);
  return std::nullopt;
}

// The keys of request fields; a line with any other key is refused.
enum class Key { kId, kSocket, kDirection, kApp, kProcess, kHost, kPort, kHostname, kProtocol,
                 // The order matters: id..protocol are the fields of a flow, host..protocol belong
                 // only to socket flows, and event..in only to reports. firstOf() scans these
                 // ranges by number, and kKeyNames must follow the same order.
                 kEvent, kOut, kIn, kCount };
constexpr std::array<std::string_view, static_cast<std::size_t>(Key::kCount)> kKeyNames = {
    "id", "socket", "direction", "app", "process", "host", "port", "hostname", "protocol",
    "event", "out", "in"};
// The fields of a socket flow, and those of a report itself.
constexpr Key kFirstSocketKey = Key::kHost;
constexpr Key kLastFlowKey = Key::kProtocol;
constexpr Key kFirstReportKey = Key::kEvent;

std::string_view nameOf(Key key) { return kKeyNames[static_cast<std::size_t>(key)]; }

// The words of a line, split at blanks (runs of them too), at most as many as a request can
// have: a verb, each key once and "noflow". Filled in place: a request is read for every flow.
struct Words {
  // A verb, each of the twelve keys once, and noflow make fourteen words.
  static constexpr std::size_t kMax = static_cast<std::size_t>(Key::kCount) + 2;
  std::array<std::string_view, kMax> items;
  std::size_t count = 0;

  bool read(std::string_view line, std::string* why) {
    while (!line.empty()) {
      const std::size_t space = line.find(' ');
      // A space at position 0 is a leading blank or part of a run, and it adds no empty word; for
      // example, "stop  3" gives stop and 3.
      if (space != 0) {
        if (count == kMax) {
          refuse(why, "too many fields for one request");
          return false;
        }
        items[count++] = line.substr(0, space);
      }
      // npos means the last word was just taken, while a trailing blank instead leaves an empty
      // line that ends the loop.
      if (space == std::string_view::npos) break;
      line.remove_prefix(space + 1);
    }
    return true;
  }
};

// key=value words by key, still percent-encoded; each is decoded (and checked) when read.
// Filled in place, as the words are.
class Fields {
 public:
  // False on a malformed word, an unknown key or a repeated one.
  bool read(std::span<const std::string_view> items, std::string* why) {
    for (const std::string_view item : items) {
      const std::size_t equals = item.find('=');
      // equals == 0 refuses a word like =x whose key is empty. The value runs to the end of the
      // word, so it may hold further = signs.
      if (equals == std::string_view::npos || equals == 0) {
        refuse(why, quoted(item) + " is not a KEY=VALUE field");
        return false;
      }
      const std::string_view key = item.substr(0, equals);
      const auto* name = std::find(kKeyNames.begin(), kKeyNames.end(), key);
      if (name == kKeyNames.end()) {
        refuse(why, "unknown field " + quoted(key));
        return false;
      }
      const auto index = static_cast<std::size_t>(name - kKeyNames.begin());
      if (has(static_cast<Key>(index))) {
        refuse(why, quoted(key) + " is given twice");
        return false;
      }
      // Twelve keys fit in the 32-bit mask, and the value is stored still encoded until text()
      // decodes it.
      present_ |= 1U << index;
      values_[index] = item.substr(equals + 1);
    }
    return true;
  }

  bool has(Key key) const { return (present_ >> static_cast<std::size_t>(key) & 1U) != 0; }
  // The first key in first..last that is present.
  std::optional<Key> firstOf(Key first, Key last) const {
    for (auto key = static_cast<std::size_t>(first); key <= static_cast<std::size_t>(last); ++key) {
      if (has(static_cast<Key>(key))) return static_cast<Key>(key);
    }
    return std::nullopt;
  }

  // The decoded value: absent (nullopt inside) when the key is not there; nothing at all, with
  // the reason, when its escapes are malformed. The view lives as long as this object and the
  // line.
  std::optional<std::optional<std::string_view>> text(Key key, std::string* why) {
    // There are three outcomes: an empty inner optional when the key is absent, nullopt with a
    // reason when an escape is malformed, and the text otherwise. Each key decodes into its own
    // storage_ slot, so views of different keys do not overwrite each other.
    if (!has(key)) return std::optional<std::string_view>();
    const auto index = static_cast<std::size_t>(key);
    auto decoded = percentDecode(values_[index], storage_[index]);
    if (!decoded) return refuse(why, quoted(nameOf(key)) + ": a % is not followed by two hex digits");
    return std::optional<std::string_view>(*decoded);
  }

 private:
  std::uint32_t present_ = 0;  // a bit for each key given
  std::array<std::string_view, static_cast<std::size_t>(Key::kCount)> values_;
  std::array<std::string, static_cast<std::size_t>(Key::kCount)> storage_;
};

// Reads the field into `out` when present; false, with the reason, when it is not a number.
template <typename Integer>
bool readInteger(Fields& fields, Key key, Integer& out, std::string* why) {
  const auto text = fields.text(key, why);
  if (!text) return false;
  // An absent field leaves `out` at the caller's default.
  if (!*text) return true;
  const auto value = integer<Integer>(**text);
  if (!value) {
    refuse(why, std::string(nameOf(key)) + ": " + quoted(**text) + " is not a number");
    return false;
  }
  out = *value;
  return true;
}

std::shared_ptr<const NEFilterFlow> flowOf(Fields& fields, std::string* why) {
  const auto refused = [why](std::string text) {
    refuse(why, std::move(text));
    return nullptr;
  };
  const auto id = fields.text(Key::kId, why);
  if (!id) return nullptr;
  if (!*id) return refused("a flow needs id=UUID");
  const auto identifier = NSUUID::initWithUUIDString(**id);
  if (!identifier) return refused("id: " + quoted(**id) + " is not a UUID");
  // Named here, so that no random identifier is made only to be replaced.
  NEFilterFlow::Properties properties{
      .identifier = *identifier, .sourceAppAuditToken = {}, .sourceProcessAuditToken = {}};
  // Starts from the properties' own direction, so a line without direction= keeps it.
  long direction = properties.direction;
  if (!readInteger(fields, Key::kDirection, direction, why)) return nullptr;
  properties.direction = static_cast<NETrafficDirection>(direction);
  // app and process are decoded the same way, each into its own optional token, and a present
  // empty value gives an empty token.
  for (const auto& [key, token] : {std::pair{Key::kApp, &properties.sourceAppAuditToken},
                                   std::pair{Key::kProcess, &properties.sourceProcessAuditToken}}) {
    const auto text = fields.text(key, why);
    if (!text) return nullptr;
    if (*text) {
      *token = hexDecode(**text);
      if (!*token) return refused(std::string(nameOf(key)) + ": not an even number of hex digits");
    }
  }
  const auto socket = fields.text(Key::kSocket, why);
  if (!socket) return nullptr;
  // socket defaults to 1, so a line with no socket= field describes a socket flow.
  const std::string_view socketText = socket->value_or("1");
  if (socketText == "0") {
    // A plain flow carries none of host, port, hostname and protocol, and the first of them given
    // is named in the refusal.
    if (const auto key = fields.firstOf(kFirstSocketKey, kLastFlowKey)) {
      return refused(quoted(nameOf(*key)) + " is a field of socket flows (socket=0 given)");
    }
    return std::make_shared<const NEFilterFlow>(std::move(properties));
  }
  if (socketText != "1") return refused("socket: " + quoted(socketText) + " is neither 0 nor 1");

  NEFilterSocketFlow::SocketProperties endpoint;
  const auto host = fields.text(Key::kHost, why);
  const auto port = fields.text(Key::kPort, why);
  const auto hostname = fields.text(Key::kHostname, why);
  // All three are decoded before any failure is checked, so when several are malformed the reason
  // names the last of them.
  if (!host || !port || !hostname) return nullptr;
  // Both endpoint forms are built from the same host and port, so one without the other is
  // refused.
  if (host->has_value() != port->has_value()) return refused("host and port go together");
  if (*host) {
    endpoint.remoteEndpoint =
        NWHostEndpoint::endpointWithHostname(std::string(**host), std::string(**port));
    endpoint.remoteFlowEndpoint = nw_endpoint_create_host(std::string(**host), std::string(**port));
  }
  if (*hostname) endpoint.remoteHostname = std::string(**hostname);
  if (!readInteger(fields, Key::kProtocol, endpoint.socketProtocol, why)) return nullptr;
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
  // Only a remote endpoint that is an NWHostEndpoint is written, so any other kind of endpoint is
  // absent from the line.
  if (const auto host = std::dynamic_pointer_cast<const NWHostEndpoint>(socket->remoteEndpoint())) {
    out += " host=" + percentEncode(host->hostname()) + " port=" + percentEncode(host->port());
  }
  if (socket->remoteHostname()) out += " hostname=" + percentEncode(*socket->remoteHostname());
  out += " protocol=" + std::to_string(socket->socketProtocol());
  return out;
}

}  // namespace

std::optional<FlowSourceRequest> parseFlowSourceRequest(std::string_view line, std::string* why) {
  Words words;
  if (!words.read(line, why)) return std::nullopt;
  if (words.count == 0) return refuse(why, "an empty request");
  const std::string_view verb = words.items[0];
  auto items = std::span<const std::string_view>(words.items).subspan(1, words.count - 1);
  if (verb == "start") {
    if (!items.empty()) return refuse(why, "start takes nothing after it");
    return FlowSourceStart{};
  }
  if (verb == "stop") {
    // Takes exactly one word, which must be a whole number, so "stop" and "stop x" are both
    // refused.
    const auto reason = items.size() == 1 ? integer<long>(items[0]) : std::nullopt;
    if (!reason) return refuse(why, "stop takes one number, the reason");
    return FlowSourceStop{static_cast<NEProviderStopReason>(*reason)};
  }
  if (verb == "flow") {
    Fields fields;
    if (!fields.read(items, why)) return std::nullopt;
    // Fields::read accepts all twelve keys, so report keys on a flow line are refused here with
    // the same wording as unknown keys.
    if (const auto key = fields.firstOf(kFirstReportKey, Key::kIn)) {
      return refuse(why, "unknown field " + quoted(nameOf(*key)));
    }
    auto flow = flowOf(fields, why);
    if (flow == nullptr) return std::nullopt;
    return FlowSourceNewFlow{std::move(flow)};
  }
  if (verb == "report") {
    // noflow counts only as the last word; anywhere else it reaches Fields::read and is refused as
    // not a KEY=VALUE field.
    const bool noFlow = !items.empty() && items.back() == "noflow";
    if (noFlow) items = items.first(items.size() - 1);
    Fields fields;
    if (!fields.read(items, why)) return std::nullopt;
    if (!fields.has(Key::kEvent) || !fields.has(Key::kOut) || !fields.has(Key::kIn)) {
      return refuse(why, "a report needs event=N out=N in=N");
    }
    NEFilterReport report;
    long event = 0;
    // No reason is asked of readInteger, because one phrase covers all three numbers.
    if (!readInteger(fields, Key::kEvent, event, nullptr) ||
        !readInteger(fields, Key::kOut, report.bytesOutboundCount, nullptr) ||
        !readInteger(fields, Key::kIn, report.bytesInboundCount, nullptr)) {
      return refuse(why, "event, out and in of a report are numbers");
    }
    report.event = static_cast<NEFilterReportEvent>(event);
    if (noFlow) {
      // Any field from id through protocol next to noflow is refused.
      if (fields.firstOf(Key::kId, kLastFlowKey)) {
        return refuse(why, "a report of noflow has no flow fields");
      }
    } else {
      report.flow = flowOf(fields, why);
      if (report.flow == nullptr) return std::nullopt;
    }
    return FlowSourceReport{std::move(report)};
  }
  return refuse(why, quoted(verb) + " is not a request (start, stop, flow, report)");
}

// Checks each alternative in turn, leaving the report as the only one for std::get. Example: a
// report without a flow reads "report event=3 out=1 in=2 noflow".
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
  // A drop carries nothing else, while an allow gives report as 0 or 1 and the statistics
  // frequency as a number.
  if (verdict.decision() == NEFilterNewFlowVerdict::Decision::kDrop) return "drop";
  return std::string("allow report=") + (verdict.shouldReport() ? "1" : "0") +
         " frequency=" + std::to_string(static_cast<long>(verdict.statisticsReportFrequency()));
}

}  // namespace platform
