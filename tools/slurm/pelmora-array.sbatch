#!/bin/bash
# Renders one pelmora session on a Slurm cluster: one task of a job array
# per segment, a soundtrack job that encodes the soundtrack while they run,
# then a join job that runs once all of them have ended well and only
# copies what they made.
#
#   sbatch --array=0-15 pelmora-array.sbatch session.toml
#
# renders session.toml in 16 segments (the array's size is the number of
# segments; --array=0-15%4 renders at most four at once) and joins them
# into the session's output with its soundtrack. The session, its files and
# its output folder must be reachable under the same paths on every node.
# Submitting the same command again renders only the segments that are
# missing or incomplete. The tasks run pelmora-farm (PELMORA_FARM, else the
# one on the search path), which runs the pelmora beside it.
#
#SBATCH --job-name=pelmora
#SBATCH --output=pelmora-%A_%a.out

set -u
me=pelmora-array.sbatch
farm=${PELMORA_FARM:-pelmora-farm}

# The soundtrack, queued by the array's first task: --soundtrack SESSION.
if [ "${1:-}" = --soundtrack ]; then
  if [ $# -ne 2 ]; then
    echo "$me: error: --soundtrack SESSION" >&2
    exit 1
  fi
  exec "$farm" --soundtrack "$2"
fi

# The join, queued by the array's first task: --join SEGMENTS SESSION.
if [ "${1:-}" = --join ]; then
  if [ $# -ne 3 ]; then
    echo "$me: error: --join SEGMENTS SESSION" >&2
    exit 1
  fi
  exec "$farm" --join --segments "$2" "$3"
fi

if [ $# -ne 1 ]; then
  echo "$me: error: expected one session file: sbatch --array=0-15 $me session.toml" >&2
  exit 1
fi
if [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "$me: error: submit it as a job array, one task per segment: sbatch --array=0-15 $me $1" >&2
  exit 1
fi
session=$(realpath -- "$1") || exit 1
first=$SLURM_ARRAY_TASK_MIN
segments=$((SLURM_ARRAY_TASK_MAX - first + 1))
if [ "${SLURM_ARRAY_TASK_COUNT:-$segments}" -ne "$segments" ]; then
  echo "$me: error: number the array's tasks without gaps (such as 0-15), one per segment" >&2
  exit 1
fi
index=$((SLURM_ARRAY_TASK_ID - first))

if [ "$index" -eq 0 ]; then
  # Queued once, also when this task runs again after a requeue; it never
  # runs over a failed task: afterok fails and the join is cancelled.
  join=pelmora-join-$SLURM_ARRAY_JOB_ID
  if [ -z "$(squeue --noheader --name="$join" --format=%i)" ]; then
    # The soundtrack runs at once, beside the segments.
    sound=$(sbatch --parsable --job-name="pelmora-soundtrack-$SLURM_ARRAY_JOB_ID" \
      --output="pelmora-$SLURM_ARRAY_JOB_ID-soundtrack.out" "$0" --soundtrack "$session") || exit 1
    sbatch --dependency="afterok:$SLURM_ARRAY_JOB_ID:${sound%%;*}" --kill-on-invalid-dep=yes --job-name="$join" \
      --output="pelmora-$SLURM_ARRAY_JOB_ID-join.out" "$0" --join "$segments" "$session" || exit 1
  fi
fi

exec "$farm" --segment "$index" --segments "$segments" "$session"
