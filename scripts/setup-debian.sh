#!/bin/sh
# Installs what building, testing and running zelktcp_rdr_simul needs on Debian 12.
set -eu
packages="build-essential cmake pkg-config git libssl-dev libgtest-dev libgmock-dev libbenchmark-dev \
libtomlplusplus-dev libcli11-dev clang-14 libclang-rt-14-dev clang-format clang-tidy tshark python3-pytest \
python3-pytest-xdist help2man libedit-dev libcpp-httplib-dev prometheus chromium chromium-driver python3-selenium"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
