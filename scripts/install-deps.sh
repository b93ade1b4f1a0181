#!/usr/bin/env bash
# Installs the Debian packages bmpdpi needs: `install-deps.sh run` (the default) what building and
# running it need, `install-deps.sh test` that and what the tests, fuzzing and packaging checks
# need. Runs apt-get only for what is missing, as root directly or through sudo otherwise.
set -euo pipefail

# Building the default preset (which compiles the unit tests) and running the window.
run_packages=(
    cmake ninja-build g++
    qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev fonts-dejavu-core
    libgtest-dev libgmock-dev
    nlohmann-json3-dev zlib1g-dev libexpat1-dev
)

# Fuzzing (clang) and the sanitizer runtimes, the release preset's benchmarks, the end-to-end
# test's X server and tools, the oracles the tests compare with, and the packaging checks (lintian
# among them). Qt's extra image plugins are here because many desktops have them: with them Qt
# loads nine image plugins, and the tests must pass on such a machine too.
test_packages=(
    clang libclang-rt-dev clang-tidy
    libbenchmark-dev
    xvfb xauth x11-utils imagemagick time xdotool openbox
    desktop-file-utils appstream dpkg-dev file lintian
    qt6-image-formats-plugins
    libimage-exiftool-perl libvips-tools libtiff-tools python3-pil exiv2
    bash-completion groff-base
    pngcheck jpeginfo libjpeg-turbo-progs graphicsmagick inkscape
    webp libopenjp2-tools libheif-examples libavif-bin
    attr acl xfsprogs btrfs-progs parallel
)

set_name=${1:-run}
case "$set_name" in
    run) packages=("${run_packages[@]}") ;;
    test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
    *)
        echo "usage: $0 [run|test]" >&2
        exit 2
        ;;
esac

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
    as_root=()
else
    as_root=(sudo)
fi
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
