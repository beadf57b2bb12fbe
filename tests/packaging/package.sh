#!/usr/bin/env bash
# The Debian packages and `cmake --install --prefix`, as a user gets them. Packs tessaline (all)
# and libtessaline-jni (amd64) from BUILD and libtessaline-jni (i386) from BUILD_I386 (configured
# from its preset in SOURCE when missing), lints them (no errors), installs the three side by
# side, runs the demo from the installed files on the amd64 and on the i386 JVM, builds and runs
# the example host against them (example.sh), checks the Maven repository's files, purges them
# and checks that nothing is left. Then installs the x86_64 build
# and the i386 build's libraries (component jni) under a prefix (--strip) and runs the command from there on both JVMs: the installed jar carries no
# libraries, so each JVM must find those of its architecture among the installed files.
# Needs root, the i386 JRE, libfuse of both architectures and lintian (scripts/install-deps.sh).
set -euo pipefail
java_amd64=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
java_i386=/usr/lib/jvm/java-17-openjdk-i386/bin/java
packages=(tessaline libtessaline-jni:amd64 libtessaline-jni:i386)
libraries=(libfusebridge.so libfusebridge3.so libfolderwatch.so)
fail() { echo "FAIL: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
for p in "${packages[@]}"; do
  ! installed "$p" || fail "$p is installed already: this test installs and purges it, remove it first"
done
work="$(mktemp -d)"
cleanup() {
  dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# Runs a step, showing its output only when it fails.
quietly() { "$@" >"$work/step" 2>&1 || { tail -40 "$work/step" >&2; fail "$*"; }; }
run() { # JAVA LAUNCHER ARG...
  TESSALINE_JAVA="$1" "$2" "${@:3}" >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "$2 ${*:3} on $1"; }
}

echo "== packing"
quietly cmake --build "$BUILD" --target deb
if [ ! -f "$BUILD_I386/CMakeCache.txt" ]; then
  (cd "$SOURCE" && quietly cmake --preset i386)
fi
quietly cmake --build "$BUILD_I386" --target deb
debs=("$BUILD/deb/tessaline_"*_all.deb "$BUILD/deb/libtessaline-jni_"*_amd64.deb "$BUILD_I386/deb/libtessaline-jni_"*_i386.deb)
[ ${#debs[@]} = 3 ] || fail "expected three packages, found: ${debs[*]}"

echo "== lintian"
status=0
lintian --fail-on error "${debs[@]}" >"$work/lintian" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian" || true
[ "$status" = 0 ] || fail "lintian reports errors"
for deb in "${debs[@]:1}"; do
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$deb is not Multi-Arch: same"
done
[ "$(dpkg-deb -f "${debs[0]}" Architecture)" = all ] || fail "tessaline is not Architecture: all"

echo "== installing side by side"
quietly dpkg -i "${debs[@]}"
for p in "${packages[@]}"; do installed "$p" || fail "$p did not install"; done
[ "$(tessaline --version)" = "tessaline $VERSION" ] || fail "tessaline --version: $(tessaline --version)"
run "$java_amd64" tessaline demo
run "$java_i386" tessaline demo
echo "== the example host, built against the installed packages"
"$SOURCE/tests/packaging/example.sh"
repo=/usr/share/maven-repo/com/halvex/tessaline
for version in "$VERSION" debian; do
  cmp -s "$repo/$version/tessaline-$version.jar" /usr/share/java/tessaline.jar || fail "$repo/$version has no jar"
  grep -q "<version>$version</version>" "$repo/$version/tessaline-$version.pom" || fail "$repo/$version has no POM"
done
for classifier in sources javadoc; do
  "${java_amd64%/java}/jar" tf "$repo/$VERSION/tessaline-$VERSION-$classifier.jar" | grep -q '^com/halvex/fuse/' ||
    fail "the $classifier jar lacks com.halvex.fuse"
done
zcat /usr/share/man/man1/tessaline.1.gz | grep -q '^\.TH TESSALINE' || fail "no man page"
completion=/usr/share/bash-completion/completions/tessaline
[ "$(bash -c "source $completion; COMP_WORDS=(tessaline mo); COMP_CWORD=1; _tessaline; echo \${COMPREPLY[*]}")" = mount ] ||
  fail "$completion does not complete the commands"

echo "== purging"
quietly dpkg --purge "${packages[@]}"
for p in "${packages[@]}"; do
  ! dpkg -L "$p" >/dev/null 2>&1 || fail "dpkg still lists files of $p"
done
left=(/usr/bin/tessaline /usr/share/java/tessaline* /usr/share/maven-repo/com/halvex /usr/share/doc/tessaline
  /usr/share/doc/libtessaline-jni /usr/share/man/man1/tessaline.1.gz "$completion")
for library in "${libraries[@]}"; do left+=(/usr/lib/*/jni/"$library"); done
for path in "${left[@]}"; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after the purge"
done

echo "== cmake --install --prefix"
prefix="$work/prefix"
quietly cmake --install "$BUILD" --prefix "$prefix" --strip
quietly cmake --install "$BUILD_I386" --prefix "$prefix" --strip --component jni
for library in "$prefix"/lib/{x86_64,i386}-linux-gnu/jni/{libfusebridge,libfusebridge3,libfolderwatch}.so; do
  [ -f "$library" ] || fail "$library is not installed"
  ! readelf -S "$library" | grep -q '\.symtab' || fail "$library is not stripped"
done
[ "$("$prefix/bin/tessaline" --version)" = "tessaline $VERSION" ] || fail "$prefix/bin/tessaline --version"
run "$java_amd64" "$prefix/bin/tessaline" demo
run "$java_i386" "$prefix/bin/tessaline" demo
echo "packages and prefix install: all checks passed"
