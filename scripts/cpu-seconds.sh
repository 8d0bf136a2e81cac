# Sourced by the scripts that time their steps (scripts/test.sh, scripts/windows-build.sh).
# count_cpu_seconds puts the processor seconds (user and system) of the finished programs the
# sourcing shell started into the variable `cpu_seconds`. `times` reports on the shell it runs
# in, so it runs in that shell, not in a command substitution's subshell; its report goes through
# the file `cpu_times_file`, which the sourcing script removes when it ends.
cpu_seconds=0
cpu_times_file=$(mktemp)
count_cpu_seconds() {
  times >"$cpu_times_file"
  cpu_seconds=$(tail -n 1 "$cpu_times_file" | awk '{
    total = 0
    for (i = 1; i <= 2; i++) { split($i, part, "m"); sub("s", "", part[2]); total += part[1] * 60 + part[2] }
    printf "%d\n", total
  }')
}
