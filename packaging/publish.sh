#!/usr/bin/env bash
# Makes a release folder, as release.sh makes it, into a signed apt
# repository, in place, signed with the OpenPGP key whose fingerprint
# RANDOM_WALK_SIGNING_KEY names, from gpg's keyring (GNUPGHOME, as gpg
# reads it).
#
# usage: RANDOM_WALK_SIGNING_KEY=FINGERPRINT packaging/publish.sh FOLDER
#
# It adds, beside the release files, which it moves nowhere:
#
#   dists/stable/InRelease, Release, Release.gpg   the signed index of
#   dists/stable/main/binary-ARCH/Packages{,.gz}   one for each .deb's ARCH
#   dists/stable/main/source/Sources{,.gz}         the source package
#   FILE.asc                  a detached signature of each release file
#   SHA256SUMS.asc            and of SHA256SUMS
#   random-walk-1d-archive-keyring.gpg   the public key, for Signed-By
#
# and signs the .dsc itself, as debsign signs it; SHA256SUMS then gives
# the signed .dsc's digest. apt-ftparchive makes the indexes, which name
# the release files where they are, so no package is stored twice.
#
# It checks first and touches nothing unless every check holds: the key
# is in the keyring and can sign, and the folder is a release whose files
# SHA256SUMS lists, each as it lists it. All or nothing, as the release
# is: what it makes is made aside, in a folder of its own inside FOLDER,
# and moves in only once all of it is made; what the folder held of an
# earlier publishing, the index of another release and the signatures of
# files that are gone, goes then. A publishing that fails, or is stopped
# by SIGINT, SIGTERM or SIGHUP, leaves the folder as it was.
#
# Needs gpg, debsign (devscripts), apt-ftparchive (apt-utils) and gzip.
set -euo pipefail

suite=stable
component=main
keyring_name=random-walk-1d-archive-keyring.gpg

fail() {
  echo "publish.sh: $*" >&2
  exit 1
}

if (($# != 1)); then
  echo "usage: RANDOM_WALK_SIGNING_KEY=FINGERPRINT $0 FOLDER" >&2
  exit 2
fi
folder=$1
key=${RANDOM_WALK_SIGNING_KEY:-}
if [[ -z $key ]]; then
  fail "no key to sign with: set RANDOM_WALK_SIGNING_KEY to the" \
    "fingerprint of an OpenPGP key in gpg's keyring (gpg" \
    "--list-secret-keys shows them)"
fi
key=${key// /}
if [[ ! $key =~ ^[0-9A-Fa-f]{40}$ ]]; then
  fail "RANDOM_WALK_SIGNING_KEY is '$RANDOM_WALK_SIGNING_KEY', not a key's" \
    "fingerprint of 40 hexadecimal digits (gpg --list-secret-keys" \
    "--with-colons shows it on the fpr line)"
fi

# The key: its secret part in the keyring, and a part of it that may
# sign, which gpg marks with S among the key's capabilities once it is
# neither expired nor revoked.
if ! colons=$(gpg --batch --with-colons --fixed-list-mode \
  --list-secret-keys -- "$key" 2>/dev/null); then
  fail "gpg's keyring (${GNUPGHOME:-~/.gnupg}) holds no secret key" \
    "$key: import it, or set RANDOM_WALK_SIGNING_KEY to one that it" \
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
gpg_sign=(gpg --batch --yes --quiet --local-user "$key" --digest-algo
  SHA512)

# The folder: a release, its files as SHA256SUMS gives them.
if [[ ! -d $folder ]]; then
  fail "$folder is no folder"
fi
folder=$(cd "$folder" && pwd)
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

aside=
finish() {
  local status=$?
  trap '' INT TERM HUP
  if [[ -n $aside ]]; then
    rm -rf "$aside"
  fi
  if ((status != 0)); then
    echo "publish.sh: publishing ${stopped_by:-failed}; $folder was left" \
      "as it was." >&2
  fi
  exit "$status"
}
stopped_by=
trap finish EXIT
trap 'stopped_by="was stopped by SIGINT"; exit 130' INT
trap 'stopped_by="was stopped by SIGTERM"; exit 143' TERM
trap 'stopped_by="was stopped by SIGHUP"; exit 129' HUP

aside=$(mktemp -d "$folder/.publish-XXXXXX")
# The files as they will be: the release's, through links, and the
# signed .dsc. The indexes are made over them, in the folder's layout.
mkdir "$aside/files"
for name in "${names[@]}"; do
  if [[ $name == "$dsc" ]]; then
    cp "$folder/$name" "$aside/files/$name"
  else
    ln -s "$folder/$name" "$aside/files/$name"
  fi
done
debsign --no-conf -k"$key" --re-sign "$aside/files/$dsc" </dev/null >/dev/null
(cd "$aside/files" && sha256sum "${names[@]}") >"$aside/SHA256SUMS"

for name in "${names[@]}" SHA256SUMS; do
  source=$aside/files/$name
  [[ $name != SHA256SUMS ]] || source=$aside/SHA256SUMS
  "${gpg_sign[@]}" --armor --detach-sign --output "$aside/$name.asc" \
    "$source"
done
gpg --batch --export -- "$key" >"$aside/$keyring_name"

dists=$aside/dists/$suite
archs=()
for deb in "${debs[@]}"; do
  arch=$(dpkg-deb --field "$folder/$deb" Architecture)
  archs+=("$arch")
  mkdir -p "$dists/$component/binary-$arch"
  (cd "$aside/files" && apt-ftparchive --quiet=2 --arch "$arch" packages .) \
    >"$dists/$component/binary-$arch/Packages"
done
mkdir -p "$dists/$component/source"
(cd "$aside/files" && apt-ftparchive --quiet=2 sources .) \
  >"$dists/$component/source/Sources"
for index in "$dists/$component"/*/*; do
  gzip -9n --keep "$index"
done
(cd "$dists" && apt-ftparchive --quiet=2 \
  -o APT::FTPArchive::Release::Origin=random_walk_1d \
  -o APT::FTPArchive::Release::Label=random_walk_1d \
  -o APT::FTPArchive::Release::Suite="$suite" \
  -o APT::FTPArchive::Release::Codename="$suite" \
  -o APT::FTPArchive::Release::Architectures="${archs[*]}" \
  -o APT::FTPArchive::Release::Components="$component" \
  -o APT::FTPArchive::Release::Description="random_walk_1d's releases" \
  release .) >"$aside/Release"
mv "$aside/Release" "$dists/Release"
"${gpg_sign[@]}" --clearsign --output "$dists/InRelease" "$dists/Release"
"${gpg_sign[@]}" --armor --detach-sign --output "$dists/Release.gpg" \
  "$dists/Release"

# All is made: the folder takes it, and nothing stops that half way. The
# signed .dsc, and SHA256SUMS for it, first; the signatures, the key and
# the index next, the index last of all, as apt reads it first. An
# earlier publishing's signature of a release file that is gone goes, and
# so does its index, whole.
trap '' INT TERM HUP
mv -f "$aside/files/$dsc" "$folder/$dsc"
mv -f "$aside/SHA256SUMS" "$folder/SHA256SUMS"
for name in "${names[@]}" SHA256SUMS; do
  mv -f "$aside/$name.asc" "$folder/$name.asc"
done
for signature in "$folder"/random_walk_1d-*.asc "$folder"/random-walk-1d_*.asc
do
  [[ -e $signature ]] || continue
  name=$(basename "$signature" .asc)
  if [[ " ${names[*]} " != *" $name "* ]]; then
    rm -f "$signature"
  fi
done
mv -f "$aside/$keyring_name" "$folder/$keyring_name"
if [[ -e $folder/dists ]]; then
  mv "$folder/dists" "$aside/earlier-dists"
fi
mv "$aside/dists" "$folder/dists"
rm -rf "$aside"
aside=

echo "publish.sh: $folder is an apt repository of ${#names[@]} release" \
  "files, suite $suite, component $component, for ${archs[*]}, signed" \
  "with $key"
