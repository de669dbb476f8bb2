#!/usr/bin/env bash
# The components as a user of them gets them: installed to a prefix (a static and a shared
# build), found by find_package and by pkg-config, and added as a subdirectory of a project that
# has targets named like ours. The console example is built each way from outside the tree and
# run with SDL's disk driver; check_output.py then checks the written sound byte for byte and
# the printed notification lines.
#
#   tests/consumer/run.sh [BUILD_DIR]     BUILD_DIR: a built static build (default: build/default)
#
# Needs cmake, ninja, g++, pkg-config, readelf and python3. The work folder is removed after a
# passing run and kept after a failing one; CONSUMER_KEEP=1 keeps it always.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here=$repo/tests/consumer
build=$(cd "${1:-$repo/build/default}" 2>/dev/null && pwd) || { echo "consumer: no build folder '${1:-build/default}'" >&2; exit 1; }
jobs=${JOBS:-$(nproc)}
py=/usr/bin/python3
[ -x "$py" ] || py=python3

for tool in cmake ninja g++ pkg-config readelf "$py"; do
  command -v "$tool" >/dev/null || { echo "consumer: '$tool' is not installed (run scripts/install-deps.sh test)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/consumer.XXXXXX)
status=1
finish() {
  if [ "$status" -eq 0 ] && [ "${CONSUMER_KEEP:-0}" != 1 ]; then
    rm -rf "$work"
  else
    echo "consumer: work folder kept: $work"
  fi
}
trap finish EXIT

step() { echo "--- consumer: $*"; }
fail() { echo "FAIL consumer: $*"; exit 1; }
# Runs a command with its output in a log; on failure shows the log's end and fails.
logged() {
  local name=$1; shift
  if ! "$@" > "$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log"
    fail "$name: '$*' failed (log: $work/$name.log)"
  fi
}

# Nothing may be found through the user's or the system's package registry, nor through
# another installed copy: only the prefix given.
isolated_cmake=(cmake -G Ninja -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
                -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror")

# --- install: the static build given, and a shared build of the libraries alone ---------------
step "install the static build of $build"
logged install-static cmake --install "$build" --prefix "$work/static"
step "build and install a shared build"
logged configure-shared cmake -S "$repo" -B "$work/shared-build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_SHARED_LIBS=ON -DSOUNDPARTS_WARNINGS_AS_ERRORS=ON -DSOUNDPARTS_BUILD_TESTS=OFF \
  -DSOUNDPARTS_BUILD_DEMO=OFF -DSOUNDPARTS_BUILD_BENCHMARKS=OFF -DSOUNDPARTS_BUILD_EXAMPLES=OFF
logged build-shared cmake --build "$work/shared-build" -j "$jobs"
logged install-shared cmake --install "$work/shared-build" --prefix "$work/shared"

layers=(win vcl dsound wave sound)
for prefix in "$work/static" "$work/shared"; do
  for file in include/soundparts/soundparts.h include/soundparts/version.h \
              lib/cmake/SoundParts/SoundPartsConfig.cmake lib/cmake/SoundParts/SoundPartsConfigVersion.cmake \
              lib/cmake/SoundParts/SoundPartsTargets.cmake lib/pkgconfig/soundparts.pc; do
    [ -f "$prefix/$file" ] || fail "not installed: $prefix/$file"
  done
done
for layer in "${layers[@]}"; do
  [ -f "$work/static/lib/libsoundparts_$layer.a" ] || fail "not installed: lib/libsoundparts_$layer.a"
  lib=$work/shared/lib/libsoundparts_$layer.so
  [ -L "$lib" ] || fail "not installed: lib/libsoundparts_$layer.so (the link for the linker)"
  soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libsoundparts_$layer.so.1" ] || fail "$lib: SONAME '$soname', expected libsoundparts_$layer.so.1"
  [ -f "$work/shared/lib/$soname" ] || fail "not installed: lib/$soname"
done
step "the shared libraries carry versioned SONAMEs (libsoundparts_<layer>.so.1)"

# Every installed header compiles on its own from the prefix alone: none includes a header that
# was not installed.
step "every installed header compiles on its own"
(cd "$work/static/include" && find soundparts -name '*.h' | sort) > "$work/headers"
[ -s "$work/headers" ] || fail "no headers installed"
while read -r header; do
  printf '#include <%s>\n' "$header" > "$work/header-check.cpp"
  g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$work/static/include" "$work/header-check.cpp" \
    > "$work/header-check.log" 2>&1 || { cat "$work/header-check.log"; fail "installed header $header does not compile on its own"; }
done < "$work/headers"

# --- the example, built from outside the tree --------------------------------------------------
# Runs one build of the example with SDL's disk driver and checks what it wrote and printed.
# With "generated" it plays the sounds it writes itself; with "given" it gets them as files.
run_example() {
  local name=$1 program=$2 mode=$3
  local sounds=$work/$name-sounds
  mkdir -p "$sounds"
  logged "$name-write" "$program" --write "$sounds"
  local args=()
  [ "$mode" = given ] && args=("$sounds/chime.wav" "$sounds/tune.wav")
  local started=$SECONDS
  if ! SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/$name.raw" timeout 60 "$program" "${args[@]}" \
       > "$work/$name.out" 2> "$work/$name.err"; then
    cat "$work/$name.out" "$work/$name.err"
    fail "$name: the example did not end with status 0"
  fi
  "$py" "$here/check_output.py" "$work/$name.raw" "$sounds/chime.wav" "$sounds/tune.wav" "$work/$name.out" \
    || fail "$name: the example's sound or lines are wrong (kept in $work)"
  step "$name: played and checked in $((SECONDS - started)) s (sounds $mode)"
}

# The example's build must take nothing from the source tree: only the prefix.
outside_tree() {
  if grep -q -- "-I$repo/src" "$1/compile_commands.json" || grep -q -- "-isystem $repo/src" "$1/compile_commands.json"; then
    fail "$1: the example was compiled against the source tree, not the installed headers"
  fi
}

for kind in static shared; do
  step "find_package(SoundParts) from the $kind prefix"
  logged "example-$kind-configure" "${isolated_cmake[@]}" -S "$repo/examples" -B "$work/example-$kind" \
    -DCMAKE_PREFIX_PATH="$work/$kind"
  logged "example-$kind-build" cmake --build "$work/example-$kind" -j "$jobs"
  outside_tree "$work/example-$kind"
done
readelf -d "$work/example-shared/soundparts_example" | grep -q 'NEEDED.*\[libsoundparts_sound\.so\.1\]' \
  || fail "the example of the shared prefix does not load libsoundparts_sound.so.1"
readelf -d "$work/example-static/soundparts_example" | grep -q 'NEEDED.*libsoundparts' \
  && fail "the example of the static prefix loads a shared libsoundparts"
run_example example-static "$work/example-static/soundparts_example" generated
run_example example-shared "$work/example-shared/soundparts_example" given

# --- the whole tree as a subdirectory ---------------------------------------------------------
# With SOUNDPARTS_BUILD_TESTS unset and GoogleTest, Google Benchmark and Qt out of reach: none
# of them may be needed, and none of our tests may appear in the user's ctest.
step "add_subdirectory of the tree beside user targets 'wave' and 'sound'"
logged subproject-configure "${isolated_cmake[@]}" -S "$here/subproject" -B "$work/subproject" \
  -DSOUNDPARTS_SOURCE_DIR="$repo" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON
logged subproject-build cmake --build "$work/subproject" -j "$jobs"
tests=$(cd "$work/subproject" && ctest -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 0 ] || fail "the user's ctest lists $tests tests of the components"
"$work/subproject/sound" > "$work/user-sound.out" || fail "the user's own 'sound' program failed"
grep -q '^user program: soundparts ' "$work/user-sound.out" || fail "the user's 'sound' program printed: $(cat "$work/user-sound.out")"
run_example subproject "$work/subproject/example/soundparts_example" generated

# --- pkg-config ---------------------------------------------------------------------------------
for kind in static shared; do
  flags=$(PKG_CONFIG_PATH="$work/$kind/lib/pkgconfig" pkg-config --cflags --libs soundparts) \
    || fail "pkg-config does not find soundparts in the $kind prefix"
  # shellcheck disable=SC2086  # the flags are words
  g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror "$here/pkgconfig_user.cpp" -o "$work/pkgconfig-$kind" $flags \
    > "$work/pkgconfig-$kind.log" 2>&1 || { cat "$work/pkgconfig-$kind.log"; fail "the pkg-config user does not build against the $kind prefix"; }
  # The shared libraries are found as a user's installed ones would be, through the loader's path.
  LD_LIBRARY_PATH="$work/shared/lib" SDL_AUDIODRIVER=dummy "$work/pkgconfig-$kind" > "$work/pkgconfig-$kind.out" \
    || fail "the pkg-config user of the $kind prefix failed: $(cat "$work/pkgconfig-$kind.out")"
  step "pkg-config --cflags --libs soundparts builds and runs a program ($kind)"
done

status=0
echo "consumer: passed"
