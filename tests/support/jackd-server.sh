#!/usr/bin/env bash
# A private JACK server for tests (dummy driver, 48000 Hz, 256 frames by default).
#   jackd-server.sh start NAME PIDFILE [FRAMES [realtime]]   starts it and waits until it answers
#   jackd-server.sh stop PIDFILE                             stops it
# Tests run it without real-time scheduling; benchmarks ask for it, as players run it,
# and get the plain server where the machine does not allow it.
set -euo pipefail

stop() {
    local pidfile=$1
    [ -f "$pidfile" ] || return 0
    local pid
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$pidfile"
}

case "$1" in
start)
    name=$2 pidfile=$3 frames=${4:-256}
    scheduling=--no-realtime
    [ "${5:-}" = realtime ] && chrt -f 10 true 2>/dev/null && scheduling=--realtime
    stop "$pidfile"  # left over from an interrupted run
    # Servers that start at the same moment trip over JACK's shared registry: one
    # start at a time, machine-wide (the lock goes when this script ends).
    exec 9>"${TMPDIR:-/tmp}/tonebench-jackd-start.lock"
    flock 9
    # JACK allows only a few servers per machine at once; while other test servers
    # hold every place, wait for one to come free.
    for _ in $(seq 60); do
        JACK_NO_AUDIO_RESERVATION=1 setsid jackd "$scheduling" -n "$name" -d dummy -r 48000 -p "$frames" \
            </dev/null >"$pidfile.log" 2>&1 9>&- &
        pid=$!
        echo $pid >"$pidfile"
        for _ in $(seq 100); do
            [ "$(jack_wait -s "$name" -c 2>/dev/null)" = running ] && exit 0
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        stop "$pidfile"
        grep -q "Too many servers already active" "$pidfile.log" || break
        sleep 1
    done
    cat "$pidfile.log" >&2
    exit 1
    ;;
stop)
    stop "$2"
    ;;
*)
    echo "usage: $0 start NAME PIDFILE | stop PIDFILE" >&2
    exit 2
    ;;
esac
