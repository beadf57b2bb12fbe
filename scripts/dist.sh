#!/usr/bin/env bash
# Builds the libraries and the jar of both architectures and assembles build/dist/tessaline.jar:
# the host classes, the command line, and the native libraries of x86_64 and i386 (each
# architecture's bridge for libfuse 2 and for libfuse 3, and its watcher); the jar loads those
# that match the JVM and the machine.
#   scripts/dist.sh          the jar alone (what the demo needs)
#   scripts/dist.sh --deb    also the Debian packages, in build/dist: tessaline (all) and
#                            libtessaline-jni for amd64 and i386 (cmake/package.cmake)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") deb=0 ;;
  --deb) deb=1 ;;
  *) echo "usage: $0 [--deb]" >&2; exit 2 ;;
esac
for arch in x86_64 i386; do
  cmake --preset "$arch" >/dev/null
  cmake --build --preset "$arch" --target tessaline_jar
done
mkdir -p build/dist
cp build/x86_64/host/tessaline.jar build/dist/tessaline.jar.new
jar --update --file build/dist/tessaline.jar.new -C build/i386/host/native-stage native
mv build/dist/tessaline.jar.new build/dist/tessaline.jar
echo "built build/dist/tessaline.jar"
[ "$deb" = 1 ] || exit 0
rm -f build/dist/*.deb
for arch in x86_64 i386; do
  rm -rf "build/$arch/deb"
  cmake --build --preset "$arch" --target deb
  cp "build/$arch/deb/"*.deb build/dist/
done
echo "built" build/dist/*.deb
