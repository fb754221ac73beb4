#!/usr/bin/env bash
# Runs the whole test suite of a build folder with ctest.
#
# The run happens inside a private D-Bus session with its own unlocked
# gnome-keyring (throwaway data and runtime folders, no display, so no unlock
# prompt can ever appear): backends started by the tests reach a real Secret
# Service, and nothing touches the user's own keyring.
set -euo pipefail
build_dir="$(cd "${1:?build folder}" && pwd)"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# A build made with ARVELLE_SANITIZE runs every program of the suite under
# AddressSanitizer and UndefinedBehaviorSanitizer: the first report stops
# that program with a failure. The programs that the tests start report into
# a folder that the test programs watch (tests/support/sanitizer_reports.cpp);
# whatever is found there once the suite is done fails the run as well.
sanitized=0
if grep -qx 'ARVELLE_SANITIZE:BOOL=ON' "$build_dir/CMakeCache.txt" 2>/dev/null; then sanitized=1; fi

if [[ "${ARVELLE_TEST_SESSION:-}" != 1 ]]; then
  for program in dbus-run-session dbus-send gnome-keyring-daemon; do
    if ! command -v "$program" >/dev/null; then
      echo "run-tests: $program is not installed (see deps/debian-packages.txt)" >&2
      exit 1
    fi
  done
  scratch="$(mktemp -d /tmp/arvelle-test-session-XXXXXX)"
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/data" "$scratch/runtime"
  chmod 700 "$scratch/runtime"
  sanitizer_env=()
  if ((sanitized)); then
    reports="$scratch/sanitizer-reports"
    mkdir -p "$reports"
    # Leaks are checked at every exit, except in the window tests (see
    # tests/CMakeLists.txt).
    sanitizer_env=(
      ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:handle_abort=1"
      UBSAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=1:print_stacktrace=1:suppressions=$here/sanitizers/ubsan.supp"
      ARVELLE_SANITIZER_REPORT_DIR="$reports")
  fi
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY \
    ARVELLE_TEST_SESSION=1 ARVELLE_TEST_DISPLAY="${DISPLAY:-}" \
    XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/runtime" \
    "${sanitizer_env[@]}" \
    dbus-run-session -- "$here/run-tests.sh" "$build_dir" "$@" || status=$?
  if ((sanitized)); then
    # Reports of programs that were still running when their test ended.
    while IFS= read -r -d '' report; do
      echo "run-tests: sanitizer report $report:" >&2
      cat "$report" >&2
      status=1
    done < <(find "$reports" -type f -print0)
  fi
  exit "$status"
fi

# Inside the session: start the keyring and wait until it owns its name.
printf '%s' arvelle-test-keyring | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring_pid=$!
trap 'kill "$keyring_pid" 2>/dev/null || true; wait "$keyring_pid" 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    ready=1
    break
  fi
  sleep 0.05
done
if [[ -z "${ready:-}" ]]; then
  echo "run-tests: gnome-keyring-daemon did not take the name org.freedesktop.secrets" >&2
  exit 1
fi

# The tests themselves may need the display the caller had.
if [[ -n "${ARVELLE_TEST_DISPLAY:-}" ]]; then export DISPLAY="$ARVELLE_TEST_DISPLAY"; fi
unset ARVELLE_TEST_DISPLAY

cd "$build_dir"
status=0
ctest --output-on-failure -j"$(nproc)" "$@" || status=$?
exit "$status"
