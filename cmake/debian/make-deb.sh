#!/usr/bin/env bash
# Packs Debian packages from a build: make-deb.sh BUILD_DIR OUT_DIR PACKAGE...
# Each package is a component of `cmake --install` (stripped) under /usr, with its control file
# (BUILD_DIR/debian/PACKAGE.control, written by cmake/package.cmake), the copyright and changelog
# every Debian package carries, compressed man pages and md5sums. Files are owned by root and
# dated by the changelog, so the same build packs the same bytes.
set -euo pipefail
build="$1" out="$2"
shift 2
here="$(cd "$(dirname "$0")" && pwd)"
umask 022
SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l "$here/changelog" -S Timestamp)"
export SOURCE_DATE_EPOCH
mkdir -p "$out"
for package in "$@"; do
  case "$package" in
    tessaline) component=java ;;
    libtessaline-jni) component=jni ;;
    *) echo "make-deb.sh: no package $package" >&2; exit 2 ;;
  esac
  stage="$out/stage-$package"
  rm -rf "$stage"
  DESTDIR="$stage" cmake --install "$build" --prefix /usr --component "$component" --strip >/dev/null
  doc="$stage/usr/share/doc/$package"
  mkdir -p "$doc"
  cp "$here/../copyright" "$doc/copyright"
  gzip -9n <"$here/changelog" >"$doc/changelog.Debian.gz"
  find "$stage/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} + 2>/dev/null || true
  find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  mkdir -p "$stage/DEBIAN"
  size="$(du -sk --apparent-size "$stage/usr" | cut -f1)"
  { cat "$build/debian/$package.control"; echo "Installed-Size: $size"; } >"$stage/DEBIAN/control"
  (cd "$stage" && find usr -type f -printf '%P\n' | LC_ALL=C sort | sed 's|^|usr/|' | xargs -d '\n' md5sum) \
    >"$stage/DEBIAN/md5sums"
  version="$(sed -n 's/^Version: //p' "$stage/DEBIAN/control")"
  arch="$(sed -n 's/^Architecture: //p' "$stage/DEBIAN/control")"
  deb="$out/${package}_${version}_${arch}.deb"
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  rm -rf "$stage"
  echo "$deb"
done
