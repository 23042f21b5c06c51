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
# script's checkout, each target's with its log, NAME.log.
#
# All or nothing: the files are made aside, in a folder of the script's
# own inside the folder given, and moved in only once every one of them
# and SHA256SUMS are made. The new release then replaces the earlier one
# there: the files that the folder's SHA256SUMS lists go, and what it
# does not list is left alone. A release that fails, or is stopped by
# SIGINT, SIGTERM or SIGHUP, leaves the folder as it was, ends every
# process it started, and says which target and step failed, and where
# that step's log is; its status is then not 0.
#
# Needs git, cmake, make, g++, dpkg-dev, zip and the compiler package of
# every target that the release ships, and apt's lists for each Debian
# architecture but this machine's (dpkg --add-architecture ARCH, then
# apt-get update): apt downloads that architecture's libc6, libstdc++6
# and libgcc-s1, whose symbols files dpkg-shlibdeps reads
# (packaging/deb-runtimes.sh).
set -euo pipefail
started=$SECONDS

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

# What runs now, for the report of a failure: the target, its step, the
# step's log, and the step's process, which leads a session of its own.
target=
step=start
log=
running=
stopped_by=
dist=${1:-$checkout/dist}
made_dist=
aside=

# On the way out, whatever the reason: the step that runs is ended with
# all it started, what was made aside goes, and a failure is reported.
finish() {
  local status=$?
  trap '' INT TERM HUP
  if [[ -n $running ]]; then
    kill -KILL -- "-$running" 2>/dev/null || true
    wait "$running" 2>/dev/null || true
  fi
  if [[ -n $aside ]]; then
    rm -rf "$aside"
  fi
  if [[ -n $made_dist ]]; then
    rmdir "$dist" 2>/dev/null || true
  fi
  if ((status != 0)); then
    echo "release.sh: the release ${stopped_by:-failed}${target:+: $target}," \
      "at its $step step${log:+; its log is $log}. $dist was left as it" \
      "was." >&2
  fi
  exit "$status"
}
trap finish EXIT
trap 'stopped_by="was stopped by SIGINT"; exit 130' INT
trap 'stopped_by="was stopped by SIGTERM"; exit 143' TERM
trap 'stopped_by="was stopped by SIGHUP"; exit 129' HUP

# run STEP COMMAND...: COMMAND as the target's STEP, with its output in
# the target's log, in a session of its own, so that whatever stops this
# script ends it at once with all it started.
run() {
  step=$1
  shift
  setsid "$@" </dev/null >>"$log" 2>&1 &
  running=$!
  wait "$running"
  running=
}

if [[ ! -d $dist ]]; then
  mkdir -p "$dist"
  made_dist=1
fi
dist=$(cd "$dist" && pwd)
# Aside, on the folder's own file system, so that the files move in by
# renaming them.
aside=$(mktemp -d "$dist/.release-XXXXXX")
work=$checkout/out/release
source_dir=$work/source
rm -rf "$work"
mkdir -p "$source_dir"
git -C "$checkout" archive --format=tar "$commit" | tar -x -C "$source_dir"
# The table of targets, as its reader gives it; a table it refuses stops
# the release here.
table=$(bash "$source_dir/cmake/targets.sh" name toolchain deb archive \
  compiler_package)
total=$(awk -F '\t' '$3 != "-" { n++ } $4 != "-" { n++ } END { print n }' \
  <<<"$table")
echo "release.sh: random_walk_1d from $commit, into $dist: $total targets"
count=0

# begin NAME WHAT: the next target, NAME, which makes WHAT, logged in its
# build folder's log.
begin() {
  count=$((count + 1))
  target=$1
  log=$work/$3.log
  : >"$log"
  echo "$count of $total: $1, $2"
}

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
  run configure cmake -S "$source_dir" -B "$work/$name" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@"
  run build cmake --build "$work/$name" --parallel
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
while IFS=$'\t' read -r name toolchain deb_arch _ _; do
  [[ $deb_arch != - ]] || continue
  begin "$name" "the Debian package for $deb_arch" "deb-$deb_arch"
  runtimes_tree=()
  if [[ $toolchain != - ]]; then
    tree=$work/runtimes/$deb_arch
    mkdir -p "$work/runtimes"
    run "runtimes download" bash -c 'bash "$1" "$2" "$3" >"$3.list"' \
      deb-runtimes "$source_dir/packaging/deb-runtimes.sh" "$deb_arch" "$tree"
    mapfile -t -O "${#runtimes[@]}" runtimes <"$tree.list"
    runtimes_tree=(-DRANDOM_WALK_DEB_RUNTIMES="$tree")
  fi
  cxxflags="$(deb_flags "$deb_arch" CXXFLAGS) $(deb_flags "$deb_arch" CPPFLAGS)"
  CXXFLAGS=$cxxflags LDFLAGS=$(deb_flags "$deb_arch" LDFLAGS) \
    configure "deb-$deb_arch" "$toolchain" -DCMAKE_BUILD_TYPE=None \
    "${runtimes_tree[@]}"
  run pack cmake -E chdir "$work/deb-$deb_arch" \
    cpack -B "$work/deb-$deb_arch/package"
  deb=random-walk-1d_${version}_$deb_arch.deb
  run pack cp "$work/deb-$deb_arch/package/$deb" "$aside/$deb"
  files+=("$deb")
done <<<"$table"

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
  run install cmake --install "$work/$1" --strip --prefix "$work/$1/root"
}

# The static executables, Linux's named as uname -m names the machine:
# no program interpreter, no shared library; and Windows', named as Windows
# names the machine, needing only DLLs that ship with Windows.
while IFS=$'\t' read -r name toolchain _ archive _; do
  [[ $archive != - ]] || continue
  case $archive in
  linux-*) begin "$name" "the static executable $archive" "$archive" ;;
  windows-*) begin "$name" "the static .exe $archive" "$archive" ;;
  *)
    echo "release.sh: no kind of archive for $archive" >&2
    exit 1
    ;;
  esac
  top=random_walk_1d-$version-$archive
  case $archive in
  linux-*)
    configure "$archive" "$toolchain" -DCMAKE_EXE_LINKER_FLAGS=-static
    install_stripped "$archive"
    step=archive
    stage "$archive" "$top" "$work/$archive/root/bin/random_walk_1d" \
      "$source_dir/doc/random_walk_1d.1" >>"$log" 2>&1
    run archive bash -c 'tar --sort=name --format=gnu --owner=0 --group=0 \
      --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" -C "$1" -cf - "$2" |
      gzip -9n >"$3"' tar "$work/$archive/stage" "$top" "$aside/$top.tar.gz"
    files+=("$top.tar.gz")
    ;;
  windows-*)
    configure "$archive" "$toolchain"
    install_stripped "$archive"
    step=archive
    stage "$archive" "$top" "$work/$archive/root/bin/random_walk_1d.exe" \
      >>"$log" 2>&1
    # -X: no owner and no extra time fields; the names in sorted order.
    run archive bash -c 'cd "$1" && find "$2" | sort | zip -X -q -@ "$3"' \
      zip "$work/$archive/stage" "$top" "$aside/$top.zip"
    files+=("$top.zip")
    ;;
  esac
done <<<"$table"

# What the files were made from, in the spirit of Debian's .buildinfo: the
# commit, the time stored in them, and the exact version of every Debian
# package that made them: the compiler package of each target the release
# ships, the tools, and all they depend on, as installed; and the runtimes
# that the packages' dependencies were worked out from. Nothing else that
# the machine holds.
target=
step=build-info
log=
mapfile -t used_packages < <(awk -F '\t' '$3 != "-" || $4 != "-" { print $5 }' \
  <<<"$table" | sort -u)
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
} >"$aside/$buildinfo"
files+=("$buildinfo")
step=checksums
(cd "$aside" && sha256sum "${files[@]}" >SHA256SUMS)

# Every file is made: the folder takes the new release, and nothing stops
# that half way. The earlier release's files go first, those that its
# SHA256SUMS lists and the new release does not have; the new ones then
# take their places, SHA256SUMS last.
step=move-in
trap '' INT TERM HUP
if [[ -f $dist/SHA256SUMS ]]; then
  while read -r _ name; do
    name=${name#\*}
    if [[ $name != */* && $name != .* && " ${files[*]} " != *" $name "* ]]
    then
      rm -f "$dist/$name"
    fi
  done <"$dist/SHA256SUMS"
fi
for name in "${files[@]}" SHA256SUMS; do
  mv -f "$aside/$name" "$dist/$name"
done
rmdir "$aside"
aside=
made_dist=

echo "release files of random_walk_1d $version, from $commit:"
cat "$dist/SHA256SUMS"
echo "release.sh: ${#files[@]} files and SHA256SUMS in $dist, made in" \
  "$((SECONDS - started)) s"
