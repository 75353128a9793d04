#pragma once

// The format language of log entries: a printf subset with os_log's privacy qualifiers.
//
//   %s %{public}s %{private}s           text; private unless marked public
//   %d %i %u with length l, ll or z     integer; public unless marked private
//   %%                                  a percent sign
//
// A format is checked against its argument types at compile time (see LogFormat), so a wrong
// argument count or a text passed for an integer is a build error, not a garbled entry.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

enum class LogArgumentKind { text, integer };

// One conversion of a format, as it stands in the text.
struct LogSpecifier {
  LogArgumentKind kind = LogArgumentKind::text;
  bool isPrivate = true;
  bool isUnsigned = false;  // %u: the 64 bits are shown as an unsigned number
  std::size_t begin = 0;    // offset of the '%'
  std::size_t end = 0;      // one past the conversion character
};

// Calls `onSpecifier(const LogSpecifier&)` for each conversion in order. Returns false when the
// format is malformed (unknown qualifier, length or conversion, or a lone '%' at the end).
template <typename OnSpecifier>
constexpr bool scanLogFormat(std::string_view format, OnSpecifier&& onSpecifier) {
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    LogSpecifier spec;
    spec.begin = i++;
    if (i < format.size() && format[i] == '%') {
      ++i;
      continue;
    }
    std::optional<bool> privacy;
    if (i < format.size() && format[i] == '{') {
      const std::size_t close = format.find('}', i);
      if (close == std::string_view::npos) return false;
      const std::string_view qualifier = format.substr(i + 1, close - i - 1);
      if (qualifier == "public") {
        privacy = false;
      } else if (qualifier == "private") {
        privacy = true;
      } else {
        return false;
      }
      i = close + 1;
    }
    if (format.substr(i, 2) == "ll") {
      i += 2;
    } else if (i < format.size() && (format[i] == 'l' || format[i] == 'z')) {
      ++i;
    }
    if (i >= format.size()) return false;
    switch (format[i]) {
      case 's':
        if (spec.begin + 1 != i && format[i - 1] != '}') return false;  // no length on text
        spec.kind = LogArgumentKind::text;
        spec.isPrivate = privacy.value_or(true);
        break;
      case 'd':
      case 'i':
      case 'u':
        spec.kind = LogArgumentKind::integer;
        spec.isPrivate = privacy.value_or(false);
        spec.isUnsigned = format[i] == 'u';
        break;
      default:
        return false;
    }
    spec.end = ++i;
    onSpecifier(spec);
  }
  return true;
}

template <typename T>
concept LogTextArgument = std::convertible_to<const T&, std::string_view>;

template <typename T>
concept LogIntegerArgument = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <typename T>
consteval LogArgumentKind logArgumentKindOf() {
  using U = std::remove_cvref_t<T>;
  static_assert(LogTextArgument<U> || LogIntegerArgument<U>,
                "log arguments are text (string, string_view, const char*) or integers");
  return LogTextArgument<U> ? LogArgumentKind::text : LogArgumentKind::integer;
}

namespace detail {
// Not constexpr: reaching it during constant evaluation is what turns a bad format into a
// compile error naming this function.
void logFormatDoesNotMatchArguments();
}  // namespace detail

// Whether `text` is a well-formed format whose conversions take `Args` in order.
template <typename... Args>
constexpr bool logFormatMatches(std::string_view text) {
  constexpr LogArgumentKind kinds[] = {logArgumentKindOf<Args>()..., LogArgumentKind::text};
  std::size_t count = 0;
  bool matches = true;
  const bool wellFormed = scanLogFormat(text, [&](const LogSpecifier& spec) {
    if (count >= sizeof...(Args) || kinds[count] != spec.kind) matches = false;
    ++count;
  });
  return wellFormed && matches && count == sizeof...(Args);
}

// A format text checked against the argument types `Args` when the program is compiled.
template <typename... Args>
class LogFormat {
 public:
  template <typename Text>
    requires std::convertible_to<const Text&, std::string_view>
  consteval LogFormat(const Text& text) : text_(text) {  // NOLINT: implicit by design
    if (!logFormatMatches<Args...>(text_)) detail::logFormatDoesNotMatchArguments();
  }

  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// One argument as a log entry keeps it.
struct LogArgument {
  LogArgumentKind kind = LogArgumentKind::text;
  std::string text;           // when kind is text
  std::int64_t integer = 0;   // when kind is integer
  bool isPrivate = true;

  static LogArgument makeText(std::string value, bool isPrivate) {
    return LogArgument{LogArgumentKind::text, std::move(value), 0, isPrivate};
  }
  static LogArgument makeInteger(std::int64_t value, bool isPrivate) {
    return LogArgument{LogArgumentKind::integer, {}, value, isPrivate};
  }

  friend bool operator==(const LogArgument&, const LogArgument&) = default;
};

// The message of an entry with its arguments put in; private arguments read "<private>" unless
// `revealPrivate` is set (an administrator's setting, or a test that checks what an entry said).
std::string renderLogMessage(std::string_view format, const std::vector<LogArgument>& arguments,
                             bool revealPrivate = false);

// Arguments in the form an entry keeps, with each argument's privacy read from `format`.
template <typename... Args>
std::vector<LogArgument> makeLogArguments(std::string_view format, const Args&... args) {
  std::vector<LogArgument> out;
  out.reserve(sizeof...(Args));
  auto add = [&out]<typename T>(const T& arg) {
    if constexpr (std::is_pointer_v<T>) {
      // As printf-style loggers do, a null C string reads "(null)" rather than crashing.
      out.push_back(LogArgument::makeText(arg != nullptr ? std::string(arg) : "(null)", true));
    } else if constexpr (LogTextArgument<T>) {
      out.push_back(LogArgument::makeText(std::string(std::string_view(arg)), true));
    } else {
      out.push_back(LogArgument::makeInteger(static_cast<std::int64_t>(arg), false));
    }
  };
  (add(args), ...);
  static_cast<void>(add);  // unused when there are no arguments
  std::size_t index = 0;
  scanLogFormat(format, [&](const LogSpecifier& spec) {
    if (index < out.size()) out[index].isPrivate = spec.isPrivate;
    ++index;
  });
  return out;
}

}  // namespace platform
