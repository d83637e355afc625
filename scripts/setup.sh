#!/usr/bin/env bash
# Installs every Debian package the project builds or tests with, then builds.
# Safe to run again: packages already present are not fetched a second time.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev
  libtoml11-dev libfmt-dev nlohmann-json3-dev
  genisoimage
  libsdl2-dev libstb-dev libimgui-dev
  liblzma-dev libzstd-dev libflac-dev
  gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu
  clang libclang-rt-14-dev lld
  tcc xdelta3 mame-tools xdg-utils zenity unzip python3
  xvfb xauth x11-utils x11-xkb-utils libxtst-dev libgl1-mesa-dri libegl-mesa0 libgl-dev glslang-tools
  mesa-vulkan-drivers vulkan-validationlayers libvulkan-dev spirv-tools
  libimgui-dev
  fonts-dejavu-core fonts-lato fonts-noto-cjk
  valgrind
  locales
  bubblewrap
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

exec ./scripts/build.sh
