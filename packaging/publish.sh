#!/usr/bin/env bash
# Makes a release folder, as release.sh makes it, into a signed apt
# repository, in place, signed with each OpenPGP key whose fingerprint
# RANDOM_WALK_SIGNING_KEY lists, separated by spaces, from gpg's keyring
# (GNUPGHOME, as gpg reads it).
#
# usage: RANDOM_WALK_SIGNING_KEY="FINGERPRINT..." packaging/publish.sh FOLDER
#
# It adds, beside the release files, which it moves nowhere:
#
#   dists/stable/InRelease, Release, Release.gpg   the signed index of
#   dists/stable/main/binary-ARCH/Packages{,.gz}   one for each .deb's ARCH
#   dists/stable/main/source/Sources{,.gz}         the source package
#   dists/stable/main/*/by-hash/SHA*/DIGEST        each index by its digest
#   FILE.asc                  a detached signature of each release file
#   SHA256SUMS.asc            and of SHA256SUMS
#   random-walk-1d-archive-keyring.gpg   the public keys, for Signed-By:
#                             the file that the release's keyring package,
#                             random-walk-1d-archive-keyring_VERSION_all.deb,
#                             installs in /usr/share/keyrings/
#
# and signs the .dsc itself, as debsign signs it, with the first key;
# SHA256SUMS then gives the signed .dsc's digest. Every other signature
# is by every key. apt-ftparchive makes the indexes, with
# apt-ftparchive.conf beside this script; they name the release files
# where they are, so no package is stored twice.
#
# It checks first and touches nothing unless every check holds: the key
# is in the keyring and can sign, the folder is a release whose files
# SHA256SUMS lists, each as it lists it, and the release's keyring package
# holds every key that signs, so that apt that installed it trusts them.
# One publishing or release of a folder at a time: each holds a lock on
# the folder (flock), and one that finds it held waits for it, saying so,
# for up to RANDOM_WALK_LOCK_WAIT seconds (900 by default).
#
# All or nothing, as the release is: what it makes is made aside, in a
# folder of its own inside FOLDER, and moves in only once all of it is
# made, a file at a time, each in one rename, InRelease last; a client
# that read the earlier InRelease still finds the indexes it names, by
# their digests (Acquire-By-Hash). A publishing that fails, or is stopped
# by SIGINT, SIGTERM or SIGHUP, before InRelease is in puts back every
# file it moved, and says that the folder serves the earlier repository,
# or none, as before; where even that fails, it says so, and where the
# earlier files are. Once the new repository is whole, what the folder
# held of an earlier publishing alone goes: the indexes of another
# release and the signatures of files that are gone.
#
# Needs gpg, debsign (devscripts), apt-ftparchive (apt-utils) and
# dpkg-deb.
set -euo pipefail
# What it makes is served to all: its modes do not follow the caller's
# umask.
umask 022

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
suite=stable
component=main
keyring_package=random-walk-1d-archive-keyring
keyring_name=$keyring_package.gpg
# Seconds to wait for another publishing or release of the folder.
lock_wait=${RANDOM_WALK_LOCK_WAIT:-900}

fail() {
  echo "publish.sh: $*" >&2
  exit 1
}

if (($# != 1)); then
  echo "usage: RANDOM_WALK_SIGNING_KEY=\"FINGERPRINT...\" $0 FOLDER" >&2
  exit 2
fi
folder=$1
if [[ -z ${RANDOM_WALK_SIGNING_KEY:-} ]]; then
  fail "no key to sign with: set RANDOM_WALK_SIGNING_KEY to the" \
    "fingerprint of an OpenPGP key in gpg's keyring (gpg" \
    "--list-secret-keys shows them; RELEASING.md#keys)"
fi
# One fingerprint or more, each of 40 digits, spaces anywhere among them.
listed=${RANDOM_WALK_SIGNING_KEY// /}
if [[ ! $listed =~ ^([0-9A-Fa-f]{40})+$ ]]; then
  fail "RANDOM_WALK_SIGNING_KEY is '$RANDOM_WALK_SIGNING_KEY', not keys'" \
    "fingerprints of 40 hexadecimal digits each (gpg --list-secret-keys" \
    "--with-colons shows them on the fpr lines)"
fi
keys=()
for ((at = 0; at < ${#listed}; at += 40)); do
  keys+=("${listed:at:40}")
done

# Each key: its secret part in the keyring, and a part of it that may
# sign, which gpg marks with S among the key's capabilities once it is
# neither expired nor revoked.
gpg_sign=(gpg --batch --yes --quiet --digest-algo SHA512)
for key in "${keys[@]}"; do
  if ! colons=$(gpg --batch --with-colons --fixed-list-mode \
    --list-secret-keys -- "$key" 2>/dev/null); then
    fail "gpg's keyring (${GNUPGHOME:-~/.gnupg}) holds no secret key" \
      "$key: import it, or set RANDOM_WALK_SIGNING_KEY to keys that it" \
      "holds (gpg --list-secret-keys)"
  fi
  primary=$(awk -F: '$1 == "sec" { print $2 ":" $12; exit }' <<<"$colons")
  case ${primary%%:*} in
  e) fail "the key $key has expired: extend it (gpg --quick-set-expire)" \
    "or sign with another" ;;
  r) fail "the key $key is revoked: sign with another" ;;
  esac
  if [[ ${primary#*:} != *S* ]]; then
    fail "the key $key has no part that can sign now (no signing subkey," \
      "or each has expired or is revoked): add one (gpg" \
      "--quick-add-key $key default sign) or sign with another"
  fi
  gpg_sign+=(--local-user "$key")
done
key=${keys[0]}

# The folder: a release, its files as SHA256SUMS gives them.
if [[ ! -d $folder ]]; then
  fail "$folder is no folder"
fi
folder=$(cd "$folder" && pwd)
# One publishing or release of the folder at a time: each holds a lock on
# the folder itself while it reads or changes it.
exec {lock}<"$folder"
if ! flock --nonblock "$lock"; then
  echo "publish.sh: another publishing or release holds $folder; waiting" \
    "for it to end" >&2
  if ! flock --timeout "$lock_wait" "$lock"; then
    fail "$folder stayed held by another publishing or release for" \
      "$lock_wait s"
  fi
fi
if [[ ! -f $folder/SHA256SUMS ]]; then
  fail "$folder holds no SHA256SUMS: it is no release folder" \
    "(packaging/release.sh makes one)"
fi
mapfile -t names < <(sed -E 's/^[0-9a-f]{64} [ *]//' "$folder/SHA256SUMS")
dscs=() debs=()
for name in "${names[@]}"; do
  case $name in
  */* | .* | '') fail "$folder/SHA256SUMS lists '$name', which is no" \
    "release file's name" ;;
  *.dsc) dscs+=("$name") ;;
  *.deb) debs+=("$name") ;;
  esac
done
if ((${#dscs[@]} != 1 || ${#debs[@]} == 0)); then
  fail "$folder/SHA256SUMS lists ${#dscs[@]} .dsc files and" \
    "${#debs[@]} .deb files: a release has one source package and its" \
    "packages"
fi
if ! problems=$(cd "$folder" && sha256sum --check --strict --quiet \
  SHA256SUMS 2>&1); then
  fail "the files in $folder do not match its SHA256SUMS, so they are not" \
    "the release it lists: $(tr '\n' ' ' <<<"$problems")"
fi
dsc=${dscs[0]}

# The keyring package, which the release builds from debian/ with the
# program, and which carries the keys to apt as apt-secure(8) has a
# repository carry them: a key that it does not hold would sign what its
# users' apt refuses.
keyring_debs=()
for name in "${debs[@]}"; do
  [[ $name != "${keyring_package}"_*_all.deb ]] || keyring_debs+=("$name")
done
if ((${#keyring_debs[@]} != 1)); then
  fail "$folder/SHA256SUMS lists ${#keyring_debs[@]} packages of" \
    "$keyring_package: a release has one, which packaging/release.sh" \
    "builds with this machine's package"
fi
keyring_deb=${keyring_debs[0]}
# keyring_file: the keys' file that the keyring package installs.
keyring_file() {
  dpkg-deb --fsys-tarfile "$folder/$keyring_deb" |
    tar -xO "./usr/share/keyrings/$keyring_name"
}
held=$(keyring_file | gpg --batch --with-colons --show-keys 2>/dev/null |
  awk -F: '$1 == "fpr" { print $10 }') || true
unheld=()
for key in "${keys[@]}"; do
  grep -qix "$key" <<<"$held" || unheld+=("$key")
done
if ((${#unheld[@]} > 0)); then
  fail "$keyring_deb does not hold ${unheld[*]}, so apt that installed it" \
    "would refuse what they sign: add them to" \
    "debian/$keyring_name (gpg --export), and make and publish a release" \
    "of that with keys that it holds first (RELEASING.md#keys)"
fi

aside=
# What the move-in has changed so far, each a path below the folder; and
# whether the new repository is whole.
moved=()
published=
finish() {
  local status=$?
  trap '' INT TERM HUP
  local state="$folder was left as it was" serves=${earlier:-no repository}
  if ((status != 0)) && [[ -z $published ]] && ((${#moved[@]} > 0)); then
    if undo; then
      state="$folder was put back as it was, and serves $serves as before"
    else
      state="putting $folder back failed too, at $undo_failed: it is half"
      state+=" published, and what it held is in $aside/earlier"
      aside=
    fi
  fi
  if [[ -n $aside ]]; then
    rm -rf "$aside"
  fi
  if ((status != 0)) && [[ -z $published ]]; then
    local at=${failed_at:+ at $failed_at}
    echo "publish.sh: publishing ${stopped_by:-failed}$at; $state." >&2
  elif ((status != 0)); then
    echo "publish.sh: $folder serves the new repository, but what only" \
      "the earlier one had could not all be removed" >&2
  fi
  exit "$status"
}
stopped_by= failed_at= undo_failed=
trap finish EXIT
trap 'stopped_by="was stopped by SIGINT"; exit 130' INT
trap 'stopped_by="was stopped by SIGTERM"; exit 143' TERM
trap 'stopped_by="was stopped by SIGHUP"; exit 129' HUP

# What the folder serves now, for the report of a failure.
earlier=
if [[ -f $folder/dists/$suite/InRelease ]]; then
  earlier="the earlier repository"
fi

aside=$(mktemp -d "$folder/.publish-XXXXXX")
# The files as they will be: the release's, through links, and the
# signed .dsc. The indexes are made over them, in the folder's layout.
mkdir "$aside/files" "$aside/new" "$aside/earlier"
for name in "${names[@]}"; do
  if [[ $name == "$dsc" ]]; then
    cp "$folder/$name" "$aside/files/$name"
  else
    ln -s "$folder/$name" "$aside/files/$name"
  fi
done
debsign --no-conf -k"$key" --re-sign "$aside/files/$dsc" </dev/null >/dev/null
# debsign may fail half way and still report success.
if ! gpg --batch --quiet --verify "$aside/files/$dsc" 2>/dev/null; then
  fail "debsign left $dsc without a good signature of $key"
fi
cp "$aside/files/$dsc" "$aside/new/$dsc"
(cd "$aside/files" && sha256sum "${names[@]}") >"$aside/new/SHA256SUMS"

for name in "${names[@]}" SHA256SUMS; do
  source=$aside/files/$name
  [[ $name != "$dsc" && $name != SHA256SUMS ]] || source=$aside/new/$name
  "${gpg_sign[@]}" --armor --detach-sign --output "$aside/new/$name.asc" \
    "$source"
done
keyring_file >"$aside/new/$keyring_name"

# The indexes, by apt-ftparchive's generate command, with its
# configuration beside this script and the tree that this release makes;
# then each also by its digests (by-hash), beside those of the earlier
# publishing: a client that read the earlier InRelease finds what it
# names while the new one moves in.
# A package for all architectures is in each one's index.
archs=()
for deb in "${debs[@]}"; do
  arch=$(dpkg-deb --field "$folder/$deb" Architecture)
  [[ $arch == all ]] || archs+=("$arch")
done
suite_dir=dists/$suite
index_folders=("${archs[@]/#/$suite_dir/$component/binary-}"
  "$suite_dir/$component/source")
conf=$aside/apt-ftparchive.conf
{
  cat "$here/apt-ftparchive.conf"
  echo "Tree::$suite_dir::Sections \"$component\";"
  echo "Tree::$suite_dir::Architectures \"${archs[*]} source\";"
  echo "Dir::CacheDir \"$aside/cache\";"
} >"$conf"
# ftparchive FOLDER OUTPUT ARGUMENT...: apt-ftparchive run in FOLDER, with
# that configuration, its output into OUTPUT; what it says on stderr,
# such as a .dsc it cannot read or an index it cannot write, is a
# failure, though its status is 0.
ftparchive() {
  local where=$1 output=$2 said
  shift 2
  said=$(cd "$where" && apt-ftparchive --quiet=2 -c "$conf" "$@" 2>&1 \
    >"$output") || said+=" (its status: $?)"
  [[ -z $said ]] || fail "apt-ftparchive $* failed: $said"
}
mkdir "$aside/cache"
(cd "$aside/files" && mkdir -p "${index_folders[@]}")
ftparchive "$aside/files" /dev/null generate "$conf"
mkdir "$aside/new/dists"
mv "$aside/files/$suite_dir" "$aside/new/$suite_dir"
for index in "${index_folders[@]}"; do
  if [[ -d $folder/$index/by-hash ]]; then
    cp -al "$folder/$index/by-hash" "$aside/new/$index/"
  fi
done
dists=$aside/new/$suite_dir
ftparchive "$dists" "$aside/Release" \
  -o APT::FTPArchive::Release::Suite="$suite" \
  -o APT::FTPArchive::Release::Codename="$suite" \
  -o APT::FTPArchive::Release::Components="$component" \
  -o APT::FTPArchive::Release::Architectures="${archs[*]}" release .
mv "$aside/Release" "$dists/Release"
"${gpg_sign[@]}" --clearsign --output "$dists/InRelease" "$dists/Release"
"${gpg_sign[@]}" --armor --detach-sign --output "$dists/Release.gpg" \
  "$dists/Release"

# move_in PATH: the new PATH, below the folder, takes its place there, in
# one rename; the earlier one, if any, is kept in $aside/earlier, through
# a link, for undo.
move_in() {
  local path=$1 target=$folder/$1
  failed_at=$path
  if [[ -e $target ]]; then
    if [[ $target -ef $aside/new/$path ]]; then
      return
    fi
    mkdir -p "$(dirname "$aside/earlier/$path")"
    ln "$target" "$aside/earlier/$path"
  fi
  mkdir -p "${target%/*}"
  moved+=("$path")
  mv -f "$aside/new/$path" "$target"
  failed_at=
}

# undo: each move_in undone, the last first; names the first that fails
# to undo in undo_failed.
undo() {
  local index path
  for ((index = ${#moved[@]} - 1; index >= 0; index--)); do
    path=${moved[index]}
    if [[ $aside/earlier/$path -ef $folder/$path ]]; then
      continue
    elif [[ -e $aside/earlier/$path ]]; then
      mv -f "$aside/earlier/$path" "$folder/$path"
    else
      rm -f "$folder/$path"
    fi || {
      undo_failed=$path
      return 1
    }
  done
  # The folders that the move-in made for the new indexes.
  if [[ -d $folder/dists ]]; then
    find "$folder/dists" -depth -type d -empty -delete
  fi
}

# All is made: the folder takes it, a file at a time, in the order that
# keeps what it serves whole: the signatures and the key first, the
# signed .dsc with SHA256SUMS then, the indexes next, each by its digests
# before its name, and InRelease, which apt reads first, last of all. Up
# to then, a failure puts every file back as it was. What the earlier
# publishing alone had goes once the new one is whole: the signatures of
# files that are gone, and its indexes that the new one does not keep.
(cd "$aside/new" && find dists -type f) >"$aside/kept"
trap '' INT TERM HUP
for name in "${names[@]}"; do
  [[ $name == "$dsc" ]] || move_in "$name.asc"
done
move_in "$keyring_name"
for path in "$dsc" "$dsc.asc" SHA256SUMS SHA256SUMS.asc; do
  move_in "$path"
done
indexes=$aside/new/dists/$suite/$component
while read -r path; do
  move_in "${path#"$aside/new/"}"
done < <(find "$indexes" -type f -path '*/by-hash/*' | sort
  find "$indexes" -type f ! -path '*/by-hash/*' | sort)
for path in Release Release.gpg InRelease; do
  move_in "dists/$suite/$path"
done
published=1

for signature in "$folder"/random_walk_1d-*.asc \
  "$folder"/random-walk-1d_*.asc "$folder/$keyring_package"_*.asc; do
  [[ -e $signature ]] || continue
  name=$(basename "$signature" .asc)
  if [[ " ${names[*]} " != *" $name "* ]]; then
    rm -f "$signature"
  fi
done
# The new indexes are all in: what else the folder's dists/ holds goes,
# but what apt-ftparchive kept of the earlier ones by their digests.
while read -r path; do
  grep -qxF "$path" "$aside/kept" || rm -f "$folder/$path"
done < <(cd "$folder" && find dists -type f)
find "$folder/dists" -mindepth 1 -type d -empty -delete
rm -rf "$aside"
aside=

echo "publish.sh: $folder is an apt repository of ${#names[@]} release" \
  "files, $keyring_deb among them, suite $suite, component $component, for" \
  "${archs[*]}, signed with ${keys[*]}"
