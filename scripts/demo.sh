#!/usr/bin/env bash
# The farm's main job on this machine: a render-queue server, two node agents with their render
# workers, and the submitter rendering the sample animation. Prints each task's progress and
# ends with how many frames were rendered, by which agent, how long it took and the folder
# that holds the pictures (the session's sub-folder of the render bin). Everything it starts is stopped again, also on Ctrl-C.
#
#   scripts/demo.sh <build folder> [scene folder]
#
# Needs no terminal: readiness is polled with deadlines, never waited for with fixed sleeps.
set -euo pipefail

BUILD_DIR="${1:?usage: scripts/demo.sh <build folder> [scene folder]}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$BUILD_DIR/bin"
SCENE="${2:-$ROOT/samples/animation}"
AGENTS=2
SERVER_START_S=30      # deadline for the server to listen
AGENT_CONNECT_S=30     # deadline for each agent to register
RENDER_TIMEOUT_S=600   # the submitter gives up after this long
STOP_S=20              # deadline for a program to end after SIGTERM

say() { printf '[demo] %s\n' "$*"; }
die() { printf '[demo] %s\n' "$*" >&2; exit 1; }

for program in JobHubServer NodeAgent NodeRenderer FarmSubmit; do
  [ -x "$BIN/$program" ] || die "$BIN/$program is missing: build first (./farm build)"
done
[ -d "$SCENE" ] || die "no scene folder at $SCENE"

DEMO_DIR="$(mktemp -d "${TMPDIR:-/tmp}/tessaril-demo.XXXXXX")"
PICTURES="$DEMO_DIR/RenderBin"
mkdir -p "$PICTURES"

# free_port, wait_for_line, stop_all, start_server, start_agent
source "$ROOT/scripts/farm-programs.sh"
PIDS=()
on_exit() {
  local code=$?
  stop_all
  # Keep the pictures; the rest of the demo's folders are scratch (FARM_DEMO_KEEP=1 keeps them).
  [ -n "${FARM_DEMO_KEEP:-}" ] || rm -rf "$DEMO_DIR/server" "$DEMO_DIR"/agent* "$DEMO_DIR/submitter"
  exit $code
}
trap on_exit EXIT
trap 'say "interrupted"; exit 130' INT TERM HUP

# Window programs need a display; without one they run on the offscreen platform.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
fi

# --- the server ------------------------------------------------------------------------------
SERVER_DIR="$DEMO_DIR/server"
start_server "$BIN" "$SERVER_DIR" "$PICTURES" "tessaril-demo-$$" "$SERVER_START_S" ||
  { cat "$SERVER_DIR/server.log" >&2; die "the server did not start"; }
say "server listening on 127.0.0.1:$PORT (working folder $SERVER_DIR/work)"

# --- the agents --------------------------------------------------------------------------------
AGENT_PIDS=()
for n in $(seq 1 $AGENTS); do
  start_agent "$BIN" "$DEMO_DIR/agent$n" "$PORT" "$DISCOVERY_PORT"
  AGENT_PIDS+=("$AGENT_PID")
done
for n in $(seq 1 $AGENTS); do
  pid="${AGENT_PIDS[$((n - 1))]}"
  wait_for_line "$DEMO_DIR/agent$n/agent.log" "Successfully connected to server" "$pid" "$AGENT_CONNECT_S" ||
    { cat "$DEMO_DIR/agent$n/agent.log" >&2; die "agent $n did not connect"; }
  say "agent $n (pid $pid) connected"
done

# --- the job -------------------------------------------------------------------------------------
frames=$(find "$SCENE/frames" -maxdepth 1 -name '*.xml' 2>/dev/null | wc -l)
say "submitting $(basename "$SCENE") ($frames frames)"
mkdir -p "$DEMO_DIR/submitter"
start_ns=$(date +%s%N)
# In the background, so that a signal to this script is handled at once (wait returns).
HOME="$DEMO_DIR/submitter" "$BIN/FarmSubmit" --scene "$SCENE" --host 127.0.0.1 --port "$PORT" \
  --output "$DEMO_DIR/results" --timeout "$RENDER_TIMEOUT_S" </dev/null > >(tee "$DEMO_DIR/submit.log") 2>&1 &
SUBMIT_PID=$!
PIDS+=("$SUBMIT_PID")
set +e
wait "$SUBMIT_PID"
submit_code=$?
set -e
end_ns=$(date +%s%N)
elapsed_ms=$(((end_ns - start_ns) / 1000000))

# --- the report ----------------------------------------------------------------------------------
rendered=$(find "$PICTURES" -type f | wc -l)
echo
say "rendered $rendered of $frames frames in $((elapsed_ms / 1000)).$(printf '%03d' $((elapsed_ms % 1000))) s"
for n in $(seq 1 $AGENTS); do
  done_count=$(grep -c "is completed\." "$DEMO_DIR/agent$n/agent.log" || true)
  failed_count=$(grep -c "' failed - " "$DEMO_DIR/agent$n/agent.log" || true)
  say "  agent $n (pid ${AGENT_PIDS[$((n - 1))]}): $done_count frame(s) rendered, $failed_count failed"
done
# The server files each session's pictures in a sub-folder of the render bin: name that one.
picture_dirs=$(find "$PICTURES" -type f -printf '%h\n' | sort -u)
if [ -z "$picture_dirs" ]; then
  say "no pictures in the render bin $PICTURES"
else
  while IFS= read -r folder; do
    say "pictures ($(find "$folder" -maxdepth 1 -type f | wc -l) files) in: $folder"
  done <<<"$picture_dirs"
fi
[ -d "$DEMO_DIR/results" ] && say "copies fetched by the submitter: $DEMO_DIR/results"
if [ "$submit_code" -ne 0 ]; then
  say "the submitter reported a problem (exit code $submit_code); server log: $SERVER_DIR/work/logs"
  trap - EXIT
  stop_all
  exit "$submit_code"
fi
