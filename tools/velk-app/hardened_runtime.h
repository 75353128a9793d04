// velk-app's hardened runtime. The bundle installs velk-app set-group-ID to a group of its own, so
// that the kernel starts it in secure mode: the loader ignores LD_PRELOAD, LD_AUDIT and
// LD_LIBRARY_PATH, and the process is not dumpable, so that no process of its user may trace it,
// write its memory or read what it runs. A service of another user (the root velk-filter) serves
// it only so. A service of velk-app's own user (velk-inventory, which velk-app starts; a filter
// that user started by hand) has no CAP_SYS_PTRACE and could then not check velk-app at all, so
// for such a service velk-app leaves the hardened runtime first, for good.
#pragma once

#include <string>

namespace velk::tools {

// Gives up being dumpable when this process holds CAP_SYS_PTRACE (as root, normally): then so do
// the services of its own user, which can still check it.
void stopBeingDumpableWhereStillCheckable();

// Whether the socket of Mach service `service` in the runtime directory belongs to this process's
// real user, other than root: the service runs as that user.
bool servedByOwnUser(const std::string& service);

// For an ordinary user: drops the group (or user) its set-ID start gave it, which nothing gives
// back, and becomes dumpable, so that a service of its own user can check it; a service of
// another user no longer serves this process. Nothing when it did not start hardened, or as root
// (whose services hold CAP_SYS_PTRACE). False when the kernel refused to drop the credentials.
bool leaveHardenedRuntime();

}  // namespace velk::tools
