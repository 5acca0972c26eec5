# Sourced by every script that configures or builds: Ninja as CMake's generator and ccache as the
# compiler launcher, each when the machine has it. CMake takes both from the environment when it
# configures a new build folder; the options of each build folder are the presets in
# CMakePresets.json. ccache sees the paths below the checkout relative to it, so that rebuilds in
# several checkouts share its cache.
if command -v ninja >/dev/null 2>&1; then
  export CMAKE_GENERATOR=Ninja
fi
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  CCACHE_BASEDIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  export CCACHE_BASEDIR CCACHE_NOHASHDIR=1
fi
