#!/usr/bin/env bash
# Peak memory of a pass on a deep chain of old directories whose levels each
# hold many new entries with long names (bench/deep_chain.py): every level
# stays open while the pass works below it, so this is where memory that
# grows with depth times directory size would show. Prints a Markdown table.
#
#   bench/deep_chain.sh FEGAUS DATA_DIR [LEVELS] [NAMES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fegaus=$1
data=$2
levels=${3:-3000}
names=${4:-120}
chain="$data/deep-chain"
echo "| pass | levels | new names per level | peak RSS KB | lines |"
echo "|---|---|---|---|---|"
for jobs in 1 2; do
  rm -rf "$chain"
  python3 "$here/deep_chain.py" "$chain" "$levels" "$names"
  /usr/bin/time -o "$data/deep-chain-time.txt" -f '%M %x' \
    "$fegaus" --once --jobs "$jobs" 30 "$chain" >"$data/deep-chain-out.txt"
  read -r rss code <"$data/deep-chain-time.txt"
  if [ "$code" != 0 ]; then
    echo "deep chain: fegaus --jobs $jobs ended with $code" >&2
    exit 1
  fi
  echo "| fegaus --jobs $jobs | $levels | $names | $rss | $(wc -l <"$data/deep-chain-out.txt") |"
done
rm -rf "$chain" "$data/deep-chain-time.txt" "$data/deep-chain-out.txt"
