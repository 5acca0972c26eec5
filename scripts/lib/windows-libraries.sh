# Sourced by scripts/build-windows: cross-builds the libraries the Windows programs link (SQLite for
# Qt's driver, Qt's qtbase, libzip, libsodium) from Debian's source packages with MinGW-w64, each
# into a folder of the cache keyed by its version. A folder holds a stamp once its build finished;
# a folder without one is built again from scratch. Needs root, cache, toolchain and
# scripts/lib/debian-source.sh.

# korvo_timed LABEL COMMAND...: runs the command and says how long it took, wall and CPU.
korvo_timed() {
  local label=$1 start=$SECONDS cpu0 cpu1
  shift
  korvo_child_cpu; cpu0=$KORVO_CPU
  "$@"
  korvo_child_cpu; cpu1=$KORVO_CPU
  echo "build-windows: $label took $(( (SECONDS - start) / 60 ))m $(( (SECONDS - start) % 60 ))s" \
    "($(( cpu1 - cpu0 )) CPU-seconds)" >&2
}
# KORVO_CPU: the CPU seconds this shell's finished children used so far. `times` runs in this shell
# itself: in a command substitution it would count the subshell's children only.
korvo_child_cpu() {
  local line
  line=$(mktemp)
  times > "$line"
  KORVO_CPU=$(awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); print int(u[1] * 60 + u[2] + s[1] * 60 + s[2]) }' "$line")
  rm -f "$line"
}

# korvo_cached NAME PREFIX BUILDER: builds into PREFIX with BUILDER unless its stamp is there.
korvo_cached() {
  local name=$1 prefix=$2 builder=$3
  if [ -f "$prefix/.korvo-built" ]; then
    echo "build-windows: $name from the cache: $prefix ($(cat "$prefix/.korvo-built"))" >&2
    return 0
  fi
  rm -rf "$prefix" "$prefix.build"
  mkdir -p "$prefix.build"
  echo "build-windows: building $name into $prefix (log: $prefix.build/build.log)" >&2
  # In a subshell of its own started in the background: in a condition (if, ||) bash would ignore
  # set -e inside the builder and carry on past a failed step.
  korvo_timed "$name" "$builder" "$prefix" "$prefix.build" > "$prefix.build/build.log" 2>&1 &
  if ! wait $!; then
    tail -40 "$prefix.build/build.log" >&2
    echo "build-windows: building $name failed; the whole log is $prefix.build/build.log" >&2
    return 1
  fi
  local took
  took=$(sed -n "s/^build-windows: $name took //p" "$prefix.build/build.log")
  echo "build-windows: $name took $took" >&2
  echo "first built $(date -u +%F) in $took" > "$prefix/.korvo-built"
  rm -rf "$prefix.build"
}

korvo_source_of() { # the Debian source package of an installed binary package, pinned to its version
  dpkg-query -W -f='${source:Package}=${source:Version}' "$1"
}
korvo_upstream_version() { # 6.4.2+dfsg-10 -> 6.4.2
  local v=${1#*=}
  v=${v#*:}
  v=${v%-*}
  echo "${v%%[+~]*}"
}

# SQLite's amalgamation made from Debian's source (its Qt tarball drops the bundled copy), as a
# static library for Qt's SQLite driver. Column metadata is on: the driver uses it.
korvo_build_sqlite() {
  local prefix=$1 build=$2 src
  src=$(korvo_debian_source "$KORVO_SRC" "$KORVO_SQLITE_SOURCE")
  (cd "$build" && "$src/configure" --disable-tcl --disable-readline >/dev/null && make sqlite3.c)
  mkdir -p "$prefix/include" "$prefix/lib"
  x86_64-w64-mingw32-gcc-posix -O2 -c "$build/sqlite3.c" -o "$build/sqlite3.o" \
    -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS5 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION
  x86_64-w64-mingw32-gcc-ar-posix rcs "$prefix/lib/libsqlite3.a" "$build/sqlite3.o"
  cp "$build/sqlite3.h" "$build/sqlite3ext.h" "$prefix/include/"
}

# qtbase for just what the programs use: Core, Gui, Widgets, Sql with the SQLite driver, Test, the
# windows and offscreen platform plugins and the windowsvista style. The build machine's Qt of the
# same version gives the host tools (moc, uic, rcc).
korvo_build_qt() {
  local prefix=$1 build=$2 src
  src=$(korvo_debian_source "$KORVO_SRC" "$KORVO_QT_SOURCE")
  cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$KORVO_TOOLCHAIN" -DKORVO_WINDOWS_PREFIXES="$KORVO_SQLITE_PREFIX" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_vulkan=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF \
    -DFEATURE_tabletevent=OFF \
    -DFEATURE_sql=ON -DFEATURE_sql_sqlite=ON -DFEATURE_system_sqlite=ON \
    -DFEATURE_sql_odbc=OFF -DFEATURE_sql_psql=OFF -DFEATURE_sql_mysql=OFF \
    -DFEATURE_sql_ibase=OFF -DFEATURE_sql_oci=OFF -DFEATURE_sql_db2=OFF \
    -DFEATURE_testlib=ON -DFEATURE_widgets=ON -DFEATURE_gui=ON
  cmake --build "$build" --parallel "$(nproc)"
  cmake --install "$build"
}

# libzip with zlib only (libz-mingw-w64-dev), as a DLL.
korvo_build_libzip() {
  local prefix=$1 build=$2 src
  src=$(korvo_debian_source "$KORVO_SRC" "$KORVO_LIBZIP_SOURCE")
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$KORVO_TOOLCHAIN" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  cmake --build "$build" --parallel "$(nproc)"
  cmake --install "$build"
}

# libsodium, as a DLL.
korvo_build_libsodium() {
  local prefix=$1 build=$2 src
  src=$(korvo_debian_source "$KORVO_SRC" "$KORVO_SODIUM_SOURCE")
  [ -x "$src/configure" ] || (cd "$src" && autoreconf -fi) # Debian's source comes without it
  (cd "$build" && CC=x86_64-w64-mingw32-gcc-posix "$src/configure" --host=x86_64-w64-mingw32 \
    --prefix="$prefix" --enable-shared --disable-static >/dev/null &&
    make -j"$(nproc)" && make install)
}

# korvo_windows_libraries: all of them, cached; sets KORVO_QT_PREFIX and KORVO_LIB_PREFIXES.
korvo_windows_libraries() {
  KORVO_SRC=$KORVO_CACHE/src
  KORVO_QT_SOURCE=$(korvo_source_of qt6-base-dev)
  KORVO_SQLITE_SOURCE=$(korvo_source_of libsqlite3-dev)
  KORVO_LIBZIP_SOURCE=$(korvo_source_of libzip-dev)
  KORVO_SODIUM_SOURCE=$(korvo_source_of libsodium-dev)
  KORVO_SQLITE_PREFIX=$KORVO_CACHE/sqlite-$(korvo_upstream_version "$KORVO_SQLITE_SOURCE")-mingw
  KORVO_QT_PREFIX=$KORVO_CACHE/qt-$(korvo_upstream_version "$KORVO_QT_SOURCE")-mingw
  local zip=$KORVO_CACHE/libzip-$(korvo_upstream_version "$KORVO_LIBZIP_SOURCE")-mingw
  local sodium=$KORVO_CACHE/libsodium-$(korvo_upstream_version "$KORVO_SODIUM_SOURCE")-mingw
  korvo_cached "SQLite" "$KORVO_SQLITE_PREFIX" korvo_build_sqlite
  korvo_cached "Qt" "$KORVO_QT_PREFIX" korvo_build_qt
  [ "${KORVO_QT_ONLY:-0}" = 1 ] && return 0
  korvo_cached "libzip" "$zip" korvo_build_libzip
  korvo_cached "libsodium" "$sodium" korvo_build_libsodium
  KORVO_LIB_PREFIXES="$zip;$sodium"
}
