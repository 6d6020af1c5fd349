# Sourced by the test fixtures' start and stop scripts (sh): stop_pid_file
# FILE ends the process whose pid FILE holds, asking first (TERM) and after
# five seconds no longer (KILL). Without FILE it does nothing.
stop_pid_file() {
  if [ -f "$1" ]; then
    pid=$(cat "$1")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
}
