#!/usr/bin/env bash
# Installs every system package the build, the tests, the demo and the benchmarks need, for
# x86_64 and i386. Does nothing when everything is already present, or when a calling script
# has run it already (HALVEX_DEPS_CHECKED=1, which scripts/test.sh sets for its own steps).
# libfuse 3 comes as its library and headers only: Debian's fuse3 package (fusermount3) breaks
# the fuse package, whose fusermount libfuse 2 needs.
set -euo pipefail
[ "${HALVEX_DEPS_CHECKED:-}" = 1 ] && exit 0

packages=(
  build-essential g++-multilib cmake ninja-build pkg-config git
  fuse libfuse-dev libfuse-dev:i386 libfuse3-dev libfuse3-dev:i386
  inotify-tools
  openjdk-17-jdk-headless openjdk-17-jdk-headless:i386
  libgtest-dev libgtest-dev:i386 googletest
  clang-format
  junit5 fio python3 locales libc-l10n
  help2man lintian
  maven libmaven-compiler-plugin-java libmaven-jar-plugin-java libmaven-resources-plugin-java
)

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  missing=(i386-arch)
fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo dpkg --add-architecture i386
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${packages[@]}"
