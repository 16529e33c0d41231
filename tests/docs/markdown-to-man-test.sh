#!/usr/bin/env bash
# Renders a page that uses every construct of the manual-page Markdown subset, including the
# text roff would swallow or misread if it were copied through as it is.
#
#   markdown-to-man-test.sh CONVERTER
set -uo pipefail
converter=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

cat >"$work/page.md" <<'PAGE'
# demo-tool(1)

## NAME

demo-tool - shows the subset - all of it

## SYNOPSIS

```sh runnable
demo-tool --flag [-x]
.profile stays a line
```

## DESCRIPTION

.hidden files start this paragraph, which goes on
over a second line with C:\temp and 20 °C and **bold *nested* text**.

'quoted lines too.

| Head | Meaning |
|---|---|
| `a|b` | the bar inside code stays |
| `--long-option` | a tag and its body |

- first item
  continued here
- second item

<!-- a comment that
spans lines -->

### Sub heading

Last words.
PAGE

if ! python3 "$converter" "$work/page.md" "$work/page.1" 9.9; then
  echo "FAIL the converter refused the page"
  exit 1
fi
LC_ALL=C grep -q '[^[:print:][:space:]]' "$work/page.1" && fail "the roff output is not plain ASCII"
warnings=$(groff -man -ww -z "$work/page.1" 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"
# One space between words, whatever the justification did.
text=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou "$work/page.1" 2>&1 | tr -s ' ')

expected=(
  "DEMO-TOOL(1)"
  "oxmere 9.9"
  " demo-tool - shows the subset - all of it"
  " .profile stays a line"
  " .hidden files start this paragraph, which goes on over a second line"
  "with C:\\temp and 20 °C and bold nested text."
  " 'quoted lines too."
  " a|b the bar inside code stays"
  " --long-option"
  " a tag and its body"
  "• first item continued here"
  "• second item"
  " Sub heading"
  " Last words."
)
for line in "${expected[@]}"; do
  grep -qF -- "$line" <<<"$text" || fail "missing from the rendered page: $line"
done
for absent in "Head" "Meaning" "comment" "**" "---"; do
  grep -qF -- "$absent" <<<"$text" && fail "the rendered page shows: $absent"
done
case $(lexgrog "$work/page.1" 2>&1) in
  *'"demo-tool - shows the subset - all of it"') ;;
  *) fail "lexgrog: $(lexgrog "$work/page.1" 2>&1)" ;;
esac

# A page must say its name and section first.
tail -n +2 "$work/page.md" >"$work/untitled.md"
python3 "$converter" "$work/untitled.md" "$work/untitled.1" 9.9 2>/dev/null &&
  fail "a page without its '# name(section)' line was accepted"

[ "$failures" -eq 0 ] || { echo "rendered:"; echo "$text"; exit 1; }
echo "ok"
