#!/usr/bin/env bash
# "make install" into a staging tree, the systemd unit checked by systemd
# itself, and the installed drx run as an ordinary user on a TAP made for
# that user beforehand: it attaches without any capability, answers the
# kernel's ping, and SIGTERM stops it in order with the exit file run.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin inst

stage="$WORK/stage"
PREFIX=/usr/local DESTDIR="$stage" BUILD="$DRX_BUILD" bash "$DRX_SRC/service/install.sh" >/dev/null \
    || fail "install into DESTDIR failed"
for f in usr/local/bin/drx usr/local/bin/areatab usr/local/bin/drx.map usr/local/bin/drx-console \
         usr/local/share/drx/root/autoexec.drx usr/local/share/drx/root/help/ping \
         usr/local/lib/systemd/system/drx.service usr/local/lib/sysusers.d/drx.conf; do
    [ -e "$stage/$f" ] || fail "missing after install: $f"
done
[ -e "$stage/usr/local/share/drx/root/logs" ] && fail "the sample root carries a run's logs"
grep -q '^ExecStart=/usr/local/bin/drx -d /var/lib/drx -S /run/drx/console$' "$stage/usr/local/lib/systemd/system/drx.service" \
    || fail "unit does not start the installed drx"

# systemd checks the unit where its paths are real: an install whose
# prefix is the staging tree itself.
if command -v systemd-analyze >/dev/null; then
    PREFIX="$WORK/real" BUILD="$DRX_BUILD" bash "$DRX_SRC/service/install.sh" >/dev/null || fail "install with PREFIX"
    out=$(systemd-analyze verify "$WORK/real/lib/systemd/system/drx.service" 2>&1) \
        || fail "systemd-analyze verify: $out"
fi

# The installed program as user "nobody", on a TAP that root made for it.
uid=$(id -u nobody) gid=$(id -g nobody)
root="$WORK/node"
cp -R "$stage/usr/local/share/drx/root" "$root"
mkdir -p "$root/logs" "$root/spool"
cat > "$root/autoexec.drx" <<AUTO
hostname drxinst
attach 3c500 $TAP 0 arpa eth0 8 1500 192.0.2.2
ifconfig eth0 netmask 0xffffff00
AUTO
printf 'mkdir exitran\n' > "$root/onexit.drx"
chown -R "$uid:$gid" "$root" "$WORK"
ip -n "$NS" tuntap add dev "$TAP" mode tap user "$uid" || fail "cannot create TAP"
ip -n "$NS" addr add 192.0.2.1/24 dev "$TAP"
ip -n "$NS" link set "$TAP" up
log="$WORK/node.log"
# setpriv drops every capability with the user change: nothing but the
# TAP's owner lets drx open it.  Distributions leave /dev/net/tun open to
# all (0666); where this machine keeps it root's, a private mount namespace
# gets a node that is, so the host's device stays as it is.
launch=(setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all
        env TERM=dumb "$stage/usr/local/bin/drx" -n -d "$root")
if [ "$(stat -c %a /dev/net/tun)" != 666 ]; then
    mknod "$WORK/tun" c 10 200 && chmod 666 "$WORK/tun" || fail "cannot make a tun node"
    launch=(unshare -m sh -c 'mount --bind "$0" /dev/net/tun && exec "$@"' "$WORK/tun" "${launch[@]}")
fi
ip netns exec "$NS" "${launch[@]}" </dev/null >"$log" 2>&1 &
pid=$!
NETNS_PIDS+=("$pid")
DRX_LOG=$log
for _ in $(seq 1 50); do grep -q 'zavo>' "$log" && break; sleep 0.1; done
grep -q 'zavo>' "$log" || fail "installed drx did not start"
[ "$(stat -c %u /proc/$pid)" = "$uid" ] || fail "drx does not run as nobody"
grep -q "CapEff:[[:space:]]*0000000000000000" /proc/$pid/status || fail "drx has capabilities"
ip netns exec "$NS" ping -c 2 -W 2 192.0.2.2 >/dev/null || fail "no ping answer from the unprivileged node"

kill -TERM "$pid"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "SIGTERM did not stop drx within 10 s"
wait "$pid"; rc=$?
[ "$rc" -eq 0 ] || fail "drx ended with $rc after SIGTERM"
[ -d "$root/exitran" ] || fail "the exit file did not run"
grep -q "SIGTERM received, stopping" "$root"/logs/* || fail "no log line for SIGTERM"
grep -q "ZAVO was stopped" "$root"/logs/* || fail "no orderly stop in the log"
echo "PASS: install, unit verified, unprivileged node on a pre-made TAP, SIGTERM exit"
