#!/bin/sh
# Starts the desktop app when it was built, otherwise shows the CLI's usage.
set -eu
BUILD="${1:-build}"
if [ -x "$BUILD/sorvik" ]; then
    exec "$BUILD/sorvik"
fi
"$BUILD/sorvik-cli" --help
