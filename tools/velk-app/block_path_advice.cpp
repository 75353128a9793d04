/*
 * Checks a path meant for the filter's block list and says what the person should know about it.
 * adviseBlockPath runs its checks in a fixed order: a path with ill-formed UTF-8 is refused
 * outright, and otherwise warnings come from whyNotBlockable, from a U+FFFD in the text, and from
 * what the file system holds at the path now. Most checks return at the first one that applies.
 * printablePath escapes paths for these messages. sameProgramAs and programsKept compare paths by
 * canonicalPathKey and skip any path isBlockablePath rejects.
 */
#include "tools/velk-app/block_path_advice.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "common/blockable_path.h"
#include "platform/foundation/unicode_text.h"

namespace velk::tools {
namespace {

// Four characters plus the terminating NUL fit in five bytes; 0xff becomes \xff.
std::string hexByte(unsigned char byte) {
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02x", byte);
  return text;
}

// The offset of the first byte that does not belong to a well-formed UTF-8 sequence.
std::optional<std::size_t> firstIllFormedByte(std::string_view text) {
  // decodeNextScalar advances offset past each sequence it reads. For "/opt/sl\xFFp" the loop
  // stops with start 7.
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    const char32_t scalar = platform::decodeNextScalar(text, offset);
    // U+FFFD itself is three well-formed bytes; anything else decoding to it is ill-formed.
    if (scalar == platform::kReplacementCharacter && text.substr(start, 3) != "\xEF\xBF\xBD") {
      return start;
    }
  }
  return std::nullopt;
}

// The switch returns for every named reason, so the empty string after it is reached only by a
// reason value outside them.
std::string whyLeftOut(const UnblockablePath& why) {
  switch (why.reason) {
    case UnblockablePath::Reason::notAbsolute:
      return "the filter leaves it out of its block list: it is not an absolute path";
    case UnblockablePath::Reason::parentReference:
      return "the filter leaves it out of its block list: it contains /../";
    case UnblockablePath::Reason::protectedPrefix:
      return "the filter leaves it out of its block list: programs under " +
             std::string(why.protectedPrefix) + " belong to the operating system and are never "
             "blocked (of /usr/, only /usr/local/ is open to blocking)";
  }
  return {};
}

}  // namespace

// A genuine U+FFFD is kept as its three bytes, while each byte of an ill-formed sequence is
// escaped separately. A control character is a single ASCII byte, so its scalar value is also its
// byte; "\n" becomes \x0a.
std::string printablePath(std::string_view path) {
  std::string out;
  std::size_t offset = 0;
  while (offset < path.size()) {
    const std::size_t start = offset;
    const char32_t scalar = platform::decodeNextScalar(path, offset);
    const std::string_view bytes = path.substr(start, offset - start);
    if (scalar == platform::kReplacementCharacter && bytes != "\xEF\xBF\xBD") {
      for (const char c : bytes) out += hexByte(static_cast<unsigned char>(c));
    } else if (scalar < 0x20 || scalar == 0x7f) {
      out += hexByte(static_cast<unsigned char>(scalar));
    } else {
      out.append(bytes);
    }
  }
  return out;
}

BlockPathAdvice adviseBlockPath(const std::string& path) {
  BlockPathAdvice advice;
  // Refusal comes first, and the advice then carries no warnings, because a path that is not UTF-8
  // cannot reach a block list at all.
  if (const auto bad = firstIllFormedByte(path)) {
    advice.refusal = "the byte " + hexByte(static_cast<unsigned char>(path[*bad])) +
                     " at offset " + std::to_string(*bad) + " is not UTF-8, and a block list holds UTF-8 text only. The filter sees such "
                     "a program's path with U+FFFD in place of each such sequence; to block it, "
                     "give the program a UTF-8 name (rename it, or start it through a hard link "
                     "with one) and block that name";
    return advice;
  }
  if (const auto why = whyNotBlockable(path)) {
    advice.warnings.push_back(whyLeftOut(*why));
    return advice;  // nothing about the file matters when the filter leaves the path out
  }
  // This warning does not return, so the file checks below still add their own warning after it.
  if (path.find("\xEF\xBF\xBD") != std::string::npos) {
    advice.warnings.push_back(
        "it holds U+FFFD, which the filter sees in place of every byte sequence of a path that "
        "is not UTF-8: this entry blocks every program whose path differs from it only there");
  }
  std::error_code error;
  // symlink_status does not follow a final link, so a dangling link still counts as existing here.
  // The error_code overload reports failure without throwing.
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::exists(status)) {
    advice.warnings.push_back(
        "no file is there now: it is blocked only once a program runs from exactly this path");
    return advice;
  }
  if (std::filesystem::is_directory(status)) {
    advice.warnings.push_back("it is a folder: the filter blocks programs by their own path, "
                              "so no program in the folder is blocked");
    return advice;
  }
  // canonical follows every link, the last one and any in a parent folder, and it fails when one
  // of them leads nowhere.
  const auto target = std::filesystem::canonical(path, error);
  // The path is a link whose target cannot be resolved, so the advice names where it points. A
  // failure on a path that is not a link passes through with no warning, because of the !error
  // test below.
  if (error && std::filesystem::is_symlink(status)) {
    const auto linked = std::filesystem::read_symlink(path, error);
    advice.warnings.push_back("it is a symbolic link to " + printablePath(linked.string()) +
                              ", where there is no file now: a program started through the link "
                              "would run from there, and the filter would see that path");
    return advice;
  }
  // A resolved path that differs from the one given means a link lies somewhere along the way;
  // root_/linked-folder/tool resolves to root_/folder/tool.
  if (!error && target.string() != path) {
    std::string warning = (std::filesystem::is_symlink(status) ? "it is a symbolic link to "
                                                               : "it lies under a symbolic "
                                                                 "link; the file is ") +
                          printablePath(target.string()) +
                          ": a program started through the link runs from there, and the filter "
                          "sees that path, so block it instead";
    // A link such as one to /bin/sh resolves to a path the filter never blocks, so blocking the
    // target would not help either.
    if (!isBlockablePath(target.string())) warning += " (a path the filter never blocks)";
    advice.warnings.push_back(std::move(warning));
  }
  return advice;
}

// Returns the earliest match in the order of earlier. A decomposed "cafe\xCC\x81" matches a
// composed "caf\xC3\xA9" because both give the same key.
std::optional<std::string> sameProgramAs(const std::string& path,
                                         const std::vector<std::string>& earlier) {
  if (!isBlockablePath(path)) return std::nullopt;
  const std::string key = canonicalPathKey(path);
  for (const std::string& other : earlier) {
    if (isBlockablePath(other) && canonicalPathKey(other) == key) return other;
  }
  return std::nullopt;
}

// Each key counts once. {composed, decomposed, /usr/bin/sleep, /opt/tool, /opt/tool} gives 2:
// sleep is left out, and the other four give two keys.
std::size_t programsKept(const std::vector<std::string>& paths) {
  std::unordered_set<std::string> keys;
  for (const std::string& path : paths) {
    if (isBlockablePath(path)) keys.insert(canonicalPathKey(path));
  }
  return keys.size();
}

}  // namespace velk::tools
