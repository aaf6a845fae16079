#!/bin/sh
# Brings the package lists of the configured sources up to date. The
# recognition module runs it at every start and asks apt-cache afterwards
# whether recognition-module-meta has a newer version; a failure (any source
# that could not be read) makes it try again.
set -e
exec apt-get update -q --error-on=any -o DPkg::Lock::Timeout=120
