#!/usr/bin/env bash
# Installs what is missing, builds, and then runs the application or the tests.
#   scripts/setup.sh run    start the application window
#   scripts/setup.sh test   run the whole test suite, then run it again in a
#                           second build under AddressSanitizer and
#                           UndefinedBehaviorSanitizer (build-asan); fails
#                           when either run fails
#   scripts/setup.sh build  only install and build
# Packages come from deps/debian-packages.txt; root rights (or sudo) are
# needed only to install them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
action="${1:-run}"
shift || true
build_dir="${ARVELLE_BUILD_DIR:-$here/build}"
sanitize_dir="${ARVELLE_SANITIZE_BUILD_DIR:-$here/build-asan}"

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done < "$here/deps/debian-packages.txt"

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
      echo "setup: installing packages needs root; run this as root or install sudo" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  # Passed through `env`: sudo drops the caller's environment, and without
  # it debconf would stop to ask questions (tzdata's time zone, say).
  apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
  "${as_root[@]}" "${apt[@]}" update -q
  "${as_root[@]}" "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

case "$action" in
  run) exec "$build_dir/arvelle" "$@" ;;
  test)
    status=0
    "$here/scripts/run-tests.sh" "$build_dir" "$@" || status=$?
    # The benchmarks are left out: the sanitized suite does not run them.
    cmake -S "$here" -B "$sanitize_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DARVELLE_SANITIZE=ON -DARVELLE_BUILD_BENCH=OFF >/dev/null
    cmake --build "$sanitize_dir" -j"$(nproc)"
    echo "setup: the suite again under AddressSanitizer and UndefinedBehaviorSanitizer ($sanitize_dir)" >&2
    sanitized_status=0
    "$here/scripts/run-tests.sh" "$sanitize_dir" "$@" || sanitized_status=$?
    if ((status != 0 || sanitized_status != 0)); then
      echo "setup: test suite failed (plain build: exit $status, sanitizer build: exit $sanitized_status)" >&2
      exit 1
    fi
    ;;
  build) ;;
  *) echo "usage: $0 run|test|build" >&2; exit 2 ;;
esac
