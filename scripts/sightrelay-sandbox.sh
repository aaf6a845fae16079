# shellcheck shell=bash
# Sourced by scripts/demo, bench/text-latency and bench/soak: builds sightrelay, makes a
# sandbox root for it and starts it there on the simulated radio, and stops
# it and removes the sandbox when the script ends, also on Ctrl-C or an error.
#
# After sandbox_start: $work (the temporary directory), $root (the device's
# file system), $radio (the radio directory), $address, $port (the HTTP API's),
# $node (the process id) and $work/sightrelay.log (its output).

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TESSARY_BUILD_DIR:-$top/build}
python=/usr/bin/python3
address=02:00:00:00:00:01
work=
node=

sandbox_cleanup() {
    if [[ -n $node ]] && kill -0 "$node" 2>/dev/null; then
        kill "$node"
        wait "$node" 2>/dev/null || true
    fi
    if [[ -n $work ]]; then
        rm -rf "$work"
    fi
}

# sandbox_build TARGET...: installs what is missing and builds the targets,
# showing the build's output only when it fails.
sandbox_build() {
    "$top/scripts/setup"
    work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-sightrelay.XXXXXX")
    trap sandbox_cleanup EXIT
    trap 'exit 130' INT TERM
    echo "Building $* in $build ..."
    if ! { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
           cmake --build "$build" --target "$@"; } >"$work/build.log" 2>&1; then
        cat "$work/build.log" >&2
        exit 1
    fi
}

# sandbox_start: the device's file system below $root (the configuration and
# its side files, the GPIO pins of the status LEDs, the update scripts) and the
# package tools as they answer for an installed module with no newer version,
# as tests/support/sightrelay_sandbox.py builds them for the system tests too,
# and sightrelay started on it.
sandbox_start() {
    root=$work/root
    radio=$work/radio
    port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    PYTHONDONTWRITEBYTECODE=1 "$python" "$top/tests/support/sightrelay_sandbox.py" \
        --root "$root" --standins "$work/standins" --port "$port"

    TESSARY_ROOT=$root HOME=$root/home/pi XDG_CONFIG_HOME=$root/config \
        TESSARY_BLE=sim TESSARY_SIM_DIR=$radio TESSARY_SIM_ADDRESS=$address \
        TESSARY_STANDINS=$work/standins PATH=$top/tests/support/packages/standins:$PATH \
        QT_QPA_PLATFORM=offscreen \
        "$build/sightrelay/sightrelay" >"$work/sightrelay.log" 2>&1 &
    node=$!
}
