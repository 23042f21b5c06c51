#!/usr/bin/env bash
# Makes every release file of random_walk_1d from the checkout's last
# commit, into dist/ or the folder given. Each target of cmake/targets.tsv
# with an archive name ARCHIVE gives one file, and each with a Debian
# architecture DEB one more:
#
#   random-walk-1d_VERSION_DEB.deb                   Debian package
#   random_walk_1d-VERSION-linux-ARCH.tar.gz         static executable
#   random_walk_1d-VERSION-windows-ARCH.zip          static .exe
#   random_walk_1d-VERSION.buildinfo                 what it was made from
#   SHA256SUMS                                       for sha256sum -c
#
# It builds the commit, not the work tree: it refuses a checkout with
# changes to tracked files, and builds a copy of the commit made with git
# archive. The files are reproducible: every time stored in them is
# SOURCE_DATE_EPOCH, the commit's date unless it is set already, and
# nothing else of the machine, the folder or the moment gets in, so the
# same commit built with the same Debian packages (those the .buildinfo
# names) gives the same bytes. The builds go to out/release/ beside this
# script's checkout.
#
# Needs git, cmake, make, g++, dpkg-dev, zip and the compiler package of
# every target that the release ships, and apt's lists for each Debian
# architecture but this machine's (dpkg --add-architecture ARCH, then
# apt-get update): apt downloads that architecture's libc6, libstdc++6
# and libgcc-s1, whose symbols files dpkg-shlibdeps reads
# (packaging/deb-runtimes.sh).
set -euo pipefail

checkout=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n $(git -C "$checkout" status --porcelain --untracked-files=no) ]]; then
  echo "release.sh: the checkout has changes to tracked files; a release" \
    "is made from a commit, so commit or stash them first:" >&2
  git -C "$checkout" status --short --untracked-files=no >&2
  exit 1
fi
commit=$(git -C "$checkout" rev-parse HEAD)
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$checkout" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
# Times in the zip are local times; file modes come from the umask.
export TZ=UTC LC_ALL=C
umask 022

dist=$(mkdir -p "${1:-$checkout/dist}" && cd "${1:-$checkout/dist}" && pwd)
work=$checkout/out/release
source_dir=$work/source
rm -rf "$work"
mkdir -p "$source_dir"
git -C "$checkout" archive --format=tar "$commit" | tar -x -C "$source_dir"
# The table of targets, as its reader gives it; a table it refuses stops
# the release here.
packages=$(bash "$source_dir/cmake/targets.sh" toolchain deb)
archives=$(bash "$source_dir/cmake/targets.sh" toolchain archive)
shipped_compilers=$(bash "$source_dir/cmake/targets.sh" compiler_package \
  archive deb)

# configure NAME TOOLCHAIN CMAKE_ARGS...: a Release build of the program
# alone, with the target's toolchain file from cmake/targets.tsv (- for
# this machine). The first one tells the version, project(VERSION)'s.
version=
configure() {
  local name=$1 toolchain=$2
  shift 2
  if [[ $toolchain != - ]]; then
    set -- -DCMAKE_TOOLCHAIN_FILE="$source_dir/$toolchain" "$@"
  fi
  cmake -S "$source_dir" -B "$work/$name" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF "$@" >"$work/$name.log"
  cmake --build "$work/$name" --parallel >>"$work/$name.log"
  if [[ -z $version ]]; then
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' \
      "$work/$name/CMakeCache.txt")
  fi
}

# The Debian packages, one for each target with a Debian architecture,
# each built with its cross compiler (amd64's natively): with the flags
# dpkg-buildflags gives a package for that architecture, all hardening on,
# and no build type's flags of CMake's on top, as Debian builds a CMake
# package. Asked for in the folder that holds the source and the builds,
# they map its path to "." in what the compiler writes. cpack packs each for
# its architecture, the table's, and dpkg-shlibdeps works out its
# dependencies from that architecture's libraries: for a cross build, the
# runtimes that packaging/deb-runtimes.sh downloads and lays out.
deb_flags() {
  (cd "$work" && DEB_HOST_ARCH=$1 DEB_BUILD_MAINT_OPTIONS=hardening=+all \
    dpkg-buildflags --get "$2")
}
native_arch=$(dpkg --print-architecture)
files=()
runtimes=()
while IFS=$'\t' read -r toolchain deb_arch; do
  [[ $deb_arch != - ]] || continue
  name=deb-$deb_arch
  runtimes_tree=()
  if [[ $toolchain != - ]]; then
    tree=$work/runtimes/$deb_arch
    mkdir -p "$work/runtimes"
    bash "$source_dir/packaging/deb-runtimes.sh" "$deb_arch" "$tree" \
      >"$tree.list"
    mapfile -t -O "${#runtimes[@]}" runtimes <"$tree.list"
    runtimes_tree=(-DRANDOM_WALK_DEB_RUNTIMES="$tree")
  fi
  cxxflags="$(deb_flags "$deb_arch" CXXFLAGS) $(deb_flags "$deb_arch" CPPFLAGS)"
  CXXFLAGS=$cxxflags LDFLAGS=$(deb_flags "$deb_arch" LDFLAGS) \
    configure "$name" "$toolchain" -DCMAKE_BUILD_TYPE=None "${runtimes_tree[@]}"
  (cd "$work/$name" && cpack -B "$work/$name/package" >>"$work/$name.log")
  deb=random-walk-1d_${version}_$deb_arch.deb
  cp "$work/$name/package/$deb" "$dist/$deb"
  files+=("$deb")
done <<<"$packages"

# stage NAME TOP FILE...: TOP/ in NAME's staging folder holds the files,
# README.md and LICENSE, and the README's picture where the README links
# it, with plain modes and SOURCE_DATE_EPOCH as every time.
stage() {
  local name=$1 top=$2
  shift 2
  local dir=$work/$name/stage/$top
  mkdir -p "$dir/doc"
  cp "$@" "$source_dir/README.md" "$source_dir/LICENSE" "$dir/"
  cp "$source_dir/doc/walk.svg" "$dir/doc/"
  chmod -R u=rwX,go=rX "$dir"
  find "$dir" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
}

# install_stripped NAME: the build's program, installed and stripped.
install_stripped() {
  cmake --install "$work/$1" --strip --prefix "$work/$1/root" >>"$work/$1.log"
}

# The static executables, Linux's named as uname -m names the machine:
# no program interpreter, no shared library; and Windows', named as Windows
# names the machine, needing only DLLs that ship with Windows.
while IFS=$'\t' read -r toolchain archive; do
  [[ $archive != - ]] || continue
  top=random_walk_1d-$version-$archive
  case $archive in
  linux-*)
    configure "$archive" "$toolchain" -DCMAKE_EXE_LINKER_FLAGS=-static
    install_stripped "$archive"
    stage "$archive" "$top" "$work/$archive/root/bin/random_walk_1d" \
      "$source_dir/doc/random_walk_1d.1"
    tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
      --mtime="@$SOURCE_DATE_EPOCH" -C "$work/$archive/stage" -cf - "$top" |
      gzip -9n >"$dist/$top.tar.gz"
    files+=("$top.tar.gz")
    ;;
  windows-*)
    configure "$archive" "$toolchain"
    install_stripped "$archive"
    stage "$archive" "$top" "$work/$archive/root/bin/random_walk_1d.exe"
    # -X: no owner and no extra time fields; the names in sorted order.
    (cd "$work/$archive/stage" &&
      find "$top" | sort | zip -X -q -@ "$dist/$top.zip.new")
    mv "$dist/$top.zip.new" "$dist/$top.zip"
    files+=("$top.zip")
    ;;
  *)
    echo "release.sh: no kind of archive for $archive" >&2
    exit 1
    ;;
  esac
done <<<"$archives"

# What the files were made from, in the spirit of Debian's .buildinfo: the
# commit, the time stored in them, and the exact version of every Debian
# package that made them: the compiler package of each target the release
# ships, the tools, and all they depend on, as installed; and the runtimes
# that the packages' dependencies were worked out from. Nothing else that
# the machine holds.
mapfile -t used_packages < <(echo "$shipped_compilers" |
  awk -F '\t' '$2 != "-" || $3 != "-" { print $1 }' | sort -u)
used_packages+=(cmake make dpkg-dev zip gzip tar git)
buildinfo=random_walk_1d-$version.buildinfo
{
  echo "Format: 1.0"
  echo "Source: random_walk_1d"
  echo "Version: $version"
  echo "Commit: $commit"
  echo "Source-Date-Epoch: $SOURCE_DATE_EPOCH"
  echo "Build-Architecture: $native_arch"
  echo "Installed-Build-Depends:"
  {
    apt-cache depends --recurse --installed --no-recommends --no-suggests \
      --no-conflicts --no-breaks --no-replaces --no-enhances \
      "${used_packages[@]}" | grep -v '^[ <]' | sort -u |
      xargs dpkg-query -W \
        -f='${db:Status-Abbrev} ${binary:Package} (= ${Version})\n' \
        2>/dev/null | awk '$1 == "ii" { print $2 " " $3 " " $4 }' || true
    printf '%s\n' "${runtimes[@]}"
  } | sort -u | sed 's/^/ /; s/$/,/; $ s/,$//'
} >"$dist/$buildinfo"
files+=("$buildinfo")

(cd "$dist" && sha256sum "${files[@]}" >SHA256SUMS)
echo "release files of random_walk_1d $version, from $commit, in $dist:"
(cd "$dist" && cat SHA256SUMS)
