#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what a desktop gets from it.
#   install-test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install: $*" >&2; exit 1; }
program="$prefix/bin/tonebench"
entry="$prefix/share/applications/org.tonebench.Tonebench.desktop"
icon="$prefix/share/icons/hicolor/scalable/apps/org.tonebench.Tonebench.svg"

[ -x "$program" ] || fail "no executable program at $program"
[ -f "$entry" ] || fail "no desktop entry at $entry"
[ -f "$icon" ] || fail "no icon at $icon"

desktop-file-validate "$entry" || fail "the desktop entry does not validate"
grep -qx 'Exec=tonebench' "$entry" || fail "the entry does not start the program by its name"
grep -qx 'Icon=org.tonebench.Tonebench' "$entry" || fail "the entry does not name the icon"
categories=$(sed -n 's/^Categories=//p' "$entry")
for c in Audio AudioVideo; do
    [[ ";$categories" == *";$c;"* ]] || fail "category $c missing from '$categories'"
done
head -c 200 "$icon" | grep -q '<svg' || fail "the icon is no SVG"
grep -q '</svg>' "$icon" || fail "the icon is cut short"

# The installed program must not reach back into the build tree for anything.
if readelf -d "$program" | grep -E 'R(UN)?PATH' | grep -q "$build"; then
    fail "the program's run path points into the build tree"
fi
echo "install: program, desktop entry and icon in place"
