#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cross-builds the Windows dependencies of Quildo from Debian's own source packages with mingw-w64
# and prints the folder that holds them (the prefix of cmake/mingw-w64.cmake).
#
# Usage: scripts/windows-deps.sh [--print-key]
#
# The result lives outside the repository, in ${QUILDO_WINDOWS_DEPS:-~/.cache/quildo/windows-deps}/<key>,
# the key being a hash of this script, the toolchain file, the compiler and the versions of the
# source (and header) packages. A present folder is used as it is; otherwise everything is built in a
# temporary folder beside it and renamed into place once complete, so a stopped build leaves no half
# result. Builds run with `nice -n 19` and QUILDO_WINDOWS_JOBS (default 2) jobs.
#
# Needs: g++-mingw-w64-x86-64-posix, libz-mingw-w64-dev, dpkg-dev, autoconf, automake, libtool,
# cmake, ninja, python3, tclsh (SQLite's amalgamation), and the header packages libboost-dev,
# nlohmann-json3-dev, libcli11-dev, libcpp-httplib-dev.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${QUILDO_WINDOWS_DEPS:-$HOME/.cache/quildo/windows-deps}"
jobs="${QUILDO_WINDOWS_JOBS:-2}"
triple=x86_64-w64-mingw32
toolchain="$root/cmake/mingw-w64.cmake"
sources=(sqlite3 curl botan openssl pcre2 utf8proc libsodium googletest benchmark)
headers=(libboost1.74-dev nlohmann-json3-dev libcli11-dev libcpp-httplib-dev)
# Botan's modules the program and its tests use (configure.py adds what they depend on).
botan_modules=base64,hex,pem,system_rng,auto_rng,md5,sha1,sha2_32,sha2_64,hmac,hkdf,chacha20poly1305,ecdsa,emsa1,x509,pubkey

mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"

# ---- a private apt state with deb-src entries for the archive apt already uses --------------------
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:?}")"

# The deb entries of the release (suites named after its code name), as deb-src entries.
write_src_entries() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    awk -v c="$codename" '$1 == "deb" {
        for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i ~ /:\/\//) break
        if ($(i + 1) == c || index($(i + 1), c "-") == 1) { $1 = "deb-src"; print }
      }' "$f"
  done >"$apt_dir/sources.list"
  : >"$apt_dir/sources.list.d/src.sources"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    # deb822 stanzas: keep those of type deb whose suites belong to the release, turned into deb-src.
    awk -v c="$codename" 'BEGIN { RS = ""; ORS = "\n\n" }
      {
        n = split($0, lines, "\n"); types = ""; suites = ""; enabled = "yes"
        for (i = 1; i <= n; i++) {
          if (lines[i] ~ /^Types:/) types = lines[i]
          if (lines[i] ~ /^Suites:/) suites = lines[i]
          if (lines[i] ~ /^Enabled:[ \t]*no/) enabled = "no"
        }
        if (enabled == "no" || types !~ /[ \t]deb([ \t]|$)/) next
        m = split(suites, s, /[ \t]+/); keep = ""
        for (i = 2; i <= m; i++) if (s[i] == c || index(s[i], c "-") == 1) keep = keep " " s[i]
        if (keep == "") next
        out = ""
        for (i = 1; i <= n; i++) {
          if (lines[i] ~ /^#/) continue
          if (lines[i] ~ /^Types:/) lines[i] = "Types: deb-src"
          else if (lines[i] ~ /^Suites:/) lines[i] = "Suites:" keep
          out = out lines[i] "\n"
        }
        printf "%s\n", out
      }' "$f"
  done >>"$apt_dir/sources.list.d/src.sources"
}
write_src_entries
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root" -o "APT::Get::Only-Source=1")
index_stamp="$apt_dir/lists/.updated"
if [[ ! -f "$index_stamp" || -n "$(find "$index_stamp" -mmin +1440)" ]]; then
  apt-get "${apt_opts[@]}" -qq update >&2
  touch "$index_stamp"
fi

# Candidate version of a source package (the newest in the index).
src_version() {
  apt-get "${apt_opts[@]}" source --print-uris "$1" 2>/dev/null |
    awk -F"'" '/\.dsc'"'"'/ { n = split($2, p, "/"); f = p[n]; sub(/\.dsc$/, "", f); sub(/^[^_]*_/, "", f); print f; exit }'
}

declare -A version
manifest=""
for p in "${sources[@]}"; do
  version[$p]="$(src_version "$p")"
  [[ -n "${version[$p]}" ]] || { echo "windows-deps: no source package $p in the index" >&2; exit 1; }
  manifest+="$p ${version[$p]}"$'\n'
done
for p in "${headers[@]}"; do
  v="$(dpkg-query -W -f '${Version}' "$p" 2>/dev/null || true)"
  [[ -n "$v" ]] || { echo "windows-deps: the header package $p is not installed" >&2; exit 1; }
  manifest+="$p $v"$'\n'
done
manifest+="compiler $($triple-g++-posix -dumpfullversion) $(dpkg-query -W -f '${Version}' mingw-w64-x86-64-dev libz-mingw-w64-dev | tr '\n' ' ')"$'\n'
key="$( (cat "$0" "$toolchain"; printf '%s' "$manifest") | sha256sum | cut -c1-16)"
if [[ "${1:-}" == "--print-key" ]]; then echo "$key"; exit 0; fi

final="$cache/$key"
if [[ -d "$final" ]]; then
  echo "$final"
  exit 0
fi

# ---- the build, in a temporary folder renamed into place at the end ------------------------------
started=$SECONDS
work="$(mktemp -d "$cache/.build-$key.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
prefix="$work/prefix"
mkdir -p "$prefix/bin" "$prefix/lib/pkgconfig" "$prefix/include" "$work/src" "$cache/downloads"
log="$work/build.log"
say() { echo "windows-deps: $* ($((SECONDS - started)) s)" >&2; }
# Runs a build step at the lowest priority, its output in the log (shown when it fails).
run() {
  if ! nice -n 19 "$@" >>"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "windows-deps: failed: $*" >&2
    exit 1
  fi
}

# Unpacks the source package $1 (with Debian's patches) and prints its folder. A security update
# whose files are missing from the archive falls back to the release's own version.
fetch() {
  local p="$1" dl="$cache/downloads/$1"
  mkdir -p "$dl"
  if ! ls "$dl"/*.dsc >/dev/null 2>&1; then
    if ! (cd "$dl" && apt-get "${apt_opts[@]}" -qq source --download-only "$p" >>"$log" 2>&1); then
      rm -f "$dl"/*
      (cd "$dl" && apt-get "${apt_opts[@]}" -qq source --download-only "$p/$codename" >>"$log" 2>&1) ||
        { tail -n 20 "$log" >&2; echo "windows-deps: cannot download $p" >&2; exit 1; }
    fi
  fi
  local dsc
  dsc="$(ls "$dl"/*.dsc | head -n 1)"
  (cd "$work/src" && dpkg-source --skip-debianization -x "$dsc" "$p" >>"$log" 2>&1) ||
    { tail -n 20 "$log" >&2; echo "windows-deps: cannot unpack $p" >&2; exit 1; }
  echo "$work/src/$p"
}

cmake_build() {
  local dir="$1"
  shift
  run cmake -S "$dir" -B "$dir/build-windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQUILDO_WINDOWS_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_LIBDIR=lib "$@"
  run cmake --build "$dir/build-windows" -j "$jobs"
  run cmake --install "$dir/build-windows"
}

cross_env=(CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib
  STRIP=$triple-strip WINDRES=$triple-windres RC=$triple-windres PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
  PKG_CONFIG_PATH=)

say "building into $final"

# SQLite: the amalgamation is made with the host's tools, then compiled as a DLL.
src="$(fetch sqlite3)"
(cd "$src" && mkdir -p native && cd native && run ../configure --disable-tcl && run make sqlite3.c)
sqlite_flags=(-O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS5
  -DSQLITE_ENABLE_RTREE -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_DBSTAT_VTAB
  -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_API=__declspec\(dllexport\))
run $triple-gcc-posix "${sqlite_flags[@]}" -shared -o "$prefix/bin/libsqlite3-0.dll" "$src/native/sqlite3.c" \
  -Wl,--out-implib,"$prefix/lib/libsqlite3.dll.a"
cp "$src/native/sqlite3.h" "$src/native/sqlite3ext.h" "$prefix/include/"
sqlite_v="${version[sqlite3]%%-*}"
printf '%s\n' "prefix=\${pcfiledir}/../.." 'libdir=${prefix}/lib' 'includedir=${prefix}/include' '' \
  'Name: SQLite' 'Description: SQL database engine' "Version: $sqlite_v" \
  'Libs: -L${libdir} -lsqlite3' 'Cflags: -I${includedir}' >"$prefix/lib/pkgconfig/sqlite3.pc"
say sqlite3

# PCRE2 (8-bit only) and utf8proc.
src="$(fetch pcre2)"
cmake_build "$src" -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF -DPCRE2_BUILD_PCRE2GREP=OFF \
  -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_JIT=ON
say pcre2
src="$(fetch utf8proc)"
cmake_build "$src" -DBUILD_SHARED_LIBS=ON -DUTF8PROC_ENABLE_TESTING=OFF
if [[ ! -f "$prefix/lib/pkgconfig/libutf8proc.pc" ]]; then
  printf '%s\n' "prefix=\${pcfiledir}/../.." 'libdir=${prefix}/lib' 'includedir=${prefix}/include' '' \
    'Name: libutf8proc' 'Description: UTF-8 processing' "Version: ${version[utf8proc]%%-*}" \
    'Libs: -L${libdir} -lutf8proc' 'Cflags: -I${includedir}' >"$prefix/lib/pkgconfig/libutf8proc.pc"
fi
say utf8proc

# libcurl on Windows' own TLS (Schannel) and trust store, with gzip from libz-mingw-w64-dev.
src="$(fetch curl)"
cmake_build "$src" -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_DISABLE_LDAP=ON \
  -DENABLE_MANUAL=OFF
say curl

# Botan 2, static (its only form on mingw), reduced to the modules listed above.
src="$(fetch botan)"
(cd "$src" && run python3 ./configure.py --os=mingw --cpu=x86_64 --cc=gcc --cc-bin=$triple-g++-posix \
  --ar-command=$triple-ar --prefix="$prefix" --libdir=lib --minimized-build --enable-modules="$botan_modules" \
  --disable-shared-library --without-documentation --build-targets=static &&
  run make -j "$jobs" && run make install)
say botan

# OpenSSL 3 for the local HTTPS server (the program's own TLS endpoint).
src="$(fetch openssl)"
(cd "$src" && run ./Configure mingw64 shared no-tests no-ssl3 no-dtls no-comp no-srp no-idea no-mdc2 no-rc5 \
  no-camellia no-seed no-whirlpool no-engine --cross-compile-prefix=$triple- --prefix="$prefix" \
  --libdir=lib && run make -j "$jobs" build_sw && run make install_sw)
say openssl

# libsodium (the tests' reference for the keystore's cipher); its source package has no configure.
src="$(fetch libsodium)"
(cd "$src" && run autoreconf -fi && run env "${cross_env[@]}" ./configure --host=$triple --prefix="$prefix" \
  --libdir="$prefix/lib" --enable-shared --disable-static && run make -j "$jobs" && run make install)
say libsodium

# GoogleTest and Google Benchmark, static.
src="$(fetch googletest)"
cmake_build "$src" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
say googletest
src="$(fetch benchmark)"
cmake_build "$src" -DBUILD_SHARED_LIBS=OFF -DBENCHMARK_ENABLE_TESTING=OFF \
  -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_INSTALL=ON \
  -DGIT_VERSION="${version[benchmark]%%-*}"
say benchmark

# Header-only libraries, from the Debian packages installed on this machine.
cp -a /usr/include/boost /usr/include/nlohmann /usr/include/CLI /usr/include/httplib.h "$prefix/include/"
for d in nlohmann_json CLI11; do
  for base in /usr/share/cmake /usr/lib/cmake /usr/lib/x86_64-linux-gnu/cmake /usr/share/pkgconfig; do
    [[ -d "$base/$d" ]] && mkdir -p "$prefix/share/cmake" && cp -a "$base/$d" "$prefix/share/cmake/"
  done
done
for pc in nlohmann_json CLI11 cpp-httplib; do
  for base in /usr/share/pkgconfig /usr/lib/x86_64-linux-gnu/pkgconfig /usr/lib/pkgconfig; do
    [[ -f "$base/$pc.pc" ]] && sed -e 's|^prefix=.*|prefix=${pcfiledir}/../..|' "$base/$pc.pc" >"$prefix/lib/pkgconfig/$pc.pc"
  done
done
# Run-time DLLs of the compiler and zlib, beside the others in bin/.
cp /usr/lib/gcc/$triple/*-posix/libstdc++-6.dll /usr/lib/gcc/$triple/*-posix/libgcc_s_seh-1.dll \
  /usr/$triple/lib/libwinpthread-1.dll /usr/$triple/lib/zlib1.dll "$prefix/bin/"

# Relocatable: the .pc files name the prefix relative to themselves; libtool's .la files go.
find "$prefix" -name '*.la' -delete
for pc in "$prefix"/lib/pkgconfig/*.pc; do
  sed -i -e 's|^prefix=.*|prefix=${pcfiledir}/../..|' -e "s|$prefix|\${prefix}|g" "$pc"
done
printf '%s' "$manifest" >"$prefix/versions.txt"
rm -rf "$prefix/share/man" "$prefix/share/doc" "$prefix/ssl/misc"

mv "$prefix" "$final"
say "done"
echo "$final"
