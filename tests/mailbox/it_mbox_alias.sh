#!/usr/bin/env bash
# Aliases set at the console and run by typing their name, registration
# and what "ML name" shows of it, the areas with new bulletins at login and
# by "AN", and aliases that survive a restart of drx, a hand-edited garbage
# line in their file included.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/mailbox/mbox_common.sh"
netns_begin mbals
netns_tap "$TAP" 192.0.2.1/24
BOOT="hostname drxtest
ip address 192.0.2.2
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
start telnet"
mbox_accounts
S=$WORK/root/spool
printf 'garbage-without-text\n\001\002 x\nSY send sysop\n' > "$S/aliases.dat"
touch "$S/mail/public.inf"   # a bulletin came into "public"
drx_start "$BOOT"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping"
P='>\r\n'

# console COMMAND EXPECTED-REGEX: the command's output, from the log.
console() {
    local mark i
    mark=$(($(wc -c < "$DRX_LOG") + 1))
    drx_cmd "$1"
    for ((i = 0; i < 50; i++)); do
        tail -c +"$mark" "$DRX_LOG" | grep -Eq -- "$2" && return 0
        sleep 0.1
    done
    echo "---- output of '$1' ----" >&2
    tail -c +"$mark" "$DRX_LOG" >&2
    return 1
}

console "mbox alias" '^SY: send sysop' || fail "alias file not read past its garbage lines"
console 'mbox alias ll "area public"' '' && console "mbox alias ll" '^area public' || fail "alias set"
console "mbox alias zz" '^not set!' || fail "alias not set"
console "mbox alias zz $(printf 'x%.0s' {1..128})" '^Alias too long!' || fail "alias too long"
console "mbox alias $(printf 'n%.0s' {1..21}) list" '^Alias too long!' || fail "alias name too long"
console "mbox showalias on" '' && console "mbox showalias" 'Show aliases in prompts: on' || fail "showalias"

# fred's first login: "public" is new to him, he is asked to register, the
# prompt lists the aliases, and typing one runs its text.
mb e:'login: ' s:fred e:'Password: ' s:secret \
   e:'New mail in: public  \r\n' e:"Please type 'REGISTER'" e:'SY,LL,\?,A,ALI' e:"$P" \
   s:'LL' e:'public: 0 messages\.' e:"$P" \
   s:'zz ll' e:'Huh\?' e:"$P" \
   s:'register' e:'Name = Unknown\r\nAX.25 Homebbs Address  = Unknown\r\nAmprnet Email Address = Unknown' \
   e:'First name\.\(CR=cancel\)' s:'Fred Flint' e:'AX.25 homebbs\.\(CR=cancel all\)' s:'n0bbs.#ne' \
   e:'Amprnet Email\.\(CR=ignore\)' s:'fred@example.org' e:"$P" \
   s:'register' e:'Name = Fred\r\nAX.25 Homebbs Address  = N0BBS\.#NE\r\nAmprnet Email Address = fred@example\.org' \
   e:'First name' s:'' e:"$P" s:'bye' e:'Thank you Fred,' || fail "fred's session"
grep -qE '^fred [0-9]+ .*-nFred -hN0BBS\.#NE -efred@example\.org CT$' "$S/users.dat" ||
    fail "registration not in the records: $(cat "$S/users.dat")"

# bob reads fred's record, may see the aliases but not change them, and
# is told about "public" only at his first login.
console "mbox register off" ''
mb e:'login: ' s:bob e:'Password: ' s:pw2 e:'New mail in: public' e:"$P" \
   s:'ml fred' e:'fred last connected via TELNET on ' e:'Fred can be reached at:\r\nAX.25 BBS: N0BBS\.#NE\r\nAmprnet:  fred@example\.org' e:"$P" \
   s:'ml ../x' e:'\.\./x never connected' e:"$P" s:'ml /etc/passwd' e:'/etc/passwd never connected' e:"$P" \
   s:'ali' e:'SY: send sysop\r\nLL: area public' e:"$P" s:'ali zz bye' e:'Permission denied\.' e:"$P" \
   s:'bye' || fail "bob's first session"
sleep 1.1   # the next login must come after the logout second
# Straight from his area's counts to the prompt: no new-mail line, and no
# request to register now that registration is off.
mb e:'login: ' s:bob e:'Password: ' s:pw2 e:'You have 0 messages\.\r\nArea: bob Current' e:"$P" \
   s:'an' e:'No new bulletins since last login' e:"$P" s:'bye' || fail "bob's second session"

# The aliases survive a restart; the garbage lines are gone, the rest kept.
kill -9 "$DRX_PID"
wait "$DRX_PID" 2>/dev/null
rm -f "$WORK/root.in"
drx_start "$BOOT"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping after a restart"
console "mbox alias" '^LL: area public' || fail "aliases lost in the restart"
[ "$(cat "$S/aliases.dat")" = "$(printf 'SY send sysop\nLL area public')" ] || fail "alias file: $(cat "$S/aliases.dat")"
echo PASS
