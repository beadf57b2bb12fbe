#!/usr/bin/env bash
# Builds both architectures and assembles build/dist/tessaline.jar: the host classes, the command
# line, and the native libraries of x86_64 and i386; the jar loads the pair that matches the JVM
# that runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
for arch in x86_64 i386; do
  cmake --preset "$arch" >/dev/null
  cmake --build --preset "$arch" --target tessaline_jar
done
mkdir -p build/dist
cp build/x86_64/host/tessaline.jar build/dist/tessaline.jar.new
jar --update --file build/dist/tessaline.jar.new -C build/i386/host/native-stage native
mv build/dist/tessaline.jar.new build/dist/tessaline.jar
echo "built build/dist/tessaline.jar"
