# Front door. `make` builds both, `make test` runs every test, `make run` boots the driver in OVMF.
.PHONY: all firmware host asan test test-host test-asan test-firmware test-linux run budget compare deps deps-qemu ovmf-image clean

JOBS ?= $(shell nproc)

# cmake --build runs make below this one; its directory lines are only noise here.
MAKEFLAGS += --no-print-directory

all: firmware host

deps:
	@Tools/install-deps.sh

deps-qemu:
	@Tools/install-deps.sh qemu

firmware: deps
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware -j $(JOBS)

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

# The host suites also test the QEMU runners, so they need QEMU and the firmware packages.
test-host: host deps-qemu
	ctest --preset host

test-asan: asan deps-qemu
	ctest --preset asan

# Debian's OVMF code image with the driver's firmware file in its DXE volume.
OVMF_CODE := /usr/share/OVMF/OVMF_CODE_4M.fd
OVMF_IMAGE := build/ovmf/OVMF_CODE_4M.tarnel.fd
OVMF_FILES := build/firmware/TarnelDxe.ffs build/firmware/TarnelPlatformMenu.ffs

ovmf-image: firmware deps-qemu
	@$(MAKE) -s $(OVMF_IMAGE)

$(OVMF_IMAGE): $(OVMF_CODE) $(OVMF_FILES) Tools/FirmwareVolume/fvtool.py Tools/FirmwareVolume/ffs.py
	@python3 Tools/FirmwareVolume/fvtool.py --input $(OVMF_CODE) --output $@ $(OVMF_FILES)

test-firmware: ovmf-image
	@Platform/Ovmf/test.sh
	@python3 Platform/Ovmf/run_test.py
	@Platform/UBoot/test.sh

# Linux under OVMF with the driver: apeiconfig on efivarfs, boot by boot (Platform/Linux).
test-linux: ovmf-image host
	@Platform/Linux/test.sh

test: firmware test-host test-asan test-firmware test-linux

# Options go through ARGS, e.g. make run ARGS=--fresh (Platform/Ovmf/run.sh --help lists them).
run: ovmf-image
	@Platform/Ovmf/run.sh $(ARGS)

# Image size and start-up cost, as a report (not a test); the start-up is counted on a host build
# whose module is optimised as in the firmware.
budget: firmware
	@cmake --preset optimised >/dev/null
	@cmake --build --preset optimised -j $(JOBS) --target TarnelBoot
	@Tools/budget.sh

# The module of revision BASE against the working tree's, through the same situations on the
# emulator: make compare BASE=main prints every difference in behaviour (Tools/compare.sh).
compare: deps
	@test -n "$(BASE)" || { echo "usage: make compare BASE=<revision>" >&2; exit 2; }
	@JOBS=$(JOBS) Tools/compare.sh $(BASE)

clean:
	rm -rf build
