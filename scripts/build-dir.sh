# Sourced by scripts/build, test and demo: the one choice of build folder.
# SANITIZE=1 builds the host code with the sanitizers, in build-sanitize/;
# otherwise build/. $BUILD_DIR overrides either.
build_dir() {
  if [ "${SANITIZE:-0}" = 1 ]; then
    echo "${BUILD_DIR:-$here/build-sanitize}"
  else
    echo "${BUILD_DIR:-$here/build}"
  fi
}
