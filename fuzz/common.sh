# shellcheck shell=bash
# Shared by fuzz/run-short and fuzz/run-long (sourced, from the repository's top).

# Every target, fuzz/<name>.cpp with its seeds in fuzz/corpus/<name>/.
FUZZ_TARGETS=(checksum_list key_value volume_table volume_path mount_table service_config version_record sfdisk_line
  patch_description manifest patch_file archive_index delta_plan)
FUZZ_DIR=${KEST_FUZZ_DIR:-build-fuzz}
FUZZ_JOBS=${JOBS:-2}
FUZZ_WORK=$FUZZ_DIR/fuzz-work
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# Configures the fuzz build directory with clang when needed and builds the targets.
fuzz_build() {
  if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
    echo "fuzz: clang is missing (scripts/install-deps installs it)" >&2
    return 1
  fi
  if [ ! -f "$FUZZ_DIR/CMakeCache.txt" ]; then
    local gen=()
    command -v ninja >/dev/null && gen=(-G Ninja)
    cmake -S . -B "$FUZZ_DIR" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKEST_FUZZ=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  fi
  cmake --build "$FUZZ_DIR" -j "$FUZZ_JOBS" --target fuzz
}

# fuzz_run TARGET LOG ARGS...: runs one target on a fresh working corpus (new
# inputs go there, never into the seeds) and its seeds; crash inputs land in
# $FUZZ_DIR/fuzz-artifacts. Writes the exit status to LOG.rc.
fuzz_run() {
  local target=$1 log=$2
  shift 2
  local work="$FUZZ_WORK/$target"
  mkdir -p "$work" "$FUZZ_DIR/fuzz-artifacts"
  local rc=0
  # A patch file's smallest signed seed is 7.5 KiB of tar blocks.
  local max_len=4096
  [ "$target" = patch_file ] && max_len=8192
  "$FUZZ_DIR/fuzz/fuzz_$target" "$work" "fuzz/corpus/$target" -max_len=$max_len -timeout=30 \
    -artifact_prefix="$FUZZ_DIR/fuzz-artifacts/$target-" "$@" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$log.rc"
}

# fuzz_all LOGDIR ARGS-FN: runs the targets FUZZ_JOBS at a time; ARGS-FN TARGET
# prints the target's own libFuzzer options. Prints one line per target and,
# for a failure, the end of its log. Returns 1 when any target failed.
fuzz_all() {
  local logs=$1 argsfn=$2 target
  rm -rf "$logs"
  mkdir -p "$logs"
  for target in "${FUZZ_TARGETS[@]}"; do
    while [ "$(jobs -pr | wc -l)" -ge "$FUZZ_JOBS" ]; do wait -n || true; done
    # shellcheck disable=SC2046
    fuzz_run "$target" "$logs/$target.log" $("$argsfn" "$target") &
  done
  wait || true
  local failed=0
  for target in "${FUZZ_TARGETS[@]}"; do
    local log="$logs/$target.log" rc
    rc=$(cat "$log.rc" 2>/dev/null || echo 1)
    local done_line
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 | sed -E 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+/\1 runs, /' || true)
    if [ "$rc" = 0 ]; then
      echo "fuzz_$target: ok: ${done_line:-done}"
    else
      failed=1
      echo "fuzz_$target: FAILED (exit $rc), log $log"
      grep -E 'ERROR|invariant|runtime error|SUMMARY|^ +#[0-9]+ |Test unit written|artifact' "$log" | head -40 || true
    fi
  done
  return $failed
}
