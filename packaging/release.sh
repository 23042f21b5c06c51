#!/usr/bin/env bash
# Makes every release file of random_walk_1d from the checkout's last
# commit, into dist/ or the folder given:
#
#   random-walk-1d_VERSION_amd64.deb                 Debian package
#   random_walk_1d-VERSION-linux-ARCH.tar.gz         static executable, for
#                                                    x86_64, i686, aarch64,
#                                                    armv7l and riscv64
#   random_walk_1d-VERSION-windows-ARCH.zip          static .exe, for x86_64
#                                                    and x86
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
# Needs git, cmake, make, g++, dpkg-dev, zip and the cross compilers
# g++-aarch64-linux-gnu, g++-i686-linux-gnu, g++-arm-linux-gnueabihf,
# g++-riscv64-linux-gnu, g++-mingw-w64-x86-64-posix and
# g++-mingw-w64-i686-posix.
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

# configure NAME CMAKE_ARGS...: a Release build of the program alone.
configure() {
  local name=$1
  shift
  cmake -S "$source_dir" -B "$work/$name" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF "$@" >"$work/$name.log"
  cmake --build "$work/$name" --parallel >>"$work/$name.log"
}

# The Debian package: built with the flags dpkg-buildflags gives a package,
# all hardening on, and no build type's flags of CMake's on top, as Debian
# builds a CMake package. Asked for in the folder that holds the source and
# the builds, they map its path to "." in what the compiler writes.
deb_flags() {
  (cd "$work" &&
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1")
}
CXXFLAGS="$(deb_flags CXXFLAGS) $(deb_flags CPPFLAGS)" \
  LDFLAGS=$(deb_flags LDFLAGS) configure deb -DCMAKE_BUILD_TYPE=None
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' \
  "$work/deb/CPackConfig.cmake")
(cd "$work/deb" && cpack -B "$work/deb/package" >>"$work/deb.log")
deb=random-walk-1d_${version}_amd64.deb
cp "$work/deb/package/$deb" "$dist/$deb"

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

files=("$deb")

# The static Linux executables, named as uname -m names the machine: no
# program interpreter, no shared library.
declare -A linux_toolchains=([x86_64]=""
  [i686]=i686-linux-gnu.cmake
  [aarch64]=aarch64-linux-gnu.cmake
  [armv7l]=arm-linux-gnueabihf.cmake
  [riscv64]=riscv64-linux-gnu.cmake)
for arch in x86_64 i686 aarch64 armv7l riscv64; do
  toolchain=()
  if [[ -n ${linux_toolchains[$arch]} ]]; then
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/${linux_toolchains[$arch]}")
  fi
  configure "linux-$arch" -DRANDOM_WALK_STATIC=ON "${toolchain[@]}"
  install_stripped "linux-$arch"
  top=random_walk_1d-$version-linux-$arch
  stage "linux-$arch" "$top" "$work/linux-$arch/root/bin/random_walk_1d" \
    "$source_dir/doc/random_walk_1d.1"
  tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" -C "$work/linux-$arch/stage" -cf - "$top" |
    gzip -9n >"$dist/$top.tar.gz"
  files+=("$top.tar.gz")
done

# The Windows executables, named as Windows names the machine: static,
# needing only DLLs that ship with Windows.
declare -A windows_toolchains=([x86_64]=mingw-w64-x86_64.cmake
  [x86]=mingw-w64-i686.cmake)
for arch in x86_64 x86; do
  configure "windows-$arch" \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/${windows_toolchains[$arch]}"
  install_stripped "windows-$arch"
  top=random_walk_1d-$version-windows-$arch
  stage "windows-$arch" "$top" "$work/windows-$arch/root/bin/random_walk_1d.exe"
  # -X: no owner and no extra time fields; the names in sorted order.
  (cd "$work/windows-$arch/stage" &&
    find "$top" | sort | zip -X -q -@ "$dist/$top.zip.new")
  mv "$dist/$top.zip.new" "$dist/$top.zip"
  files+=("$top.zip")
done

# What the files were made from, in the spirit of Debian's .buildinfo: the
# commit, the time stored in them, and the exact version of every Debian
# package of the toolchains and tools that made them.
used_packages=('g++*' 'gcc*' 'cpp*' 'binutils*' 'libc6*' 'linux-libc-dev*'
  'libstdc++*' 'libgcc*' 'mingw-w64*' 'cmake*' make 'dpkg*' zip gzip tar git)
buildinfo=random_walk_1d-$version.buildinfo
{
  echo "Format: 1.0"
  echo "Source: random_walk_1d"
  echo "Version: $version"
  echo "Commit: $commit"
  echo "Source-Date-Epoch: $SOURCE_DATE_EPOCH"
  echo "Build-Architecture: $(dpkg --print-architecture)"
  echo "Installed-Build-Depends:"
  dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package} (= ${Version})\n' \
    "${used_packages[@]}" 2>/dev/null |
    awk '$1 == "ii" { print " " $2 " " $3 " " $4 "," }' | sort | sed '$ s/,$//'
} >"$dist/$buildinfo"
files+=("$buildinfo")

(cd "$dist" && sha256sum "${files[@]}" >SHA256SUMS)
echo "release files of random_walk_1d $version, from $commit, in $dist:"
(cd "$dist" && cat SHA256SUMS)
