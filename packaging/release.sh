#!/usr/bin/env bash
# Makes every release file of random_walk_1d from the checkout's last
# commit, into dist/ or the folder given.
#
# usage: packaging/release.sh [--target NAME]... [FOLDER]
#        packaging/release.sh --part source
#        packaging/release.sh --part roots [--debian RELEASE]
#        packaging/release.sh --part build --target NAME
#        packaging/release.sh --part assemble [--target NAME]... [FOLDER]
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
# packages (those the .buildinfo names) gives the same bytes.
#
# A release is made in parts, each in a folder of its own in out/release/
# beside this script's checkout, with its logs, its paragraphs of the
# manifest and its release files, files/: source, the source package;
# roots, the build roots, with a folder for each Debian release's, by
# its name; a folder for each target, by its name, its archive
# (ARCHIVE.log) and its Debian package; and assemble, the build-info, the
# checksums and the folder's new release. With --part, one part runs
# alone, where the parts before it left theirs (the source part first,
# then the roots and the targets' builds in any order, side by side too,
# then the assembly): CI runs each in a job of its own and passes its
# folder on; with --debian, the roots part makes that Debian release's
# root alone, so that each root is made in a job of its own too. With
# none, every part runs in turn, the Debian packages side by side.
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
# out/release/NAME/PACKAGE_DEBVERSION_DEB.build.
# What the release did is out/release/manifest, as data for whoever
# checks it, in Debian's control file format (deb822): a paragraph for
# each thing as it is done, in the parts' order. The first names the
# release (Release, Version, Debian-Version, Commit, and Checkout, the
# checkout it was made in, whose paths the others hold); then a File
# paragraph for each file once it is made, with its Kind (archive,
# source, deb, keyring or buildinfo), its Target and Architecture (the
# table's name and its archive name or Debian architecture, or - where
# it has none), and its Log, and for a Debian package Built-In, the
# release of the root it was built in, and Buildinfo, the .buildinfo of
# its build, as dpkg-genbuildinfo made it there; a Build-Root paragraph
# for each build root (its Tarball, How it came, made or taken, Why one
# was made, what differs from the root it replaces, and its
# Architectures and Packages); Unpack, the folder that sbuild's roots
# unpack in on disk; and Folder, the folder given, with Tools, the
# Debian packages of the tools that the release ran on this machine. A
# release that fails ends it with a Failed paragraph: the target, the
# Step and its Log.
#
# All or nothing: each file is copied aside once it is made (by the
# assembly, after parts run alone), into a folder of the script's own
# inside the folder given, and they move in only once every one of them
# and SHA256SUMS are there. The new release then replaces the earlier one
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
usage="usage: packaging/release.sh [--part source|roots|build|assemble]"
usage+=" [--target NAME]... [--debian RELEASE] [FOLDER]"
# --part PART: that part of a release alone, in the checkout's
# out/release/, where the earlier parts left theirs.
part=
if [[ ${1:-} == --part ]]; then
  part=${2:-}
  case $part in
  source | roots | build | assemble) shift 2 ;;
  *)
    echo "release.sh: --part takes source, roots, build or assemble" >&2
    echo "$usage" >&2
    exit 2
    ;;
  esac
fi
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
# The table's name, toolchain, deb, archive, compiler_package and debian,
# a target a line.
table=$(bash "$checkout/cmake/targets.sh" name toolchain deb archive \
  compiler_package debian)
mapfile -t compilers < <(awk -F '\t' '$4 != "-" { print $5 }' <<<"$table")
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
# --target NAME, once or more: a release of those targets alone; and
# --debian RELEASE, of the roots part: that Debian release's root alone.
chosen=()
chosen_debian=
while [[ ${1:-} == --target || ${1:-} == --debian ]]; do
  if [[ $1 == --target ]]; then
    chosen+=("${2:?release.sh: --target takes the name of a target}")
  else
    chosen_debian=${2:?release.sh: --debian takes the name of a Debian release}
  fi
  shift 2
done
shipping=$(awk -F '\t' '$3 != "-" || $4 != "-" { print $1 }' <<<"$table")
for name in "${chosen[@]}"; do
  if ! grep -qxF "$name" <<<"$shipping"; then
    echo "release.sh: no target named $name ships a file; those that do:" \
      $shipping >&2
    exit 2
  fi
done
# build_releases: the Debian releases that the packages of the table's
# rows it reads build in, each the first of a row's debian column, in
# order: a build root each.
build_releases() {
  awk -F '\t' '$3 != "-" { sub(/,.*/, "", $6); print $6 }' |
    awk '!seen[$0]++'
}
mapfile -t build_releases < <(build_releases <<<"$table")
if [[ -n $chosen_debian && $part != roots ]]; then
  echo "release.sh: only the roots part takes --debian" >&2
  exit 2
fi
if [[ -n $chosen_debian ]] && ! grep -qxF -- "$chosen_debian" < <(
  printf '%s\n' "${build_releases[@]}"); then
  echo "release.sh: no package builds in a root of Debian $chosen_debian;" \
    "those that they build in:" "${build_releases[@]}" >&2
  exit 2
fi
if [[ $part == build && ${#chosen[@]} != 1 ]]; then
  echo "release.sh: --part build builds one target: give --target NAME" >&2
  exit 2
fi
if [[ $part == @(source|roots|build) && $# -gt 0 ]]; then
  echo "release.sh: only a whole release or its assemble part takes a" \
    "folder" >&2
  exit 2
fi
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
  # A build that was stopped may leave its root, whose files are the
  # subordinate ids' that sbuild's namespace maps; where it left none, the
  # folder goes at once.
  if [[ -n $unpack ]]; then
    rmdir "$unpack" 2>/dev/null || "${debian_root[@]}" remove "$unpack" ||
      true
  fi
  if [[ -n $aside ]]; then
    rm -rf "$aside"
  fi
  if [[ -n $made_dist ]]; then
    rmdir "$dist" 2>/dev/null || true
  fi
  if ((status != 0)); then
    if [[ -d ${work:-} ]]; then
      failed Failed "${target:--}" Step "$step" Log "${log:--}" || true
    fi
    local left=
    [[ $part == @(source|roots|build) ]] || left=" $dist was left as it was."
    echo "release.sh: the release ${stopped_by:-failed}${target:+: $target}," \
      "at its $step step${log:+; its log is $log}.$left" >&2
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

# The parts of a release, each a folder of out/release/: source, roots
# and a folder there for each Debian release's root, one for each target
# that ships, by its name, and assemble. A part's folder holds its logs,
# its files in files/, and its paragraphs of the manifest, a file for
# each section of it.
work=$checkout/out/release
# The parts, in the manifest's order.
mapfile -t parts < <(echo source; echo roots
  printf 'roots/%s\n' "${build_releases[@]}"; echo "$shipping"; echo assemble)
# The manifest's sections, in order, each the paragraphs of every part
# that has one, in the parts' order, then the Failed paragraph.
sections=(release archive source roots deb assemble)
case $part in
'' | source) rm -rf "$work" ;;
*)
  if [[ ! -d $work/source/tree ]]; then
    echo "release.sh: no source package in $work: its source part runs" \
      "first (--part source)" >&2
    exit 1
  fi
  ;;
esac
mkdir -p "$work"
manifest=$work/manifest
# A part's paragraphs name the checkout as @CHECKOUT@, and the manifest
# names the checkout that it was gathered in: CI passes each part's folder
# on from the job that made it, in a checkout of its own.
# gather: the manifest, made anew from the parts' sections: parts that run
# side by side in one checkout each write their own, under a lock.
gather() {
  local section name lock text=
  exec {lock}>>"$work/.manifest.lock"
  flock "$lock"
  for section in "${sections[@]}"; do
    for name in "${parts[@]}"; do
      if [[ -f $work/$name/$section.manifest ]]; then
        text+=$(<"$work/$name/$section.manifest")$'\n\n'
      fi
    done
  done
  if [[ -f $work/failed.manifest ]]; then
    text+=$(<"$work/failed.manifest")$'\n\n'
  fi
  printf '%s' "${text//@CHECKOUT@/"$checkout"}" >"$manifest.new"
  mv "$manifest.new" "$manifest"
  exec {lock}>&-
}
# paragraph FIELD VALUE...: one paragraph of the manifest.
paragraph() {
  while (($# >= 2)); do
    printf '%s: %s\n' "$1" "${2//"$checkout"/@CHECKOUT@}"
    shift 2
  done
  echo
}
# record PART SECTION FIELD VALUE...: one paragraph of PART's SECTION.
record() {
  local name=$1 section=$2
  shift 2
  mkdir -p "$work/$name"
  paragraph "$@" >>"$work/$name/$section.manifest"
  gather
}
# failed FIELD VALUE...: the paragraph that ends the manifest of a release
# that failed.
failed() {
  paragraph "$@" >>"$work/failed.manifest"
  gather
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
orig=${package}_$version.orig.tar.gz
source_top=$package-$version
dsc=${package}_$debian_version.dsc
debian_tarball=${package}_$debian_version.debian.tar.xz
source_package=$work/source/package
source_dir=$work/source/tree

# The targets that this release ships: every one, or those chosen. The
# build root is the same either way, with every architecture's toolchain.
shipped=$table
if ((${#chosen[@]} > 0)); then
  shipped=$(awk -F '\t' -v chosen="${chosen[*]}" '
    BEGIN { split(chosen, names, " "); for (i in names) wanted[names[i]] = 1 }
    $1 in wanted' <<<"$table")
fi
count=0
# begin NAME WHAT LOG: the next target, NAME, which makes WHAT, logged in
# LOG.
begin() {
  count=$((count + 1))
  target=$1
  log=$2
  : >"$log"
  echo "$count of $total: $1, $3"
}

# make_source: the source package, the upstream tarball, the commit's
# tree without debian/, and debian/ on top of it, as dpkg-source makes
# them. As dpkg-source unpacks it, it is the one source tree of the
# release: the archives are built from it, and the Debian packages from
# the source package itself.
make_source() {
  target="the source package"
  log=$work/source/source-package.log
  mkdir -p "$source_package" "$work/source/files"
  : >"$log"
  echo "the source package of $package $debian_version"
  record source release Release "$package" Version "$version" \
    Debian-Version "$debian_version" Commit "$commit" Checkout "$checkout"
  # The modes of the tree that dpkg-source packs are git's, 0644 or 0755,
  # whatever git's tar.umask says, and whoever unpacks it: tar as root
  # keeps an archive's modes instead of taking the umask.
  local git_archive=(git -c tar.umask=0022 -C "$checkout" archive
    --format=tar)
  run "upstream tarball" bash -c '"${@:4}" --prefix="$1/" "$2" -- . \
    ":(exclude)debian" | gzip -9n >"$3"' archive "$source_top" "$commit" \
    "$source_package/$orig" "${git_archive[@]}"
  run "source package" bash -c 'cd "$1" &&
    tar --no-same-permissions -xzf "$2" &&
    "${@:5}" "$3" debian | tar --no-same-permissions -x -C "$4" &&
    dpkg-source --build "$4"' source "$source_package" "$orig" \
    "$commit" "$source_top" "${git_archive[@]}"
  local name
  for name in "$orig" "$debian_tarball" "$dsc"; do
    run "source package" cp "$source_package/$name" "$work/source/files/"
  done
  run "source package" dpkg-source --extract "$source_package/$dsc" \
    "$source_dir"
  for name in "$orig" "$debian_tarball" "$dsc"; do
    record source source File "$name" Kind source Target - \
      Architecture source Log "$log"
  done
  target=
  step=start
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
# (packaging/sbuild.conf says why no more). The checkout is the commit, so
# its table and debian/control are the source package's.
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
  "$checkout/debian/control")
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
# The releases whose roots the shipped packages build in.
mapfile -t releases < <(build_releases <<<"$shipped")
declare -A build_root=()

# hold_roots RELEASE...: each release's build root, from the roots' cache,
# where each is kept by the content of what makes it, or made and kept
# there; the cache holds them until the release ends (debian_root's make,
# a process that waits for its input to end). Its lines, each root's
# tarball, how it came and why, are in holding_lines.
hold_roots() {
  local release roots=() tarball how why
  for release in "$@"; do
    # shellcheck disable=SC2206 # a list of package names
    roots+=(${roots:+--} "$release" "${root_architectures[$release]}"
      ${root_packages[$release]})
  done
  coproc root_holder {
    exec setsid "${debian_root[@]}" make "${roots[@]}" 2>>"$log"
  }
  holding=$root_holder_PID
  holding_lines=()
  for release in "$@"; do
    if ! IFS=$'\t' read -r tarball how why <&"${root_holder[0]}"; then
      exit 1
    fi
    build_root[$release]=$tarball
    holding_lines+=("$release"$'\t'"$tarball"$'\t'"$how"$'\t'"$why")
  done
}

# make_roots RELEASE...: the build roots of those Debian releases, each
# recorded in roots/RELEASE, made anew, with the packages it holds as its
# dpkg records them, in dpkg/ there, for the build-info: tar stops at the
# one member it reads, and skips the rest by seeking. The log is the
# folder's of the one root, or roots/'s.
make_roots() {
  target="the build root"
  step="build root"
  local line release tarball how why
  for release in "$@"; do
    rm -rf "${work:?}/roots/$release"
  done
  log=$work/roots/build-root.log
  (($# != 1)) || log=$work/roots/$1/build-root.log
  mkdir -p "$(dirname "$log")"
  : >"$log"
  (($# > 0)) || return 0
  hold_roots "$@"
  for line in "${holding_lines[@]}"; do
    IFS=$'\t' read -r release tarball how why <<<"$line"
    [[ $why != - ]] || why=
    echo "the build root: $release for ${root_architectures[$release]}," \
      "$how: $tarball${why:+ ($why)}"
    mkdir -p "$work/roots/$release/dpkg"
    run "build root" tar -xf "$tarball" --occurrence=1 \
      -C "$work/roots/$release/dpkg" --strip-components=4 \
      ./var/lib/dpkg/status
    record "roots/$release" roots Build-Root "$release" Tarball "$tarball" \
      How "$how" ${why:+Why "$why"} \
      Architectures "${root_architectures[$release]}" \
      Packages "${root_packages[$release]}"
  done
  step="build root"
}

# configure NAME TOOLCHAIN CMAKE_ARGS...: a Release build of the program
# alone, in NAME's folder, with the target's toolchain file from
# cmake/targets.tsv (- for this machine).
configure() {
  local name=$1 toolchain=$2
  shift 2
  if [[ $toolchain != - ]]; then
    set -- -DCMAKE_TOOLCHAIN_FILE="$source_dir/$toolchain" "$@"
  fi
  run configure cmake -S "$source_dir" -B "$work/$name/archive" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@"
  run build cmake --build "$work/$name/archive" --parallel
  run install cmake --install "$work/$name/archive" --strip \
    --prefix "$work/$name/archive/root"
}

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

# build_archive NAME TOOLCHAIN ARCHIVE: NAME's static executable, Linux's
# named as uname -m names the machine: no program interpreter, no shared
# library; or Windows', named as Windows names the machine, needing only
# DLLs that ship with Windows.
build_archive() {
  local name=$1 toolchain=$2 archive=$3
  local top=random_walk_1d-$version-$archive files=$work/$1/files
  mkdir -p "$files"
  case $archive in
  linux-*)
    begin "$name" "$work/$name/$archive.log" "the static executable $archive"
    configure "$name" "$toolchain" -DCMAKE_EXE_LINKER_FLAGS=-static
    step=archive
    stage "$name" "$top" "$work/$name/archive/root/bin/random_walk_1d" \
      "$source_dir/doc/random_walk_1d.1" >>"$log" 2>&1
    run archive bash -c 'tar --sort=name --format=gnu --owner=0 --group=0 \
      --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" -C "$1" -cf - "$2" |
      gzip -9n >"$3"' tar "$work/$name/stage" "$top" "$files/$top.tar.gz"
    top+=.tar.gz
    ;;
  windows-*)
    begin "$name" "$work/$name/$archive.log" "the static .exe $archive"
    configure "$name" "$toolchain"
    step=archive
    stage "$name" "$top" \
      "$work/$name/archive/root/bin/random_walk_1d.exe" >>"$log" 2>&1
    # -X: no owner and no extra time fields; the names in sorted order.
    run archive bash -c 'cd "$1" && find "$2" | sort | zip -X -q -@ "$3"' \
      zip "$work/$name/stage" "$top" "$files/$top.zip"
    top+=.zip
    ;;
  *)
    echo "release.sh: no kind of archive for $archive" >&2
    exit 1
    ;;
  esac
  record "$name" archive File "$top" Kind archive Target "$name" \
    Architecture "$archive" Log "$log"
}

# The Debian packages, one for each target with a Debian architecture,
# each built by sbuild from the source package in a fresh copy of its
# build root (packaging/sbuild.sh), with the root's packages as they are:
# sbuild installs nothing, and updates nothing. The caller's
# DEB_BUILD_OPTIONS, if any, come after the release's own (nocheck, which
# Debian expects to change no package's bytes, say). dpkg-buildpackage
# gives the build the flags that dpkg-buildflags gives a package for its
# architecture, and SOURCE_DATE_EPOCH from debian/changelog. The native
# build runs the tests. A root that unpacks on disk does so in a folder of
# the release's own under RANDOM_WALK_UNPACK_DISK, or else /var/tmp.
start_unpacking() {
  unpack=$(mktemp -d \
    "${RANDOM_WALK_UNPACK_DISK:-/var/tmp}/random_walk_1d-release.XXXXXXXXXX")
  chmod 0755 "$unpack"
  record "$1" deb Unpack "$unpack"
}

# start_deb NAME ARCH: the build of NAME's package for ARCH begins.
start_deb() {
  local name=$1 deb_arch=$2
  mkdir -p "$work/$name/deb"
  begin "$name" "$work/$name/${package}_${debian_version}_$deb_arch.build" \
    "the Debian package for $deb_arch"
  step=build
  local release=${build_release[$deb_arch]}
  setsid env RANDOM_WALK_UNPACK_DISK="$unpack" \
    bash "$checkout/packaging/sbuild.sh" "${build_root[$release]}" \
    "$release" "$deb_arch" "$source_package/$dsc" "$work/$name/deb" \
    --no-apt-update --no-apt-upgrade --no-apt-distupgrade \
    </dev/null >>"$log" 2>&1 &
  building[$!]=$target building_log[$!]=$log
}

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

# record_deb NAME ARCH: NAME's built package, and the keyring package
# beside this machine's. A build that ended well but made neither fails,
# saying so in its log.
record_deb() {
  local name=$1 deb_arch=$2
  local deb=${package}_${debian_version}_$deb_arch.deb
  local keyring_deb=${package}-archive-keyring_${debian_version}_all.deb
  local built_in=${build_release[$deb_arch]}
  target="the Debian package for $deb_arch" step=build
  log=$work/$name/${deb%.deb}.build
  local made=("$deb") file
  [[ $deb_arch != "$native_arch" ]] || made+=("$keyring_deb")
  for file in "${made[@]}"; do
    if [[ ! -f $work/$name/deb/$file ]]; then
      echo "release.sh: the build ended with status 0, but made no $file" \
        "in $work/$name/deb" >>"$log"
      exit 1
    fi
  done
  mkdir -p "$work/$name/files"
  cp "$work/$name/deb/$deb" "$work/$name/files/"
  record "$name" deb File "$deb" Kind deb Target "$name" \
    Architecture "$deb_arch" Log "$log" Built-In "$built_in" \
    Buildinfo "$work/$name/deb/${deb%.deb}.buildinfo"
  if [[ $deb_arch == "$native_arch" ]]; then
    cp "$work/$name/deb/$keyring_deb" "$work/$name/files/"
    record "$name" deb File "$keyring_deb" Kind keyring Target "$name" \
      Architecture all Log "$log" Built-In "$built_in" \
      Buildinfo "$work/$name/deb/${deb%.deb}.buildinfo"
  fi
}

# end_unpacking: every build's root is gone, and so is their folder.
end_unpacking() {
  rmdir "$unpack"
  unpack=
}

# assemble: what the files were made from, their checksums, and the
# folder, which takes them.
#
# What they were made from, in the spirit of Debian's .buildinfo: the
# commit, the time stored in them, and the exact version of every Debian
# package that made them. On this machine: the compiler package of each
# target that ships an archive, the tools, and all they depend on, as
# installed, with the essential packages, as dpkg-genbuildinfo finds them
# for a source package that build-depends on those alone; nothing else
# that the machine holds. In the build root: every package there, cross
# compilers and runtimes among them, as dpkg's own .buildinfo of a cross
# build does not name its compiler.
assemble() {
  target="the release files"
  step=build-info
  log=$work/assemble/build-info.log
  mkdir -p "$work/assemble/files"
  : >"$log"
  # Each target that ships has its files, made by its own part.
  local name _ deb_arch archive
  while IFS=$'\t' read -r name _ deb_arch archive _ _; do
    if [[ $archive != - && ! -f $work/$name/archive.manifest ||
      $deb_arch != - && ! -f $work/$name/deb.manifest ]]; then
      echo "release.sh: $name is not built in $work: its build part runs" \
        "first (--part build --target $name)" >&2
      exit 1
    fi
  done <<<"$shipped"
  local release
  for release in "${releases[@]}"; do
    if [[ ! -f $work/roots/$release/roots.manifest ]]; then
      echo "release.sh: no build root of Debian $release is recorded in" \
        "$work: its roots part runs first (--part roots --debian" \
        "$release)" >&2
      exit 1
    fi
  done
  local used_packages
  mapfile -t used_packages < <(awk -F '\t' '$4 != "-" { print $5 }' \
    <<<"$shipped" | sort -u)
  used_packages+=(cmake make dpkg-dev zip gzip tar git mmdebstrap sbuild)
  local buildinfo=random_walk_1d-$version.buildinfo
  {
    echo "Format: 1.0"
    echo "Source: random_walk_1d"
    echo "Version: $version"
    echo "Debian-Version: $debian_version"
    echo "Commit: $commit"
    echo "Source-Date-Epoch: $SOURCE_DATE_EPOCH"
    echo "Build-Architecture: $native_arch"
    installed_build_depends "${used_packages[@]}"
    # Each build root's packages, as its dpkg records them.
    for release in "${releases[@]}"; do
      echo "Build-Root-Depends-${release^}:"
      dpkg-query --admindir="$work/roots/$release/dpkg" -W \
        -f='${db:Status-Abbrev} ${binary:Package} (= ${Version})\n' \
        2>>"$log" | listed
    done
  } >"$work/assemble/files/$buildinfo"
  record assemble assemble File "$buildinfo" Kind buildinfo Target - \
    Architecture - Log "$log"

  # Every file is made: the folder takes the new release.
  set_aside
  record assemble assemble Folder "$dist" Tools "${used_packages[*]}"
  for name in "${parts[@]}"; do
    collect "$name" "the release files"
  done
  local files
  mapfile -t files < <(awk '/^File: / { print $2 }' "$manifest")
  step=checksums
  (cd "$aside" && sha256sum "${files[@]}" >SHA256SUMS)

  # The earlier release's files go first, those that its SHA256SUMS lists
  # and the new release does not have; the new ones then take their
  # places, SHA256SUMS last.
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
}

# set_aside: the folder given, made where it is not there, and a folder
# of the script's own inside it, on its file system, which the files are
# copied into as their parts end, so that they move in by renaming them.
set_aside() {
  [[ -z $aside ]] || return 0
  if [[ ! -d $dist ]]; then
    mkdir -p "$dist"
    made_dist=1
  fi
  dist=$(cd "$dist" && pwd)
  aside=$(mktemp -d "$dist/.release-XXXXXX")
}
# collect PART WHAT: the files of PART, which made WHAT, that are not aside
# yet, copied there.
declare -A collected=()
collect() {
  local file
  target=$2 step=collect log=$work/$1/collect.log
  for file in "$work/$1/files"/*; do
    if [[ -f $file && -z ${collected[$file]:-} ]]; then
      run collect cp "$file" "$aside/"
      collected[$file]=1
    fi
  done
}

# listed: each package that dpkg-query lists as installed, one a line as
# " PACKAGE (= VERSION)," but the last, which has no comma.
listed() {
  awk '$1 == "ii" { print " " $2 " " $3 " " $4 "," }' | sort -u |
    sed '$ s/,$//'
}
# installed_build_depends PACKAGE...: dpkg-genbuildinfo's
# Installed-Build-Depends for those tools on this machine, as a field. It
# describes a build of the source package alone, whose .dsc it reads.
installed_build_depends() {
  local tools=$work/assemble/tools
  mkdir -p "$tools/debian"
  {
    echo "Source: $package"
    echo "Build-Depends: $(printf '%s, ' "$@")"
  } >"$tools/debian/control"
  (cd "$tools" && dpkg-genbuildinfo --build=source -u"$work/source/files" \
    -l"$checkout/debian/changelog" -O 2>>"$log") |
    perl -MDpkg::Control::HashCore -e '
      my $found = Dpkg::Control::HashCore->new;
      $found->load("-") or die "no .buildinfo from dpkg-genbuildinfo\n";
      my $field = Dpkg::Control::HashCore->new;
      $field->{"Installed-Build-Depends"} =
        $found->{"Installed-Build-Depends"} // die "no packages in it\n";
      print $field->output;' 2>>"$log"
}

# The parts, alone or all in turn: a whole release makes the archives one
# by one, then builds the packages side by side, as many at once as this
# machine has CPUs, but at most four, since each holds its 2.3 GB root
# while it runs.
case $part in
source)
  make_source
  echo "release.sh: the source package in $work/source, made in" \
    "$((SECONDS - started)) s"
  ;;
roots)
  if [[ -n $chosen_debian ]]; then
    make_roots "$chosen_debian"
  else
    make_roots "${releases[@]}"
  fi
  echo "release.sh: the build roots, in $((SECONDS - started)) s"
  ;;
build)
  row=$(awk -F '\t' -v name="${chosen[0]}" '$1 == name' <<<"$table")
  IFS=$'\t' read -r name toolchain deb_arch archive _ _ <<<"$row"
  rm -rf "${work:?}/$name"
  total=0
  [[ $archive == - ]] || total=$((total + 1))
  [[ $deb_arch == - ]] || total=$((total + 1))
  if [[ $archive != - ]]; then
    build_archive "$name" "$toolchain" "$archive"
  fi
  if [[ $deb_arch != - ]]; then
    target="the build root" step="build root"
    log=$work/$name/build-root.log
    mkdir -p "$work/$name"
    : >"$log"
    hold_roots "${build_release[$deb_arch]}"
    start_unpacking "$name"
    start_deb "$name" "$deb_arch"
    built
    end_unpacking
    record_deb "$name" "$deb_arch"
  fi
  echo "release.sh: $name built, in $((SECONDS - started)) s"
  ;;
assemble)
  assemble
  ;;
'')
  total=$(awk -F '\t' '$3 != "-" { n++ } $4 != "-" { n++ } END { print n }' \
    <<<"$shipped")
  # The files go aside as they are made, so that a folder that cannot
  # take them stops the release at once.
  set_aside
  make_source
  collect source "the source package"
  echo "release.sh: random_walk_1d from $commit, into $dist: $total targets"
  while IFS=$'\t' read -r name toolchain _ archive _ _; do
    if [[ $archive != - ]]; then
      build_archive "$name" "$toolchain" "$archive"
      collect "$name" "$name"
    fi
  done <<<"$shipped"
  make_roots "${releases[@]}"
  builds_at_once=$(nproc)
  ((builds_at_once <= 4)) || builds_at_once=4
  start_unpacking roots
  while IFS=$'\t' read -r name _ deb_arch _ _ _; do
    [[ $deb_arch != - ]] || continue
    while ((${#building[@]} >= builds_at_once)); do
      built
    done
    start_deb "$name" "$deb_arch"
  done <<<"$shipped"
  while ((${#building[@]} > 0)); do
    built
  done
  end_unpacking
  while IFS=$'\t' read -r name _ deb_arch _ _ _; do
    if [[ $deb_arch != - ]]; then
      record_deb "$name" "$deb_arch"
      collect "$name" "$name"
    fi
  done <<<"$shipped"
  assemble
  ;;
esac
