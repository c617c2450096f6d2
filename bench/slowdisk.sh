#!/usr/bin/env bash
# Workload (b) of bench.sh with the install directory on a disk whose syncs are slow: an ext4
# loop device on a file, its writes held to 100 per second and 40 MB/s by the block I/O
# controller (cgroup v1 blkio throttling of the root group), about a spinning disk. Needs
# root, a loop device and /sys/fs/cgroup/blkio; aria2c is left out (it syncs each file, which
# takes minutes here). Prints bench.sh's table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
throttle=/sys/fs/cgroup/blkio
[ -w "$throttle/blkio.throttle.write_iops_device" ] || { echo "no blkio throttling here" >&2; exit 1; }
work=$(mktemp -d /tmp/agent-slowdisk.XXXXXX)
truncate -s 3G "$work/disk.img"
dev=$(losetup -f --show "$work/disk.img")
majmin=$(lsblk -dno MAJ:MIN "$dev" | tr -d ' ')
mkfs.ext4 -q "$dev"
mkdir -p "$work/mnt"
mount "$dev" "$work/mnt"
trap 'echo "$majmin 0" > "$throttle/blkio.throttle.write_iops_device"; echo "$majmin 0" > "$throttle/blkio.throttle.write_bps_device"; umount "$work/mnt"; losetup -d "$dev"; rm -rf "$work"' EXIT
echo "$majmin 100" > "$throttle/blkio.throttle.write_iops_device"
echo "$majmin 41943040" > "$throttle/blkio.throttle.write_bps_device"
BENCH_ONLY=b BENCH_TARGET_DIR="$work/mnt" BENCH_ARIA2=0 bash "$root/bench/bench.sh"
