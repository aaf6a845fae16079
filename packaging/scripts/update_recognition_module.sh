#!/bin/sh
# Installs the newest recognition-module-meta, and with it the versions of
# the module's software that it names. Runs inside the recognition module's
# own service, which ends after a success and is started again in the new
# version. Changed configuration files are kept as the device has them.
set -e
export DEBIAN_FRONTEND=noninteractive
exec apt-get install -y -q -o DPkg::Lock::Timeout=120 \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
    recognition-module-meta
