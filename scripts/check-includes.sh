#!/usr/bin/env bash
# Keeps the layers pointing one way: every project include of a source folder must name the folder
# itself or one that the folder may use (ARCHITECTURE.md explains the layers). Each folder's list
# holds the folders it does use, no more: a new edge between folders is a decision, made here and
# in ARCHITECTURE.md, not a side effect. Test code and test tooling may use anything but the
# application, except the application's own tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

declare -A allowed=(
  [platform]=""
  [foundation]="platform"
  [tables]=""
  [dsp]="foundation platform"
  [codec]="foundation platform"
  [reception]="codec foundation platform"
  [decoding]="reception mpx codec foundation platform"
  [mpx]="codec dsp foundation platform"
  [rds]="mpx tables foundation platform"
  [gps]="dsp foundation platform"
  [soundcard]="dsp tables foundation platform"
  [playout]="decoding mpx gps soundcard dsp foundation platform"
  [monitor]="playout soundcard mpx dsp foundation platform"
  [params]="dsp tables foundation platform"
  [settings]="tables"
  [pages]="settings params rds dsp tables foundation"
  [web]="pages params tables foundation platform"
  [tools]="reception codec platform"
  [benchmarks]="tests tools web monitor playout reception mpx codec dsp foundation platform"
  [app]="web pages settings params monitor playout soundcard gps rds mpx decoding reception codec dsp tables foundation platform"
)

# Every project include of the tree in one pass ("file:line:#include ..."), matched without a
# process per line: the check runs at the start of every test run.
failed=0
include='^([^:]+):([0-9]+):#include "([^"/]+)/'
while IFS= read -r entry; do
  [[ $entry =~ $include ]] || continue
  file=${BASH_REMATCH[1]}
  number=${BASH_REMATCH[2]}
  target=${BASH_REMATCH[3]}
  folder=${file%%/*}
  if [ "$folder" = tests ]; then
    sub=${file#tests/}
    sub=${sub%%/*}
    [ "$sub" = app ] && continue
    rule="tests"
  else
    rule=${allowed[$folder]-unknown}
  fi
  [ "$target" = "$folder" ] && continue
  if [ "$rule" = tests ]; then
    [ "$target" != app ] && continue
  elif [ "$rule" != unknown ] && [[ " $rule " == *" $target "* ]]; then
    continue
  fi
  if [ "$rule" = unknown ]; then
    echo "$file: folder '$folder' has no layer rule in scripts/check-includes.sh" >&2
  else
    echo "$file:$number: '$folder' may not include '$target/'" >&2
  fi
  failed=1
done < <(git ls-files -z '*.cpp' '*.h' '*.h.in' | xargs -0 grep -nHE '^#include "[^"/]+/' || true)

if [ "$failed" -ne 0 ]; then
  echo "Include rules broken: see ARCHITECTURE.md for the layers." >&2
  exit 1
fi
echo "Include rules hold."
