#!/usr/bin/env bash
# Installs what libvexo builds against; safe to run again (each step skips itself when done).
#   - Debian 12 -dev packages (apt-get update only when a package is missing)
#   - open62541 1.4, built from Debian's trixie source package into build/deps/open62541-<key>, every
#     descriptor it opens made close-on-exec (scripts/open62541-cloexec.py)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
deps="${VEXO_DEPS:-$top/build/deps}"

packages=(build-essential cmake python3 pkg-config ca-certificates
  libuv1-dev libssl-dev liburiparser-dev libbz2-dev uuid-dev libbson-dev libsecp256k1-dev
  nlohmann-json3-dev libcli11-dev zlib1g-dev libexpat1-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev)
# Test peers, run by the tests as child processes: socat (streams), xmllint (XML the binding composes),
# sqlite3 (makes and reads database files beside the qdb facade).
packages+=(socat libxml2-utils sqlite3)
# HTTP and WebSocket peers: curl (server tests), python3-websockets (both WebSocket sides).
packages+=(curl python3-websockets)
# TLS and SOCKS5 peers: openssl (s_server, s_client, the tests' CA), microsocks (a SOCKS5 proxy).
packages+=(openssl microsocks)
# The second compiler every public header must compile with (tests/headers).
packages+=(clang)

sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# The peers that the benchmarks measure beside the library: only with "setup.sh bench".
if [ "${1:-}" = bench ]; then
  packages+=(libspdlog-dev libeigen3-dev libboost-dev libmsgpack-cxx-dev)
  packages+=(libhttp-parser-dev libpugixml-dev nginx-light wrk)
  packages+=(mosquitto libmosquitto-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_ apt-get update -qq
  sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# open62541: cached prefix keyed by its build options and the edits made to its source
ua_patch="$top/scripts/open62541-cloexec.py"
ua_opts=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DUA_ENABLE_ENCRYPTION=OPENSSL -DUA_MULTITHREADING=100 -DUA_NAMESPACE_ZERO=REDUCED
  -DUA_ENABLE_SUBSCRIPTIONS=ON -DUA_ENABLE_DISCOVERY=ON -DUA_BUILD_EXAMPLES=OFF -DUA_BUILD_UNIT_TESTS=OFF)
key=$({ printf '%s\n' "${ua_opts[@]}"; cat "$ua_patch"; } | sha1sum | cut -c1-10)
prefix="$deps/open62541-$key"
if [ -f "$prefix/.done" ]; then
  ln -sfn "$prefix" "$deps/open62541"
  exit 0
fi

work="$deps/apt-trixie"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/sources" "$work/download"
# The machine's own Debian entry, turned into a source entry for the next release.
awk 'BEGIN{RS=""; ORS="\n\n"} /Suites:[ \t]*bookworm([ \t]|$)/ && !done {print; done=1}' \
    /etc/apt/sources.list.d/debian.sources |
  sed -e 's/^Types:.*/Types: deb-src/' -e 's/^Suites:.*/Suites: trixie/' > "$work/sources/trixie.sources"
[ -s "$work/sources/trixie.sources" ] || { echo "setup: no Debian bookworm entry in /etc/apt/sources.list.d/debian.sources" >&2; exit 1; }
aptopts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources"
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
tarball=$(ls "$work/download"/open62541_*.orig.tar.gz 2>/dev/null | head -1 || true)
if [ -z "$tarball" ]; then
  apt-get "${aptopts[@]}" -qq update
  (cd "$work/download" && apt-get "${aptopts[@]}" -qq source --download-only open62541) || true
  tarball=$(ls "$work/download"/open62541_*.orig.tar.gz 2>/dev/null | head -1 || true)
  [ -n "$tarball" ] || { echo "setup: open62541 source tarball could not be fetched" >&2; exit 1; }
fi
src="$deps/open62541-src"
rm -rf "$src" "$deps/open62541-build"
mkdir -p "$src"
tar -xzf "$tarball" -C "$src" --strip-components=1
python3 "$ua_patch" "$src"
cmake -S "$src" -B "$deps/open62541-build" "${ua_opts[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$deps/open62541-build" -j"$(nproc)" >/dev/null
cmake --install "$deps/open62541-build" >/dev/null
touch "$prefix/.done"
ln -sfn "$prefix" "$deps/open62541"
rm -rf "$src" "$deps/open62541-build"
echo "setup: open62541 installed in $prefix"
