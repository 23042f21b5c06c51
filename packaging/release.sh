#!/usr/bin/env bash
# Makes every release file of random_walk_1d from the checkout's last
# commit, into dist/ or the folder given.
#
# usage: packaging/release.sh [--target NAME]... [FOLDER]
#
# Each target of cmake/targets.tsv with an archive name ARCHIVE gives one
# file, and each with a Debian architecture DEB one more, built from the
# Debian source package; with --target, only the targets named do:
#
#   random_walk_1d-VERSION-linux-ARCH.tar.gz         static executable
#   random_walk_1d-VERSION-windows-ARCH.zip          static .exe
#   random-walk-1d_VERSION.orig.tar.gz               the source tarball
#   random-walk-1d_DEBVERSION.debian.tar.xz          debian/ of the source
#   random-walk-1d_DEBVERSION.dsc                    package, for dpkg-source
#   random-walk-1d_DEBVERSION_DEB.deb                Debian package
#   random-walk-1d-archive-keyring_DEBVERSION_all.deb   the keys of the
#                                                    apt repository, which
#                                                    the build for this
#                                                    machine's DEB makes
#   random_walk_1d-VERSION.buildinfo                 what it was made from
#   SHA256SUMS                                       for sha256sum -c
#
# DEBVERSION is debian/changelog's, VERSION project(VERSION)'s, which must
# be its upstream part.
#
# It builds the commit, not the work tree: it refuses a checkout with
# changes to tracked files, and builds one copy of the commit, the source
# package as dpkg-source unpacks it: the upstream tarball that git archive
# makes, with debian/ on top. The files are reproducible: every time
# stored in them is SOURCE_DATE_EPOCH, the commit's date unless it is set
# already (in the Debian packages, debian/changelog's date, as
# dpkg-buildpackage has it), and nothing else of the machine, the folder
# or the moment gets in, so the same commit built with the same Debian
# packages (those the .buildinfo names) gives the same bytes. The builds
# go to out/release/ beside this script's checkout, each target's with
# its log, NAME.log.
#
# The Debian packages are built as Debian builds them: sbuild builds each
# from the source package, natively for this machine and with --host=DEB
# for the others, in unshare mode, in a buildd root of the oldest Debian
# release that the package is for, the first of its row's debian column:
# Debian 12, bookworm, so that one package serves Debian 12 and 13, or
# for riscv64, which only Debian 13 has, trixie. Each root holds all that
# its builds need: Debian's cross toolchain for each DEB and DEB's
# runtimes through multiarch (support/walk_support/debian_root.py). A
# root's tarball is made with mmdebstrap and kept in the roots' cache, by
# the content of what makes it (support/walk_support/roots_cache.py,
# which says how to make every root anew); the release says whether it
# made each root or took it. sbuild's log of each package is
# out/release/PACKAGE_DEBVERSION_DEB.build.
# What the release did is out/release/manifest, as data for whoever checks
# it, in Debian's control file format (deb822): a paragraph for each thing
# as it is done. The first names the release (Release, Version,
# Debian-Version, Commit, Folder, and Checkout, the checkout it was made
# in, whose paths the others hold); then a File paragraph for each file
# once it is made, with its Kind (archive, source, deb, keyring or
# buildinfo), its Target and Architecture (the table's name and its
# archive name or Debian architecture, or - where it has none), and its
# Log, and for a Debian package Built-In, the release of the root it was
# built in, and Buildinfo, the .buildinfo of its build, as
# dpkg-genbuildinfo made it there; a Build-Root paragraph for each build
# root (its Tarball, How it came, made or taken, Why one was made, what
# differs from the root it replaces, and its Architectures and Packages);
# Unpack, the folder that sbuild's roots unpack in on disk; and Tools, the
# Debian packages of the tools that the release ran on this machine. A
# release that fails ends it with a Failed paragraph: the target, the
# Step and its Log.
#
# All or nothing: the files are made aside, in a folder of the script's
# own inside the folder given, and moved in only once every one of them
# and SHA256SUMS are made. The new release then replaces the earlier one
# there: the files that the folder's SHA256SUMS lists go, and what it
# does not list is left alone. A release that fails, or is stopped by
# SIGINT, SIGTERM or SIGHUP, leaves the folder as it was, ends every
# process it started at once, and says which target and step failed, and
# where that step's log is; its status is then not 0.
#
# Needs git, cmake, make, g++, dpkg-dev, zip, mmdebstrap, sbuild, uidmap,
# python3 and the compiler package of every target that the release ships
# as an archive; and subordinate ids (/etc/subuid and /etc/subgid), which
# sbuild's unshare mode maps. It checks them first, and where one is
# missing fails at once, naming it and the command that gives it. It
# needs nothing of the machine's apt: what the build root needs, such as
# the version of glibc that every architecture has, it learns in a root.
set -euo pipefail
started=$SECONDS

checkout=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n $(git -C "$checkout" status --porcelain --untracked-files=no) ]]; then
  echo "release.sh: the checkout has changes to tracked files; a release" \
    "is made from a commit, so commit or stash them first:" >&2
  git -C "$checkout" status --short --untracked-files=no >&2
  exit 1
fi

# What it needs, checked before it does anything: the Debian packages of
# its tools and of every compiler it ships with, and subordinate ids for
# sbuild's unshare mode. The checkout is the commit, so its table is.
needed=(git cmake make dpkg-dev zip mmdebstrap sbuild uidmap python3)
# The table's name, archive, deb and compiler_package, a target a line.
targets=$(bash "$checkout/cmake/targets.sh" name archive deb compiler_package)
mapfile -t compilers < <(awk -F '\t' '$2 != "-" { print $4 }' \
  <<<"$targets")
missing=()
for package in "${needed[@]}" "${compilers[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null |
    grep -q '^ii'; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} > 0)); then
  echo "release.sh: the release needs Debian packages that are not" \
    "installed: ${missing[*]}; as root: apt-get install" \
    "${missing[*]}" >&2
  exit 1
fi
if ! ids=$(PYTHONPATH="$checkout/support" python3 -m walk_support.namespaces \
  missing); then
  echo "release.sh: sbuild builds the packages in a user namespace, but" \
    "${ids:-the subordinate ids could not be read}" >&2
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
holding=
stopped_by=
# The Debian packages' builds that run side by side: each one's process,
# which leads a session of its own, to its target and to its log; and the
# folder that sbuild unpacks their roots in.
declare -A building=() building_log=()
unpack=
# --target NAME, once or more: a release of those targets alone.
chosen=()
while [[ ${1:-} == --target ]]; do
  chosen+=("${2:?release.sh: --target takes the name of a target}")
  shift 2
done
shipping=$(awk -F '\t' '$2 != "-" || $3 != "-" { print $1 }' <<<"$targets")
for name in "${chosen[@]}"; do
  if ! grep -qxF "$name" <<<"$shipping"; then
    echo "release.sh: no target named $name ships a file; those that do:" \
      $shipping >&2
    exit 2
  fi
done
dist=${1:-$checkout/dist}
made_dist=
aside=

# The Debian roots' own tool, which makes the build root's tarball, and
# removes the folder that sbuild unpacks its roots in, each in a
# namespace of its own (support/walk_support/debian_root.py).
debian_root=(env PYTHONPATH="$checkout/support" python3 -m
  walk_support.debian_root)

# On the way out, whatever the reason: the step that runs is ended with
# all it started, what was made aside goes, and a failure is reported.
finish() {
  local status=$?
  trap '' INT TERM HUP
  if [[ -n $running ]]; then
    kill -KILL -- "-$running" 2>/dev/null || true
    wait "$running" 2>/dev/null || true
  fi
  if [[ -n $holding ]]; then
    kill -KILL -- "-$holding" 2>/dev/null || true
    wait "$holding" 2>/dev/null || true
  fi
  # A build's unpacking, told to stop, ends the build and removes the root
  # it unpacked (walk_support.unpacking); then nothing of it may be left.
  local pid
  for pid in "${!building[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  # A build that was stopped leaves its root, whose files are the
  # subordinate ids' that sbuild's namespace maps.
  if [[ -n $unpack ]]; then
    "${debian_root[@]}" remove "$unpack" || true
  fi
  if [[ -n $aside ]]; then
    rm -rf "$aside"
  fi
  if [[ -n $made_dist ]]; then
    rmdir "$dist" 2>/dev/null || true
  fi
  if ((status != 0)); then
    if [[ -f ${manifest:-} ]]; then
      record Failed "${target:--}" Step "$step" Log "${log:--}" || true
    fi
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
mkdir -p "$work"
manifest=$work/manifest
: >"$manifest"
# record FIELD VALUE...: one paragraph of the manifest.
record() {
  while (($# >= 2)); do
    printf '%s: %s\n' "$1" "$2"
    shift 2
  done >>"$manifest"
  echo >>"$manifest"
}

# The version, project(VERSION)'s, names the files; the Debian package's,
# debian/changelog's, must be for it.
version=$(git -C "$checkout" show "$commit:CMakeLists.txt" |
  sed -n '/^project(/,/)/ s/^ *VERSION \([^ )]*\).*/\1/p')
changelog=$(git -C "$checkout" show "$commit:debian/changelog")
debian_version=$(dpkg-parsechangelog -l- -S Version <<<"$changelog")
package=$(dpkg-parsechangelog -l- -S Source <<<"$changelog")
if [[ ${debian_version%-*} != "$version" ]]; then
  echo "release.sh: debian/changelog's top entry is $debian_version, but" \
    "project(VERSION) is $version: give debian/changelog an entry for" \
    "$version" >&2
  exit 1
fi
record Release "$package" Version "$version" Debian-Version \
  "$debian_version" Commit "$commit" Folder "$dist" Checkout "$checkout"

# The source package: the upstream tarball, the commit's tree without
# debian/, and debian/ on top of it, as dpkg-source makes them. As
# dpkg-source unpacks it, it is the one source tree of the release: the
# archives are built from it, and the Debian packages from the source
# package itself.
target="the source package"
log=$work/source-package.log
: >"$log"
echo "the source package of $package $debian_version"
orig=${package}_$version.orig.tar.gz
source_top=$package-$version
dsc=${package}_$debian_version.dsc
debian_tarball=${package}_$debian_version.debian.tar.xz
mkdir -p "$work/source-package"
# The modes of the tree that dpkg-source packs are git's, 0644 or 0755,
# whatever git's tar.umask says, and whoever unpacks it: tar as root keeps
# an archive's modes instead of taking the umask.
git_archive=(git -c tar.umask=0022 -C "$checkout" archive --format=tar)
run "upstream tarball" bash -c '"${@:4}" --prefix="$1/" "$2" -- . \
  ":(exclude)debian" | gzip -9n >"$3"' archive "$source_top" "$commit" \
  "$work/source-package/$orig" "${git_archive[@]}"
run "source package" bash -c 'cd "$1" &&
  tar --no-same-permissions -xzf "$2" &&
  "${@:5}" "$3" debian | tar --no-same-permissions -x -C "$4" &&
  dpkg-source --build "$4"' source "$work/source-package" "$orig" \
  "$commit" "$source_top" "${git_archive[@]}"
for name in "$orig" "$debian_tarball" "$dsc"; do
  run "source package" cp "$work/source-package/$name" "$aside/$name"
done
run "source package" dpkg-source --extract "$work/source-package/$dsc" \
  "$source_dir"
target=
step=start
# The table of targets, as its reader gives it; a table it refuses stops
# the release here.
table=$(bash "$source_dir/cmake/targets.sh" name toolchain deb archive \
  compiler_package debian)
# The targets that this release ships: every one, or those chosen. The
# build root is the same either way, with every architecture's toolchain.
shipped=$table
if ((${#chosen[@]} > 0)); then
  shipped=$(awk -F '\t' -v chosen="${chosen[*]}" '
    BEGIN { split(chosen, names, " "); for (i in names) wanted[names[i]] = 1 }
    $1 in wanted' <<<"$table")
fi
total=$(awk -F '\t' '$3 != "-" { n++ } $4 != "-" { n++ } END { print n }' \
  <<<"$shipped")
echo "release.sh: random_walk_1d from $commit, into $dist: $total targets"
count=0

# begin NAME WHAT LOG: the next target, NAME, which makes WHAT, logged in
# out/release/LOG.
begin() {
  count=$((count + 1))
  target=$1
  log=$work/$3
  : >"$log"
  echo "$count of $total: $1, $2"
}

# The build roots. A package builds in a root of the first Debian release
# that its row names, the oldest that it is for: Debian 12, bookworm, or
# for an architecture that only Debian 13 has, trixie. A root is for this
# machine's architecture with the packages' others added; its Debian
# packages are sbuild's own (fakeroot beside the buildd variant's
# build-essential, and apt-utils, whose apt solver sbuild's cross
# resolver runs: where a root has none, sbuild copies this machine's in,
# which runs in no root of another release), debian/control's
# Build-Depends, the tests' among them, which the native build runs as
# Debian's builders do, and for each architecture but this machine's,
# Debian's cross toolchain and the runtimes that dpkg-shlibdeps reads
# (packaging/sbuild.conf says why no more).
native_arch=$(dpkg --print-architecture)
# debian/control's Build-Depends, as dpkg reads them for a build with no
# profile, which runs the tests: the packages' names.
build_depends=$(perl -MDpkg::Control::Info -MDpkg::Deps -e '
  my $source = Dpkg::Control::Info->new($ARGV[0])->get_source();
  my $deps = deps_parse($source->{"Build-Depends"}, build_dep => 1,
    reduce_restrictions => 1, build_profiles => []);
  my @names;
  deps_iterate($deps, sub { push @names, $_[0]->{package} });
  print "@names";' \
  "$source_dir/debian/control")
declare -A build_release=() root_architectures=() root_packages=()
while IFS=$'\t' read -r _ _ deb_arch _ _ debian; do
  [[ $deb_arch != - ]] || continue
  release=${debian%%,*}
  build_release[$deb_arch]=$release
  if [[ -z ${root_architectures[$release]:-} ]]; then
    root_architectures[$release]=$native_arch
    root_packages[$release]="fakeroot apt-utils $build_depends"
  fi
  if [[ $deb_arch != "$native_arch" ]]; then
    root_architectures[$release]+=",$deb_arch"
    root_packages[$release]+=" crossbuild-essential-$deb_arch"
    root_packages[$release]+=" libc6:$deb_arch libstdc++6:$deb_arch"
    root_packages[$release]+=" libgcc-s1:$deb_arch"
  fi
done <<<"$table"
# configure NAME TOOLCHAIN CMAKE_ARGS...: a Release build of the program
# alone, with the target's toolchain file from cmake/targets.tsv (- for
# this machine).
configure() {
  local name=$1 toolchain=$2
  shift 2
  if [[ $toolchain != - ]]; then
    set -- -DCMAKE_TOOLCHAIN_FILE="$source_dir/$toolchain" "$@"
  fi
  run configure cmake -S "$source_dir" -B "$work/$name" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@"
  run build cmake --build "$work/$name" --parallel
}

files=()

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
while IFS=$'\t' read -r name toolchain _ archive _ _; do
  [[ $archive != - ]] || continue
  case $archive in
  linux-*) begin "$name" "the static executable $archive" "$archive.log" ;;
  windows-*) begin "$name" "the static .exe $archive" "$archive.log" ;;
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
    record File "$top.tar.gz" Kind archive Target "$name" \
      Architecture "$archive" Log "$log"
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
    record File "$top.zip" Kind archive Target "$name" \
      Architecture "$archive" Log "$log"
    ;;
  esac
done <<<"$shipped"

# The source package's files, after the archives.
files+=("$orig" "$debian_tarball" "$dsc")
for name in "$orig" "$debian_tarball" "$dsc"; do
  record File "$name" Kind source Target - Architecture source \
    Log "$work/source-package.log"
done

# The build roots of the packages that ship, from the roots' cache, where
# each is kept by the content of what makes it, or made and kept there;
# the cache holds them for this release until the release ends
# (debian_root's make, a process that waits for its input to end). A
# release of chosen targets has the same roots as a whole one.
target="the build root"
step="build root"
log=$work/build-root.log
: >"$log"
releases=($(awk -F '\t' '$3 != "-" { sub(/,.*/, "", $6); print $6 }' \
  <<<"$shipped" | awk '!seen[$0]++'))
roots=()
for release in "${releases[@]}"; do
  # shellcheck disable=SC2206 # a list of package names
  roots+=(${roots:+--} "$release" "${root_architectures[$release]}"
    ${root_packages[$release]})
done
declare -A build_root=()
if ((${#releases[@]} > 0)); then
  coproc root_holder {
    exec setsid "${debian_root[@]}" make "${roots[@]}" 2>>"$log"
  }
  holding=$root_holder_PID
  for release in "${releases[@]}"; do
    if ! IFS=$'\t' read -r tarball how why <&"${root_holder[0]}"; then
      exit 1
    fi
    [[ $why != - ]] || why=
    build_root[$release]=$tarball
    echo "the build root: $release for ${root_architectures[$release]}," \
      "$how: $tarball${why:+ ($why)}"
    record Build-Root "$release" Tarball "$tarball" How "$how" \
      ${why:+Why "$why"} Architectures "${root_architectures[$release]}" \
      Packages "${root_packages[$release]}"
  done
fi

# The Debian packages, one for each target with a Debian architecture,
# each built by sbuild from the source package in a fresh copy of its
# build root (packaging/sbuild.sh), with the root's packages as they are:
# sbuild installs nothing, and updates nothing. The caller's
# DEB_BUILD_OPTIONS, if any, come after the release's own (nocheck, which
# Debian expects to change no package's bytes, say). dpkg-buildpackage
# gives the build the flags that dpkg-buildflags gives a package for its
# architecture, and SOURCE_DATE_EPOCH from debian/changelog. The native
# build runs the tests.
#
# The builds run side by side, as many at once as this machine has CPUs,
# but at most four, since each holds its 2.3 GB root while it runs. A
# root that unpacks on disk does so in a folder of the release's own in
# /var/tmp.
builds_at_once=$(nproc)
((builds_at_once <= 4)) || builds_at_once=4
unpack=$(mktemp -d /var/tmp/random_walk_1d-release.XXXXXXXXXX)
chmod 0755 "$unpack"
record Unpack "$unpack"

# built: the end of one of the builds that run; one that failed stops the
# release, which names it and its log.
built() {
  local pid status=0
  wait -n -p pid "${!building[@]}" || status=$?
  target=${building[$pid]} log=${building_log[$pid]} step=build
  unset "building[$pid]" "building_log[$pid]"
  if ((status != 0)); then
    exit "$status"
  fi
}

while IFS=$'\t' read -r name _ deb_arch _ _ _; do
  [[ $deb_arch != - ]] || continue
  release=${build_release[$deb_arch]}
  while ((${#building[@]} >= builds_at_once)); do
    built
  done
  begin "$name" "the Debian package for $deb_arch" \
    "${package}_${debian_version}_$deb_arch.build"
  mkdir -p "$work/deb-$deb_arch"
  setsid env RANDOM_WALK_UNPACK_DISK="$unpack" \
    bash "$checkout/packaging/sbuild.sh" "${build_root[$release]}" \
    "$release" "$deb_arch" "$work/source-package/$dsc" \
    "$work/deb-$deb_arch" --no-apt-update --no-apt-upgrade \
    --no-apt-distupgrade </dev/null >>"$log" 2>&1 &
  building[$!]=$target building_log[$!]=$log
done <<<"$shipped"
while ((${#building[@]} > 0)); do
  built
done
rmdir "$unpack"
unpack=
step=build
while IFS=$'\t' read -r name _ deb_arch _ _ _; do
  [[ $deb_arch != - ]] || continue
  deb=${package}_${debian_version}_$deb_arch.deb
  target="the Debian package for $deb_arch"
  log=$work/${deb%.deb}.build
  cp "$work/deb-$deb_arch/$deb" "$aside/$deb"
  files+=("$deb")
  record File "$deb" Kind deb Target "$name" Architecture "$deb_arch" \
    Log "$log" Built-In "${build_release[$deb_arch]}" \
    Buildinfo "$work/deb-$deb_arch/${deb%.deb}.buildinfo"
  if [[ $deb_arch == "$native_arch" ]]; then
    keyring_deb=${package}-archive-keyring_${debian_version}_all.deb
    cp "$work/deb-$deb_arch/$keyring_deb" "$aside/$keyring_deb"
    files+=("$keyring_deb")
    record File "$keyring_deb" Kind keyring Target "$name" \
      Architecture all Log "$log" Built-In "${build_release[$deb_arch]}" \
      Buildinfo "$work/deb-$deb_arch/${deb%.deb}.buildinfo"
  fi
done <<<"$shipped"

# What the files were made from, in the spirit of Debian's .buildinfo: the
# commit, the time stored in them, and the exact version of every Debian
# package that made them. On this machine: the compiler package of each
# target that ships an archive, the tools, and all they depend on, as
# installed, with the essential packages, as dpkg-genbuildinfo finds them
# for a source package that build-depends on those alone; nothing else
# that the machine holds. In the build root: every package there, cross
# compilers and runtimes among them, as dpkg's own .buildinfo of a cross
# build does not name its compiler.
target=
step=build-info
log=$work/build-info.log
mapfile -t used_packages < <(awk -F '\t' '$4 != "-" { print $5 }' \
  <<<"$shipped" | sort -u)
used_packages+=(cmake make dpkg-dev zip gzip tar git mmdebstrap sbuild)
# listed: each package that dpkg-query lists as installed, one a line as
# " PACKAGE (= VERSION)," but the last, which has no comma.
listed() {
  awk '$1 == "ii" { print " " $2 " " $3 " " $4 "," }' | sort -u |
    sed '$ s/,$//'
}
# installed_build_depends: dpkg-genbuildinfo's Installed-Build-Depends for
# the tools on this machine, as a field. It describes a build of the
# source package alone, whose .dsc it reads from the release.
installed_build_depends() {
  local tools=$work/build-info
  mkdir -p "$tools/debian"
  {
    echo "Source: $package"
    echo "Build-Depends: $(printf '%s, ' "${used_packages[@]}")"
  } >"$tools/debian/control"
  (cd "$tools" && dpkg-genbuildinfo --build=source -u"$aside" \
    -l"$checkout/debian/changelog" -O 2>>"$log") |
    perl -MDpkg::Control::HashCore -e '
      my $found = Dpkg::Control::HashCore->new;
      $found->load("-") or die "no .buildinfo from dpkg-genbuildinfo\n";
      my $field = Dpkg::Control::HashCore->new;
      $field->{"Installed-Build-Depends"} =
        $found->{"Installed-Build-Depends"} // die "no packages in it\n";
      print $field->output;' 2>>"$log"
}
buildinfo=random_walk_1d-$version.buildinfo
{
  echo "Format: 1.0"
  echo "Source: random_walk_1d"
  echo "Version: $version"
  echo "Debian-Version: $debian_version"
  echo "Commit: $commit"
  echo "Source-Date-Epoch: $SOURCE_DATE_EPOCH"
  echo "Build-Architecture: $native_arch"
  installed_build_depends
  # Each build root's packages, as its dpkg records them: tar stops at the
  # one member it reads, and skips the rest by seeking.
  for release in "${releases[@]}"; do
    mkdir "$work/root-dpkg-$release"
    run build-info tar -xf "${build_root[$release]}" --occurrence=1 \
      -C "$work/root-dpkg-$release" --strip-components=4 \
      ./var/lib/dpkg/status
    echo "Build-Root-Depends-${release^}:"
    dpkg-query --admindir="$work/root-dpkg-$release" -W \
      -f='${db:Status-Abbrev} ${binary:Package} (= ${Version})\n' \
      2>>"$log" | listed
  done
} >"$aside/$buildinfo"
files+=("$buildinfo")
record File "$buildinfo" Kind buildinfo Target - Architecture - Log "$log"
record Tools "${used_packages[*]}"
step=checksums
(cd "$aside" && sha256sum "${files[@]}" >SHA256SUMS)

# Every file is made: the folder takes the new release, and nothing stops
# that half way. The earlier release's files go first, those that its
# SHA256SUMS lists and the new release does not have; the new ones then
# take their places, SHA256SUMS last.
step=move-in
# One release or publishing of the folder at a time (packaging/publish.sh
# takes the same lock).
exec {lock}<"$dist"
if ! flock --nonblock "$lock"; then
  echo "release.sh: a publishing or another release holds $dist; waiting" \
    "for it to end"
  flock --timeout 900 "$lock"
fi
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
