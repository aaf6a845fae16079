# shellcheck shell=bash
# Sourced by scripts/demo and bench/text-latency: builds sightrelay, makes a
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
# its side files, the GPIO pins of the status LEDs, the update scripts), the
# package tools as they answer for an installed module with no newer version,
# and sightrelay started on it.
sandbox_start() {
    root=$work/root
    radio=$work/radio
    port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    mkdir -p "$root/etc/sightrelay" "$root/home/pi/texts" "$root/usr/local/bin" "$work/bin"
    cat >"$root/etc/sightrelay/sightrelay.xml" <<EOF
<config hideTextTime="60" bluetoothServerPort="$port" directoryWithTextLogs="/home/pi/texts"
        deviceIdPath="/home/pi/device-id">
  <xmpp clientXmppPassword="/home/pi/xmpp-password"/>
</config>
EOF
    echo 7 >"$root/home/pi/device-id"
    (umask 077 && head -c 12 /dev/urandom | base64 >"$root/home/pi/xmpp-password")
    local pin
    for pin in 20 16 13 6; do
        mkdir -p "$root/sys/class/gpio/gpio$pin"
        : >"$root/sys/class/gpio/gpio$pin/value"
    done
    cat >"$root/usr/local/bin/sync_packages.sh" <<'EOF'
#!/bin/sh
# The package repository is up to date.
exit 0
EOF
    cat >"$root/usr/local/bin/update_recognition_module.sh" <<'EOF'
#!/bin/sh
# Nothing is installed in the sandbox.
exit 1
EOF
    cat >"$work/bin/dpkg" <<'EOF'
#!/bin/sh
# dpkg -s PACKAGE
printf 'Package: %s\nStatus: install ok installed\nVersion: 1.0.2\n' "$2"
EOF
    cat >"$work/bin/apt-cache" <<'EOF'
#!/bin/sh
# apt-cache policy PACKAGE
printf '%s:\n  Installed: 1.0.2\n  Candidate: 1.0.2\n' "$2"
EOF
    chmod +x "$root/usr/local/bin/"*.sh "$work/bin/"*

    TESSARY_ROOT=$root HOME=$root/home/pi XDG_CONFIG_HOME=$root/config \
        TESSARY_BLE=sim TESSARY_SIM_DIR=$radio TESSARY_SIM_ADDRESS=$address \
        PATH=$work/bin:$PATH QT_QPA_PLATFORM=offscreen \
        "$build/sightrelay/sightrelay" >"$work/sightrelay.log" 2>&1 &
    node=$!
}
