# farm-programs.sh: starting and stopping the farm's programs on this machine, for the scripts
# that run a whole farm (scripts/demo.sh, bench/farm/big_resources.sh). Source it; it only
# defines functions.
#
# Every program started goes into the caller's array PIDS; stop_all ends them (SIGTERM, then
# SIGKILL after STOP_S seconds, which the caller sets) and empties it. Waits poll with deadlines,
# never fixed sleeps.

# A TCP port that nothing on 127.0.0.1 answers on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# Waits until file contains text, or the process pid ends, or seconds pass.
wait_for_line() {
  local file=$1 text=$2 pid=$3 seconds=$4
  local deadline=$((SECONDS + seconds))
  while [ $SECONDS -lt $deadline ]; do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1  # poll interval
  done
  return 1
}

stop_all() {
  local pid deadline
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  deadline=$((SECONDS + STOP_S))
  for pid in "${PIDS[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
      sleep 0.1  # poll interval
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  PIDS=()
}

# start_server <bin folder> <server folder> <render bin> <guard name> <seconds>
# The desktop server on 127.0.0.1 with its working folder, home and settings inside the server
# folder and its render bin where given; its console goes to <server folder>/server.log. Tries
# a few free ports; sets SERVER_PID, PORT and DISCOVERY_PORT, or returns 1 when it never
# reported that it runs (each failed attempt is said through the caller's say).
start_server() {
  local bin=$1 dir=$2 render_bin=$3 guard=$4 seconds=$5 attempt
  mkdir -p "$dir/work" "$dir/home" "$dir/config" "$dir/data"
  # The render bin comes from the server's settings document in its working folder.
  cat > "$dir/work/Server_Settings.fhx" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<ServerSettingsDocument type="settings" name="server settings">
  <ServerSettings>
    <Port value="5125"/>
    <RenderBinFolder value="$render_bin"/>
    <Language value="system"/>
  </ServerSettings>
</ServerSettingsDocument>
EOF
  for attempt in 1 2 3 4 5; do
    PORT="$(free_port)"
    DISCOVERY_PORT="$(free_port)"
    : > "$dir/server.log"
    JOBHUB_WORKDIR="$dir/work" HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" \
      XDG_DATA_HOME="$dir/data" JOBHUB_GUARD_NAME="$guard" \
      "$bin/JobHubServer" --local --port "$PORT" --discoveryport "$DISCOVERY_PORT" \
      </dev/null >"$dir/server.log" 2>&1 &
    SERVER_PID=$!
    PIDS+=("$SERVER_PID")
    wait_for_line "$dir/server.log" " Server running ... " "$SERVER_PID" "$seconds" && return 0
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    unset 'PIDS[${#PIDS[@]}-1]'
    say "server did not start on port $PORT (attempt $attempt); trying another port"
  done
  return 1
}

# start_agent <bin folder> <agent folder> <port> <discovery port>
# A node agent program for the server at 127.0.0.1:<port>, with its home, settings and
# workspace inside the agent folder (looking for servers on that discovery port only) and its
# console in <agent folder>/agent.log. Sets AGENT_PID; wait for its line "Successfully
# connected to server" to know it is registered.
start_agent() {
  local bin=$1 dir=$2 port=$3 discovery=$4
  mkdir -p "$dir/home" "$dir/config/Fernhollows" "$dir/data" "$dir/workspace"
  printf '[General]\nDiscoveryPort=%s\n' "$discovery" \
    > "$dir/config/Fernhollows/Tessaril Network Rendering Agent.conf"
  HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
    "$bin/NodeAgent" --host 127.0.0.1 --port "$port" --workspace "$dir/workspace" \
    </dev/null >"$dir/agent.log" 2>&1 &
  AGENT_PID=$!
  PIDS+=("$AGENT_PID")
}
