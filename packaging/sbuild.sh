#!/usr/bin/env bash
# The one way the release and its checks build a Debian package.
#
# usage: packaging/sbuild.sh TARBALL RELEASE ARCH DSC BUILD_DIR [OPTION...]
#
# sbuild, in unshare mode, builds the source package DSC for the Debian
# architecture ARCH, natively where ARCH is this machine's and with
# --host=ARCH otherwise, in a fresh copy of the build root TARBALL of the
# Debian release RELEASE (bookworm, trixie), into BUILD_DIR: ARCH's binary
# packages, and in a native build the packages for all architectures (the
# keyring), with no debug symbols package, and none of what sbuild
# may run after a build (lintian, piuparts, autopkgtest), which the
# release checks run once over every file. sbuild's OPTIONs come last:
# the release's say that sbuild installs and updates nothing in the root.
#
# The configuration is sbuild.conf beside this script. The root unpacks
# where walk_support.unpacking gives it a folder: in memory where
# RANDOM_WALK_UNPACK_MEMORY says so and there is room, or else on disk,
# in a folder of its own under RANDOM_WALK_UNPACK_DISK (/var/tmp by
# default); not beside the checkout, which the ids that own the root's
# files, subordinate ids, may not reach.
#
# DEB_BUILD_OPTIONS are noddebs and parallel=NPROC, with the caller's
# after them, and nocheck for a cross build, which runs no test (sbuild's
# cross and nocheck profiles go with it). SOURCE_DATE_EPOCH is not passed
# on: dpkg-buildpackage takes debian/changelog's date, as it does in any
# rebuild of the .dsc. The exit status is sbuild's.
set -euo pipefail
if (($# < 5)); then
  sed -n '4p' "$0" | sed 's/^# //' >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tarball=$1 release=$2 arch=$3 dsc=$4 build_dir=$5
shift 5
options="noddebs parallel=$(nproc)${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}"
host=() all=--arch-all
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  options+=" nocheck" host=("--host=$arch") all=--no-arch-all
fi
exec env -u SOURCE_DATE_EPOCH SBUILD_CONFIG="$here/sbuild.conf" \
  DEB_BUILD_OPTIONS="$options" PYTHONPATH="$here/../support" \
  python3 -m walk_support.unpacking \
  sbuild --nolog --chroot-mode=unshare --chroot="$tarball" \
  --dist="$release" "${host[@]}" --arch-any "$all" --no-source \
  --no-run-lintian --no-run-piuparts --no-run-autopkgtest \
  --build-dir="$build_dir" "$@" "$dsc"
