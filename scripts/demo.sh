#!/usr/bin/env bash
# A self-contained loopback session: the program in socket mode in a temporary working directory,
# the target simulator recording a run, then the program again with a play list, the simulator
# playing the run back and recording its output beside it, split at the played files' boundaries.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin
work=$(mktemp -d /tmp/durid-demo.XXXXXX)
pid=
trap '[ -n "$pid" ] && kill -INT "$pid" 2>/dev/null || true' EXIT

start_server() {
  "$bin/durid-ideraz" "$@" > "$work/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    grep -q 'listening on' "$work/server.log" && break
    sleep 0.1
  done
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)\.\.\..*/\1/p' "$work/server.log")
  [ -n "$port" ] || { cat "$work/server.log"; echo "the server did not start" >&2; exit 1; }
}

stop_server() {
  kill -INT "$pid"
  wait "$pid"
  pid=
  echo "--- server log:"
  cat "$work/server.log"
}

if [ "${1:-}" = serial ]; then
  # The same recording over a serial line: the simulator owns a pseudo-terminal and links the
  # program's end of it at $work/ttySIM, as a USB-serial adapter would appear.
  echo "=== Working directory: $work"
  echo "=== Serial recording run on a pseudo-terminal: the simulator writes 2 streams of 500 records"
  "$bin/dodor-adevar-sim" --pty "$work/ttySIM" --streams 2 --records 500 --size 256 record ping &
  sim=$!
  for _ in $(seq 1 100); do [ -L "$work/ttySIM" ] && break; sleep 0.1; done
  "$bin/durid-ideraz" serial --port "$work/ttySIM" --workdir "$work" > "$work/server.log" 2>&1 &
  pid=$!
  wait "$sim"
  # The simulator has gone with its line; the program waits for the device to come back. A serial
  # run takes two Ctrl+C: the first is noted, the second ends it.
  for _ in $(seq 1 100); do grep -q 'waiting for serial' "$work/server.log" && break; sleep 0.1; done
  kill -INT "$pid"; sleep 0.2; kill -INT "$pid"
  wait "$pid"
  pid=
  echo "--- server log:"
  cat "$work/server.log"
  echo
  echo "=== Files"
  ls -l "$work"
  exit 0
fi

echo "=== Working directory: $work"
echo "=== 1. Recording run: the simulator writes 2 streams of 500 records"
start_server socket --ipaddr 127.0.0.1 --port 0 --workdir "$work"
"$bin/dodor-adevar-sim" --port "$port" --streams 2 --records 500 --size 256 record
stop_server

cat > "$work/demo.vedad.yml" <<'YAML'
vedad:
  workdir: .
  interface:
    socket:
      ipaddr: 127.0.0.1
      port: 0
  play:
    - step: replay the recorded run
      labels: [0]
YAML

echo
echo "=== 2. Playback run with a play list: the simulator plays both streams back and echoes them"
start_server -c "$work/demo.vedad.yml" --playback
"$bin/dodor-adevar-sim" --port "$port" --records 500 --size 256 --echo --check play Sim0,Sim1
stop_server

echo
echo "=== Files"
ls -l "$work"
for s in Sim0 Sim1; do
  cmp "$work/$s.0.qor" "$work/${s}_out.0.p.qor" && echo "$s: the recording made during playback equals the played file"
done
