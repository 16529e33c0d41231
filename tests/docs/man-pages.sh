#!/usr/bin/env bash
# Checks the manual pages against the programs and the installed result.
#
#   man-pages.sh options SOURCE_DIR BUILD_DIR   each page lists exactly the options of its --help
#   man-pages.sh install BUILD_DIR              cmake --install into a scratch prefix, then every
#                                               page renders without a warning and reads as a page
set -uo pipefail

prefix=""  # the scratch install, removed on exit
# program, section: the pages a user reaches with `man`
pages=("fanctl 1" "fan-control-helper 8" "nowplaying 1" "smc-sim 1" "media-world 1")
failures=0

fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# Long options in the SYNOPSIS and OPTIONS sections of a Markdown page.
page_options() {
  awk '/^## /{keep = ($0 == "## SYNOPSIS" || $0 == "## OPTIONS")} keep' "$1" |
    grep -o -- '--[a-z][a-z-]*' | sort -u
}

check_options() {
  local source_dir=$1 build_dir=$2 entry program page help status
  for entry in "${pages[@]}"; do
    program=${entry% *}
    page=$source_dir/docs/man/$program.md
    # Some programs print their usage on standard error; both count as the help.
    help=$("$build_dir/bin/$program" --help 2>&1 </dev/null)
    status=$?
    local documented helped
    documented=$(page_options "$page" | grep -vx -- --help)
    helped=$(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u | grep -vx -- --help)
    if [ "$documented" != "$helped" ]; then
      fail "$program: options differ between docs/man/$program.md (<) and --help (>):"
      diff <(echo "$documented") <(echo "$helped") | grep '^[<>]'
    fi
    # A page may only promise --help where it answers with the help and status 0.
    if page_options "$page" | grep -qx -- --help && [ "$status" -ne 0 ]; then
      fail "$program: the page lists --help but '$program --help' exits with $status"
    fi
  done
}

check_install() {
  local build_dir=$1 entry program section file rendered warnings
  prefix=$(mktemp -d)
  trap 'rm -rf "$prefix"' EXIT
  if ! cmake --install "$build_dir" --prefix "$prefix" >"$prefix/.install.log" 2>&1; then
    fail "cmake --install failed:"
    cat "$prefix/.install.log"
    return
  fi
  for entry in "${pages[@]}"; do
    program=${entry% *}
    section=${entry#* }
    file=$prefix/share/man/man$section/$program.$section
    if [ ! -f "$file" ]; then
      fail "$program: not installed as share/man/man$section/$program.$section"
      continue
    fi
    warnings=$(groff -man -ww -z "$file" 2>&1)
    [ -z "$warnings" ] || fail "$program: groff warns: $warnings"
    rendered=$(env -i PATH="$PATH" MANWIDTH=80 man -l --warnings "$file" 2>"$prefix/.man.err" </dev/null)
    [ -s "$prefix/.man.err" ] && fail "$program: man -l warns: $(cat "$prefix/.man.err")"
    # whatis and apropos read the NAME line
    case $(lexgrog "$file" 2>&1) in
      "$file: \"$program - "?*) ;;
      *) fail "$program: lexgrog reads no NAME line: $(lexgrog "$file" 2>&1)" ;;
    esac
    local heading
    for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" "SEE ALSO"; do
      grep -qx "$heading" <<<"$rendered" || fail "$program: the rendered page has no $heading"
    done
    local upper=${program^^}
    grep -q "^$upper($section)" <<<"$rendered" || fail "$program: the page is not titled $upper($section)"
  done
}

case "${1:-}" in
  options) check_options "$2" "$3" ;;
  install) check_install "$2" ;;
  *)
    echo "usage: man-pages.sh options SOURCE_DIR BUILD_DIR | install BUILD_DIR" >&2
    exit 2
    ;;
esac
[ "$failures" -eq 0 ] || exit 1
echo "ok: ${#pages[@]} manual pages"
