#!/usr/bin/env bash
# Checks what installation delivers, without touching system directories:
#   1. the manual pages pass groff's and mandoc's checks, the completion
#      files parse, the package changelog names the project's version;
#   2. the Debian packages build (scripts/build-package.sh): the client's
#      tolvex-iso-sign and the signing server's tolvex-sign-server; lintian
#      reports no error on either; their file lists are the expected ones;
#   3. cmake --install of the same build into a temporary DESTDIR with the
#      default prefix installs the expected files; tolvex-iso-verify is a
#      program of its own that runs tolvex-iso-sign's command line exactly
#      as tolvex-iso-sign does, and its own command line otherwise.
# Needs the packages of: scripts/install-deps.sh build package check
#
#   scripts/check-install.sh [PACKAGE_BUILD_DIR]   (default build-package)
set -euo pipefail
cd "$(dirname "$0")/.."

package_dir=${1:-build-package}
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-check-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

version=$(sed -n 's/^project(tolvex_iso_sign VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
trust_dir=usr/share/ca-certificates/tolvex/certs
programs=(tolvex-iso-sign tolvex-iso-verify tolvex-iso-trust)

# ---- 1. Sources: manual pages, completion, changelog -------------------
for page in man/*.1 man/*.8; do
  [ -L "$page" ] && continue
  out=$(groff -man -ww -z "$page" 2>&1) || true
  [ -z "$out" ] || fail "groff -man -ww -z $page: $out"
  out=$(mandoc -Tlint -W warning "$page" 2>&1) || true
  [ -z "$out" ] || fail "mandoc -Tlint $page: $out"
done
for f in man/tolvex-iso-verify.1 completion/tolvex-iso-verify; do
  [ -L "$f" ] && fail "$f is a link; tolvex-iso-verify has its own"
done
ok "manual pages"
for f in completion/*; do
  bash -n "$f" || fail "bash -n $f"
done
ok "completion files parse"
changelog_version=$(sed -n '1s/^tolvex-iso-sign (\([^)]*\)).*/\1/p' packaging/deb/changelog)
[ "$changelog_version" = "$version" ] ||
  fail "packaging/deb/changelog is at $changelog_version, the project at $version"
changelog_version=$(sed -n '1s/^tolvex-sign-server (\([^)]*\)).*/\1/p' packaging/server/changelog)
[ "$changelog_version" = "$version" ] ||
  fail "packaging/server/changelog is at $changelog_version, the project at $version"

# ---- 2. The Debian package ---------------------------------------------
./scripts/build-package.sh "$package_dir" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log" >&2; fail "scripts/build-package.sh"; exit 1; }
deb=$(ls "$package_dir"/tolvex-iso-sign_"$version"_*.deb)
ok "package $deb"

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||; s|/$||' |
  grep -v '^$' | sort >"$work/deb.list"
{
  echo usr
  echo usr/bin
  for p in "${programs[@]}"; do echo "usr/bin/$p"; done
  echo usr/share
  echo usr/share/bash-completion
  echo usr/share/bash-completion/completions
  for p in "${programs[@]}"; do echo "usr/share/bash-completion/completions/$p"; done
  echo usr/share/ca-certificates
  echo usr/share/ca-certificates/tolvex
  echo "$trust_dir"
  echo usr/share/ca-certificates/tolvex/tsa
  echo usr/share/doc
  echo usr/share/doc/tolvex-iso-sign
  echo usr/share/doc/tolvex-iso-sign/changelog.gz
  echo usr/share/doc/tolvex-iso-sign/copyright
  echo usr/share/man
  echo usr/share/man/man1
  for p in "${programs[@]}"; do echo "usr/share/man/man1/$p.1.gz"; done
} | sort >"$work/deb.expected"
if diff -u "$work/deb.expected" "$work/deb.list"; then
  ok "package file list"
else
  fail "package file list (- expected, + in the package)"
fi
contents=$(dpkg-deb -c "$deb")
for p in usr/bin/tolvex-iso-verify usr/share/man/man1/tolvex-iso-verify.1.gz; do
  [[ $contents == *" ./$p -> "* ]] && fail "package: $p is a link"
done
postinst=$(dpkg-deb -I "$deb" postinst)
[[ $postinst == *'tolvex-iso-trust isolate'* ]] ||
  fail "package: the postinst does not run tolvex-iso-trust isolate"

# lintian refuses to run as root without --allow-root on newer releases.
lintian_args=(--info --display-info)
lintian --help 2>/dev/null | grep -q -- '--allow-root' && lintian_args+=(--allow-root)
server_deb=$(ls "$package_dir"/tolvex-sign-server_"$version"_*.deb)
ok "package $server_deb"
dpkg-deb -c "$server_deb" | awk '{ print $6 }' | sed 's|^\./||; s|/$||' |
  grep -v '^$' | sort >"$work/server-deb.list"
{
  echo usr
  echo usr/sbin
  echo usr/sbin/tolvex-sign-server
  echo usr/lib
  echo usr/lib/systemd
  echo usr/lib/systemd/system
  echo usr/lib/systemd/system/tolvex-sign-server.service
  echo usr/share
  echo usr/share/doc
  echo usr/share/doc/tolvex-sign-server
  echo usr/share/doc/tolvex-sign-server/changelog.gz
  echo usr/share/doc/tolvex-sign-server/copyright
  echo usr/share/doc/tolvex-sign-server/examples
  echo usr/share/doc/tolvex-sign-server/examples/config.yaml
  echo usr/share/doc/tolvex-sign-server/examples/nginx.conf
  echo usr/share/man
  echo usr/share/man/man8
  echo usr/share/man/man8/tolvex-sign-server.8.gz
} | sort >"$work/server-deb.expected"
if diff -u "$work/server-deb.expected" "$work/server-deb.list"; then
  ok "server package file list"
else
  fail "server package file list (- expected, + in the package)"
fi
server_postinst=$(dpkg-deb -I "$server_deb" postinst)
[[ $server_postinst == *'adduser --system'* ]] ||
  fail "server package: the postinst does not create the system user"
server_control=$(dpkg-deb -f "$server_deb" Package Depends)
[[ $server_control == *'Package: tolvex-sign-server'* && $server_control == *adduser* ]] ||
  fail "server package: control fields: $server_control"
[[ $server_control != *libcurl* ]] ||
  fail "server package: depends on libcurl, which the server does not use"
[[ $server_control == *libhiredis0.14* ]] ||
  fail "server package: does not depend on libhiredis0.14, the shared store's client"
unit=$(dpkg-deb --fsys-tarfile "$server_deb" |
  tar -xO ./usr/lib/systemd/system/tolvex-sign-server.service)
for setting in 'User=tolvex-sign' 'ProtectSystem=strict' 'NoNewPrivileges=yes' \
  'PrivateTmp=yes' 'StateDirectory=tolvex-sign-server'; do
  [[ $unit == *"$setting"* ]] || fail "server unit lacks $setting"
done

for package in "$deb" "$server_deb"; do
  lintian "${lintian_args[@]}" "$package" >"$work/lintian.out" 2>&1 || true
  grep -v '^N:' "$work/lintian.out" | grep -v 'running with root privileges' || true
  if grep -q '^E:' "$work/lintian.out"; then
    fail "lintian reports errors on $package"
  else
    ok "lintian: no errors on $package"
  fi
done

# ---- 3. cmake --install into a DESTDIR, default prefix ------------------
dest="$work/dest"
DESTDIR="$dest" cmake --install "$package_dir" --prefix /usr/local >/dev/null
(cd "$dest" && find . -mindepth 1 | sed 's|^\./||' | sort) >"$work/install.list"
{
  echo usr
  echo usr/local
  echo usr/local/bin
  for p in "${programs[@]}"; do echo "usr/local/bin/$p"; done
  echo usr/local/sbin
  echo usr/local/sbin/tolvex-sign-server
  echo usr/local/lib
  echo usr/local/lib/systemd
  echo usr/local/lib/systemd/system
  echo usr/local/lib/systemd/system/tolvex-sign-server.service
  echo usr/local/share
  echo usr/local/share/doc/tolvex-sign-server
  echo usr/local/share/doc/tolvex-sign-server/changelog.gz
  echo usr/local/share/doc/tolvex-sign-server/copyright
  echo usr/local/share/doc/tolvex-sign-server/examples
  echo usr/local/share/doc/tolvex-sign-server/examples/config.yaml
  echo usr/local/share/doc/tolvex-sign-server/examples/nginx.conf
  echo usr/local/share/man/man8
  echo usr/local/share/man/man8/tolvex-sign-server.8.gz
  echo usr/local/share/bash-completion
  echo usr/local/share/bash-completion/completions
  for p in "${programs[@]}"; do echo "usr/local/share/bash-completion/completions/$p"; done
  echo usr/local/share/doc
  echo usr/local/share/doc/tolvex-iso-sign
  echo usr/local/share/doc/tolvex-iso-sign/changelog.gz
  echo usr/local/share/doc/tolvex-iso-sign/copyright
  echo usr/local/share/man
  echo usr/local/share/man/man1
  for p in "${programs[@]}"; do echo "usr/local/share/man/man1/$p.1.gz"; done
  echo usr/share
  echo usr/share/ca-certificates
  echo usr/share/ca-certificates/tolvex
  echo "$trust_dir"
  echo usr/share/ca-certificates/tolvex/tsa
} | sort >"$work/install.expected"
if diff -u "$work/install.expected" "$work/install.list"; then
  ok "installed file list"
else
  fail "installed file list (- expected, + installed)"
fi
for p in usr/local/bin/tolvex-iso-verify usr/local/share/man/man1/tolvex-iso-verify.1.gz; do
  { [ -f "$dest/$p" ] && [ ! -L "$dest/$p" ]; } || fail "$p is not a file of its own"
done
[ "$(stat -c %a "$dest/$trust_dir")" = 755 ] || fail "$trust_dir is not mode 0755"

# tolvex-iso-sign's command line behaves the same under both names: usage,
# option errors, nothing to do, a missing file.
echo "not a signature" >"$work/none_sign"
for args in "-h" "-help -f x" "-tsa abc" "-f $work/none" \
  "-f $work/none -s $work/none_sign" "--f=$work/none --s=$work/none_sign"; do
  # shellcheck disable=SC2086
  "$dest/usr/local/bin/tolvex-iso-sign" $args >"$work/a.out" 2>"$work/a.err" && a=0 || a=$?
  # shellcheck disable=SC2086
  "$dest/usr/local/bin/tolvex-iso-verify" $args >"$work/b.out" 2>"$work/b.err" && b=0 || b=$?
  if [ "$a" != "$b" ] || ! cmp -s "$work/a.out" "$work/b.out" ||
    ! cmp -s "$work/a.err" "$work/b.err"; then
    fail "tolvex-iso-verify $args differs from tolvex-iso-sign $args"
  fi
done
ok "tolvex-iso-verify runs tolvex-iso-sign's command line as tolvex-iso-sign"

# Its own command line: usage errors exit 2, help 0, a missing signature 3.
verify="$dest/usr/local/bin/tolvex-iso-verify"
"$verify" >"$work/b.out" 2>"$work/b.err" && b=0 || b=$?
[ "$b" = 2 ] && [ ! -s "$work/b.out" ] &&
  grep -q '^tolvex-iso-verify: no FILE given$' "$work/b.err" ||
  fail "tolvex-iso-verify without arguments: status $b, not the usage error"
"$verify" --help >"$work/b.out" 2>&1 && b=0 || b=$?
[ "$b" = 0 ] && grep -q "^  /$trust_dir/\$" "$work/b.out" ||
  fail "tolvex-iso-verify --help: status $b or no trusted directory"
"$verify" --json "$work/none" >"$work/b.out" 2>&1 && b=0 || b=$?
[ "$b" = 1 ] && grep -q '"reason":"malformed"' "$work/b.out" ||
  fail "tolvex-iso-verify --json on a malformed signature: status $b"
ok "tolvex-iso-verify's own command line"

# An existing trusted directory is left as it is.
chmod 0700 "$dest/$trust_dir"
touch "$dest/$trust_dir/admin-root.crt"
DESTDIR="$dest" cmake --install "$package_dir" --prefix /usr/local >/dev/null
[ "$(stat -c %a "$dest/$trust_dir")" = 700 ] && [ -e "$dest/$trust_dir/admin-root.crt" ] ||
  fail "installing again changed the existing trusted directory"

if [ "$failures" -ne 0 ]; then
  echo "check-install: $failures failure(s)" >&2
  exit 1
fi
echo "check-install: all checks passed"
