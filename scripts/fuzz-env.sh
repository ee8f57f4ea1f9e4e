# Sourced by the fuzz scripts: stack traces of a crash name functions and lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for symbolizer in llvm-symbolizer-16 llvm-symbolizer; do
    if found=$(command -v "$symbolizer"); then
      export ASAN_SYMBOLIZER_PATH
      ASAN_SYMBOLIZER_PATH=$(readlink -f "$found")
      break
    fi
  done
fi
