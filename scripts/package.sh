#!/usr/bin/env bash
# Builds the Debian package (in <build>/package) from the build that scripts/setup.sh makes.
#   scripts/package.sh           build it
#   scripts/package.sh --check   also install it with dpkg (root, or through sudo), run the
#                                installed programs once, and remove it again
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/qt.sh"
build=$root/build$build_suffix
bash "$root/scripts/setup.sh" "$build"
# dpkg-shlibdeps, which finds the package's dependencies, and file, which CPack runs on it.
bash "$root/scripts/install_packages.sh" dpkg-dev file
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package" >/dev/null)
deb=$(ls "$build"/package/*.deb)
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Depends
[ "${1:-}" = --check ] || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
work=$(mktemp -d /tmp/package-check.XXXXXX)
trap '$sudo dpkg -r software-upgrade >/dev/null || true; rm -rf "$work"' EXIT
$sudo dpkg -i "$deb" >/dev/null

# Too few arguments: exit code 255 (-1) and not a byte on standard output.
status=0
/usr/bin/software_upgrade main 1 > "$work/stdout" || status=$?
[ "$status" -eq 255 ] && [ ! -s "$work/stdout" ] || { echo "package: software_upgrade gave $status" >&2; exit 1; }

mkdir -p "$work/src/sub"
printf 'one\n' > "$work/src/a.txt"
printf 'two\n' > "$work/src/sub/b.txt"
/usr/bin/publish_release "$work/src" "$work/out" 2>/dev/null
(cd "$work/src" && md5sum a.txt sub/b.txt) | while read -r md5 path; do
  grep -q "\"$md5\"" "$work/out/policy.json" || { echo "package: policy.json lacks $path" >&2; exit 1; }
done
test -x /usr/share/software_upgrade/release-host/serve.sh
echo "package: installed programs checked"
