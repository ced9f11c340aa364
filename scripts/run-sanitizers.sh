#!/usr/bin/env bash
# Builds the native tests and the module with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the native and the Python tests under
# them; then builds the native tests with ThreadSanitizer and runs them.
# Any report fails the run. Build trees: build/asan, build/tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
. scripts/python-env.sh
root=$PWD
supp=$root/scripts/sanitizers

configure() {  # build dir, sanitizer flags
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK4_BUILD_TESTS=ON \
        -DCMAKE_CXX_FLAGS="$2 -fno-omit-frame-pointer" \
        -DCMAKE_EXE_LINKER_FLAGS="$2" -DCMAKE_SHARED_LINKER_FLAGS="$2" -DCMAKE_MODULE_LINKER_FLAGS="$2" \
        -DPython_EXECUTABLE="$(command -v python)" -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" >/dev/null
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure build/asan "-fsanitize=address,undefined"
cmake --build build/asan -j2
# Recoverable checks with halt_on_error: the first report still ends the
# run, and the suppression file applies.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 build/asan/k4_native_tests --gtest_brief=1

# libstdc++ is preloaded too: the interpreter does not link it, and the
# sanitizer must find its exception functions at start-up.
# The interpreter and the libraries it loads keep some of their memory until
# the process ends; short allocation stacks keep those reports apart from
# allocations made by the module itself. The packaging tests build and run
# their own, unsanitized module; tests that assert a time or memory bound
# ("bounds") cannot hold under the sanitizers' overhead; the browser and
# engine tests would start Chromium and Godot with the sanitizer preloaded;
# the importer's own crashes on hostile files ("crashers") are what the
# loader process contains, and the sanitizer would report them as faults.
# The tests run here are those that reach the native code: calling the
# module (module/), reading models through the importer (formats/) and
# rendering through the package (scene/). The others make the same calls
# from command lines, worker processes and clusters, which under the
# sanitizers' overhead only take long (over an hour on a 2-core machine).
ASAN_OPTIONS=detect_leaks=1:malloc_context_size=4:fast_unwind_on_malloc=1 \
    LSAN_OPTIONS=suppressions=$supp/lsan-python.supp:print_suppressions=0 \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
    PYTHONPATH="$root/build/asan" \
    python -m pytest -q -p no:cacheprovider -m "not packaging and not bounds and not browser and not engine and not crashers" \
    tests/python/module tests/python/package/formats tests/python/package/scene "$@"

echo "== ThreadSanitizer"
configure build/tsan "-fsanitize=thread"
cmake --build build/tsan -j2 --target k4_native_tests
TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
    build/tsan/k4_native_tests --gtest_brief=1
echo "sanitizers: no reports"
