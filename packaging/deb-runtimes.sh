#!/usr/bin/env bash
# usage: deb-runtimes.sh ARCH DIR
#
# Lays out Debian's C and C++ runtimes for ARCH (libc6, libstdc++6 and
# libgcc-s1) in DIR, one folder a package: its files, and its control
# files in DEBIAN. dpkg-shlibdeps reads the symbols files there to work
# out a package's dependencies on ARCH (packaging/deb.cmake, where
# RANDOM_WALK_DEB_RUNTIMES names DIR), without installing them:
# installed, they would have to be the very version of this machine's
# own, which the archive may not have for ARCH yet. apt downloads them,
# and checks them against its signed lists, which must know ARCH (dpkg
# --add-architecture ARCH, then apt-get update). Prints each package as
# PACKAGE:ARCH (= VERSION).
set -euo pipefail
arch=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir/debs"
# apt downloads as its own user, who must be able to write there.
chmod 777 "$dir/debs"
(cd "$dir/debs" && apt-get download -q=2 libc6:"$arch" libstdc++6:"$arch" \
  libgcc-s1:"$arch")
for deb in "$dir"/debs/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  dpkg-deb -x "$deb" "$dir/$package"
  dpkg-deb -e "$deb" "$dir/$package/DEBIAN"
  echo "$package:$arch (= $(dpkg-deb -f "$deb" Version))"
done
