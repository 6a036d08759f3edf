#!/usr/bin/env bash
# Installs drx below $DESTDIR$PREFIX: the programs, the link map the stack
# trace reads beside the executable, the sample node root with its help
# texts, the systemd unit and the sysusers entry for the drx user.
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX=${PREFIX:-/usr/local}
DESTDIR=${DESTDIR:-}
BUILD=${BUILD:-build}
UNITDIR=${UNITDIR:-$PREFIX/lib/systemd/system}
SYSUSERSDIR=${SYSUSERSDIR:-$PREFIX/lib/sysusers.d}
root="$DESTDIR$PREFIX"

install -d "$root/bin" "$root/share/drx/root" "$root/share/doc/drx" \
    "$DESTDIR$UNITDIR" "$DESTDIR$SYSUSERSDIR"
install -m 0755 "$BUILD/drx" "$BUILD/areatab" "$root/bin/"
install -m 0644 "$BUILD/drx.map" "$root/bin/drx.map"
[ -f scripts/drx-console ] && install -m 0755 scripts/drx-console "$root/bin/"
# The sample root: the demo's files as the repository has them, without the
# logs and mail a run of the demo leaves behind.
list=$(mktemp)
trap 'rm -f "$list"' EXIT
git ls-files -z demo 2>/dev/null | sed -z 's|^demo/||' > "$list" || true
if [ -s "$list" ]; then
    tar -C demo --null -T "$list" -cf - | tar -C "$root/share/drx/root" -xf -
else
    tar -C demo --exclude='./logs' -cf - . | tar -C "$root/share/drx/root" -xf -
fi
install -m 0644 README.md "$root/share/doc/drx/"
sed "s|@PREFIX@|$PREFIX|g" service/drx.service.in > "$DESTDIR$UNITDIR/drx.service"
chmod 0644 "$DESTDIR$UNITDIR/drx.service"
install -m 0644 service/drx.sysusers "$DESTDIR$SYSUSERSDIR/drx.conf"
echo "installed drx below ${DESTDIR:-/}${DESTDIR:+ }$PREFIX"
