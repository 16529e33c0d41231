#!/usr/bin/env bash
# Runs the shell examples of the README and docs/ that are marked runnable, so the pages cannot
# drift from what the programs do.
#
#   runnable-examples.sh SOURCE_DIR BUILD_DIR [MARKDOWN_FILE...]
#
# A fenced block whose info string is "sh runnable" runs with bash -euo pipefail in a scratch
# directory of its own that holds `examples` (the tree's) and `build` (this build), with
# BUILD_DIR/bin first on PATH, no input and a time limit. A block opened with
# "json example=PATH" must match the file PATH of the tree, so a page that shows a file
# shows it as it is. Any failure names the page and the line where its block starts.
set -uo pipefail

source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
shift 2
if [ $# -eq 0 ]; then
  set -- "$source_dir/README.md" "$source_dir"/docs/*.md "$source_dir"/docs/man/*.md
fi
limit=${OXMERE_EXAMPLE_TIMEOUT:-60}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
checked=0

fail() {  # page line message [log]
  echo "FAIL $1:$2: $3"
  failures=$((failures + 1))
}

run_block() {  # page line body-file
  local page=$1 line=$2 body=$3
  local scratch
  scratch=$(mktemp -d "$work/run.XXXXXX")
  ln -s "$source_dir/examples" "$scratch/examples"
  ln -s "$build_dir" "$scratch/build"
  {
    # Whatever the example left running in the background ends with it.
    echo 'trap '\''kill $(jobs -p) 2>/dev/null || true'\'' EXIT'
    cat "$body"
  } >"$scratch/.example.sh"
  # The host's own choices must not leak in: each example says what it uses.
  (cd "$scratch" && env -u OXMERE_MEDIA_WORLD -u OXMERE_MEDIA_WORLD_SOCKET -u OXMERE_MEDIA_IMPLEMENTATION \
      -u OXMERE_MEDIAREMOTE_PATH -u OXMERE_SMC_STATE -u OXMERE_SMC_TRANSPORT -u OXMERE_SMC_PROFILE \
      -u OXMERE_SYSFS_ROOT PATH="$build_dir/bin:$PATH" HOME="$scratch" \
      timeout "$limit" bash -euo pipefail .example.sh) </dev/null >"$scratch/.log" 2>&1
  local status=$?
  checked=$((checked + 1))
  if [ $status -ne 0 ]; then
    if [ $status -eq 124 ]; then
      fail "$page" "$line" "runnable example did not finish within ${limit}s"
    else
      fail "$page" "$line" "runnable example failed with status $status"
    fi
    sed 's/^/    | /' "$body"
    echo "    output:"
    sed 's/^/    > /' "$scratch/.log"
  fi
}

compare_block() {  # page line body-file path
  local page=$1 line=$2 body=$3 path=$4
  checked=$((checked + 1))
  if [ ! -f "$source_dir/$path" ]; then
    fail "$page" "$line" "the example file $path does not exist"
  elif ! diff -u "$source_dir/$path" "$body" >"$work/diff" 2>&1; then
    fail "$page" "$line" "the block differs from $path"
    sed 's/^/    /' "$work/diff"
  fi
}

for page in "$@"; do
  name=${page#"$source_dir"/}
  number=0
  in_block=0
  kind=""
  start=0
  while IFS= read -r text || [ -n "$text" ]; do
    number=$((number + 1))
    if [ $in_block -eq 0 ]; then
      if [[ $text =~ ^\`\`\`(.*)$ ]]; then
        info=${BASH_REMATCH[1]}
        in_block=1
        start=$number
        kind=""
        : >"$work/body"
        if [[ $info =~ ^(sh|bash)[[:space:]]+runnable([[:space:]]|$) ]]; then
          kind=run
        elif [[ $info =~ (^|[[:space:]])example=([^[:space:]]+) ]]; then
          kind=compare
          path=${BASH_REMATCH[2]}
        fi
      fi
    elif [[ $text =~ ^\`\`\`[[:space:]]*$ ]]; then
      in_block=0
      case $kind in
        run) run_block "$name" "$start" "$work/body" ;;
        compare) compare_block "$name" "$start" "$work/body" "$path" ;;
      esac
    else
      printf '%s\n' "$text" >>"$work/body"
    fi
  done <"$page"
  if [ $in_block -eq 1 ]; then fail "$name" "$start" "the block is never closed"; fi
done

echo "runnable examples: $checked checked, $failures failing"
[ $failures -eq 0 ] && [ $checked -gt 0 ]
