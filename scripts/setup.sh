#!/usr/bin/env bash
# Installs what is missing, builds, and then runs the application or the tests.
#   scripts/setup.sh run    start the application window
#   scripts/setup.sh test   run the whole test suite
#   scripts/setup.sh build  only install and build
# Packages come from deps/debian-packages.txt; root rights (or sudo) are
# needed only to install them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
action="${1:-run}"
shift || true
build_dir="${ARVELLE_BUILD_DIR:-$here/build}"

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done < "$here/deps/debian-packages.txt"

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

case "$action" in
  run) exec "$build_dir/arvelle" "$@" ;;
  test) exec "$here/scripts/run-tests.sh" "$build_dir" "$@" ;;
  build) ;;
  *) echo "usage: $0 run|test|build" >&2; exit 2 ;;
esac
