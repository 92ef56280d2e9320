#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian machine; cheap when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done < scripts/apt-packages.txt
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "setup: installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Skip pip when the requirements have not changed since the last successful install.
stamp=build/.pip-stamp
want=$(python3 --version; sha256sum requirements-dev.txt)
if [[ ! -f $stamp || "$(cat "$stamp")" != "$want" ]]; then
  python3 -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  mkdir -p build
  printf '%s' "$want" > "$stamp"
fi
