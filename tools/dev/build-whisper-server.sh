#!/usr/bin/env bash
# Builds whisper.cpp's whisper-server from the peers' source archive and writes the fixed-sentence
# model file beside it, for the tests that talk to the real server. Each archive is built once:
# the program and the model are kept in build/whisper-server/NAME/ (NAME: the archive's name
# without ".tar.xz") and reused while they are there. On a fresh clone the compiles come from
# ccache, since the sources are always unpacked at the same place under the project folder.
#
# Prints two lines on success: the program's path, then the model file's path. Prints nothing
# (and says why on stderr) when no archive is found, so the caller can leave the tests to skip.
#
# The archive folder is VQ_PEERS_DIR when set, else the first "shared/peers" found beside the
# project folder or one of its parents (../shared/peers from the project folder in CI).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
started=$(date +%s)

peers=${VQ_PEERS_DIR:-}
if [ -z "$peers" ]; then
  dir=$(dirname "$root")
  while :; do
    if [ -d "$dir/shared/peers" ]; then
      peers="$dir/shared/peers"
      break
    fi
    [ "$dir" = / ] && break
    dir=$(dirname "$dir")
  done
fi
archive=""
if [ -n "$peers" ]; then
  # The newest name sorts last; normally there is one.
  archive=$( (find "$peers" -maxdepth 1 -name 'whisper.cpp-*.tar.xz' -print 2>/dev/null || true) | LC_ALL=C sort | tail -n 1)
fi
if [ -z "$archive" ]; then
  echo "whisper-server: no whisper.cpp source archive (looked in ${peers:-no shared/peers folder}); the RealWhisper tests will be skipped" >&2
  exit 0
fi
generator="$peers/make_whisper_canned_model.py"
if [ ! -f "$generator" ]; then
  echo "whisper-server: $generator is missing" >&2
  exit 1
fi

name=$(basename "$archive" .tar.xz)
out="$root/build/whisper-server/$name"
program="$out/whisper-server"
model="$out/ggml-fixed-sentence.bin"
mkdir -p "$out"

if [ -x "$program" ]; then
  what="reused"
else
  what="built"
  work="$out/work"
  rm -rf "$work"
  mkdir -p "$work"
  tar xJf "$archive" -C "$work"
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  # whisper.cpp asks git for the commit it was built from; unpacked inside this project, git would
  # answer with Velquin's commit, which changes the compile flags (and so misses ccache) every time.
  GIT_CEILING_DIRECTORIES="$work" cmake -S "$work/whisper.cpp" -B "$work/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=ON \
    -DWHISPER_BUILD_SERVER=ON -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
  cmake --build "$work/build" --target whisper-server -j "$(nproc)" >"$work/build.log" 2>&1 ||
    { tail -n 60 "$work/build.log" >&2; exit 1; }
  cp "$work/build/bin/whisper-server" "$program.tmp"
  mv "$program.tmp" "$program"
  rm -rf "$work"
fi

# The tests expect this sentence (libs/test-support/include/test_support/real_whisper.h).
sentence="Hello, can you hear me? What is the budget for next quarter?"
if [ ! -f "$model" ] || [ "$generator" -nt "$model" ] || [ "$0" -nt "$model" ]; then
  python3 "$generator" "$model.tmp" "$sentence" >/dev/null
  mv "$model.tmp" "$model"
fi

echo "whisper-server: $what $name in $(($(date +%s) - started)) s" >&2
echo "$program"
echo "$model"
