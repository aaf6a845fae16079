# shellcheck shell=bash
# Sourced by scripts/demo, bench/text-latency and bench/soak: builds sightrelay, makes a
# sandbox root for it and starts it there on the simulated radio, and stops
# it and removes the sandbox when the script ends, also on Ctrl-C or an error.
#
# After sandbox_prepare: $work (the temporary directory), $root (the device's
# file system), $radio (the radio directory), $address, $port (the HTTP API's)
# and the command line that starts sightrelay there, "${sandbox_node[@]}".
# After sandbox_start also $node (its process id) and $work/sightrelay.log
# (its output). A script that starts more adds their ids to sandbox_pids:
# they are stopped first, the last one first.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TESSARY_BUILD_DIR:-$top/build}
python=$top/scripts/python
address=02:00:00:00:00:01
work=
node=
sandbox_pids=()

sandbox_stop() {
    if [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; then
        kill "$1"
        wait "$1" 2>/dev/null || true
    fi
}

sandbox_cleanup() {
    local index
    for ((index = ${#sandbox_pids[@]} - 1; index >= 0; index--)); do
        sandbox_stop "${sandbox_pids[index]}"
    done
    sandbox_stop "$node"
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

# sandbox_prepare: the device's file system below $root (the configuration and
# its side files, the GPIO pins of the status LEDs, the update scripts) and the
# package tools as they answer for an installed module with no newer version,
# as the test kit's sightrelay_sandbox builds them for the system tests too,
# and the command line of sightrelay on it, in the environment the kit gives
# a node.
sandbox_prepare() {
    local variables
    root=$work/root
    radio=$work/radio
    port=$("$python" -c 'from testkit.loopback import free_port; print(free_port())')
    mapfile -t variables < <("$python" -m testkit.sightrelay_sandbox --root "$root" \
        --standins "$work/standins" --port "$port" --radio "$radio" --address "$address")
    [[ ${#variables[@]} -gt 0 ]] || { echo "the sandbox of sightrelay was not made" >&2; exit 1; }
    sandbox_node=(env "${variables[@]}" "$build/sightrelay/sightrelay")
}

# sandbox_start: sandbox_prepare, and sightrelay started.
sandbox_start() {
    sandbox_prepare
    "${sandbox_node[@]}" >"$work/sightrelay.log" 2>&1 &
    node=$!
}
