# Shared build helpers for scripts/*.
JOBS=${JOBS:-$(nproc)}
PY=/usr/bin/python3

# configure_and_build DIR [extra cmake args...]
configure_and_build() {
  local dir=$1; shift
  local werror=OFF
  [[ -n "${CI:-}" ]] && werror=ON
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S . -B "$dir" -G Ninja -DPython3_EXECUTABLE=$PY -DVESK_WERROR=$werror "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$JOBS"
}
