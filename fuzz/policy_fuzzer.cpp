// Block lists as the container application sends them and as velk-filter restores them from its
// Application Support folder (here a private temporary one). The same bytes must give the same
// list whichever way they arrive, and an applied list must come back whole after a restart.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filter/enforcement_policy_store.h"
#include "fuzz/support/fuzz_support.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/ns_file_manager.h"

namespace {

// The data folder of this run: on tmpfs when there is one, so that the store's fsyncs cost
// nothing. Removed when the run ends normally.
class DataHome {
 public:
  DataHome() {
    const std::filesystem::path base =
        ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "velk-policy-fuzz-XXXXXX").string();
    velk::fuzz::check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
  }
  ~DataHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> sortedPaths(const velk::filter::EnforcementPolicyStore& store) {
  std::vector<std::string> paths = store.copyBlockedPaths()->paths();
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::fuzz::quietLog();
  static const DataHome home;
  static const platform::NSFileManager files(
      std::make_shared<platform::PosixFileSystem>(),
      [](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME") return home.path();
        return std::nullopt;
      });
  const std::filesystem::path file = std::filesystem::path(home.path()) / "Velk" /
                                     "enforcement-policy.pb";
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    velk::fuzz::check(out.good(), "write the persisted block list");
  }

  const auto restored = velk::filter::EnforcementPolicyStore::create(files);
  const std::vector<std::string> restoredPaths = sortedPaths(*restored);
  const bool applied = restored->apply({data, size});
  if (!applied) {
    velk::fuzz::check(restoredPaths.empty(), "a list that is refused is not restored either");
    return 0;
  }
  const std::vector<std::string> appliedPaths = sortedPaths(*restored);
  velk::fuzz::check(appliedPaths == restoredPaths, "restore and apply read the same list");
  const auto restarted = velk::filter::EnforcementPolicyStore::create(files);
  velk::fuzz::check(sortedPaths(*restarted) == appliedPaths, "an applied list survives a restart");
  return 0;
}
