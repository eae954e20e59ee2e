#!/usr/bin/env bash
# The station's apt repository, end to end on this machine (as root, which installing needs):
#
#   tools/test-repository.sh [--deb build/pellix-print_<version>_<arch>.deb]
#
# A signing key is made for the run, the package is built by tools/package.sh to enrol the machine
# in a repository on a loopback HTTP server signed with that key, and apt is asked, with only that
# repository as its source and lists and caches of its own (the machine's sources and lists are
# left alone):
#   1. a fresh install from the repository (apt-get update, apt-get install pellix-print), which
#      installs the sources entry and the keyring that the next steps use;
#   2. version N+1 (the same package repacked with the next build number: nothing is compiled
#      again) behind a Release file that is unsigned or signed by another key: apt-get update
#      fails and apt-get upgrade installs nothing (an expired Release file is refused at step 1,
#      before apt knows a newer one: apt would drop an older one anyway, see step 4);
#   3. N+1 correctly signed: apt-get update and apt-get upgrade install it;
#   4. the repository as it was before N+1 (an older Release file, correctly signed, still valid):
#      refused, N+1 stays the candidate;
#   5. the station's PackageKit client (from the debug build) against the real packagekitd on a
#      system bus of its own: it finds N+2 and has PackageKit install it;
#   6. purge: no file of the package is left, the sources entry and keyring included.
# With --deb, a package already made by this script's packaging step is reused (by hand only).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

deb=""
if [ "${1-}" = "--deb" ]; then
    deb="$2"
fi

work="$(mktemp -d)"
server=""
cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "test-repository: FAILED: $*" >&2
    exit 1
}

publish=("$top/tools/publish-repository.sh")
fingerprint() {
    GNUPGHOME="$1" gpg --batch --with-colons --list-secret-keys 2>/dev/null |
        awk -F: '$1 == "fpr" { print $10; exit }'
}
"${publish[@]}" new-key --gnupg-home "$work/key" --export "$work/pellix.pgp" >/dev/null
"${publish[@]}" new-key --gnupg-home "$work/other-key" --export "$work/other.pgp" >/dev/null
key="$(fingerprint "$work/key")"
other_key="$(fingerprint "$work/other-key")"

# A free loopback port, then the server on it.
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
uri="http://127.0.0.1:$port/debian"
mkdir -p "$work/www"
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
    sleep 0.1
done

started=$SECONDS
if [ -z "$deb" ]; then
    PELLIX_APT_KEYRING="$work/pellix.pgp" PELLIX_APT_URI="$uri" tools/package.sh >/dev/null
    deb="$(ls build/pellix-print_*.deb)"
fi
echo "test-repository: packaged in $((SECONDS - started)) s"
version="$(dpkg-deb -f "$deb" Version)"
arch="$(dpkg-deb -f "$deb" Architecture)"
# N+1: the next build number of major.minor.patch+build, the same files.
next_version="${version%+*}+$((${version##*+} + 1))"
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $next_version/" "$work/next/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/next" "$work/pellix-print_${next_version}_$arch.deb" >/dev/null
next_deb="$work/pellix-print_${next_version}_$arch.deb"

# Publishes into the served folder from scratch: publish_as KEY [publish-repository options] DEBS
publish_as() {
    local signer="$1" home
    shift
    home="$work/key"
    [ "$signer" = "$other_key" ] && home="$work/other-key"
    rm -rf "$work/www/debian"
    "${publish[@]}" --repo "$work/www/debian" --gnupg-home "$home" --key "$signer" "$@" >/dev/null
}

# apt with only the given sources folder, and lists and caches of its own.
mkdir -p "$work/sources.d" "$work/lists/partial" "$work/cache/archives/partial"
: >"$work/empty.list"
apt_options=(-o Dir::Etc::sourcelist="$work/empty.list" -o Dir::Etc::sourceparts="$work/sources.d"
             -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache"
             -o Acquire::Retries=0 -o APT::Update::Error-Mode=any
             -o APT::Sandbox::User=root
             -o Acquire::Check-Date=true -o Acquire::Check-Valid-Until=true)
# (Debian's defaults for the last two, which some build machines turn off.)
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -q -y "${apt_options[@]}" "$@"; }
first_error() { grep -m1 '^E: ' "$work/apt.log" | cut -c1-120; }
installed() { dpkg-query -W -f '${db:Status-Abbrev}${Version}' pellix-print 2>/dev/null || true; }
candidate() { apt-cache "${apt_options[@]}" policy pellix-print | sed -n 's/^ *Candidate: //p'; }

if [ -n "$(installed | grep '^ii')" ]; then
    fail "pellix-print is installed already; remove it first."
fi

# 1. Fresh install, as README's "Installing from the repository" has a shop do it: the keyring
# first, then a sources entry naming it.
sed -e "s|@URI@|$uri|" -e "s|@ARCH@|$arch|" \
    -e "s|^Signed-By: .*|Signed-By: $work/pellix.pgp|" \
    packaging/linux/apt/pellix-print.sources.in >"$work/sources.d/pellix-print.sources"
# An expired repository first (Valid-Until past; apt knows no newer one): refused, and nothing
# can be installed from it.
publish_as "$key" --date "-20 days" --valid-days 14 "$deb"
if apt_get update >"$work/apt.log" 2>&1; then
    cat "$work/apt.log"
    fail "expired Release: apt-get update accepted it"
fi
if apt_get install pellix-print >>"$work/apt.log" 2>&1 || [ -n "$(installed)" ]; then
    fail "expired Release: pellix-print was installed from it"
fi
echo "test-repository: refused: expired Release ($(first_error))"
publish_as "$key" "$deb"
apt_get update >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "update of a good repository"; }
apt_get install pellix-print >>"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "install"; }
[ "$(installed)" = "ii $version" ] || fail "installed $(installed), not $version"
installed_sources=/etc/apt/sources.list.d/pellix-print.sources
grep -qx "URIs: $uri" "$installed_sources" || fail "the installed sources entry names another URI"
grep -qx "Signed-By: /usr/share/keyrings/pellix-print-archive-keyring.pgp" "$installed_sources" ||
    fail "the installed sources entry names another keyring"
cmp -s /usr/share/keyrings/pellix-print-archive-keyring.pgp "$work/pellix.pgp" ||
    fail "the installed keyring is not the repository's"
# The programs carry dpkg-buildflags' hardening: immediate binding and the stack protector, and
# the station's C library calls are the fortified ones (pellix-label's go through C++ streams).
for program in /usr/bin/pellix-print /usr/bin/pellix-label /usr/bin/pellix-label-qt; do
    grep -q "BIND_NOW" <<<"$(readelf -d "$program")" || fail "$program: no immediate binding"
    symbols="$(readelf --dyn-syms -W "$program")"
    grep -q "__stack_chk_fail" <<<"$symbols" || fail "$program: no stack protector"
    if [ "$program" = /usr/bin/pellix-print ]; then
        grep -q "__[a-z_]*_chk@" <<<"$symbols" || fail "$program: no fortified call"
    fi
done
# The installed station starts from the PATH; its launcher and metainfo are valid where they are.
grep -q "^Usage: pellix-print " <<<"$(pellix-print --help)" || fail "pellix-print --help"
desktop-file-validate /usr/share/applications/pellix-print.desktop
appstreamcli validate --no-net /usr/share/metainfo/fr.pellix.PellixPrint.metainfo.xml >/dev/null
# From now on apt reads the package's own entry, with its keyring.
rm "$work/sources.d/pellix-print.sources"
ln -s "$installed_sources" "$work/sources.d/pellix-print.sources"

# 2. N+1 behind a Release file apt must not trust.
refused() { # refused NAME: update fails, nothing newer is installed
    if apt_get update >"$work/apt.log" 2>&1; then
        cat "$work/apt.log"
        fail "$1: apt-get update accepted it"
    fi
    apt_get upgrade >>"$work/apt.log" 2>&1 || true
    [ "$(installed)" = "ii $version" ] || fail "$1: installed $(installed)"
    echo "test-repository: refused: $1 ($(first_error))"
}
publish_as "$key" "$deb" "$next_deb"
rm "$work/www/debian/dists/bookworm/InRelease" "$work/www/debian/dists/bookworm/Release.gpg"
refused "unsigned Release"
publish_as "$other_key" "$deb" "$next_deb"
refused "Release signed by another key"

# 3. N+1 correctly signed.
publish_as "$key" "$deb" "$next_deb"
cp -r "$work/www/debian" "$work/published-next"
apt_get update >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "update to N+1"; }
[ "$(candidate)" = "$next_version" ] || fail "candidate $(candidate), not $next_version"
apt_get upgrade >>"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "upgrade to N+1"; }
[ "$(installed)" = "ii $next_version" ] || fail "upgraded to $(installed), not $next_version"
echo "test-repository: upgraded $version -> $next_version from $uri"

# 4. A replay of the repository as it was before N+1: signed, still valid, but older than the
# Release file apt has. apt keeps what it has (without a word): its lists must still be N+1's.
kept="$(grep -h '^Date: ' "$work"/lists/*_InRelease)"
publish_as "$key" --date "-1 hour" "$deb"
apt_get update >"$work/apt.log" 2>&1 || true
[ "$(grep -h '^Date: ' "$work"/lists/*_InRelease)" = "$kept" ] ||
    fail "older Release: apt took it in place of the newer one"
offered="$(apt-cache "${apt_options[@]}" madison pellix-print | awk -F'|' '{ gsub(/ /, "", $2); print $2 }')"
grep -Fxq "$next_version" <<<"$offered" || fail "older Release: N+1 left apt's lists"
[ "$(installed)" = "ii $next_version" ] || fail "older Release: installed $(installed)"
echo "test-repository: refused: older Release (apt kept the one of $kept)"

# 5. The station's own client asks the real packagekitd, on a system bus of the test's own (with
# polkitd), for the next version N+2, and has it install it. packagekitd reads the same private
# apt configuration (APT_CONFIG, which it keeps with --keep-environment).
client="$top/build/debug/tests/app/services/update_service/test_update_client"
if [ -x "$client" ]; then
    third_version="${version%+*}+$((${version##*+} + 2))"
    sed -i "s/^Version: .*/Version: $third_version/" "$work/next/DEBIAN/control"
    third_deb="$work/pellix-print_${third_version}_$arch.deb"
    dpkg-deb -b --root-owner-group "$work/next" "$third_deb" >/dev/null
    publish_as "$key" "$deb" "$next_deb" "$third_deb"
    printf '%s "%s";\n' Dir::Etc::sourcelist "$work/empty.list" \
        Dir::Etc::sourceparts "$work/sources.d" Dir::State::Lists "$work/lists" \
        Dir::Cache "$work/cache" Acquire::Check-Date true Acquire::Check-Valid-Until true \
        >"$work/apt.conf"
    mkdir -p "$work/bus/services"
    # polkitd runs as its own user and must reach the bus's socket.
    chmod 711 "$work"
    printf '[D-BUS Service]\nName=org.freedesktop.PackageKit\nExec=%s\n' \
        "/usr/libexec/packagekitd --keep-environment" \
        >"$work/bus/services/org.freedesktop.PackageKit.service"
    printf '[D-BUS Service]\nName=org.freedesktop.PolicyKit1\nExec=%s\n' \
        "/usr/lib/polkit-1/polkitd --no-debug" \
        >"$work/bus/services/org.freedesktop.PolicyKit1.service"
    # The system bus's own policies (those of PackageKit and polkit among them), on a socket of
    # the test; services start as children of this bus, not through systemd.
    sed -e "s|<listen>.*</listen>|<listen>unix:path=$work/bus/socket</listen>|" \
        -e "s|<standard_system_servicedirs/>|<servicedir>$work/bus/services</servicedir>|" \
        -e "s|<includedir>system.d</includedir>|<includedir>/usr/share/dbus-1/system.d</includedir>|" \
        -e '/<user>/d' -e '/<fork\/>/d' -e '/<pidfile>/d' -e '/<syslog\/>/d' \
        -e '/<servicehelper>/d' -e '/<include .*>/d' /usr/share/dbus-1/system.conf >"$work/bus/bus.conf"
    APT_CONFIG="$work/apt.conf" dbus-daemon --config-file="$work/bus/bus.conf" --nofork \
        >"$work/bus/log" 2>&1 &
    bus=$!
    for _ in $(seq 50); do [ -S "$work/bus/socket" ] && break; sleep 0.1; done
    set +e
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus/socket" QT_QPA_PLATFORM=offscreen \
        PELLIX_PACKAGEKIT_NEWER_VERSION="$third_version" \
        "$client" --gtest_filter='PackageKitOnTheSystemBus.*' >"$work/client.log" 2>&1
    status=$?
    set -e
    # The bus and the services it started (its children), by their process ids.
    for child in $(ps -o pid= --ppid "$bus"); do kill "$child" 2>/dev/null || true; done
    kill "$bus" 2>/dev/null || true
    wait "$bus" 2>/dev/null || true
    if [ "$status" -ne 0 ]; then
        cat "$work/client.log" "$work/bus/log"
        fail "the station's PackageKit client"
    fi
    [ "$(installed)" = "ii $third_version" ] || fail "PackageKit installed $(installed)"
    echo "test-repository: PackageKit offered and installed $third_version"
else
    echo "test-repository: no debug build ($client): PackageKit not asked"
fi

# 6. Purge leaves nothing of the package.
files="$(dpkg-query -L pellix-print)"
apt_get purge pellix-print >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "purge"; }
left=""
while IFS= read -r file; do
    [ -f "$file" ] || [ -L "$file" ] && left="$left $file"
done <<<"$files"
[ -z "$left" ] || fail "purge left:$left"
[ -z "$(dpkg-query -W -f '${Status}' pellix-print 2>/dev/null | grep -v not-installed)" ] ||
    fail "pellix-print is still known to dpkg after purge"
echo "test-repository: passed ($((SECONDS - started)) s)"
