#!/bin/sh
# Installs the Debian packages Sorvik builds, tests and runs with.
# Idempotent: does nothing when every package is present; otherwise runs
# `apt-get update` once and installs what is missing.
set -eu

PACKAGES="
build-essential cmake ninja-build pkg-config clang clang-format
libclang-rt-14-dev
zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libssl-dev libarchive-dev
libutf8proc-dev nlohmann-json3-dev libgtest-dev libgmock-dev
libgtk-3-dev libwebkit2gtk-4.1-dev
xvfb xauth dbus dbus-x11 at-spi2-core
webkit2gtk-driver
fonts-noto-cjk fonts-noto-color-emoji
7zip zip unzip libarchive-tools python3 xz-utils bzip2 gzip pbzip2 tar zstd
libisal-dev libdeflate-dev
hyperfine time
g++-mingw-w64-x86-64
chromium
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

# Node.js runs the page tests; keep a node that is already there.
if ! command -v node >/dev/null 2>&1; then
    missing="$missing nodejs npm"
fi

if [ -z "$missing" ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" != "0" ]; then
    SUDO="sudo"
fi
echo "installing:$missing" >&2
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
