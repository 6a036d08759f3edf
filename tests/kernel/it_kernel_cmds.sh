#!/usr/bin/env bash
# The kernel's commands through the real program in plain mode: "ps" lists
# the built-in processes, "memory" and its subcommands print their texts,
# "fkey" keeps a definition, "shell" and "!" run programs and wait for them.
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root/spool" "$root/logs"
: > "$root/autoexec.drx"
script=$(cat <<'CMDS'
ps
memory
memory sizes
memory thresh 20000
memory thresh
memory zap
fkey 59 "^Mhello"
fkey 59
fkey 300
isat
shell /c echo shell-ran-$((6*7))
! /bin/sh -c "echo direct-program"
watchdog on
watchdog
watchdog off
exit
y
CMDS
)
out=$(printf '%s\n' "$script" | COMSPEC=/bin/sh timeout 30 "$DRX_BIN" -n -d "$root" 2>&1)
fail=0
expect() {
    if ! grep -qE -- "$1" <<<"$out"; then echo "FAIL: missing: $1"; fail=1; fi
}
expect '^(zavo> )?Uptime [0-9]+:[0-9]{2}:[0-9]{2}:[0-9]{2} Stack [0-9a-f]+ max intstk 0 psp [0-9a-f]{4}$'
expect '^PID  SP        maxstk    stksize   event     fl  in  out  name$'
for p in display killer timer network keyboard gcollect; do
    expect "^[0-9a-f]{4} .* $p\$"
done
expect ' cmdintrp$'
expect '^(zavo> )?heap size [0-9]+, avail [0-9]+ \([0-9]+%\), morecores [0-9]+, coreleft [0-9]+$'
expect '^invalid frees 0, overused 0$'
expect '^Intqlen [0-9]+ Ibufsize 2048 Iminfree [0-9]+ Ibuffail 0$'
expect '^(zavo> )?N>=    1: +[0-9]+\| N>=    2:'
expect '^N>= 4096: +[0-9]+\| N>= 8192: +[0-9]+\| N>=16384: +[0-9]+\| N>=32768: +[0-9]+$'
expect 'Free memory threshold \(bytes\): 20000$'
expect 'valid subcommands:'
expect 'fkey = \^Mhello$'
expect 'fkey number out of range\.$'
expect 'AT/386 mode: off$'
expect '^shell-ran-42$'
expect '^direct-program$'
expect 'DRX Watch Dog: on$'
if [ "$fail" -ne 0 ]; then
    echo "---- drx output ----"
    echo "$out"
    exit 1
fi
echo "ok"
