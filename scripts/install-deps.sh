#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need. Idempotent: when everything is
# present it does nothing; otherwise one `apt-get update`, then one install of what is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config make git
  libasio-dev libusb-1.0-0-dev libyaml-cpp-dev libspdlog-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  umockdev libumockdev-dev
  python3 python3-dev pybind11-dev python3-numpy python3-pytest python3-pandas librsvg2-bin
  gcc-arm-none-eabi libnewlib-arm-none-eabi
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
