#!/usr/bin/env bash
# ./run alone must list every command the script dispatches, each with a sentence, so a new
# command cannot be added without saying what it does.
set -uo pipefail
script=$1/run
listing=$(bash "$script" 2>&1) || { echo "./run alone failed: $listing"; exit 1; }
status=0
commands=$(sed -n 's/^  \([a-z][a-z|-]*\)).*/\1/p' "$script" | tr '|' '\n' | grep -v '^-')
[ -n "$commands" ] || { echo "no commands found in $script"; exit 1; }
for c in $commands; do
  if ! grep -Eq "^  $c( \[[A-Z]+\])? +[a-z].{10,}" <<<"$listing"; then
    echo "./run alone does not describe \"$c\""
    status=1
  fi
done
bash "$script" no-such-command >/dev/null 2>&1
[ $? -eq 2 ] || { echo "an unknown command must exit with status 2"; status=1; }
exit $status
