# Shell functions shared by the run command and the end-to-end tests: signing with an identity that
# `velk-codesign create-identity` made, and the Info.plist of a velk-filter bundle. Source it.

# Run instead of sourced, it prints its usage: the functions, from their comments below.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  usage="usage: source scripts/bundle.sh (in bash), then call its functions:
$(sed -n 's/^# \(velk_[a-z_]* [^:]*\):.*/  \1/p' "$0")
Run, it does nothing but print this."
  case "${1:-}" in -h | --help) echo "$usage"; exit 0 ;; esac
  printf 'bundle.sh: %s\n%s\n' "it is sourced, not run" "$usage" >&2
  exit 2
fi

# velk_sign CODESIGN IDENTITY_DIR IDENTIFIER FILE: signs FILE in place as IDENTIFIER.
velk_sign() {
  "$1" sign --identifier "$3" --certificate "$2/identity.cert.pem" --key "$2/identity.key.pem" "$4"
}

# velk_harden FILE [GROUP]: installs FILE (velk-app, signed) set-group-ID to GROUP, a group of its
# own (default velk-app, made as a system group when missing; a number names a group without an
# entry), owned and writable by root alone. The kernel then starts it in secure mode for every
# user: the loader ignores LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH, and the process is not
# dumpable, so no process of its user may trace it or write its memory; the root velk-filter
# serves another user's velk-app only so. The group gives no privilege, and no file capability
# is needed (which would have to name a privilege the program then holds). Needs root: for
# another user it changes nothing and returns 1.
velk_harden() {
  local group=${2:-velk-app}
  [ "$(id -u)" = 0 ] || return 1
  if [[ ! $group =~ ^[0-9]+$ ]] && ! getent group "$group" >/dev/null; then
    groupadd --system "$group" || return 1
  fi
  chown "root:$group" "$1" && chmod 2755 "$1"
}

# velk_filter_info_plist BUNDLE_ID [SERVICE]: the Info.plist of a velk-filter bundle with the
# bundle identifier BUNDLE_ID (its flow source socket is BUNDLE_ID.flows), serving the Mach service
# SERVICE (BUNDLE_ID when not given; none when empty) and naming the provider class
# NetworkExtension creates.
velk_filter_info_plist() {
  local service=${2-$1}
  cat <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>$1</string>
  <key>NetworkExtension</key><dict>${service:+
    <key>NEMachServiceName</key><string>$service</string>}
    <key>NEProviderClasses</key><dict>
      <key>com.apple.networkextension.filter-data</key><string>FilterDataProvider</string>
    </dict>
  </dict>
</dict></plist>
PLIST
}
