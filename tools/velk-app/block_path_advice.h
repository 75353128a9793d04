// What a person should know about a path given to `velk-app filter --block` before it reaches the
// filter: whether it can be put in a block list at all, and whether the filter will block the
// program the person means by it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::tools {

struct BlockPathAdvice {
  // Why the path cannot go into a block list at all; nothing when it can.
  std::optional<std::string> refusal;
  // What to know about a path that is handed over: the filter leaves it out, or it does not name
  // a program that runs from it (a link, a folder, no file).
  std::vector<std::string> warnings;
};

// Advice on an absolute path, from the filter's own rule and the file system as it is now.
BlockPathAdvice adviseBlockPath(const std::string& path);

// The first of `earlier` that the filter takes for the same program as `path` (the same text once
// composed, as the filter compares paths); nothing when none is. Paths the filter leaves out name
// no program.
std::optional<std::string> sameProgramAs(const std::string& path,
                                         const std::vector<std::string>& earlier);

// How many programs the filter keeps of a block list: the paths it does not leave out, each
// program counted once however many of the paths name it.
std::size_t programsKept(const std::vector<std::string>& paths);

// The path as one line of text for a message: bytes that are not UTF-8, and control characters,
// as \xNN.
std::string printablePath(std::string_view path);

}  // namespace velk::tools
