#!/bin/sh
# Brings the package lists of the configured sources up to date. The
# recognition module runs it at every start and asks apt-cache afterwards
# whether recognition-module-meta has a newer version; a failure (any source
# that could not be read) makes it try again.
#
# apt's daily job may hold the lists' lock for minutes, and apt-get update
# does not wait for that lock (DPkg::Lock::Timeout is dpkg's alone): while the
# lock is what failed it, the update is tried again, for up to
# SYNC_PACKAGES_LOCK_WAIT seconds (default 600).
set -u
limit=${SYNC_PACKAGES_LOCK_WAIT:-600}
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
waited=0
while :; do
    apt-get update -q --error-on=any -o DPkg::Lock::Timeout=120 2>"$errors"
    status=$?
    if [ "$status" -eq 0 ] || ! grep -q '^E: Unable to lock directory ' "$errors" ||
        [ "$waited" -ge "$limit" ]; then
        cat "$errors" >&2
        exit "$status"
    fi
    sleep 5
    waited=$((waited + 5))
done
