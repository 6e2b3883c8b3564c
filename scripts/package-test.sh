#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine, checks what it installed and set up, purges
# it and checks that nothing of it is left. Needs root. It refuses to run where ravlen is installed
# already (a purge would take that installation's token and transfer records), and it purges the
# package, and removes the ravlen user and group if it made them, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test.sh installs a package: run it as root" >&2
  exit 2
fi
if dpkg-query -W -f '${db:Status-Status}' ravlen 2>/dev/null | grep -qv '^not-installed$'; then
  echo "the ravlen package is installed on this machine already; package-test.sh would purge it" >&2
  exit 2
fi

user_existed=false
if getent passwd ravlen >/dev/null; then user_existed=true; fi
group_existed=false
if getent group ravlen >/dev/null; then group_existed=true; fi

restore_machine() {
  if dpkg-query -W ravlen >/dev/null 2>&1; then dpkg --purge ravlen >/dev/null || true; fi
  if [ "$user_existed" = false ] && getent passwd ravlen >/dev/null; then userdel ravlen || true; fi
  if [ "$group_existed" = false ] && getent group ravlen >/dev/null; then groupdel ravlen || true; fi
}
trap restore_machine EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# owner:group mode of a path, as stat shows them
owner_and_mode() {
  stat -c '%U:%G %a' "$1"
}

deb="$(bash scripts/package.sh)"
echo "package: $deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\|Suggests\):/  \1:/p'

# dpkg -i leaves the package unconfigured when a dependency is missing; apt-get -f installs it and
# finishes the configuration.
if ! dpkg -i "$deb"; then
  DEBIAN_FRONTEND=noninteractive apt-get install -f -y -q --no-install-recommends
fi
[ "$(dpkg-query -W -f '${db:Status-Status}' ravlen)" = installed ] || fail "ravlen is not installed after dpkg -i"

[ -x /usr/bin/ravlen ] || fail "/usr/bin/ravlen is missing or not executable"
[ -f /lib/systemd/system/ravlen.service ] || fail "/lib/systemd/system/ravlen.service is missing"
grep -qxF 'ExecStart=/usr/bin/ravlen -listen-address 127.0.0.1 -state-dir /var/lib/ravlen -api-token-file /etc/ravlen/token' \
  /lib/systemd/system/ravlen.service || fail "the unit's ExecStart is not the expected command"
getent passwd ravlen >/dev/null || fail "no user ravlen"
[ "$(owner_and_mode /etc/ravlen)" = "root:ravlen 750" ] || fail "/etc/ravlen is $(owner_and_mode /etc/ravlen)"
[ -s /etc/ravlen/token ] || fail "/etc/ravlen/token is missing or empty"
[ "$(owner_and_mode /etc/ravlen/token)" = "ravlen:ravlen 600" ] || fail "/etc/ravlen/token is $(owner_and_mode /etc/ravlen/token)"
runuser -u ravlen -- test -r /etc/ravlen/token || fail "the user ravlen cannot read /etc/ravlen/token"
[ "$(owner_and_mode /var/lib/ravlen)" = "ravlen:ravlen 700" ] || fail "/var/lib/ravlen is $(owner_and_mode /var/lib/ravlen)"
echo "installed: binary, unit, user ravlen, /etc/ravlen/token (ravlen 600), /var/lib/ravlen (ravlen 700)"

# A reinstall (the same as an upgrade for the maintainer scripts) must keep the token.
token_before="$(cat /etc/ravlen/token)"
dpkg -i "$deb" >/dev/null
[ "$(cat /etc/ravlen/token)" = "$token_before" ] || fail "a reinstall replaced /etc/ravlen/token"
[ "$(owner_and_mode /etc/ravlen/token)" = "ravlen:ravlen 600" ] || fail "after a reinstall /etc/ravlen/token is $(owner_and_mode /etc/ravlen/token)"
echo "reinstalled: token kept"

# Without systemd running, the package must not have enabled anything.
if [ ! -d /run/systemd/system ] && [ -e /etc/systemd/system/multi-user.target.wants/ravlen.service ]; then
  fail "the unit was enabled although systemd is not running"
fi

if command -v systemd-analyze >/dev/null; then
  # verify loads the unit in a manager of its own, which leaves its load time stamp behind in
  # /run/systemd even where systemd is not running; the stamp goes again if it was not there before.
  units_load_stamp=/run/systemd/systemd-units-load
  stamp_existed=false
  if [ -e "$units_load_stamp" ]; then stamp_existed=true; fi
  # verify exits 0 on unknown keys and mistyped values, and only warns: any word from it is a failure.
  verify_status=0
  verify_output="$(systemd-analyze verify /lib/systemd/system/ravlen.service 2>&1)" || verify_status=$?
  if [ "$stamp_existed" = false ]; then rm -f "$units_load_stamp"; fi
  [ "$verify_status" -eq 0 ] || fail "systemd-analyze verify: $verify_output"
  [ -z "$verify_output" ] || fail "systemd-analyze verify warns: $verify_output"
  echo "systemd-analyze verify: no complaint"
else
  echo "SKIP: systemd-analyze is not installed; the unit's syntax was not checked"
fi

version_line="$(/usr/bin/ravlen -version)"
[[ "$version_line" == version:$'\t'?* ]] || fail "ravlen -version printed: $version_line"
echo "installed ravlen -version: $version_line"

dpkg --purge ravlen >/dev/null
for path in /usr/bin/ravlen /lib/systemd/system/ravlen.service /etc/ravlen /var/lib/ravlen; do
  [ ! -e "$path" ] || fail "$path is still there after the purge"
done
echo "purged: binary, unit, /etc/ravlen and /var/lib/ravlen gone"
