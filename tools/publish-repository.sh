#!/usr/bin/env bash
# Lays out and signs the station's apt repository for Debian 12 ("bookworm", component "main"):
#
#   tools/publish-repository.sh --repo DIR --gnupg-home KEYDIR --key FINGERPRINT
#                               [--valid-days N] [--date DATE] [PACKAGE.deb ...]
#
# Each given package is added to DIR/pool/main/p/pellix-print/ (earlier versions stay), then the
# package index and the Release file are written again and signed twice: InRelease (inline) and
# Release.gpg (detached), which apt reads in that order. Run without packages, it only signs the
# repository anew; run it at least every N days (a timer), since the Release file carries
# Valid-Until = Date + N days (default 14) and apt refuses an expired one: a frozen mirror, or a
# replay of an old repository, is noticed rather than trusted for ever.
#
# The signing key stays outside the repository (and outside this clone): its GnuPG home is
# refused when it lies below either. The public keyring that the package ships is exported with
#
#   tools/publish-repository.sh new-key --gnupg-home KEYDIR --export KEYRING.pgp
#
# which makes a new Ed25519 signing key in KEYDIR (to keep offline, backed up) and writes its
# public part; commit it as packaging/linux/apt/pellix-print-archive-keyring.pgp (README,
# "Publishing a release"). --date (any date `date -d` reads) is for tests: an older or expired
# Release file.
#
# apt-ftparchive (apt-utils) writes the indices: a repository of one package needs no database
# (reprepro) or service (aptly), and its Release fields, Valid-Until among them, are set here.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
    sed -n '2,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

# A path made absolute without requiring it to exist.
absolute() { realpath -m -- "$1"; }

below() { # below CHILD PARENT: whether CHILD is PARENT or inside it
    case "$(absolute "$1")/" in "$(absolute "$2")"/*) return 0 ;; *) return 1 ;; esac
}

if [ "${1-}" = "new-key" ]; then
    shift
    home="" export_to=""
    while [ $# -gt 0 ]; do
        case "$1" in
            --gnupg-home) home="$2"; shift 2 ;;
            --export) export_to="$2"; shift 2 ;;
            *) usage ;;
        esac
    done
    [ -n "$home" ] && [ -n "$export_to" ] || usage
    if below "$home" "$top"; then
        echo "publish-repository: keep the key outside the clone, not in $home." >&2
        exit 1
    fi
    mkdir -p "$home" && chmod 700 "$home"
    GNUPGHOME="$home" gpg --batch --quiet --passphrase '' \
        --quick-generate-key "Pellix Print archive <contact@pellix.fr>" ed25519 sign never
    GNUPGHOME="$home" gpg --batch --export >"$export_to"
    GNUPGHOME="$home" gpg --batch --with-colons --list-keys 2>/dev/null |
        awk -F: '$1 == "fpr" { print "publish-repository: key " $10; exit }'
    exit 0
fi

repo="" home="" key="" valid_days=14 date_text="now"
packages=()
while [ $# -gt 0 ]; do
    case "$1" in
        --repo) repo="$2"; shift 2 ;;
        --gnupg-home) home="$2"; shift 2 ;;
        --key) key="$2"; shift 2 ;;
        --valid-days) valid_days="$2"; shift 2 ;;
        --date) date_text="$2"; shift 2 ;;
        -*) usage ;;
        *) packages+=("$1"); shift ;;
    esac
done
[ -n "$repo" ] && [ -n "$home" ] && [ -n "$key" ] || usage
repo="$(absolute "$repo")" home="$(absolute "$home")"
[[ "$valid_days" =~ ^[1-9][0-9]*$ ]] || usage
for place in "$repo" "$top"; do
    if below "$home" "$place"; then
        echo "publish-repository: the signing key must stay outside $place." >&2
        exit 1
    fi
done

suite=bookworm
component=main
pool="pool/$component/p/pellix-print"
mkdir -p "$repo/$pool"
for package in "${packages[@]}"; do
    name="$(dpkg-deb -f "$package" Package)"
    if [ "$name" != "pellix-print" ] && [ "$name" != "pellix-print-dbgsym" ]; then
        echo "publish-repository: $package is not a pellix-print package." >&2
        exit 1
    fi
    arch="$(dpkg-deb -f "$package" Architecture)"
    cp -- "$package" "$repo/$pool/${name}_$(dpkg-deb -f "$package" Version)_${arch}.deb"
done

cd "$repo"
architectures="$(for deb in "$pool"/*.deb; do dpkg-deb -f "$deb" Architecture; done | sort -u)"
if [ -z "$architectures" ]; then
    echo "publish-repository: no package in $repo/$pool." >&2
    exit 1
fi
rm -rf "dists/$suite"
for arch in $architectures; do
    index="dists/$suite/$component/binary-$arch"
    mkdir -p "$index"
    apt-ftparchive --arch "$arch" packages "$pool" >"$index/Packages"
    gzip -9n <"$index/Packages" >"$index/Packages.gz"
done

stamp="$(date -u -d "$date_text" +%s)"
rfc_date() { LC_ALL=C date -u -d "@$1" '+%a, %d %b %Y %H:%M:%S UTC'; }
release="dists/$suite/Release"
apt-ftparchive \
    -o APT::FTPArchive::Release::Origin=Pellix \
    -o "APT::FTPArchive::Release::Label=Pellix Print" \
    -o APT::FTPArchive::Release::Suite="$suite" \
    -o APT::FTPArchive::Release::Codename="$suite" \
    -o APT::FTPArchive::Release::Architectures="$(echo $architectures)" \
    -o APT::FTPArchive::Release::Components="$component" \
    -o "APT::FTPArchive::Release::Description=Pellix Print for Debian 12" \
    -o "APT::FTPArchive::Release::Date=$(rfc_date "$stamp")" \
    -o APT::FTPArchive::Release::ValidTime=$((valid_days * 86400)) \
    -o "APT::FTPArchive::Release::Valid-Until=$(rfc_date $((stamp + valid_days * 86400)))" \
    release "dists/$suite" >"dists/.Release.new"
mv "dists/.Release.new" "$release"

sign=(gpg --batch --quiet --yes --homedir "$home" --local-user "$key" --digest-algo SHA512)
"${sign[@]}" --clearsign --output "dists/$suite/InRelease" "$release"
"${sign[@]}" --armor --detach-sign --output "$release.gpg" "$release"
echo "publish-repository: $repo ($suite, $(echo $architectures), valid until" \
     "$(rfc_date $((stamp + valid_days * 86400))))"
