#!/usr/bin/env bash
# Checks what a build installs and packages: the desktop entry and the AppStream metainfo
# validate, `cmake --install` into a temporary prefix installs exactly data/installed-files.txt,
# `cpack -G DEB` builds a package whose dependencies dpkg-shlibdeps found and in which lintian
# finds no error, and the package, unpacked into a throwaway root, holds the same files and its
# bmpdpi-cli runs.
#
# Usage: check-package.sh BUILD_FOLDER
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
expected_files="$PWD/data/installed-files.txt"
app_id=org.bmpdpi.bmpdpi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

for tool in desktop-file-validate appstreamcli identify cpack dpkg-deb dpkg-shlibdeps file \
    lintian; do
    command -v "$tool" > /dev/null ||
        fail "$tool is missing; 'scripts/install-deps.sh test' installs it"
done

# The files under a folder, one relative path a line, sorted the same way on every machine.
files_under() {
    (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
}

desktop-file-validate "$build/data/$app_id.desktop" || fail "the desktop entry does not validate"
appstreamcli validate --no-net --explain "$build/data/$app_id.metainfo.xml" ||
    fail "the AppStream metainfo does not validate"
# The metainfo states the screenshot's size; the README's screenshot may be retaken.
shot_size=$(identify -format '%w %h' docs/screenshot.png)
read -r shot_width shot_height <<< "$shot_size"
grep -q "width=\"$shot_width\" height=\"$shot_height\"" "$build/data/$app_id.metainfo.xml" ||
    fail "the metainfo does not give docs/screenshot.png's size, $shot_width x $shot_height"

cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
diff -u "$expected_files" <(files_under "$work/prefix") ||
    fail "cmake --install installs other files than data/installed-files.txt lists"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
packages=("$work"/package/*.deb)
[ ${#packages[@]} -eq 1 ] && [ -f "${packages[0]}" ] || fail "cpack made no single .deb"
package=${packages[0]}
depends=$(dpkg-deb --field "$package" Depends)
echo "$(basename "$package"): Depends: $depends"
# dpkg-shlibdeps names the libraries' packages with versions; Qt's window system plugins are
# named by hand.
depended_names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<< "$depends")
for needed in libc6 libstdc++6 libqt6widgets6 libqt6gui6 libqt6core6 libexpat1 qt6-qpa-plugins; do
    grep -Fqx "$needed" <<< "$depended_names" || fail "the package does not depend on $needed"
done

# Errors fail the check; warnings and notes are shown. lintian itself exits non-zero at an error.
# As root it only warns that it runs as root, which says nothing of the package.
lintian --fail-on error --tag-display-limit 0 "$package" > "$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian finds errors in $(basename "$package")"; }
grep -v '^running with root privileges' "$work/lintian.log" || true

dpkg -x "$package" "$work/root"
diff -u <(sed 's|^|usr/|' "$expected_files") <(files_under "$work/root") ||
    fail "the package holds other files than data/installed-files.txt lists, under /usr"
# The package's version is the program's, a dash and the Debian revision.
version=$(dpkg-deb --field "$package" Version)
version=${version%-*}
printed=$("$work/root/usr/bin/bmpdpi-cli" --version)
[ "$printed" = "bmpdpi-cli $version" ] ||
    fail "the packaged bmpdpi-cli --version printed \"$printed\", not \"bmpdpi-cli $version\""
echo "PASS: desktop entry and metainfo valid; $(wc -l < "$expected_files") files installed as" \
    "listed; no lintian error; $(basename "$package") unpacked, its bmpdpi-cli --version: $printed"
