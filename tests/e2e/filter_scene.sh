# Sourced by the end-to-end tests that run velk-filter with velk-app: makes, under $work, a team
# identity, velk-filter signed in its bundle layout with an Info.plist naming $service, velk-app
# signed in $work/app, the folders $work/bin, $work/run and $work/data, and exports the settings
# both programs read. Defines sign IDENTIFIER FILE, which signs with the same team. Needs $build,
# $work, $service and fail().
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/bundle.sh"
codesign=$build/velk-codesign
"$codesign" create-identity --team ABCDE12345 --directory "$work/team" >/dev/null || exit 1
sign() { velk_sign "$codesign" "$work/team" "$1" "$2" >/dev/null || fail "signing $2"; }
bundle=$work/Velk.systemextension/Contents
mkdir -p "$bundle/MacOS" "$work/app" "$work/bin" "$work/run" "$work/data"
chmod 700 "$work/run"
cp "$build/velk-filter" "$bundle/MacOS/velk-filter"
cp "$build/velk-app" "$work/app/velk-app"
sign velk-filter "$bundle/MacOS/velk-filter"
sign velk-app "$work/app/velk-app"
velk_filter_info_plist "$service" >"$bundle/Info.plist"
export VELK_DEVELOPER_ROOT_CERTS=$work/team/developer-root.pem VELK_RUNTIME_DIR=$work/run \
  XDG_DATA_HOME=$work/data
