#!/usr/bin/env bash
# Makes the .deb from a Linux build folder and looks at what a user would install: there is a program in
# it, no ELF file in it keeps a symbol table or debug sections, its dependencies were computed from the
# program (versioned, the C and C++ runtimes included), and lintian reports no error or warning.
#
#   tests/package/check-deb.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/corvane-deb-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
debs=("$work"/out/*.deb)
[ -f "${debs[0]}" ] || { echo "cpack made no .deb"; exit 1; }
dpkg-deb -x "${debs[0]}" "$work/root"
binaries=0
while IFS= read -r -d '' f; do
  [ "$(head -c4 "$f" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
  binaries=$((binaries + 1))
  if readelf -S --wide "$f" | grep -qE '[[:space:]]\.(symtab|debug_[a-z_]+)[[:space:]]'; then
    echo "not stripped: ${f#"$work/root"}"
    exit 1
  fi
done < <(find "$work/root" -type f -print0)
[ "$binaries" -gt 0 ] || { echo "no program in $(basename "${debs[0]}")"; exit 1; }

# Computed dependencies carry the versions of the symbols the program uses; a hand-written list does not.
depends=$(dpkg-deb -f "${debs[0]}" Depends)
for lib in libc6 libstdc++6 libwebkit2gtk-4.1-0; do
  [[ ", $depends" == *", $lib (>= "* ]] || { echo "Depends lacks a versioned $lib: $depends"; exit 1; }
done
# Tags lintian shows by default fail; the package's own overrides say why each one it keeps is wrong here.
lintian --fail-on error,warning "${debs[0]}" || { echo "lintian: errors or warnings (above)"; exit 1; }
echo "$(basename "${debs[0]}"): $binaries program(s), stripped; lintian clean"
echo "Depends: $depends"
