# Sourced by the benchmarks: bench_build DIR TARGET... builds those targets in DIR as a release
# is built (-O2 with debug info), tests left out. GCC 12 raises false -Wrestrict alarms on
# std::string at -O2, so they do not stop the build.
bench_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTRY_BENCH=ON \
        -DVAULTRY_TESTS=OFF -DCMAKE_CXX_FLAGS=-Wno-error=restrict >/dev/null
    cmake --build "$dir" --target "$@" -j2 >/dev/null
}
