# Sourced by scripts/test, scripts/run and the benchmarks: the build settings they share, and a configure step
# that leaves an already configured tree alone.
#
# ccache keys on paths relative to the source tree, so a fresh clone of the same commit hits the
# cache. The build's time stamp is the last commit's time, so an unchanged tree builds nothing and
# relinks nothing (also when Ninja reconfigures by itself after a CMake file changed).
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
if [[ -z ${SOURCE_DATE_EPOCH:-} ]] && epoch=$(git -C "$PWD" log -1 --format=%ct 2>/dev/null) && [[ -n $epoch ]]; then
  export SOURCE_DATE_EPOCH=$epoch
fi

# The compiler of a tree configured here, unless CC and CXX name another: clang-14 builds this tree
# in about four fifths of GCC's time on two cores, most of the gain in the unoptimised test
# programs. The tree builds without a warning with either.
export CC="${CC:-clang-14}"
export CXX="${CXX:-clang++-14}"

# configure_build <folder>: configures the folder unless it already holds a configured tree.
configure_build() {
  [[ -f "$1/build.ninja" ]] || cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
}
