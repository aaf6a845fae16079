#!/bin/sh
# Installs the newest recognition-module-meta, and with it the versions of
# the module's software that it names. Changed configuration files are kept
# as the device has them.
#
# Run by the recognition module's service. An installation must not be cut
# off half-way when the program ends meanwhile (systemd then ends everything
# in the service's unit): under systemd it runs in a transient unit of its
# own, which this script waits for and whose exit status it returns. The
# program, started again, finds the installed version whatever happened to it.
set -e
export DEBIAN_FRONTEND=noninteractive
set -- apt-get install -y -q -o DPkg::Lock::Timeout=120 \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
    recognition-module-meta
if [ -n "${INVOCATION_ID:-}" ] && [ -d /run/systemd/system ] &&
    command -v systemd-run >/dev/null; then
    if [ -n "${APT_CONFIG:-}" ]; then
        set -- --setenv=APT_CONFIG "$@"
    fi
    exec systemd-run --quiet --wait --pipe --collect --service-type=exec \
        --unit="recognition-module-update-$$" --description="Recognition module update" \
        --setenv=DEBIAN_FRONTEND "$@"
fi
exec "$@"
