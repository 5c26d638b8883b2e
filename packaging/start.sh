#!/bin/sh
# Starts the plugin on macOS and Linux. Touch Portal runs this through "sh" because a .tpp does
# not reliably keep the executable bit; the plugin binary sits in the same folder.
dir=$(cd "$(dirname "$0")" && pwd)
exe="$dir/StreamerBot-Brindle"
if [ ! -f "$exe" ]; then
  echo "StreamerBot-Brindle: no plugin program for this system in $dir" >&2
  exit 1
fi
chmod +x "$exe" 2>/dev/null
exec "$exe" "$@"
