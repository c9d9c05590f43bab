#!/usr/bin/env bash
# Refreshes vendor/ from the npm registry at the versions of package-lock.json: the files of the
# libraries that the build embeds (web/CMakeLists.txt), with their licences. Run it after a change
# of package.json; the build itself needs neither npm nor the network.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/package.json" "$here/package-lock.json" "$here/.npmrc" "$work/"
(cd "$work" && npm ci --no-audit --no-fund --ignore-scripts > /dev/null)
m="$work/node_modules"
mkdir -p "$here/vendor"
cp "$m/vue/dist/vue.min.js" "$here/vendor/vue.min.js"
cp "$m/vue/LICENSE" "$here/vendor/LICENSE.vue"
cp "$m/bootstrap/dist/css/bootstrap.min.css" "$here/vendor/bootstrap.min.css"
cp "$m/bootstrap/LICENSE" "$here/vendor/LICENSE.bootstrap"
# jQuery 1.8.3 came to the registry as a package for node; its browser build is tmp/jquery.js.
cp "$m/jquery/tmp/jquery.js" "$here/vendor/jquery-1.8.3.js"
cp "$m/jquery/LICENSE-MIT" "$here/vendor/LICENSE.jquery"
echo "vendor/ refreshed from package-lock.json"
