#!/usr/bin/env bash
# Big resources through the real farm: what a texture of hundreds of MiB costs the server, the
# node agents and their render workers, and whether every frame still renders.
#
# For each case: the desktop server (JobHubServer), N node agent programs (NodeAgent, each
# starting its NodeRenderer worker) and the submitter (FarmSubmit) with the sample animation's
# first 8 frames, each of which draws one big texture (textures/big.png: a valid PNG followed
# by random bytes up to the wanted size). Every agent fetches that texture once for its
# session, all at about the same time. Prints per case: frames rendered, the submitter's exit
# code, agent connections the server closed, and the peak resident memory (VmHWM, sampled from
# /proc while they run) of the server, of each agent and of each worker; and the resident
# memory (VmRSS) of each agent and worker when first seen (an agent before the submission, a
# worker just after it started) and AFTER_S seconds after the last task, to show what they
# give back.
#
#   bench/farm/big_resources.sh [--bin <folder>] [--case <name>]... [--keep] [--keep-session]
#
#   --bin <folder>  the programs to measure (default: build/bin of this checkout); any folder
#                   holding JobHubServer, NodeAgent, NodeRenderer and FarmSubmit, so that an
#                   earlier build can be measured the same way
#   --case <name>   quick (64 MiB on 8 agents), eight (200 MiB on 8 agents),
#                   one (1 GiB - 1 MiB on 1 agent), or <MiB>x<agents> such as 512x2;
#                   repeatable; default: quick, eight, one
#   --keep          keep each case's folder (logs, working folders) under $TMPDIR
#   --keep-session  the submitter leaves its session on the server, so the workers (which end
#                   with their session) are still there to be read after the last task
#
# Needs about (server + agents + workers) x the texture size of free memory on builds that
# hold resources whole; it warns when MemAvailable looks too small. Waits are polled with
# deadlines, never fixed sleeps (but for the AFTER_S idle it measures); everything it starts is
# stopped again, also on Ctrl-C.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="$ROOT/build/bin"
SAMPLE="$ROOT/samples/animation"
FRAMES=8
SERVER_START_S=30
AGENT_CONNECT_S=60
RENDER_TIMEOUT_S=900   # the submitter gives up after this long
STOP_S=30              # deadline for a program to end after SIGTERM
AFTER_S=10             # how long after the last task the resident memory is read again
SAMPLE_INTERVAL_S=0.2  # how often VmHWM is read (it is a peak: sampling only has to see a
                       # process before it ends)
CASES=()
KEEP=0
SUBMIT_KEEP=()

say() { printf '[big-resources] %s\n' "$*"; }
die() { printf '[big-resources] %s\n' "$*" >&2; exit 1; }

while [ $# -gt 0 ]; do
  case "$1" in
    --bin) BIN="$(cd "${2:?--bin needs a folder}" && pwd)"; shift 2 ;;
    --case) CASES+=("${2:?--case needs a name}"); shift 2 ;;
    --keep) KEEP=1; shift ;;
    --keep-session) SUBMIT_KEEP=(--keep); shift ;;
    -h|--help) sed -n '2,31p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done
[ ${#CASES[@]} -gt 0 ] || CASES=(quick eight one)
for program in JobHubServer NodeAgent NodeRenderer FarmSubmit; do
  [ -x "$BIN/$program" ] || die "$BIN/$program is missing"
done
[ -d "$SAMPLE/frames" ] || die "no sample animation at $SAMPLE"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

RUN_DIR="$(mktemp -d "${TMPDIR:-/tmp}/big-resources.XXXXXX")"
# free_port, wait_for_line, stop_all, start_server, start_agent
source "$ROOT/scripts/farm-programs.sh"
PIDS=()
SAMPLER_PID=""

stop_sampler() {
  [ -n "$SAMPLER_PID" ] || return 0
  kill -TERM "$SAMPLER_PID" 2>/dev/null || true
  wait "$SAMPLER_PID" 2>/dev/null || true
  SAMPLER_PID=""
}
on_exit() {
  local code=$?
  stop_sampler
  stop_all
  if [ $KEEP -eq 1 ]; then say "case folders kept in $RUN_DIR"; else rm -rf "$RUN_DIR"; fi
  exit $code
}
trap on_exit EXIT
trap 'say "interrupted"; exit 130' INT TERM HUP

# The texture: a valid PNG (the sample's checker texture) followed by random bytes.
make_texture() {
  local size=$1 out=$2 png="$SAMPLE/textures/checker.png"
  local png_size
  png_size=$(stat -c %s "$png")
  cp "$png" "$out"
  head -c $((size - png_size)) /dev/urandom >> "$out"
}

# The scene: the sample's session archive naming big.png too, its reset snapshot and textures,
# and its first FRAMES frames, each drawing big.png.
make_scene() {
  local size=$1 scene=$2 frame
  mkdir -p "$scene/frames" "$scene/textures"
  cp "$SAMPLE/reset.xml" "$scene/"
  cp "$SAMPLE/textures/"* "$scene/textures/"
  sed 's|<textures>|<textures>\n    <texture name="big.png"/>|' "$SAMPLE/session.xml" > "$scene/session.xml"
  for frame in $(find "$SAMPLE/frames" -maxdepth 1 -name '*.xml' | sort | head -n "$FRAMES"); do
    sed 's|</scene>|  <quad x="8" y="8" w="32" h="32" texture="big.png"/>\n  </scene>|' "$frame" \
      > "$scene/frames/$(basename "$frame")"
  done
  make_texture "$size" "$scene/textures/big.png"
}

# "<VmHWM KiB> <VmRSS KiB>" of a process.
memory_kib() {
  awk '/^VmHWM:/ {hwm = $2} /^VmRSS:/ {rss = $2} END {if (hwm != "") print hwm, rss}' \
    "/proc/$1/status" 2>/dev/null || true
}

# The workers of an agent: its child processes.
children_of() { cat /proc/"$1"/task/*/children 2>/dev/null || true; }

# Writes "<role> <pid> <VmHWM KiB> <VmRSS KiB>" for the server, each agent and each worker,
# every SAMPLE_INTERVAL_S, into file (the last line per pid is its peak so far).
sample_peaks() {
  local file=$1 server=$2; shift 2
  local agents=("$@") agent worker kib
  while :; do
    kib=$(memory_kib "$server"); [ -n "$kib" ] && echo "server $server $kib" >> "$file"
    for agent in "${agents[@]}"; do
      kib=$(memory_kib "$agent"); [ -n "$kib" ] && echo "agent $agent $kib" >> "$file"
      for worker in $(children_of "$agent"); do
        kib=$(memory_kib "$worker"); [ -n "$kib" ] && echo "worker $worker $kib" >> "$file"
      done
    done
    sleep "$SAMPLE_INTERVAL_S"
  done
}

# "<max MiB> (<each pid's MiB, space-separated>)" of one role.
peaks_of() {
  local file=$1 role=$2
  awk -v role="$role" '
    $1 == role { if ($3 > peak[$2]) peak[$2] = $3 }
    END {
      max = 0; list = ""
      for (pid in peak) {
        mib = peak[pid] / 1024; if (mib > max) max = mib
        list = list sprintf("%s%.0f", (list == "" ? "" : " "), mib)
      }
      if (list == "") print "-"; else printf "%.0f MiB (each: %s)\n", max, list
    }' "$file"
}

# "<first> -> <last> MiB" of each pid's VmRSS in one role, space-separated.
resident_of() {
  local file=$1 role=$2
  awk -v role="$role" '
    $1 == role && NF >= 4 { if (!($2 in first)) { first[$2] = $4; order[n++] = $2 } last[$2] = $4 }
    END {
      list = ""
      for (i = 0; i < n; i++)
        list = list sprintf("%s%.0f -> %.0f", (i ? ", " : ""), first[order[i]] / 1024, last[order[i]] / 1024)
      print (list == "" ? "-" : list " MiB")
    }' "$file"
}

check_memory() {
  local size=$1 agents=$2 available need
  available=$(( $(awk '/^MemAvailable:/ {print $2}' /proc/meminfo) * 1024 ))
  # What builds that hold a resource whole took: about 20 copies at the server for 8 agents,
  # 6 per agent and 3 per worker.
  need=$(( size * (agents * 2 + 4) + size * agents * 9 ))
  [ "$available" -ge "$need" ] ||
    say "warning: $((available >> 20)) MiB available; a build that holds resources whole may need about $((need >> 20)) MiB"
}

run_case() {
  local name=$1 size=$2 agents=$3
  local dir="$RUN_DIR/$name"
  mkdir -p "$dir"
  say "case $name: $((size >> 20)) MiB texture ($size bytes), $agents agent(s), $FRAMES frames, programs from $BIN"
  check_memory "$size" "$agents"
  make_scene "$size" "$dir/scene"

  # --- the server and the agents
  local server_dir="$dir/server" bin_dir="$dir/RenderBin" n
  mkdir -p "$bin_dir"
  start_server "$BIN" "$server_dir" "$bin_dir" "big-resources-$$-$name" "$SERVER_START_S" ||
    die "the server did not start (see $server_dir/server.log)"
  local server_pid=$SERVER_PID port=$PORT agent_pids=()
  for n in $(seq 1 "$agents"); do
    start_agent "$BIN" "$dir/agent$n" "$port" "$DISCOVERY_PORT"
    agent_pids+=("$AGENT_PID")
  done
  for n in $(seq 1 "$agents"); do
    wait_for_line "$dir/agent$n/agent.log" "Successfully connected to server" \
      "${agent_pids[$((n - 1))]}" "$AGENT_CONNECT_S" || die "agent $n did not connect (see $dir/agent$n/agent.log)"
  done

  # --- the submission, with the memory sampled meanwhile
  local peaks="$dir/peaks.txt"
  : > "$peaks"
  sample_peaks "$peaks" "$server_pid" "${agent_pids[@]}" &
  SAMPLER_PID=$!
  local start_ns end_ns submit_code
  start_ns=$(date +%s%N)
  set +e
  HOME="$dir/submitter" "$BIN/FarmSubmit" --scene "$dir/scene" --host 127.0.0.1 --port "$port" \
    --output "$dir/results" --timeout "$RENDER_TIMEOUT_S" "${SUBMIT_KEEP[@]}" </dev/null >"$dir/submit.log" 2>&1 &
  local submit_pid=$!
  PIDS+=("$submit_pid")
  wait "$submit_pid"
  submit_code=$?
  set -e
  end_ns=$(date +%s%N)
  # The programs idle on for AFTER_S seconds after the last task (the sampler reads them
  # meanwhile), then the sampler stops before they end.
  sleep "$AFTER_S"
  stop_sampler

  # --- the figures
  local frames closed log elapsed_ms
  frames=$(find "$bin_dir" -type f | wc -l)
  log=$(cat "$server_dir"/work/logs/log_*.txt 2>/dev/null | tr -d '\r' || true)
  # Agent connections that closed during the run (the programs are still running): the
  # sources that registered as agents and then have a "Handle connection closed" record.
  closed=$(awk -F', ' '
    $6 ~ /^Agent registered/ { agent[$3] = 1 }
    $6 == "Handle connection closed" && ($3 in agent) && !($3 in gone) { gone[$3] = 1; n++ }
    END { print n + 0 }' <<<"$log")
  elapsed_ms=$(((end_ns - start_ns) / 1000000))
  say "  frames rendered:        $frames of $FRAMES (FarmSubmit exit $submit_code) in $((elapsed_ms / 1000)).$(printf '%03d' $((elapsed_ms % 1000))) s"
  say "  agents closed:          $closed"
  say "  server peak RSS:        $(peaks_of "$peaks" server)"
  say "  agent peak RSS:         $(peaks_of "$peaks" agent)"
  say "  worker peak RSS:        $(peaks_of "$peaks" worker)"
  say "  agent RSS, idle -> ${AFTER_S} s after:   $(resident_of "$peaks" agent)"
  say "  worker RSS, started -> ${AFTER_S} s after: $(resident_of "$peaks" worker)"
  grep -hE "closing the slowest reader|peer not reading|Sending failed half-way|No agent of type" <<<"$log" |
    head -n 5 | sed 's/^/[big-resources]   server log: /' || true
  stop_sampler
  stop_all
  [ $KEEP -eq 1 ] || rm -rf "$dir/scene" "$dir/results" "$dir"/agent*/workspace
}

for case_name in "${CASES[@]}"; do
  case "$case_name" in
    quick) run_case quick $((64 << 20)) 8 ;;
    eight) run_case eight $((200 << 20)) 8 ;;
    one) run_case one $(((1 << 30) - (1 << 20))) 1 ;;
    *x*)
      mib="${case_name%x*}"; count="${case_name#*x}"
      [[ "$mib" =~ ^[0-9]+$ && "$count" =~ ^[0-9]+$ && "$count" -gt 0 ]] || die "bad case $case_name"
      run_case "$case_name" $((mib << 20)) "$count" ;;
    *) die "unknown case $case_name (quick, eight, one or <MiB>x<agents>)" ;;
  esac
done
