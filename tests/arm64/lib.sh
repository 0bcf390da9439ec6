# The arm64 root under qemu's user-mode emulation, shared by the emulated checks.
# shellcheck shell=bash

# arm64_unrunnable: prints why this machine cannot run arm64 programs; fails when it can. The
# kernel must hand them to qemu (binfmt): programs that tarvix starts, ffmpeg among them, are
# found by exec, where no qemu prefix can be put in front.
arm64_unrunnable() {
	local entry=/proc/sys/fs/binfmt_misc/qemu-aarch64
	if [ ! -r "$entry" ]; then
		echo "no binfmt entry for arm64 programs ($entry); scripts/install-deps --arm64 registers one where the kernel allows it"
	elif ! grep -qx enabled "$entry"; then
		echo "the binfmt entry for arm64 programs is disabled: update-binfmts --enable qemu-aarch64"
	else
		return 1
	fi
}

# arm64_root_prepare CACHE ROOT: a fresh arm64 Debian 12 root in ROOT (an empty directory), from
# CACHE/bookworm-arm64.tar, which mmdebstrap makes on the first run. The root keeps apt's lists;
# the packages apt fetches for it stay in CACHE/archives, so later runs download nothing. Delete
# CACHE to start from the registry's current packages.
arm64_root_prepare() {
	local cache=$1 root=$2 mirror=${TARVIX_ARM64_MIRROR:-http://deb.debian.org}
	mkdir -p "$cache/archives/partial"
	if [ ! -f "$cache/bookworm-arm64.tar" ]; then
		echo "making the arm64 Debian 12 root in $cache (once)"
		mmdebstrap --arch=arm64 --variant=apt --format=tar --skip=cleanup/apt/lists bookworm \
			"$cache/bookworm-arm64.tar.part" "deb $mirror/debian bookworm main" \
			"deb $mirror/debian bookworm-updates main" "deb $mirror/debian-security bookworm-security main" ||
			return 1
		mv "$cache/bookworm-arm64.tar.part" "$cache/bookworm-arm64.tar"
	fi
	tar -C "$root" -xf "$cache/bookworm-arm64.tar" || return 1
	# Without the binfmt "F" flag the kernel looks for the interpreter inside the root.
	local qemu
	qemu=$(sed -n 's/^interpreter //p' /proc/sys/fs/binfmt_misc/qemu-aarch64)
	if ! grep -q '^flags:.*F' /proc/sys/fs/binfmt_misc/qemu-aarch64; then
		mkdir -p "$root$(dirname "$qemu")" && cp "$qemu" "$root$qemu"
	fi
	cp /etc/resolv.conf "$root/etc/resolv.conf"
	# A slave copy of /dev: unmounting it later must not unmount this machine's /dev/pts.
	mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" &&
		mount --bind "$cache/archives" "$root/var/cache/apt/archives"
}

# arm64_root_release ROOT: ends what runs in ROOT and unmounts it (safe to call twice).
arm64_root_release() {
	local root=$1 dir m
	for dir in /proc/[0-9]*; do
		if [ "$(readlink "$dir/root" 2>/dev/null)" = "$root" ]; then kill -9 "${dir#/proc/}" 2>/dev/null || true; fi
	done
	for m in var/cache/apt/archives dev proc; do
		if mountpoint -q "$root/$m"; then umount -R "$root/$m" || umount -lR "$root/$m" || true; fi
	done
}

# in_root COMMAND...: runs the command as root in the root that $ROOT names, with a clean environment.
in_root() {
	env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 chroot "${ROOT:?}" "$@"
}
