#!/bin/sh
# Runs a command with a virtual X display of its own: Xvfb picks a free display number itself
# (-displayfd), so parallel test runs never race for one, and the server ends with the command.
set -eu
fifo_dir=$(mktemp -d)
trap 'kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null; rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb_pid=$!
read -r display_number <"$fifo_dir/display" || { cat "$fifo_dir/xvfb.log" >&2; exit 1; }
DISPLAY=":$display_number" "$@"
