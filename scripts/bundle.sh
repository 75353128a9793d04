# Shell functions shared by the run command and the end-to-end tests: signing with an identity that
# `velk-codesign create-identity` made, and the Info.plist of a velk-filter bundle. Source it.

# velk_sign CODESIGN IDENTITY_DIR IDENTIFIER FILE: signs FILE in place as IDENTIFIER.
velk_sign() {
  "$1" sign --identifier "$3" --certificate "$2/identity.cert.pem" --key "$2/identity.key.pem" "$4"
}

# velk_filter_info_plist SERVICE: the Info.plist of a velk-filter bundle that serves the Mach
# service SERVICE and names the provider class NetworkExtension creates.
velk_filter_info_plist() {
  cat <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>$1</string>
  <key>NetworkExtension</key><dict>
    <key>NEMachServiceName</key><string>$1</string>
    <key>NEProviderClasses</key><dict>
      <key>com.apple.networkextension.filter-data</key><string>FilterDataProvider</string>
    </dict>
  </dict>
</dict></plist>
PLIST
}
