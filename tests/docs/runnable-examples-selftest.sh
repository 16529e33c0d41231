#!/usr/bin/env bash
# The examples check on small pages: it must run marked blocks (and only those) where the
# docs say, and fail naming the page and the block's line when one no longer runs.
set -uo pipefail
checker=$(dirname "$0")/runnable-examples.sh
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/examples" "$tree/build/bin"
printf '{"a": 1}\n' >"$tree/examples/small.json"
printf '#!/bin/sh\necho hello from the build\n' >"$tree/build/bin/greet"
chmod +x "$tree/build/bin/greet"

failed=0
expect() {  # description condition...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "NOT OK: $what"; failed=1; fi
}

# Line numbers matter: the check reports where each block opens.
cat >"$tree/good.md" <<'PAGE'
# Good page

```sh runnable
greet | grep -q 'hello from the build'
test -f examples/small.json
touch left-behind
```

```sh
exit 3   # not marked: never run
```

```json example=examples/small.json
{"a": 1}
```
PAGE

cat >"$tree/broken.md" <<'PAGE'
# Broken page

```sh runnable
true
```

```sh runnable
greet
false
echo never
```

```json example=examples/small.json
{"a": 2}
```

```sh runnable
sleep 30
```
PAGE

out=$(OXMERE_EXAMPLE_TIMEOUT=2 bash "$checker" "$tree" "$tree/build" "$tree/good.md" 2>&1)
status=$?
expect "a page whose examples run passes" test $status -eq 0
expect "marked blocks run in a scratch directory, not in the tree" test ! -e "$tree/left-behind"
expect "the two marked blocks checked, the unmarked one not" grep -q '2 checked, 0 failing' <<<"$out"

out=$(OXMERE_EXAMPLE_TIMEOUT=2 bash "$checker" "$tree" "$tree/build" "$tree/broken.md" 2>&1)
status=$?
expect "a page with a broken example fails" test $status -ne 0
expect "the failing block is named by page and line" grep -q '^FAIL broken.md:7: runnable example failed with status 1' <<<"$out"
expect "its output is shown" grep -q '> hello from the build' <<<"$out"
expect "a shown file that drifted is named" grep -q '^FAIL broken.md:13: the block differs from examples/small.json' <<<"$out"
expect "a block that hangs is stopped and named" grep -q '^FAIL broken.md:17: runnable example did not finish' <<<"$out"
expect "the block that runs is not reported" bash -c '! grep -q "broken.md:3" <<<"$1"' _ "$out"
[ $failed -eq 0 ] || { echo "$out"; exit 1; }
