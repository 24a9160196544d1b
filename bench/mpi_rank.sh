#!/bin/sh
# Started by mpirun once per rank: gives the rank a client of its own.
#
#   mpi_rank.sh MOUNTS COMMON PROGRAM [ARGUMENT]...
#
# In a mount namespace of its own (private propagation, so that nothing
# leaks back to the machine's), binds MOUNTS/RANK (RANK from
# OMPI_COMM_WORLD_RANK) onto COMMON and execs PROGRAM there: every rank
# names the same path, and each reaches the tree through its own mount.
# The namespace ends with the rank, and with it the rank's copies of the
# mounts.
set -eu
[ $# -ge 3 ] || { echo "usage: mpi_rank.sh MOUNTS COMMON PROGRAM [ARGUMENT]..." >&2; exit 2; }
mounts=$1
common=$2
shift 2
rank=${OMPI_COMM_WORLD_RANK:?"mpi_rank.sh: OMPI_COMM_WORLD_RANK is not set (start it through mpirun)"}
# shellcheck disable=SC2016
exec unshare --mount --propagation private \
  sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$mounts/$rank" "$common" "$@"
