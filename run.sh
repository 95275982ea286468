#!/usr/bin/env bash
# The project's entry point on Debian.  Each command installs what it needs;
# the builds and test runs are the workflows of CMakePresets.json
# (cmake --workflow --preset NAME runs one by hand).
#
#   ./run.sh demo    build the library and the quorvel command only (no
#                    tests) and run a host session (quorvel demo)
#   ./run.sh test    build everything and run every check, in this order:
#                    the suite (also in keep-open mode), static analysis (clang-tidy, shellcheck),
#                    builds with options switched off, the suite under
#                    ASan+UBSan, the threads tests under TSan, the suite's
#                    coverage of Quorvel/, the suite under valgrind, 60 s of
#                    fuzzing, a benchmark smoke run, the Windows DLL under
#                    Wine (and its NuGet package), the npm package
#   ./run.sh windows cross-build the Windows DLL folder (build/windows/windows)
#   ./run.sh soak    the many-process tests, long (not part of test)
#   ./run.sh bench   the benchmarks, printing the README's Performance tables
set -euo pipefail
cd "$(dirname "$0")"

# What the library and the quorvel command need to build: all of the demo.
demo_packages=(cmake ninja-build g++ libsqlite3-dev)

# The suite besides: GoogleTest, and pkg-config and Python for its checks.
linux_packages=("${demo_packages[@]}" pkg-config libgtest-dev googletest python3)

# mono's C# compiler makes the NuGet package's binding; mono runs it.
windows_packages=(g++-mingw-w64-x86-64 mingw-w64-tools wine64 wine googletest llvm clang lld
    mono-mcs mono-runtime file python3)

# Sanitizers, valgrind, fuzzing, benchmarks, coverage and static analysis.
checking_packages=(valgrind clang libclang-rt-14-dev libbenchmark-dev gcovr clang-tidy shellcheck)

# The hosts and packages the suite proves: mono for C#, a Python virtual
# environment with setuptools, mypy for the wheel's types (the npm package's
# TypeScript compiler comes from npm), the Debian packaging tools and lintian, Meson
# for the consumer check, and the toolchains of examples/ (Go, Rust,
# Node.js, Java with JNA, Ruby, LuaJIT).
host_packages=(mono-mcs mono-runtime python3-venv python3-setuptools python3-wheel python3-mypy dpkg-dev file lintian meson
    golang-go cargo rustc nodejs default-jdk-headless libjna-java ruby luajit)
# npm only where no npm is there: a Node.js that brings its own conflicts
# with Debian's npm package.
if ! command -v npm >/dev/null 2>&1; then
    host_packages+=(npm)
fi

ensure_npm() {
    command -v npm >/dev/null 2>&1 || scripts/ensure-packages.sh npm
}

build_linux() {
    scripts/ensure-packages.sh "${linux_packages[@]}"
    cmake --preset linux >/dev/null
    cmake --build --preset linux
}

# The folder a Windows host developer takes: exactly what the install rules
# ship (the zip holds the same).
install_windows_folder() {
    rm -rf build/windows/windows
    cmake --install build/windows --prefix build/windows/windows >/dev/null
}

ensure_windows_tools() {
    scripts/ensure-packages.sh "${windows_packages[@]}" cmake ninja-build
    ensure_npm
}

build_windows() {
    ensure_windows_tools
    cmake --preset windows >/dev/null
    cmake --build --preset windows
    install_windows_folder
}

test_windows() {
    ensure_windows_tools
    local status=0
    cmake --workflow --preset windows || status=$?
    scripts/wine-run.sh --stop
    if [ "$status" -eq 0 ]; then
        install_windows_folder
    fi
    return "$status"
}

# The test command runs as root in CI: no stage may replace or remove
# anything outside the clone (a tool once checked its output path
# /dev/null by creating and unlinking it).  /dev/null is checked after the
# last stage, and after a stage that fails as well.
dev_null_before=""
check_dev_null() {
    local status=$? now
    now="$(stat -c '%F %t:%T' /dev/null 2>/dev/null || echo missing)"
    if [ ! -c /dev/null ] || [ "$now" != "$dev_null_before" ]; then
        echo "FAILED: /dev/null is no longer the character device it was (before: $dev_null_before, now: $now);" \
            "a stage of the test command replaced it" >&2
        [ "$status" -ne 0 ] || status=1
    fi
    exit "$status"
}

# The npm package with its prebuilt Linux and Windows libraries, installed
# into empty projects (bindings/node/check-install.sh).
test_node_package() {
    ensure_windows_tools
    scripts/ensure-packages.sh nodejs file binutils
    local tgz
    tgz="$(scripts/pack-node.sh build/node)"
    bindings/node/check-install.sh package "$tgz" build/node/package
}

build_bench() {
    scripts/ensure-packages.sh "${linux_packages[@]}" libbenchmark-dev
    cmake --workflow --preset bench
}

case "${1:-}" in
    demo)
        scripts/ensure-packages.sh "${demo_packages[@]}"
        cmake --preset demo >/dev/null
        cmake --build --preset demo
        build/demo/tools/quorvel/quorvel demo
        ;;
    test)
        dev_null_before="$(stat -c '%F %t:%T' /dev/null)"
        trap check_dev_null EXIT
        scripts/ensure-packages.sh "${linux_packages[@]}" "${host_packages[@]}" "${checking_packages[@]}"
        cmake --workflow --preset linux
        cmake --workflow --preset keep-open
        scripts/static-analysis.sh
        scripts/check-build-options.sh
        cmake --workflow --preset sanitize
        cmake --workflow --preset tsan
        scripts/coverage.sh
        scripts/memcheck.sh
        cmake --workflow --preset fuzz
        scripts/fuzz.sh
        build_bench
        benchmarks/report.py --smoke
        test_windows
        test_node_package
        ;;
    soak)
        build_linux
        QUORVEL_STRESS_WRITERS="${QUORVEL_STRESS_WRITERS:-16}" \
        QUORVEL_STRESS_INSERTS="${QUORVEL_STRESS_INSERTS:-1000}" \
        QUORVEL_STRESS_KILLS="${QUORVEL_STRESS_KILLS:-500}" \
        QUORVEL_STRESS_SECONDS="${QUORVEL_STRESS_SECONDS:-3600}" \
            build/linux/tests/quorvel_tests --gtest_filter='ManyProcessTest.*'
        ;;
    bench)
        build_bench
        scripts/ensure-packages.sh valgrind python3
        benchmarks/report.py
        ;;
    windows)
        build_windows
        echo "Windows folder: build/windows/windows"
        ;;
    *)
        echo "usage: ./run.sh demo|test|windows|soak|bench" >&2
        exit 2
        ;;
esac
