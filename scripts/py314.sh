# The CPython 3.14 stage of scripts/test (sourced after scripts/lib.sh): the module and every test of the
# python label built against Debian's own CPython 3.14 and run with its interpreter.
#
# Debian's sid suite, from the registry the machine's apt uses, is installed with debootstrap into a minimal
# chroot with 3.14's pytest, pytest-asyncio, numpy, msgpack, jwt, cryptography, mypy and uvloop. The chroot
# is kept in VESK_PY314_ROOT (default /var/cache/vesk_voice/python3.14-sid), so later runs on the machine
# reuse it; it is made again only when its package list changes. The module is compiled on this machine
# (its compiler and libraries) against the chroot's headers into build-py314/, then runs inside the chroot
# with the libraries of this machine that the chroot lacks (build-py314/host-libs) on LD_LIBRARY_PATH.
# Every program run in the chroot gets a mount namespace of its own, in which /proc, /dev/shm and the
# checkout (at its own path) are mounted: the mounts end with it, however it ends. Needs root.
# The stage prints the interpreter's version and the count of tests its pytest files ran, and
# fails when any of them ran on another Python.

PY314_ROOT=${VESK_PY314_ROOT:-/var/cache/vesk_voice/python3.14-sid}
PY314_SUITE=sid
PY314_PACKAGES=(
  ca-certificates python3 python3-dev python3-pytest python3-pytest-asyncio python3-numpy python3-msgpack
  python3-jwt python3-cryptography python3-mypy python3-uvloop
)
# The suite's Release files may be past their Valid-Until date on a mirror or snapshot. dpkg runs
# without a terminal of its own: the chroot has no /dev/pts.
PY314_APT=(-o Acquire::Check-Valid-Until=false -o APT::Install-Recommends=false -o Dpkg::Use-Pty=0 -qq)

# The Debian mirror this machine's apt uses.
py314_mirror() {
  local uri
  uri=$(grep -hsE '^(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources |
        grep -oE 'https?://[^ ]*/debian/?( |$)' | head -1 | tr -d ' ')
  echo "${uri:-http://deb.debian.org/debian}"
}

# py314_chroot: the chroot in PY314_ROOT with PY314_PACKAGES, made (or remade) when missing or different.
py314_chroot() {
  mkdir -p "$(dirname "$PY314_ROOT")"
  # Runs on one machine at once wait for the one that makes the chroot.
  local lock
  exec {lock}>"$PY314_ROOT.lock"
  flock "$lock"
  py314_make_chroot
  local rc=$?
  exec {lock}>&-
  return $rc
}

py314_make_chroot() {
  local stamp=$PY314_ROOT/.vesk-packages
  if [[ -f "$stamp" && "$(cat "$stamp")" == "${PY314_PACKAGES[*]}" ]]; then
    return 0
  fi
  local new=$PY314_ROOT.new
  rm -rf "$new" "$PY314_ROOT"
  echo "py314: debootstrap $PY314_SUITE into $new"
  debootstrap --variant=minbase --include=ca-certificates "$PY314_SUITE" "$new" "$(py314_mirror)" >"$new.log" 2>&1 ||
    { tail -20 "$new.log"; return 1; }
  echo 'Acquire::Check-Valid-Until "false";' >"$new/etc/apt/apt.conf.d/99valid-until"
  unshare --mount --propagation private /bin/sh -ec '
    root=$1
    shift
    mount -t proc proc "$root/proc"
    chroot "$root" apt-get "$@" update
    DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get "$@" install -y '"${PY314_PACKAGES[*]}"' >/dev/null
    chroot "$root" apt-get clean' sh "$new" "${PY314_APT[@]}" || return 1
  echo "${PY314_PACKAGES[*]}" >"$new/.vesk-packages"
  rm -f "$new.log"
  mv "$new" "$PY314_ROOT"
}

# py314_tools DIR: writes DIR/in-chroot (scripts/in-chroot for this chroot and checkout) and
# DIR/python3.14 (the chroot's interpreter); DIR/include, where the compiler finds the interpreter's
# configuration header for this architecture, which Debian's pyconfig.h includes by that path; and
# DIR/libpython, a folder with only the chroot's libpython, which the embedded-interpreter tests link:
# the chroot's library folder, which holds other versions of this machine's libraries, stays out of
# their search path.
py314_tools() {
  local dir=$1 src
  src=$(pwd -P)
  mkdir -p "$dir/host-libs" "$dir/include/x86_64-linux-gnu" "$dir/libpython" "$PY314_ROOT$src"
  ln -sfn "$PY314_ROOT/usr/include/x86_64-linux-gnu/python3.14" "$dir/include/x86_64-linux-gnu/python3.14"
  ln -sfn "$PY314_ROOT/usr/lib/x86_64-linux-gnu/libpython3.14.so" "$dir/libpython/libpython3.14.so"
  printf '#!/bin/sh\nexec "%s" "%s" "%s" "%s" "$@"\n' "$src/scripts/in-chroot" "$PY314_ROOT" "$src" "$src/$dir/host-libs" \
    >"$dir/in-chroot"
  printf '#!/bin/sh\nexec "%s" /usr/bin/python3.14 "$@"\n' "$src/$dir/in-chroot" >"$dir/python3.14"
  chmod +x "$dir/in-chroot" "$dir/python3.14"
}

# py314_host_libs DIR: copies into DIR/host-libs the libraries of this machine that the programs of DIR
# need and the chroot lacks. A program that needs some other Python's library fails the stage.
py314_host_libs() {
  local dir=$1 elfs=() f
  while IFS= read -r f; do
    [[ "$(head -c4 "$f" | od -An -c | tr -d ' ')" == '177ELF' ]] && elfs+=("$f")
  done < <(find "$dir/python" "$dir/python_test" "$dir/testbed" "$dir/src" -maxdepth 1 -type f \
             \( -name '*.so' -o -perm -u+x \) 2>/dev/null)
  local -A host=()
  local name arrow path rest
  while read -r name arrow path rest; do
    [[ "$arrow" == "=>" && "$path" == /* ]] && host[$name]=$path
  done < <(ldd "${elfs[@]}" 2>/dev/null)
  local missing copied=1
  while ((copied)); do
    copied=0
    missing=$("$dir/in-chroot" ldd "${elfs[@]}" | awk '$3 == "not" { print $1 }' | sort -u)
    for name in $missing; do
      if [[ "$name" == libpython* || -z "${host[$name]:-}" ]]; then
        echo "py314: $name, needed by the 3.14 build, is neither in the chroot nor a library of this machine" >&2
        return 1
      fi
      cp -L "${host[$name]}" "$dir/host-libs/$name"
      copied=1
    done
  done
}

# py314_stage: makes the chroot, builds DIR (default build-py314) against its CPython 3.14 and runs the
# python label there (the pytest files with 3.14's interpreter, the embedded-interpreter tests in the chroot).
py314_stage() {
  local dir=${1:-build-py314} here root=$PY314_ROOT
  here=$(pwd -P)
  # The embedded-interpreter tests link the chroot's libpython, whose C library is newer than this
  # machine's: its symbols are resolved in the chroot, where the tests run (the emulator of ctest).
  if ! { py314_chroot && py314_tools "$dir" &&
         PY=$here/$dir/python3.14 BUILD_TARGET=vesk_python_all configure_and_build "$dir" \
           -DPython3_INCLUDE_DIR="$root/usr/include/python3.14" \
           -DPython3_LIBRARY="$here/$dir/libpython/libpython3.14.so" \
           "-DCMAKE_CXX_FLAGS=-idirafter $here/$dir/include" \
           -DCMAKE_EXE_LINKER_FLAGS=-Wl,--allow-shlib-undefined \
           -DCMAKE_CROSSCOMPILING_EMULATOR="$here/$dir/in-chroot" \
           -DVESK_BENCH=OFF &&
         py314_host_libs "$dir"; }; then
    FAILED=$((FAILED + 1))
    return 1
  fi
  echo "py314: $("$dir/python3.14" -c 'import platform, sys; print(platform.python_implementation(), sys.version)')"
  local tally=$here/$dir/pytest-tally rc=0
  rm -f "$tally"
  VESK_PYTEST_TALLY=$tally run_ctest "$dir" -L python || rc=$?
  py314_tally "$tally" || rc=1
  return $rc
}

# py314_tally FILE: says what the pytest files of the stage ran, from the lines run_pytest.py added to
# FILE (version, tests run, file); fails when none ran or any ran on a Python other than 3.14.
py314_tally() {
  local tally=$1
  if [[ ! -s "$tally" ]]; then
    echo "py314: no pytest file reported a run" >&2
    FAILED=$((FAILED + 1))
    return 1
  fi
  awk '{ tests += $2; files++; if (!($1 in seen)) kinds++; seen[$1] += 1 }
       END { for (v in seen) versions = versions (versions ? ", " : "") v (kinds > 1 ? " (" seen[v] " files)" : "")
             printf "py314: pytest ran %d tests from %d files on Python %s\n", tests, files, versions }' "$tally"
  if awk '$1 !~ /^3\.14\./ { bad = 1 } END { exit !bad }' "$tally"; then
    echo "py314: some pytest files ran on another Python than 3.14" >&2
    FAILED=$((FAILED + 1))
    return 1
  fi
}
