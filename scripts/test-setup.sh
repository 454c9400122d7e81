#!/usr/bin/env bash
# Runs the set-up with the interpreter PYTHON (default Debian's own
# /usr/bin/python3) into a scratch virtual environment, installs the project
# there the way a user does (`pip install .` from a copy of the sources, with
# build isolation, so the build tools come from the package index as
# pyproject.toml pins them) and uses the installed module.
#
# Usage: scripts/test-setup.sh [PYTHON]
set -euo pipefail

cd "$(dirname "$0")/.."
python="${1:-/usr/bin/python3}"

fail() { echo "test-setup: FAIL: $*" >&2; exit 1; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
venv="$scratch/venv"

PYTHON="$python" VENV="$venv" bash scripts/setup.sh
base="$("$venv/bin/python" -c 'import os, sys; print(os.path.realpath(sys._base_executable))')"
want="$("$python" -c 'import os, sys; print(os.path.realpath(sys.executable))')"
[[ "$base" == "$want" ]] || fail "the environment runs $base, not $want"
echo "test-setup: $venv made from $base"

# A clean copy of the sources: what git tracks, or would track, and nothing
# of the build trees.
mkdir "$scratch/src"
if git rev-parse --git-dir >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    xargs -0 -I{} sh -c 'test -e "{}" && printf "%s\0" "{}"' |
    tar --null -T - -cf - | tar -xf - -C "$scratch/src"
else
  tar --exclude='./build*' --exclude='./.venv' --exclude='./dist' -cf - . |
    tar -xf - -C "$scratch/src"
fi
(cd "$scratch/src" &&
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check .)

cd "$scratch"
"$venv/bin/python" - <<'EOF' || fail "the installed module does not work"
import os

import _vellamor
import vellamor

assert _vellamor.__file__.startswith(os.getcwd()), _vellamor.__file__
with vellamor.open(os.path.join(os.getcwd(), "db")) as store:
    store.put("key", "value")
    assert store.get("key", decode=True) == "value"
print("test-setup: module", vellamor.__version__, "works from", _vellamor.__file__)
EOF
echo "test-setup: OK"
