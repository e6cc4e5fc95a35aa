#!/usr/bin/env bash
# The real Linux serial drivers, without hardware: a small Linux guest under
# QEMU runs a static cardup against cardsim on this machine, through the
# guest kernel's 8250 driver (QEMU's 16550A), its ftdi_sio driver (QEMU's
# usb-serial device, an FT232 to the guest), and its cdc-acm and usb-serial
# generic drivers on the guest's own USB gadget (dummy_hcd with g_serial,
# whose ttyGS0 a virtio port joins to the card on the host). One boot runs
# every scenario with a card (tests/vm/scenarios.py), a second one, whose clock skips idle
# time, the one that waits out the trigger window; each is judged here
# from cardsim's report and flash image and from what the guest measured.
#
#   scripts/vm-test.sh                 every scenario but those run only when named
#                                      (acm-speed: a figure, see tests/vm/scenarios.py)
#   scripts/vm-test.sh NAME...         those scenarios only
#   scripts/vm-test.sh --list          the scenario names
#
# Installs what is missing with apt-get (qemu-system-x86, busybox-static,
# python3, xz-utils) and fails if it cannot: it never skips. The kernel is
# the Debian package that linux-image-amd64 depends on, fetched once into
# $VM_BUILD_DIR/cache (default build-vm/cache of the checkout; an absolute
# VM_BUILD_DIR can serve several checkouts) with its USB serial modules.
# The guests' consoles, the cards' logs, reports and flash images are kept
# in a directory under $TMPDIR after a failure (and with VM_KEEP=1).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
root=$PWD
vm=${VM_BUILD_DIR:-build-vm}
case "$vm" in /*) ;; *) vm=$root/$vm ;; esac  # relative to the checkout, or absolute
cache=$vm/cache
rig=$root/tests/vm/rig.py
# The modules the guest loads at boot, in this order (usbcore needs
# usb-common, ...): the USB host side and its serial drivers, the gadget
# side on dummy_hcd, the virtio port that carries the gadget's line.
modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio cdc-acm
    configfs udc-core libcomposite u_serial usb_f_acm usb_f_serial dummy_hcd
    virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio_console)
# Loaded by the scenarios, each with its own parameters (g_serial's use_acm).
later=(g_serial)

case "${1:-}" in
-h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for pkg in qemu-system-x86 busybox-static python3 xz-utils; do
    installed "$pkg" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== Installing ${missing[*]}"
    { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"; } ||
        die "cannot install ${missing[*]} with apt-get; the real-driver checks did not run"
fi
for tool in qemu-system-x86_64 python3 xz gzip cmake readelf dpkg-deb apt-get; do
    command -v "$tool" >/dev/null || die "$tool is missing"
done
busybox=/bin/busybox
readelf -l "$busybox" | grep -q 'program interpreter' && die "$busybox is not the static busybox"

if [ "${1:-}" = --list ]; then exec python3 "$rig" --list; fi
# A scenario name that is not known stops the run before anything is built.
python3 "$rig" --check "$@"

echo "== The guest kernel"
kpkg_of() { apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'; }
kpkg=$(kpkg_of)
if [ -z "$kpkg" ]; then
    apt-get update >/dev/null || die "apt-get update failed: cannot find the kernel package"
    kpkg=$(kpkg_of)
fi
[ -n "$kpkg" ] || die "no kernel package: apt-cache knows no linux-image-amd64"
kdir=$cache/$kpkg
have_modules() {
    local m
    for m in "${modules[@]}" "${later[@]}"; do [ -f "$kdir/mod/$m.ko" ] || return 1; done
}
# A cache made for a shorter list of modules is made again.
if [ ! -f "$kdir/ready" ] || ! have_modules; then
    echo "   fetching $kpkg into $kdir"
    rm -rf "$kdir"
    mkdir -p "$kdir/deb"
    # Package lists older than the archive name a version it no longer has.
    (cd "$kdir/deb" && { apt-get download "$kpkg" || { apt-get update >/dev/null && apt-get download "$kpkg"; }; }) ||
        die "apt-get download $kpkg failed"
    dpkg-deb -x "$kdir"/deb/*.deb "$kdir/unpacked" || die "dpkg-deb could not unpack $kpkg"
    mkdir -p "$kdir/mod"
    cp "$kdir"/unpacked/boot/vmlinuz-* "$kdir/vmlinuz"
    for m in "${modules[@]}" "${later[@]}"; do
        ko=$(find "$kdir/unpacked/lib/modules" -name "$m.ko*" | head -n 1)
        [ -n "$ko" ] || die "$kpkg has no module $m"
        # busybox insmod does not read compressed modules.
        case "$ko" in
        *.ko.xz) xz -dc "$ko" >"$kdir/mod/$m.ko" ;;
        *.ko) cp "$ko" "$kdir/mod/$m.ko" ;;
        *) die "module $ko: a compression that the rig does not unpack" ;;
        esac
    done
    rm -rf "$kdir/deb" "$kdir/unpacked"
    touch "$kdir/ready"
fi
echo "   $kpkg"

echo "== Building cardsim and cardfw ($vm/host) and a static cardup and line probe for the guest ($vm/static)"
build_into "$vm/host" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARDUP_TESTS=OFF -- cardsim cardfw >/dev/null
build_into "$vm/static" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARDUP_TESTS=OFF \
    -DCMAKE_EXE_LINKER_FLAGS=-static -- cardup >/dev/null
# The guest's probe of a line (low latency flag, output queue, CTS).
${CXX:-c++} -std=c++17 -O1 -Wall -Wextra -Werror -static -o "$vm/static/lineprobe" tests/vm/lineprobe.cpp ||
    die "the guest's line probe did not build"
for prog in cardup lineprobe; do
    readelf -l "$vm/static/$prog" | grep -q 'program interpreter' && die "the guest's $prog is not static"
done
cardfw=$vm/host/cardfw

echo "== The guest's initramfs"
stage=$vm/initramfs
images=$vm/images
rm -rf "$stage" "$images"
mkdir -p "$stage"/{bin,dev,proc,sys,tmp,mod,fw} "$images"
cp "$busybox" "$stage/bin/busybox"
cp "$vm/static/cardup" "$vm/static/lineprobe" "$stage/bin/"
cp tests/vm/init "$stage/init"
chmod +x "$stage/init"
for m in "${modules[@]}" "${later[@]}"; do cp "$kdir/mod/$m.ko" "$stage/mod/"; done
printf '%s\n' "${modules[@]}" >"$stage/mod/order"
# Users for the runs without root: tech in the group of serial devices
# (dialout, as udev gives it on Debian), visitor not.
mkdir -p "$stage/etc"
printf '%s\n' 'root:x:0:0:root:/:/bin/sh' 'tech:x:1000:1000:tech:/tmp:/bin/sh' \
    'visitor:x:1001:1001:visitor:/tmp:/bin/sh' >"$stage/etc/passwd"
printf '%s\n' 'root:x:0:' 'dialout:x:20:tech' 'tech:x:1000:' 'visitor:x:1001:' >"$stage/etc/group"
# The two fixture sets (loader 1.1.0, operation code 1.2.0, random images):
# group 1 with the operation code as hex records, group 2 as one image.
# Both fill the 4096-byte work space a few times over; cardfw writes what
# the card's flash must hold after each download.
fw_set() { "$cardfw" set --dir="$stage/fw" --loader-size=3000 "$@" >/dev/null; }
fw_set --group=1 --loader-prefix=qm --opcode-prefix=qm --opcode-size=10000 --flash-out="$images/group1.flash"
fw_set --group=2 --loader-prefix=nm --opcode-prefix=nm --opcode-size=12000 --form=image \
    --flash-out="$images/group2.flash"
(cd "$stage" && find . | "$busybox" cpio -o -H newc 2>/dev/null | gzip -1 >"$vm/initramfs.gz")

echo "== The scenarios"
work=$(mktemp -d "${TMPDIR:-/tmp}/cardup-vm-XXXXXX")
status=0
python3 "$rig" --kernel="$kdir/vmlinuz" --initrd="$vm/initramfs.gz" --cardsim="$vm/host/cardsim" \
    --images="$images" --work="$work" "$@" || status=$?
if [ "$status" -eq 0 ] && [ -z "${VM_KEEP:-}" ]; then
    rm -rf "$work"
else
    echo "vm-test: the guest's console, the cards' logs and reports are in $work" >&2
fi
exit "$status"
