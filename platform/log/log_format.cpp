/*
 * Builds an entry's final text by letting scanLogFormat walk the conversions. Literal text between
 * them is copied, and each conversion takes the next argument in order. A private argument is
 * replaced by a placeholder unless revealing is asked for. A malformed format is returned as
 * written.
 */
#include "platform/log/log_format.h"

namespace platform {

namespace detail {
void logFormatDoesNotMatchArguments() {}
}  // namespace detail

std::string renderLogMessage(std::string_view format, const std::vector<LogArgument>& arguments,
                             bool revealPrivate) {
  std::string out;
  out.reserve(format.size() + 16 * arguments.size());
  std::size_t index = 0;
  std::size_t copied = 0;
  // `copied` marks the end of the text already emitted. For the pair "%%", the first '%' is pushed
  // and the second skipped, so "100%%" gives "100%".
  auto copyLiteral = [&](std::size_t upTo) {
    // Literal text between conversions; "%%" collapses to one '%'.
    for (std::size_t i = copied; i < upTo; ++i) {
      out.push_back(format[i]);
      if (format[i] == '%' && i + 1 < upTo && format[i + 1] == '%') ++i;
    }
  };
  const bool wellFormed = scanLogFormat(format, [&](const LogSpecifier& spec) {
    copyLiteral(spec.begin);
    copied = spec.end;
    // More conversions than arguments gives a placeholder instead of reading past the vector.
    if (index >= arguments.size()) {
      out.append("<missing>");
      return;
    }
    const LogArgument& argument = arguments[index++];
    if (argument.isPrivate && !revealPrivate) {
      out.append("<private>");
    } else if (argument.kind == LogArgumentKind::text) {
      out.append(argument.text);
    } else {
      const std::int64_t number = argument.integer;
      // %u reads the same 64 bits as unsigned, so a stored -1 prints as 18446744073709551615.
      out.append(spec.isUnsigned ? std::to_string(static_cast<std::uint64_t>(number))
                                 : std::to_string(number));
    }
  });
  // Whatever conversions were already rendered into `out` are discarded.
  if (!wellFormed) return std::string(format);  // formats are checked at compile time; be safe anyway
  // Copies the literal text after the last conversion, or all of the format when it has none.
  copyLiteral(format.size());
  return out;
}

}  // namespace platform
