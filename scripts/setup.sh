#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian machine; cheap when all is present.
# Debian packages come from scripts/apt-packages.txt. Python packages go into the
# project's virtual environment .venv (made from the first python3 on PATH), or into
# the environment already active ($VIRTUAL_ENV), never into a system interpreter.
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

venv=${VIRTUAL_ENV:-$PWD/.venv}
if [[ ! -x $venv/bin/python3 ]]; then
  echo "setup: creating the virtual environment $venv" >&2
  python3 -m venv "$venv"
fi
python=$venv/bin/python3

# Skip pip when the requirements have not changed since the last successful install.
stamp=$venv/.zudeda-pip-stamp
want=$("$python" --version; sha256sum requirements-dev.txt)
if [[ ! -f $stamp || "$(cat "$stamp")" != "$want" ]]; then
  "$python" -m pip install -q --disable-pip-version-check --upgrade pip
  "$python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  printf '%s' "$want" > "$stamp"
fi
