#!/bin/busybox sh
# /init of the Linux scenarios' initramfs: runs the step named on the kernel command line
# (tarnel.step=NAME) against ApeiConfig, prints what it saw as TARNEL-RESULT lines on the serial
# console, and powers off (QEMU ends with status 0).
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys

VAR=/sys/firmware/efi/efivars/ApeiConfig-5d8a3d77-98c5-4548-b168-e516f936c310

result () { echo "TARNEL-RESULT $*"; }

# A command's exit status, then each line it printed.
run () {
  name=$1
  shift
  out=$("$@" 2>&1)
  result "$name status=$?"
  echo "$out" | while IFS= read -r line; do
    [ -n "$line" ] && result "$name-out $line"
  done
}

# The variable's file as Linux shows it: attributes and data, and its immutable flag.
record () {
  if [ -e "$VAR" ]; then
    result "$1 bytes=$(hexdump -v -e '/1 "%02x "' "$VAR") flags=$(efivar flags "$VAR")"
  else
    result "$1 bytes=none"
  fi
}

# Debian builds efivarfs as a module; /lib/modules/order lists it after what it needs.
mount_efivarfs () {
  for module in $(cat /lib/modules/order); do
    insmod "/lib/modules/$module" || result "insmod failed=$module"
  done
  mount -t efivarfs efivarfs /sys/firmware/efi/efivars || result "mount failed=efivarfs"
}

step=$(sed -n 's/.*tarnel\.step=\([^ ]*\).*/\1/p' /proc/cmdline)
result "linux step=$step uptime=$(cut -d' ' -f1 /proc/uptime)"
case "$step" in
  read-and-set)
    run unmounted apeiconfig show
    mount_efivarfs
    record first
    run json apeiconfig show --json
    run set apeiconfig set "APEI Support=Disable" "APEI Error Injection=MEMORY_UE_FATAL" \
        "Defrag Level=ROM Space under 1/2" "APEI UEFI Revision=UEFI 2.3.1"
    record after-set
    ;;
  refusals)
    mount_efivarfs
    record kept
    run bad-value apeiconfig set "Defrag Level=7"
    record after-bad-value
    run not-root su -s /bin/sh -c 'apeiconfig set "Defrag Level=1"' nobody
    record after-not-root
    run attributes-3 efivar write "$VAR" 3 01 00 00 00 00
    record after-attributes-3
    run attributes-6 efivar write "$VAR" 6 01 00 00 00 00
    record after-attributes-6
    run raw-invalid efivar write "$VAR" 7 02 00 00 00 00
    record after-raw-invalid
    run show apeiconfig show
    ;;
  repair)
    mount_efivarfs
    record left
    run set-refused apeiconfig set "Defrag Level=1"
    record after-set-refused
    run reset apeiconfig reset
    record after-reset
    ;;
  delete)
    mount_efivarfs
    run delete apeiconfig delete
    record after-delete
    run show apeiconfig show
    ;;
  recreated)
    mount_efivarfs
    record recreated
    ;;
esac
result "linux done uptime=$(cut -d' ' -f1 /proc/uptime)"
echo "TARNEL-DONE step=$step"
poweroff -f
