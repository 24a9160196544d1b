# The planned trees that bench/latency.sh and bench/mpi_bed.sh share,
# sourced by both: a template is planned anew when its key (size, kind,
# the plan's settings and bench/make_tree.py itself) changed, or it is
# three days old. Uses the caller's data, here, fraction, days, seed and
# log.

# make_template NAME N FLAT: $data/template-NAME, a tree of N entries (a
# flat directory when FLAT is 1).
make_template() {
  local name=$1 n=$2 flat=$3 dir="$data/template-$1"
  local key
  key="n=$n flat=$flat fraction=$fraction days=$days seed=$seed $(sha256sum <"$here/make_tree.py")"
  if [ -f "$dir/key" ] && [ "$(cat "$dir/key")" = "$key" ]; then
    local made
    made=$(awk '$1 == "now" { print $2 }' "$dir/info.txt")
    if [ $(($(date +%s) - made)) -lt $((3 * 86400)) ]; then return; fi
  fi
  log "planning $name"
  rm -rf "$dir"
  local -a flat_arg=()
  [ "$flat" = 1 ] && flat_arg=(--flat)
  python3 "$here/make_tree.py" "$n" "$fraction" "$days" "$dir" --seed "$seed" "${flat_arg[@]}"
  echo "$key" >"$dir/key"
}
