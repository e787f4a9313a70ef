#!/usr/bin/env bash
# Makes this machine ready to build and test quorlen: installs the Debian
# packages the build and the tests need, and the npm packages. Quick when
# everything is there already. As a non-root user it only says what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ make cmake pkg-config
  libcurl4-openssl-dev libssl-dev libmicrohttpd-dev libjsoncpp-dev liburiparser-dev
  libboost-dev libboost-regex-dev libgtest-dev libgmock-dev
  nodejs curl openssl iproute2 util-linux tinyproxy
  nginx
)
# npm may come with Node.js itself; only ask Debian for it when there is none.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "quorlen setup: missing Debian packages: ${missing[*]}" >&2
    echo "install them as root with:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "quorlen setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages (NAN for the Node module). Scripts are not run here: the build does that.
if [[ ! -d node_modules/nan || package.json -nt node_modules/.package-lock.json ]]; then
  echo "quorlen setup: installing npm packages"
  npm install --ignore-scripts --no-audit --no-fund --loglevel=error
fi
