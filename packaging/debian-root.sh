#!/usr/bin/env bash
# A Debian 12 root to build Debian packages in, made and entered with no
# right that the caller lacks.
#
# usage: debian-root.sh make TARBALL GLIBC ARCH[,ARCH...] PACKAGE...
#        debian-root.sh unpack TARBALL ROOT
#        debian-root.sh run ROOT COMMAND...
#        debian-root.sh remove ROOT
#
# make: mmdebstrap makes TARBALL, a buildd root (build-essential) of
# Debian 12 for the first ARCH, with the others added through multiarch
# and PACKAGE... installed; a PACKAGE:ARCH is installed for ARCH. glibc's
# packages are held at version GLIBC on every architecture: multiarch
# needs libc6 at one version on all of them, which the archive may give
# some of them before others.
#
# unpack, run and remove act on ROOT, a folder, as root of a mount
# namespace of their own: for an ordinary user, also of a user namespace
# whose other ids are the user's subordinate ones (unshare --map-auto),
# so that the root's files keep their owners. run binds this machine's
# /dev and /proc into it, as a chroot needs them, and runs COMMAND there
# in an environment as bare as a fresh login's; the binds go with the
# namespace.
set -euo pipefail
namespace=(unshare --mount --propagation private)
if ((EUID != 0)); then
  namespace=(unshare --user --map-root-user --map-auto --mount
    --propagation private)
fi
what=$1
shift
case $what in
make)
  tarball=$1 glibc=$2 architectures=$3
  shift 3
  pin="Package: src:glibc:any\nPin: version $glibc\nPin-Priority: 1001\n"
  mmdebstrap --quiet --mode=unshare --variant=buildd --format=tar \
    --architectures="$architectures" "${@/#/--include=}" \
    --setup-hook="printf '$pin' >\"\$1/etc/apt/preferences.d/glibc\"" \
    bookworm "$tarball"
  ;;
unpack)
  mkdir -p "$2"
  # A namespace makes no device nodes: the machine's /dev stands in.
  "${namespace[@]}" tar --numeric-owner --exclude='./dev/*' -xf "$1" -C "$2"
  ;;
run)
  "${namespace[@]}" sh -c 'root=$1
    shift
    mount --rbind /dev "$root/dev" && mount --rbind /proc "$root/proc" &&
      exec chroot "$root" /usr/bin/env -i \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LC_ALL=C.UTF-8 "$@"' run "$@"
  ;;
remove)
  # Never across into another file system: not into the machine's /dev.
  "${namespace[@]}" rm -rf --one-file-system "$1"
  ;;
*)
  echo "debian-root.sh: no action $what: make, unpack, run or remove" >&2
  exit 2
  ;;
esac
