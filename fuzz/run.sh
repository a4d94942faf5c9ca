#!/bin/sh
# Runs the fuzz targets of a fuzz build.
#   run.sh regress BUILD   every target over its seed corpus, then a few seconds of new inputs
#                          (FUZZ_SECONDS, default 4); fails on the first crash, leak or hang
#   run.sh long BUILD      every target for FUZZ_SECONDS (default 300) each; prints executions,
#                          coverage and corpus size per target
# Every target runs in private IPC and network namespaces (cmake/isolate.sh): the protocol's
# queues and sockets never reach the host's. Corpora, finds and scratch roots stay in BUILD.
set -eu
mode=$1
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
case $mode in
  regress) secs=${FUZZ_SECONDS:-4} ;;
  long) secs=${FUZZ_SECONDS:-300} ;;
  *) echo "usage: run.sh regress|long BUILD" >&2; exit 2 ;;
esac
targets="fuzz_pkt_rx fuzz_pkt_seq fuzz_ipkts_dispatch fuzz_l2_line fuzz_l3_line fuzz_dsp_teth fuzz_store fuzz_http_request fuzz_web_container fuzz_console_words fuzz_tftp fuzz_ftp_replies fuzz_http_post fuzz_tar fuzz_line_link fuzz_relay_requests fuzz_console_editor fuzz_merge_file fuzz_prompt_container fuzz_console_keywords"
seeds=$build/fuzz-seeds
work=$build/fuzz-work
rm -rf "$seeds" "$build/fuzz-tmp"
mkdir -p "$seeds" "$work" "$build/fuzz-tmp" "$build/fuzz-artefacts"
export TMPDIR=$build/fuzz-tmp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1
/usr/bin/python3 "$here/seeds.py" "$seeds"
mkdir -p "$seeds/fuzz_store"
VEXA_FUZZ_SEED_OUT=$seeds/fuzz_store/seed00 "$build/fuzz/fuzz_store" >/dev/null 2>&1
passed=0
failed=0
for t in $targets; do
  bin=$build/fuzz/$t
  corpus=$work/$t
  # A regression run starts from the seeds (and the fixed inputs kept in the tree) alone.
  [ "$mode" = regress ] && rm -rf "$corpus"
  mkdir -p "$corpus"
  extra=""
  [ -d "$here/regress/$t" ] && extra="$here/regress/$t"
  # A dictionary of the format's own words, where the target has one.
  dict=""
  case $t in
    fuzz_web_container|fuzz_prompt_container) dict="-dict=$here/dict/containers.dict" ;;
  esac
  log=$build/fuzz-artefacts/$t.log
  if "$here/../cmake/isolate.sh" "$bin" $dict -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$build/fuzz-artefacts/$t-" \
       "$corpus" "$seeds/$t" $extra >"$log" 2>&1; then
    passed=$((passed + 1))
    result=ok
  else
    failed=$((failed + 1))
    result=FAILED
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  units=$(ls "$corpus" | wc -l)
  printf '%-22s %-6s %10s execs %8s/s  cov %6s  ft %7s  corpus %5s  (%ss)\n' "$t" "$result" \
    "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$units" "$secs"
  if [ $result = FAILED ]; then
    grep -m1 -A30 'ERROR:\|==ERROR\|runtime error\|timeout\|out-of-memory' "$log" || tail -30 "$log"
  fi
done
rm -rf "$build/fuzz-tmp"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
