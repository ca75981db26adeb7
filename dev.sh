#!/usr/bin/env bash
# Developer entry point. On a fresh Debian 12 machine, as root:
#   ./dev.sh test         install what is missing, configure, build into build/, run every test
#   ./dev.sh run [FILE]   the same set-up, then start the viewer
# Extras:
#   ./dev.sh build        set-up and build only (tools and benchmark drivers land in build/bin/)
#   ./dev.sh asan         ASan+UBSan build into build-asan/ and run its tests (GUI tests excluded)
#   ./dev.sh tsan [ARGS]  ThreadSanitizer build into build-tsan/ and run its tests: the engine, the model
#                         data services, scans, geometry streaming, clash detection and the model
#                         commands, without the windowing layer (ARGS go to ctest, e.g. -L clash); by
#                         hand, not CI
#   ./dev.sh bench        build and run the benchmarks
#   ./dev.sh fuzz [SECS]  build the fuzz targets with clang and libFuzzer and run each for SECS seconds
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$ROOT"

# Every Debian package the build, the tests and the program need.
PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config python3 git ca-certificates
  libfmt-dev libspdlog-dev nlohmann-json3-dev
  libtbb-dev libicu-dev libgmp-dev libeigen3-dev libpolyclipping-dev
  libzip-dev zlib1g-dev libxxhash-dev libfast-float-dev
  libpng-dev libjpeg-dev libpugixml-dev libcurl4-openssl-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcgal-dev libboost-dev
  xvfb xauth dbus libxtst-dev
  liblzf-dev  # the scan tests write their LZF-compressed PCD fixtures with it
)

# What ./dev.sh fuzz needs besides: clang with libFuzzer. libstdc++ 12 offers std::expected only to
# compilers with C++20 concepts of 202002, which clang 19 has; so the fuzz build keeps the system's
# libstdc++ (and its packaged libraries). libc++ 16's std::expected loses its has-value flag when the
# value type has tail padding, which made every placement read look broken there.
FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev)

# The web application's toolchain: Node and npm from Debian when the machine has none, then the
# exact packages of web/package-lock.json. `npm ci` runs again whenever the lock file changes.
NODE_PACKAGES=(nodejs npm)

JOBS="${JOBS:-$(nproc)}"

# Paths under the checkout are hashed relative to it, so a fresh clone elsewhere (CI) reuses the
# compiler cache of earlier builds instead of rebuilding everything.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

install_packages() {
  local missing=()
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if ((${#missing[@]})); then
    echo "dev.sh: installing ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

web_setup() {
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    install_packages "${NODE_PACKAGES[@]}"
  fi
  local stamp="web/node_modules/.ostrel-lock.sha256"
  local want
  want="$(sha256sum web/package-lock.json | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "dev.sh: installing the web packages (npm ci)"
    (cd web && npm ci --no-audit --no-fund)
    echo "$want" > "$stamp"
  fi
}

configure() {
  local dir="$1"
  shift
  # Warnings fail the build everywhere, so that what passes here passes in CI.
  cmake -S . -B "$dir" -G Ninja -DKORVO_DEV=ON -DKORVO_WERROR="${KORVO_WERROR:-ON}" "$@" >/dev/null
}

build() {
  local dir="$1"
  shift
  configure "$dir" "$@"
  cmake --build "$dir" -j "$JOBS"
}

run_tests() {
  local dir="$1"
  shift
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure "$@"
}

cmd="${1:-test}"
shift || true
case "$cmd" in
  test)
    install_packages "${PACKAGES[@]}"
    web_setup
    build build
    run_tests build
    ;;
  build)
    install_packages "${PACKAGES[@]}"
    web_setup
    build build
    ;;
  run)
    install_packages "${PACKAGES[@]}"
    web_setup
    build build
    exec "$ROOT/build/bin/ostrel" "$@"
    ;;
  asan)
    install_packages "${PACKAGES[@]}"
    web_setup
    # Warnings are enforced by the ordinary build; at -O1 with sanitizers g++ 12 reports
    # maybe-uninitialized false positives inside the standard library, so they do not fail this one.
    build build-asan -DKORVO_SANITIZE=ON -DKORVO_WERROR=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_tests build-asan -LE gui
    ;;
  tsan)
    install_packages "${PACKAGES[@]}"
    # oneTBB's own synchronisation is invisible to the sanitizer unless TBB is told to use
    # instrumented primitives; its documented switch is TBB_USE_THREADING_TOOLS.
    build build-tsan -DKORVO_TSAN=ON -DKORVO_WERROR=OFF -DKORVO_BUILD_SHELL=OFF -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS="-DTBB_USE_THREADING_TOOLS=1"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_tests build-tsan -LE "gui|fuzz" "$@"
    ;;
  bench)
    install_packages "${PACKAGES[@]}"
    web_setup
    build build -DCMAKE_BUILD_TYPE=Release
    for b in build/bin/bench_*; do
      [ -x "$b" ] || continue
      echo "== $b"
      "$b" "$@"
    done
    ;;
  fuzz)
    # ./dev.sh fuzz [SECS] [TARGET...]: builds the fuzz targets with clang 19, libFuzzer,
    # ASan and UBSan into build-fuzz/ and runs each for SECS seconds (default 60). The working corpus
    # of a target starts from its seed folder (<pkg>/tests/fuzz/seeds/<name>, the target's name
    # without "korvo_fuzz_" or "_fuzz"); crashes land in
    # build-fuzz/crashes/<target>/ - copy them into the seed folder so that ctest replays them.
    # FUZZ_TIMEOUT (seconds, default 30) is how long one input may run before it counts as a hang:
    # some exact-kernel seeds take several seconds under the sanitizers on a loaded machine.
    install_packages "${PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
    secs="${1:-60}"
    shift || true
    # -fsanitize=fuzzer-no-link gives the libraries coverage instrumentation too, so that libFuzzer is
    # guided by the code under test and not only by the target's own file.
    web_setup
    CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DKORVO_DEV=ON -DKORVO_LIBFUZZER=ON \
      -DKORVO_SANITIZE=ON -DKORVO_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
    if (($#)); then
      targets=("$@")
    else
      mapfile -t targets < <(cmake --build build-fuzz --target help | sed -n 's/^\([A-Za-z0-9_]*fuzz[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
    fi
    cmake --build build-fuzz -j "$JOBS" --target "${targets[@]}"
    for t in "${targets[@]}"; do
      corpus="build-fuzz/corpus/$t"
      crashes="build-fuzz/crashes/$t"
      mkdir -p "$corpus" "$crashes"
      name="${t#korvo_fuzz_}"
      name="${name#fuzz_}"
      name="${name%_fuzz}"
      for seeds in */tests/fuzz/seeds/"$name" */tests/fuzz/"$name"_seeds; do
        [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
      done
      echo "== $t for ${secs}s"
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "build-fuzz/bin/$t" -max_total_time="$secs" -timeout="${FUZZ_TIMEOUT:-30}" -rss_limit_mb=2048 -max_len=65536 \
        -artifact_prefix="$crashes/" -print_final_stats=1 "$corpus"
    done
    ;;
  *)
    echo "usage: ./dev.sh {test|run [FILE]|build|asan|tsan|bench|fuzz [SECS]}" >&2
    exit 2
    ;;
esac
