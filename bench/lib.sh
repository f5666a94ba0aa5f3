# Shared by the benchmark scripts, which source it.

# require_tools EXE...: every EXE built and /usr/bin/time installed, or a
# message and exit 1.
require_tools() {
  local exe
  for exe in "$@"; do
    if [ ! -x "$exe" ]; then
      echo "missing $exe: build first (make build)" >&2
      exit 1
    fi
  done
  if [ ! -x /usr/bin/time ]; then
    echo "missing /usr/bin/time (Debian package time)" >&2
    exit 1
  fi
}

# The median and the largest of the numbers in FILE, one a line.
median() { sort -n "$1" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
maximum() { sort -n "$1" | tail -n 1; }
