#!/usr/bin/env bash
# Makes every release file of random_walk_1d, into dist/ or the folder given:
#
#   random-walk-1d_VERSION_amd64.deb                 Debian package
#   random_walk_1d-VERSION-linux-x86_64.tar.gz       static executable
#   random_walk_1d-VERSION-linux-aarch64.tar.gz      static executable
#   random_walk_1d-VERSION-windows-x86_64.zip        static .exe
#   SHA256SUMS                                       for sha256sum -c
#
# The files are reproducible: every time stored in them is
# SOURCE_DATE_EPOCH, the last commit's date unless it is set already, and
# nothing else of the machine, the folder or the moment gets in. The builds
# go to out/release/ beside this script's checkout.
#
# Needs cmake, make, g++, dpkg-dev, g++-aarch64-linux-gnu,
# g++-mingw-w64-x86-64-posix, zip and git (or SOURCE_DATE_EPOCH).
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
dist=$(mkdir -p "${1:-$source_dir/dist}" && cd "${1:-$source_dir/dist}" && pwd)
work=$source_dir/out/release

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
# Times in the zip are local times; file modes come from the umask.
export TZ=UTC LC_ALL=C
umask 022

rm -rf "$work"
mkdir -p "$work"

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
# builds a CMake package. Asked for in the checkout, they map its path to
# "." in what the compiler writes.
deb_flags() {
  (cd "$source_dir" &&
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1")
}
CXXFLAGS="$(deb_flags CXXFLAGS) $(deb_flags CPPFLAGS)" \
  LDFLAGS=$(deb_flags LDFLAGS) configure deb -DCMAKE_BUILD_TYPE=None
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' \
  "$work/deb/CPackConfig.cmake")
(cd "$work/deb" && cpack -G DEB -B "$work/deb/package" >>"$work/deb.log")
deb=random-walk-1d_${version}_amd64.deb
cp "$work/deb/package/$deb" "$dist/$deb"

# stage NAME TOP FILE...: TOP/ in NAME's staging folder holds the files,
# README.md and LICENSE, with plain modes and SOURCE_DATE_EPOCH as every
# time.
stage() {
  local name=$1 top=$2
  shift 2
  local dir=$work/$name/stage/$top
  mkdir -p "$dir"
  cp "$@" "$source_dir/README.md" "$source_dir/LICENSE" "$dir/"
  chmod -R u=rwX,go=rX "$dir"
  find "$dir" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
}

# archive_tar NAME TOP: TOP/ as TOP.tar.gz, sorted, owned by root.
archive_tar() {
  local name=$1 top=$2
  tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" -C "$work/$name/stage" -cf - "$top" |
    gzip -9n >"$dist/$top.tar.gz"
}

# The static Linux executables: no program interpreter, no shared library.
for arch in x86_64 aarch64; do
  toolchain=()
  if [[ $arch == aarch64 ]]; then
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/aarch64-linux-gnu.cmake")
  fi
  configure "linux-$arch" -DRANDOM_WALK_STATIC=ON "${toolchain[@]}"
  cmake --install "$work/linux-$arch" --strip --prefix "$work/linux-$arch/root" \
    >>"$work/linux-$arch.log"
  top=random_walk_1d-$version-linux-$arch
  stage "linux-$arch" "$top" "$work/linux-$arch/root/bin/random_walk_1d" \
    "$source_dir/doc/random_walk_1d.1"
  archive_tar "linux-$arch" "$top"
done

# The Windows executable: static, needing only DLLs that ship with Windows.
configure windows-x86_64 \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake"
cmake --install "$work/windows-x86_64" --strip \
  --prefix "$work/windows-x86_64/root" >>"$work/windows-x86_64.log"
top=random_walk_1d-$version-windows-x86_64
stage windows-x86_64 "$top" "$work/windows-x86_64/root/bin/random_walk_1d.exe"
# -X: no owner and no extra time fields; the names in sorted order.
(cd "$work/windows-x86_64/stage" &&
  find "$top" | sort | zip -X -q -@ "$dist/$top.zip.new")
mv "$dist/$top.zip.new" "$dist/$top.zip"

(cd "$dist" &&
  sha256sum "$deb" "random_walk_1d-$version-linux-x86_64.tar.gz" \
    "random_walk_1d-$version-linux-aarch64.tar.gz" \
    "random_walk_1d-$version-windows-x86_64.zip" >SHA256SUMS)
echo "release files of random_walk_1d $version in $dist:"
(cd "$dist" && cat SHA256SUMS)
