#!/bin/sh
# brltty as a node starts it, for tests: keeps the node's arguments and the
# pid, then runs the real daemon with the Virtual driver on a socket of the
# test's own and a BrlAPI host number of its own, whatever device the node
# asked for.
#
#   brltty_recorder.sh DIRECTORY SOCKET HOST BRLTTY TEXT_TABLE [node's arguments]
#
# DIRECTORY/brltty.calls gets one line of arguments per start,
# DIRECTORY/brltty.pid the daemon's pid; while DIRECTORY/brltty.fail exists
# the start fails at once, saying what the file holds; while DIRECTORY/brltty.loses-term exists the daemon
# starts only when told to end, and so loses that request, as brltty does
# with one that comes while it starts. BrlAPI admits the clients the node's
# -A parameters admit, on the test's host number.
directory=$1 socket=$2 host=$3 brltty=$4 table=$5
shift 5
printf '%s\n' "$*" >> "$directory/brltty.calls"
api=auth=none
previous=
for argument in "$@"; do
    if [ "$previous" = -A ]; then api=$argument; fi
    previous=$argument
done
echo $$ > "$directory/brltty.pid"
if [ -e "$directory/brltty.fail" ]; then
    # What the file holds is said on the way out, in two writes that cut its
    # first line after 6 bytes.
    if [ -s "$directory/brltty.fail" ]; then
        head -c 6 "$directory/brltty.fail" >&2
        sleep 0.3
        tail -c +7 "$directory/brltty.fail" >&2
    fi
    exit 1
fi
if [ -e "$directory/brltty.loses-term" ]; then
    told=
    trap 'told=1' TERM
    while [ -z "$told" ]; do sleep 0.1; done
    trap - TERM
fi
# The Virtual driver refuses a socket left behind, and a killed daemon's
# files keep the next one from listening on the host number.
rm -f "$socket" "/var/lib/BrlAPI/.$host" "/var/lib/BrlAPI/$host"
# -q: no start-up banner, which delays writes and swallows keys;
# alert-tunes=no: on exit it would wait for its queued beeps.
exec "$brltty" -n -e -q -b vr -d "server:$socket" -x no -s no -t "$table" \
    -A "$api,host=:$host" -o alert-tunes=no
