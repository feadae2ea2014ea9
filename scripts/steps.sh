# Sourced by the scripts: one line per step on the terminal, each step's full output in a log.
# step_log <file>: where the steps' output goes (the file is started afresh).
# step <label> <command...>: runs the command with its output in the log and prints
#   "<label> ... ok (Ns)"; on failure prints "FAILED", the log's last lines and its path, and
#   ends the script with the command's status.
step_log() {
  QEV_STEP_LOG=$1
  mkdir -p "$(dirname "$QEV_STEP_LOG")"
  : >"$QEV_STEP_LOG"
}

step() {
  local label=$1 start=$SECONDS status=0
  shift
  printf '%s ... ' "$label"
  echo "==== $label: $*" >>"$QEV_STEP_LOG"
  "$@" >>"$QEV_STEP_LOG" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "ok ($((SECONDS - start))s)"
    return 0
  fi
  echo "FAILED (status $status)"
  echo "---- last lines of $QEV_STEP_LOG ----" >&2
  tail -n "${QEV_LOG_LINES:-40}" "$QEV_STEP_LOG" >&2
  echo "---- full output: $QEV_STEP_LOG" >&2
  exit "$status"
}
