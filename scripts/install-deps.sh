#!/usr/bin/env bash
# Installs, from Debian's packages, everything the toolkit needs to build and
# to run its tests. Packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev libssl-dev openssl libp11-kit-dev
  libgtest-dev googletest
  python3 python3-pytest python3-pexpect python3-pykcs11 python3-cryptography python3-jsonschema
  softhsm2 opensc
  swtpm swtpm-tools tpm2-openssl tpm2-tools
  qt6-base-dev
  clang libclang-rt-14-dev
  mandoc groff-base man-db dpkg-dev lintian
  libtomlplusplus-dev
  python3-jsonschema golang-go golang-golang-x-mod-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
# Another package manager (an unattended upgrade, a parallel CI step) may
# hold the dpkg lock: wait for it rather than fail at once. A mirror caught
# mid-sync makes one update fail now and then, so that is retried once.
apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"
}
echo "Installing: ${missing[*]}"
apt_get update -qq || { sleep 10; apt_get update -qq; }
apt_get install -y -qq --no-install-recommends "${missing[@]}"
