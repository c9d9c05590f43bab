#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy (bug-prone constructs and needless copies) on the
# C++ sources that the last commit changed, and fails on any finding. A changed header is checked
# through the source of the same name beside it. Only the last commit, so that the run costs
# seconds: each source takes clang-tidy several seconds, the whole tree many minutes.
#
#     bash scripts/tidy-changed.sh [BUILD-DIR]    # default build/tidy
#
# BUILD-DIR only receives the compile commands (a configure, no build): one source per command,
# as clang-tidy needs them, whatever unity or precompiled-header builds the test command makes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/tidy}
jobs=$(nproc)

if ! command -v clang-tidy > /dev/null; then
  echo "clang-tidy: not installed (scripts/install-deps.sh --tests installs it)" >&2
  exit 1
fi
# A clone of depth one has no parent to compare with.
if ! git -C "$top" rev-parse -q --verify 'HEAD~1^{commit}' > /dev/null; then
  echo "clang-tidy: the last commit has no parent here (a shallow clone): nothing to check"
  exit 0
fi

sources=()
while IFS= read -r file; do
  case $file in
    *.h) file=${file%.h}.cpp ;;
  esac
  [ -f "$top/$file" ] && sources+=("$file")
done < <(git -C "$top" diff --name-only --diff-filter=AMR HEAD~1 HEAD -- '*.cpp' '*.h' | sort -u)

mkdir -p "$build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOZ_UNITY_BUILD=OFF -DZOZ_TEST_PCH=OFF \
  -DZOZ_BUILD_BENCHMARKS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > "$build/configure.log" 2>&1 \
  || { cat "$build/configure.log" >&2; exit 1; }
# Options only GCC knows (the MPX kernels' vectoriser cost model) would stop clang's parser.
sed -i -E 's/ -fvect-cost-model=[a-z]+//g' "$build/compile_commands.json"

# Only sources the build compiles (a fuzz target is built by clang in a build of its own).
checked=()
for file in "${sources[@]}"; do
  if grep -qF "\"file\": \"$top/$file\"" "$build/compile_commands.json"; then
    checked+=("$file")
  fi
done
if [ ${#checked[@]} -eq 0 ]; then
  echo "clang-tidy: the last commit changed no C++ source of the build"
  exit 0
fi
echo "clang-tidy on ${#checked[@]} source(s) the last commit changed: ${checked[*]}"
cd "$top"
# clang-tidy counts the warnings it suppressed in headers on standard error: only findings shown.
tidy_one='out=$(clang-tidy -p "$0" --quiet "$1" 2>&1); status=$?
[ -z "$out" ] || grep -vE "^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$" <<< "$out" || true
exit $status'
printf '%s\0' "${checked[@]}" | xargs -0 -n 1 -P "$jobs" bash -c "$tidy_one" "$build"
