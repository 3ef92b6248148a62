#!/bin/sh
# Installs on Debian 12 what zelktcp_rdr_simul needs: with no argument what building and running the
# library and its tools needs (scripts/run.sh), with `test` also what the test suite needs (scripts/test.sh).
# With --check it installs nothing and only tells by its exit status whether every one is installed.
# Usage: scripts/setup-debian.sh [--check] [test]
set -eu
check=0
if [ "${1:-}" = --check ]; then
    check=1
    shift
fi
packages="build-essential cmake pkg-config libssl-dev libtomlplusplus-dev libcli11-dev libedit-dev \
libcpp-httplib-dev help2man"
case "${1:-}" in
"") ;;
test)
    packages="$packages git libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev clang-format \
clang-tidy tshark python3-pytest python3-pytest-xdist prometheus chromium chromium-driver python3-selenium"
    ;;
*)
    echo "usage: scripts/setup-debian.sh [--check] [test]" >&2
    exit 2
    ;;
esac
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
[ "$check" = 1 ] && exit 1
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
