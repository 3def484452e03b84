#!/usr/bin/env bash
# Builds the Debian package from a build tree, checks its control data and
# contents, unpacks it into a scratch root and runs the unpacked binary's -h.
#   package_test.sh BUILD_DIRECTORY
set -euo pipefail
build=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-package-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Package the build tree's install image as it stands: cpack's own install
# step would first rebuild every target of the tree, which the suite has done.
# Installing takes the binary relinked with the package's library path, made
# by the relink step alone (preinstall/fast: without rebuilding the tree).
if ! cmake --build "$build" --target preinstall/fast >"$tmp/relink.log" 2>&1; then
  cat "$tmp/relink.log"
  fail "relinking for installation failed"
fi
if ! DESTDIR=$tmp/stage cmake --install "$build" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  fail "cmake --install failed"
fi
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" \
  -D CPACK_INSTALL_CMAKE_PROJECTS= -D "CPACK_INSTALLED_DIRECTORIES=$tmp/stage;/" \
  >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  fail "cpack could not build the package"
fi
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "built $(basename "$deb")"

control=$(dpkg-deb -f "$deb")
echo "$control"
[ "$(dpkg-deb -f "$deb" Package)" = lumivane ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libssl3 libnghttp2-14 libyaml-0-2 libfmt9 libboost-json1.81.0 libc-ares2; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/lumivane ./etc/lumivane/config.yaml ./etc/default/lumivane \
  ./usr/lib/systemd/system/lumivane.service ./usr/share/lumivane/version.txt; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$tmp/conffiles"
grep -qxF /etc/lumivane/config.yaml "$tmp/conffiles" || fail "config.yaml is not a conffile"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
unit=$root/usr/lib/systemd/system/lumivane.service
grep -qxF "ExecStart=/usr/bin/lumivane -f /etc/lumivane/config.yaml" "$unit" ||
  fail "the unit does not start the installed binary with the installed configuration"
cmp -s "$root/etc/lumivane/config.yaml" "$(dirname "$0")/../config/config.yaml" ||
  fail "the installed configuration is not the bundled one"

# The unit as systemd reads it, pointed at the unpacked binary.
if command -v systemd-analyze >/dev/null; then
  sed "s#/usr/bin/lumivane#$root/usr/bin/lumivane#" "$unit" >"$tmp/lumivane.service"
  systemd-analyze verify --man=no --recursive-errors=no "$tmp/lumivane.service" ||
    fail "systemd-analyze verify refuses the unit"
fi

binary=$root/usr/bin/lumivane
# TLS comes as a module loaded on the first https URL: the binary links none
# of its libraries, and names the module's private directory relative to
# itself, where the module lies.
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in libssl libcrypto libnghttp2; do
  ! grep -q "^$lib\." <<<"$needed" || fail "the binary links $lib: $needed"
done
rpath=$(readelf -d "$binary" | sed -n 's/.*(RPATH).*\[\(.*\)\]/\1/p')
[[ "$rpath" == '$ORIGIN/'* ]] || fail "the binary's search path is not relative to it: '$rpath'"
module=$root/usr/bin/${rpath#'$ORIGIN/'}/liblumivane-secure.so
[ -f "$module" ] || fail "no TLS module where the binary looks for it: $module"
module_needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in libssl libcrypto libnghttp2; do
  grep -q "^$lib\." <<<"$module_needed" || fail "the TLS module does not link $lib"
done
echo "the binary links no TLS library; its module ${module#"$root"} does"

status=0
"$binary" -h >"$tmp/stdout" 2>"$tmp/stderr" || status=$?
[ "$status" -eq 0 ] || { cat "$tmp/stderr"; fail "lumivane -h ended with status $status"; }
printf 'Usage of %s:\n  -f string\n    \tOverride the config file (default "config/config.yaml")\n  -p\tIndicate docker image for PaaS\n  -v\tLog to stdout very verbosely!\n' \
  "$binary" >"$tmp/usage"
if ! cmp -s "$tmp/usage" "$tmp/stderr"; then
  diff "$tmp/usage" "$tmp/stderr" || true
  fail "the unpacked binary's usage text differs"
fi
[ ! -s "$tmp/stdout" ] || fail "lumivane -h wrote to standard output"
echo "the unpacked lumivane -h printed the usage text and ended with status 0"
