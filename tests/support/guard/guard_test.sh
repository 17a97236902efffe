#!/usr/bin/env bash
# The test guard passes a program's own outcome on, and fails a run that leaves a process behind,
# naming it and ending it.
#   guard_test.sh GUARD
set -u
guard=$1
failures=0
marker="portico-guard-test-$$-$RANDOM"

# check NAME EXPECTED_STATUS EXPECTED_TEXT COMMAND: runs COMMAND under the guard.
check() {
  local name=$1 expected=$2 text=$3
  shift 3
  local output status
  output=$(PORTICO_TEST_GUARD_GRACE=2 "$guard" "$@" 2>&1)
  status=$?
  if [ "$status" != "$expected" ]; then
    echo "FAIL $name: status $status, expected $expected"$'\n'"$output"
    failures=$((failures + 1))
  elif [ -n "$text" ] && [[ "$output" != *"$text"* ]]; then
    echo "FAIL $name: the output does not name \"$text\""$'\n'"$output"
    failures=$((failures + 1))
  fi
}

check "a pass" 0 "" sh -c 'exit 0'
check "a failure" 3 "" sh -c 'exit 3'
check "a signal" $((128 + 15)) "" sh -c 'kill -TERM $$'
# A process that ends within the grace period is no fault.
check "a child ending late" 0 "" sh -c '(sleep 1) & exit 0'
# A daemon: it forks away from the program, into a session of its own.
check "a daemon left behind" 1 "$marker" sh -c "setsid bash -c 'exec -a $marker sleep 300' >/dev/null 2>&1 & exit 0"
check "a failure and a daemon" 4 "$marker" sh -c "setsid bash -c 'exec -a $marker sleep 300' >/dev/null 2>&1 & exit 4"
# The guard ended what it named.
sleep 0.5
if pgrep -f "$marker" >/dev/null; then
  echo "FAIL the daemons left behind still run: $(pgrep -af "$marker")"
  pkill -KILL -f "$marker"
  failures=$((failures + 1))
fi
echo "$((6 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
