# Build steps shared by scripts/run and scripts/test. Sourced, not run.

# Builds the web interface into interface/dist when its sources exist; the executable
# embeds that folder.
build_interface() {
  if [ -f "$root/interface/package.json" ]; then
    (cd "$root/interface" && npm run --silent build >/dev/null)
  fi
}

# ccache shares its cache between clones of the repository (a CI run in a fresh folder finds
# what an earlier build of the same sources left): paths under the root are hashed relative.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

# configure_and_build BUILD_DIR [--target T] [cmake -D options...]
configure_and_build() {
  local dir=$1
  shift
  local target=()
  if [ "${1:-}" = "--target" ]; then
    target=(--target "$2")
    shift 2
  fi
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${TAVOLK_BUILD_TYPE:-RelWithDebInfo}" \
    "$@" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; return 1; }
  cmake --build "$dir" -j "$(nproc)" "${target[@]}"
}
