#!/bin/bash
# Runs the challenge, and a hostile stand-in for it, in the sandbox the
# listener makes (bubblewrap as the service's user, the seccomp allowlist on
# descriptor 3) and checks how each run ends: what it wrote and bubblewrap's
# exit status, which is 128 + 31 = 159 when the filter killed the process.
#
#   tests/seccomp_check.sh SECCOMP_DUMP CHALLENGE HOSTILE FANO DEPLOY_DIR
#
# SECCOMP_DUMP prints the filter, FANO encodes the passage, DEPLOY_DIR holds
# corpus.txt, flag and passage.txt. Run as root: it makes the user
# fano-challenge if there is none, as the listener does. Exits 0 when every
# case passed, 1 when one failed, 2 on bad arguments, 77 when not root.
set -euo pipefail

readonly user=fano-challenge
readonly prompt='Say something:'
readonly sigsys_status=$((128 + 31))

die() {
    echo "seccomp_check: $*" >&2
    exit 2
}

[ $# -eq 5 ] || die "usage: $0 SECCOMP_DUMP CHALLENGE HOSTILE FANO DEPLOY_DIR"
dump=$1 challenge=$2 hostile=$3 fano=$4 deploy=$5
for program in "$dump" "$challenge" "$hostile" "$fano"; do
    [ -x "$program" ] || die "$program: not an executable file"
done
for file in corpus.txt flag passage.txt; do
    [ -r "$deploy/$file" ] || die "$deploy/$file: cannot read it"
done
[ -x /usr/bin/bwrap ] || die "/usr/bin/bwrap: not installed (scripts/install-deps installs it)"
if [ "$(id -u)" -ne 0 ]; then
    # 77: skipped, for ctest's SKIP_RETURN_CODE.
    echo "seccomp_check: skipped: run as root, to run the sandbox as $user" >&2
    exit 77
fi
id -u "$user" >/dev/null 2>&1 || useradd --system --no-create-home --user-group "$user"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The service's user must reach everything that is bound into the sandbox.
chmod 755 "$work"
install -m 755 "$challenge" "$work/challenge"
install -m 755 "$hostile" "$work/hostile"
install -m 644 "$deploy/corpus.txt" "$work/corpus.txt"
install -m 644 "$deploy/flag" "$work/flag"
"$dump" challenge >"$work/filter.bpf" || die "$dump failed"
[ -s "$work/filter.bpf" ] || die "$dump wrote no program"
"$fano" encode --corpus "$deploy/corpus.txt" --passage "$deploy/passage.txt" >"$work/right.msg" ||
    die "$fano could not encode the passage"
printf 'a wrong message\n' >"$work/wrong.msg"

# bubblewrap's arguments for a run of BINARY, with or without the filter
# and corpus.txt, into the array `sandbox`.
sandbox_arguments() {
    local binary=$1 filter=$2 corpus=$3
    sandbox=(--unshare-all --unshare-user --disable-userns --die-with-parent --new-session
        --clearenv)
    if [ "$filter" = filter ]; then sandbox+=(--seccomp 3); fi
    sandbox+=(--ro-bind "$work/$binary" /challenge --dir /srv)
    if [ "$corpus" = corpus ]; then sandbox+=(--ro-bind "$work/corpus.txt" /srv/corpus.txt); fi
    sandbox+=(--ro-bind "$work/flag" /srv/flag --chdir /srv --remount-ro / /challenge)
}

# One run as the service's user, under the listener's limits, the filter
# handed over through a pipe; at most 20 seconds. Sets `status`.
run_sandbox() {
    local input=$1 output=$2 errors=$3
    status=0
    (
        ulimit -c 0 -t 5 -v $((64 * 1024)) -n 32 -u 64
        exec timeout -s KILL 20 setpriv --reuid "$user" --regid "$user" --clear-groups \
            /usr/bin/bwrap "${sandbox[@]}" <"$input" >"$output" 2>"$errors" 3< <(cat "$work/filter.bpf")
    ) || status=$?
}

failures=0

# check NAME BINARY filter|no-filter corpus|no-corpus INPUT STATUS EXPECTED_OUTPUT
check() {
    local name=$1 binary=$2 filter=$3 corpus=$4 input=$5 expected_status=$6 expected=$7
    sandbox_arguments "$binary" "$filter" "$corpus"
    printf '%s' "$expected" >"$work/expected"
    run_sandbox "$input" "$work/output" "$work/errors"
    if [ "$status" -eq "$expected_status" ] && cmp -s "$work/expected" "$work/output"; then
        echo "ok   $name (status $status)"
        return
    fi
    failures=$((failures + 1))
    echo "FAIL $name: status $status, expected $expected_status"
    echo "     wrote: $(od -c "$work/output" | head -5)"
    echo "     wanted: $(od -c "$work/expected" | head -5)"
    echo "     bubblewrap said: $(head -c 500 "$work/errors")"
}

# A message for the hostile program: the name of what it tries.
attempt() {
    printf '%s\n' "$1" >"$work/attempt-$1"
    echo "$work/attempt-$1"
}

# The flag file's bytes, line ends and all (the x keeps $(...) from
# dropping them), then the line end the challenge adds.
flag_reply="$prompt"$'\n'"$(cat "$work/flag" && echo x)"
flag_reply="${flag_reply%x}"$'\n'

echo "the challenge, filtered"
check "right message gets the flag" challenge filter corpus "$work/right.msg" 0 "$flag_reply"
check "wrong message gets the prompt only" challenge filter corpus "$work/wrong.msg" 0 \
    "$prompt"$'\n'
check "missing corpus is reported, not killed" challenge filter no-corpus "$work/wrong.msg" 0 \
    "open corpus.txt: no such file or directory$prompt"$'\n'
check "empty input gets the prompt only" challenge filter corpus /dev/null 0 "$prompt"$'\n'

echo "the challenge, unfiltered"
check "right message gets the flag" challenge no-filter corpus "$work/right.msg" 0 "$flag_reply"

echo "the hostile program, filtered: killed by SIGSYS after the prompt"
for call in fork vfork clone clone3 unshare setns socket socketpair ptrace mmap-exec \
    mprotect-exec open-write x32; do
    check "$call is killed" hostile filter corpus "$(attempt "$call")" "$sigsys_status" \
        "$prompt"$'\n'
done
check "none exits 0" hostile filter corpus "$(attempt none)" 0 "$prompt"$'\n'"none: allowed"$'\n'
check "a crash ends by SIGABRT, not SIGSYS" hostile filter corpus "$(attempt abort)" \
    $((128 + 6)) "$prompt"$'\n'

echo "the hostile program, unfiltered: what stops it then"
check "fork is allowed" hostile no-filter corpus "$(attempt fork)" 0 \
    "$prompt"$'\n'"fork: allowed"$'\n'
check "executable memory is allowed" hostile no-filter corpus "$(attempt mmap-exec)" 0 \
    "$prompt"$'\n'"mmap-exec: allowed"$'\n'
check "open-write is denied by the file's owner" hostile no-filter corpus \
    "$(attempt open-write)" 0 "$prompt"$'\n'"open-write: denied errno=EACCES"$'\n'
check "unshare is denied by the namespaces" hostile no-filter corpus "$(attempt unshare)" 0 \
    "$prompt"$'\n'"unshare: denied errno=EPERM"$'\n'

if [ "$failures" -ne 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi
echo "all cases passed"
