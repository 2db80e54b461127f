# Shared build helpers for scripts/*.
JOBS=${JOBS:-$(nproc)}
PY=/usr/bin/python3

# configure_and_build DIR [extra cmake args...]; BUILD_TARGET picks one target (default: all).
configure_and_build() {
  local dir=$1; shift
  local werror=OFF
  [[ -n "${CI:-}" ]] && werror=ON
  local launcher=()
  # A compiler cache, where the machine has one, shares objects between build trees.
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  local args=(-DPython3_EXECUTABLE=$PY -DVESK_WERROR=$werror "${launcher[@]}" "$@")
  # A tree configured before with other settings (the demo's build without warnings as errors,
  # then CI's with them) is configured again with these.
  if [[ ! -f "$dir/build.ninja" ]] || ! cache_has "$dir" "${args[@]}"; then
    cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
  fi
  cmake --build "$dir" -j "$JOBS" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
}

# cache_has DIR [cmake args...]: true when DIR/CMakeCache.txt holds every -DNAME[:TYPE]=VALUE given.
cache_has() {
  local cache=$1/CMakeCache.txt; shift
  [[ -f "$cache" ]] || return 1
  local a name value
  for a in "$@"; do
    [[ "$a" == -D*=* ]] || continue
    name=${a#-D}; name=${name%%=*}; name=${name%%:*}
    value=${a#*=}
    awk -v n="$name" -v v="$value" '
      { i = index($0, "="); key = substr($0, 1, i - 1); sub(/:.*/, "", key)
        if (key == n) { found = 1; same = (substr($0, i + 1) == v) } }
      END { exit !(found && same) }' "$cache" || return 1
  done
}

# run_ctest DIR [ctest args...]: runs ctest and adds its counts to PASSED/FAILED.
PASSED=0
FAILED=0
run_ctest() {
  set -o pipefail
  local dir=$1; shift
  local log
  log=$(mktemp)
  local rc=0
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure "$@" 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  if [[ -n "$line" ]]; then
    local failed total
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    PASSED=$((PASSED + total - failed))
    FAILED=$((FAILED + failed))
  elif ((rc != 0)); then
    FAILED=$((FAILED + 1))
  fi
  rm -f "$log"
  return $rc
}
