#!/bin/sh
# Converts the bundled example message with a built tavlo and shows the
# message before and after. Usage: examples/demo.sh [path/to/tavlo]
set -eu
tavlo=${1:-build/tavlo}
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
out=$dir/converted.eml
echo "=== before: $here/multipart.eml"
cat "$here/multipart.eml"
echo "=== tavlo $here/multipart.eml $out (messages shown in UTF-8)"
"$tavlo" "$here/multipart.eml" "$out" | iconv -f SHIFT_JIS -t UTF-8
echo "=== after: $out"
tr -d '\r' < "$out"
