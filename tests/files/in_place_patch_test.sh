#!/usr/bin/env bash
# set --in-place=patch killed with SIGKILL at every step of the patch, and the run after it
# killed at every step of its recovery: whenever no undo record is left, the file holds the old
# bytes or the new ones, never a mix (the recovery gives back the old ones unless the killed run
# had written every new one); a finished run leaves the new bytes (those `set -o` writes), the
# same inode, both hard links, the extended attributes and the ACL. The kill comes from the
# fault-injection point BMPDPI_TEST_KILL_AT_PATCH_STEP; every wait is for a process.
#
#     in_place_patch_test.sh BMPDPI_CLI DATA_FOLDER [xfs|btrfs]
#
# With a third argument the files lie on a file system of that kind, made in a sparse image and
# loop-mounted for the test (where the patch does not flush the record's folder); where that
# cannot be done (not root, no mkfs, no loop device) the test says why and exits with 77, which
# ctest counts as skipped.
set -uo pipefail
cli=$1
data=$2
kind=${3:-}
base=$(mktemp -d)
work=$base
trap 'mountpoint -q "$base/mnt" 2>/dev/null && umount "$base/mnt"; rm -rf "$base"' EXIT
if [ -n "$kind" ]; then
    case $kind in
        xfs) mkfs=(mkfs.xfs -q -m reflink=1) ;;
        btrfs) mkfs=(mkfs.btrfs -q) ;;
        *) echo "unknown file system kind $kind" && exit 2 ;;
    esac
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP the patch on $kind: not root, so no loop mount"
        exit 77
    fi
    mkdir "$base/mnt"
    if ! truncate -s 320M "$base/image" || ! "${mkfs[@]}" "$base/image" >/dev/null 2>&1; then
        echo "SKIP the patch on $kind: no $kind could be made (${mkfs[0]} missing?)"
        exit 77
    fi
    if ! mount -o loop "$base/image" "$base/mnt" 2>/dev/null; then
        echo "SKIP the patch on $kind: the image could not be loop-mounted here"
        exit 77
    fi
    work=$base/mnt
    [ "$(stat -f -c %T "$work")" = "$kind" ] || {
        echo "FAULT: $work is not $kind but $(stat -f -c %T "$work")"
        exit 1
    }
fi
faults=0
fault() {
    echo "FAULT: $*"
    faults=$((faults + 1))
}
killed=137

python3 - "$work/bmp.bmp" <<'EOF'
import struct, sys
width, height = 5, 3
row = (width * 3 + 3) // 4 * 4
pixels = bytes(range(row * height))
info = struct.pack('<iiiHHIIiiII', 40, width, height, 1, 24, 0, len(pixels), 3780, 3780, 0, 0)
header = b'BM' + struct.pack('<IHHI', 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
open(sys.argv[1], 'wb').write(header + info + pixels)
EOF
cp "$data/jpeg-jfif-72-exif-150.jpg" "$work/jpeg.jpg"
cp "$data/tiff-pages-300-150.tif" "$work/tiff.tif"

xattrs=yes
touch "$work/probe"
if ! setfattr -n user.probe -v 1 "$work/probe" 2>/dev/null; then
    echo "SKIP extended attributes: $work does not take user.* attributes (or setfattr is missing)"
    xattrs=no
fi
acls=yes
if ! setfacl -m u:nobody:r "$work/probe" 2>/dev/null; then
    echo "SKIP ACLs: $work does not take ACLs (or setfacl is missing)"
    acls=no
fi

# A fresh file to patch in $work/run: name "$1", a second hard link, an attribute and an ACL.
fresh() {
    rm -rf "$work/run"
    mkdir "$work/run"
    cp "$fixture" "$work/run/$1"
    ln "$work/run/$1" "$work/run/link"
    [ $xattrs = yes ] && setfattr -n user.origin -v scanner "$work/run/$1"
    [ $acls = yes ] && setfacl -m u:nobody:r "$work/run/$1"
    inode=$(stat -c %i "$work/run/$1")
}

# The subshell reports the kill on its own standard error, which is silenced.
patch_run() { # KILL_AT_STEP FILE
    (
        cd "$work/run" && BMPDPI_TEST_KILL_AT_PATCH_STEP=$1 "$cli" set --dpi 300 \
            --in-place=patch -q "$2" >/dev/null 2>"$work/err"
        exit $?
    ) 2>/dev/null
}

pending() { compgen -G "$work/run/.bmpdpi-undo.*" >/dev/null; }

# No record: the file is whole, old or new. What: the case, for messages.
whole() {
    if ! cmp -s "$work/run/$name" "$fixture" && ! cmp -s "$work/run/$name" "$expected"; then
        fault "$1: the file is neither the old one nor the new one"
    fi
}

kept() {
    [ "$(stat -c %i "$work/run/$name")" = "$inode" ] || fault "$1: the inode changed"
    [ "$(stat -c %h "$work/run/$name")" = 2 ] || fault "$1: the hard link was lost"
    cmp -s "$work/run/$name" "$work/run/link" || fault "$1: the hard link holds other bytes"
    if [ $xattrs = yes ] &&
        [ "$(getfattr --only-values -n user.origin "$work/run/$name" 2>/dev/null)" != scanner ]; then
        fault "$1: the extended attribute was lost"
    fi
    if [ $acls = yes ] && ! getfacl -cp "$work/run/$name" 2>/dev/null | grep -qx 'user:nobody:r--'; then
        fault "$1: the ACL was lost"
    fi
}

for fixture in "$work/bmp.bmp" "$work/jpeg.jpg" "$work/tiff.tif"; do
    name=$(basename "$fixture")
    expected="$work/expected-$name"
    "$cli" set --dpi 300 -q -o "$expected" "$fixture" || fault "$name: set -o failed"
    cmp -s "$fixture" "$expected" && fault "$name: the fixture is already at 300 dpi"
    steps=0
    for ((step = 1; ; step++)); do
        fresh "$name"
        patch_run "$step" "$name"
        status=$?
        if [ $status -ne $killed ]; then
            [ $status -eq 0 ] || fault "$name: the unkilled run failed: $(cat "$work/err")"
            cmp -s "$work/run/$name" "$expected" || fault "$name: the finished patch is not set -o's"
            pending && fault "$name: a finished patch left its undo record"
            kept "$name finished"
            break
        fi
        steps=$step
        if ! pending; then
            whole "$name killed at step $step"
            continue
        fi
        # A file that already holds every new byte is whole new and the recovery keeps it; any
        # other is put back whole old.
        recovered_to=$fixture
        cmp -s "$work/run/$name" "$expected" && recovered_to=$expected
        "$cli" info "$work/run/$name" >/dev/null 2>&1 &&
            fault "$name killed at step $step: info does not report the pending patch"
        "$cli" check --min-dpi 1 "$work/run/$name" >/dev/null 2>&1 &&
            fault "$name killed at step $step: check passes a file with a pending patch"
        "$cli" set --dpi 300 -o "$work/copy" "$work/run/$name" >/dev/null 2>&1 &&
            fault "$name killed at step $step: set -o copies a file with a pending patch"
        recovered=no
        for ((again = 1; ; again++)); do
            fresh "$name"
            patch_run "$step" "$name"
            patch_run "$again" "$name"
            status=$?
            case_name="$name killed at step $step, then at step $again"
            if [ $status -ne $killed ]; then
                [ $status -eq 0 ] || fault "$case_name: the run failed: $(cat "$work/err")"
                cmp -s "$work/run/$name" "$expected" || fault "$case_name: not set -o's bytes"
                pending && fault "$case_name: the undo record is left"
                kept "$case_name"
                break
            fi
            pending && continue
            whole "$case_name"
            if [ $recovered = no ]; then
                # The first kill after the record went: the recovery is done, nothing new written.
                cmp -s "$work/run/$name" "$recovered_to" ||
                    fault "$case_name: the recovery did not leave the file whole" \
                        "$([ "$recovered_to" = "$fixture" ] && echo old || echo new)"
                recovered=yes
            fi
            kept "$case_name"
        done
    done
    [ "$steps" -ge 6 ] || fault "$name: only $steps steps of the patch were seen"
    echo "$name: killed at each of $steps steps, every recovery killed at each of its steps"
done

# A record that does not fit the file (changed by someone else after the crash) is left with
# the file and reported, never rolled back over it: a byte appended, or an edit's bytes neither
# old nor new.
fixture="$work/bmp.bmp" name=bmp.bmp
for change in append overwrite; do
    fresh "$name"
    patch_run 5 "$name"
    pending || fault "$change: no record after the kill at step 5"
    case $change in
        append) printf 'x' >>"$work/run/$name" ;;
        overwrite) printf '\x55\x55\x55\x55' | dd of="$work/run/$name" bs=1 seek=38 conv=notrunc \
            status=none ;;
    esac
    cp "$work/run/$name" "$work/changed"
    patch_run 0 "$name" && fault "$change: a run rolled back a record that does not fit"
    grep -q "does not fit the file" "$work/err" || fault "$change: not reported: $(cat "$work/err")"
    pending || fault "$change: the record that does not fit was removed"
    cmp -s "$work/run/$name" "$work/changed" || fault "$change: the changed file was written"
done

# A power cut in the moments after a patch finished can bring back its record, whose removal is
# not flushed: the record of a run killed once it was complete, put back beside the file that a
# finished run patched. info and check report it, and the next set --in-place (the replacement)
# keeps the new bytes, removes the record and finds the file already right.
fixture="$work/bmp.bmp" name=bmp.bmp expected="$work/expected-bmp.bmp"
fresh "$name"
patch_run 4 "$name"
record=$(compgen -G "$work/run/.bmpdpi-undo.*") || fault "no record after the kill at step 4"
cp -p "$record" "$work/saved-record"
patch_run 0 "$name" || fault "the patch after the kill at step 4 failed: $(cat "$work/err")"
cp -p "$work/saved-record" "$record"
cmp -s "$work/run/$name" "$expected" || fault "brought-back record: the patched file is not new"
"$cli" check --min-dpi 1 "$work/run/$name" >/dev/null 2>&1 &&
    fault "brought-back record: check passes the file"
"$cli" set --dpi 300 --in-place "$work/run/$name" >"$work/out" 2>&1 ||
    fault "brought-back record: set --in-place failed: $(cat "$work/out")"
grep -q "already .*left as it is (an interrupted patch had been written whole" "$work/out" ||
    fault "brought-back record: not reported as kept: $(cat "$work/out")"
pending && fault "brought-back record: the record is left"
cmp -s "$work/run/$name" "$expected" || fault "brought-back record: the new bytes were not kept"
kept "brought-back record"

# A patch with -p killed after its edit and before it gave the file its times back: the record
# holds the times, and the recovery that keeps the new bytes gives them back too.
fresh "$name"
touch -d '2001-02-03 04:05:06' "$work/run/$name"
(
    cd "$work/run" && BMPDPI_TEST_KILL_AT_PATCH_STEP=5 "$cli" set --dpi 300 --in-place=patch -pq \
        "$name" >/dev/null 2>&1
) 2>/dev/null
old_time=$(date -d '2001-02-03 04:05:06' +%s)
if pending && cmp -s "$work/run/$name" "$expected" &&
    [ "$(stat -c %Y "$work/run/$name")" != "$old_time" ]; then
    "$cli" set --dpi 300 --in-place -q "$work/run/$name" ||
        fault "-p killed after the edit: the recovery failed"
    [ "$(stat -c %Y "$work/run/$name")" = "$old_time" ] ||
        fault "-p killed after the edit: the kept file did not get its old times back"
    cmp -s "$work/run/$name" "$expected" || fault "-p killed after the edit: the new bytes were lost"
    pending && fault "-p killed after the edit: the record is left"
else
    fault "-p killed at step 5: not the moment after the edit (record, new bytes, new time)"
fi

# What readers other than this program see in a finished patch.
fixture="$work/jpeg.jpg" name=jpeg.jpg expected="$work/expected-jpeg.jpg"
fresh "$name"
patch_run 0 "$name"
[ "$(exiftool -s3 -XResolution "$work/run/$name")" = 300 ] ||
    fault "exiftool does not read 300 dpi from the patched JPEG"

fresh "$name"
touch -d '2001-02-03 04:05:06' "$work/run/$name"
"$cli" set --dpi 300 --in-place=patch -pq "$work/run/$name" || fault "the patch with -p failed"
[ "$(stat -c %Y "$work/run/$name")" = "$(date -d '2001-02-03 04:05:06' +%s)" ] ||
    fault "-p did not keep the modification time of the patched file"
cmp -s "$work/run/$name" "$expected" || fault "the patch with -p is not set -o's"

# Two writers of one file take turns: a patch waits (its lock request is listed as blocked in
# /proc/locks) while another holds the file's lock, and writes once it is let go.
fresh "$name"
exec 9<"$work/run/$name"
flock -x 9
"$cli" set --dpi 300 --in-place=patch -q "$work/run/$name" &
waiting=$!
until grep -qE -- "-> FLOCK .*:$inode " /proc/locks; do
    kill -0 $waiting 2>/dev/null || break
done
cmp -s "$work/run/$name" "$fixture" || fault "a patch wrote while another run held the lock"
flock -u 9
exec 9<&-
wait $waiting || fault "the patch that waited for the lock failed"
cmp -s "$work/run/$name" "$expected" || fault "the patch that waited for the lock wrote other bytes"

[ "$faults" -eq 0 ]
