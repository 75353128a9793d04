#pragma once

// What the benchmarks that run velk-filter and velk-app share: both signed by a team of their
// own, velk-filter in its bundle layout with an Info.plist naming `service` as its bundle
// identifier and Mach service, and the settings the programs read set in this process's
// environment, which they inherit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/child_process.h"

namespace velk::bench {

struct FilterBundle {
  std::string filterPath;  // DIRECTORY/Velk.systemextension/Contents/MacOS/velk-filter
  std::string appPath;     // DIRECTORY/velk-app
  std::string runtime;     // DIRECTORY/run, the programs' VELK_RUNTIME_DIR
};

// Makes the bundle under `directory` (which exists); "" on success, else what failed.
inline std::string makeFilterBundle(const std::string& directory, const std::string& team,
                                    const std::string& service, FilterBundle& made) {
  const auto codesign = [](const std::vector<std::string>& arguments) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ChildProcess tool(besideThisProgram("velk-codesign"), arguments, {{null, STDOUT_FILENO}});
    ::close(null);
    return tool.wait() == 0;
  };
  const std::string identity = directory + "/team";
  const std::string bundle = directory + "/Velk.systemextension/Contents";
  made = {bundle + "/MacOS/velk-filter", directory + "/velk-app", directory + "/run"};
  std::filesystem::create_directories(bundle + "/MacOS");
  std::filesystem::create_directories(directory + "/data");
  ::mkdir(made.runtime.c_str(), 0700);
  if (!codesign({"create-identity", "--team", team, "--directory", identity})) {
    return "velk-codesign create-identity failed";
  }
  std::error_code copied;
  std::filesystem::copy_file(besideThisProgram("velk-filter"), made.filterPath, copied);
  if (!copied) std::filesystem::copy_file(besideThisProgram("velk-app"), made.appPath, copied);
  if (copied) return "cannot copy velk-filter and velk-app: " + copied.message();
  for (const auto& [identifier, path] :
       {std::pair{"velk-filter", made.filterPath}, std::pair{"velk-app", made.appPath}}) {
    if (!codesign({"sign", "--identifier", identifier, "--certificate",
                   identity + "/identity.cert.pem", "--key", identity + "/identity.key.pem",
                   path})) {
      return std::string("cannot sign ") + identifier;
    }
  }
  std::ofstream(bundle + "/Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>)" << service << R"(</string>
  <key>NetworkExtension</key><dict>
    <key>NEMachServiceName</key><string>)" << service << R"(</string>
    <key>NEProviderClasses</key><dict>
      <key>com.apple.networkextension.filter-data</key><string>FilterDataProvider</string>
    </dict>
  </dict>
</dict></plist>
)";
  ::setenv("VELK_DEVELOPER_ROOT_CERTS", (identity + "/developer-root.pem").c_str(), 1);
  ::setenv("VELK_RUNTIME_DIR", made.runtime.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (directory + "/data").c_str(), 1);
  return "";
}

}  // namespace velk::bench
