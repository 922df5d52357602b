# Front door. `make` builds both, `make test` runs every test, `make run` boots the driver in OVMF.
.PHONY: all firmware host asan test test-host test-asan test-firmware test-linux fidelity run budget compare mutate
.PHONY: deps deps-qemu ovmf-image secure-boot clean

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

# The same for OVMF's Secure Boot build (variables behind SMM): the volume is trusted as it is, so
# the driver in it runs unsigned under enforcement.
SECBOOT_CODE := /usr/share/OVMF/OVMF_CODE_4M.secboot.fd
SECBOOT_IMAGE := build/ovmf/OVMF_CODE_4M.secboot.tarnel.fd

ovmf-image: firmware deps-qemu
	@$(MAKE) -s $(OVMF_IMAGE) $(SECBOOT_IMAGE)

$(OVMF_IMAGE): $(OVMF_CODE) $(OVMF_FILES) Tools/FirmwareVolume/fvtool.py Tools/FirmwareVolume/ffs.py
	@python3 Tools/FirmwareVolume/fvtool.py --input $(OVMF_CODE) --output $@ $(OVMF_FILES)

$(SECBOOT_IMAGE): $(SECBOOT_CODE) $(OVMF_FILES) Tools/FirmwareVolume/fvtool.py Tools/FirmwareVolume/ffs.py
	@python3 Tools/FirmwareVolume/fvtool.py --input $(SECBOOT_CODE) --output $@ $(OVMF_FILES)

# Secure Boot test keys of our own (PK, KEK, db, and one no store trusts), made once per build
# directory and never committed; enrolled offline into a copy of OVMF's empty store; the harness
# and the driver signed with them and with Debian's snakeoil key (the db key of
# OVMF_VARS_4M.snakeoil.fd, whose passphrase is "snakeoil": sbsign would ask for it on a terminal).
SB := build/secureboot
SB_VARS := /usr/share/OVMF/OVMF_VARS_4M.fd
SB_SNAKEOIL := /usr/share/ovmf/PkKek-1-snakeoil
SB_STORE := $(SB)/OVMF_VARS_4M.tarnel-keys.fd
SB_SIGNED := $(foreach image,TarnelHarness TarnelDxe,$(foreach key,db snakeoil untrusted,$(SB)/$(image).$(key).efi))

secure-boot: firmware deps-qemu
	@$(MAKE) -s $(SB_STORE) $(SB_SIGNED)

# Kept once made: a key made anew would no longer match the store enrolled with the old one.
.PRECIOUS: $(SB)/keys/%.crt

$(SB)/keys/%.crt:
	@mkdir -p $(@D)
	@openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=TarnelDxe test $* key/" \
	  -keyout $(@D)/$*.key -out $@ 2>/dev/null

$(SB)/keys/snakeoil.crt: $(SB_SNAKEOIL).pem $(SB_SNAKEOIL).key
	@mkdir -p $(@D)
	@openssl rsa -passin pass:snakeoil -in $(SB_SNAKEOIL).key -out $(@D)/snakeoil.key 2>/dev/null
	@cp $(SB_SNAKEOIL).pem $@

$(SB_STORE): $(SB_VARS) $(SB)/keys/PK.crt $(SB)/keys/KEK.crt $(SB)/keys/db.crt Tools/SecureBoot/enroll.py
	@python3 Tools/SecureBoot/enroll.py --input $(SB_VARS) --output $@ \
	  --pk $(SB)/keys/PK.crt --kek $(SB)/keys/KEK.crt --db $(SB)/keys/db.crt

$(SB)/TarnelHarness.%.efi: build/firmware/TarnelHarness.efi $(SB)/keys/%.crt
	@sbsign --key $(SB)/keys/$*.key --cert $(SB)/keys/$*.crt --output $@ $< 2>/dev/null

$(SB)/TarnelDxe.%.efi: build/firmware/TarnelDxe.efi $(SB)/keys/%.crt
	@sbsign --key $(SB)/keys/$*.key --cert $(SB)/keys/$*.crt --output $@ $< 2>/dev/null

test-firmware: ovmf-image secure-boot
	@Platform/Ovmf/test.sh
	@python3 Platform/Ovmf/run_test.py
	@Platform/UBoot/test.sh

# Linux under OVMF with the driver: apeiconfig on efivarfs, boot by boot (Platform/Linux).
test-linux: ovmf-image host
	@Platform/Linux/test.sh

# The fidelity catalogue on the emulator, in OVMF and in U-Boot, compared (docs/fidelity.md): every
# difference must be listed in Tools/Fidelity/known-differences.txt.
fidelity: firmware host deps-qemu
	@python3 Tools/Fidelity/fidelity.py

test: firmware test-host test-asan test-firmware test-linux fidelity

# Options go through ARGS, e.g. make run ARGS=--fresh (Platform/Ovmf/run.sh --help lists them).
run: ovmf-image secure-boot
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

# One small fault at a time in the module's sources, each built and run through the host suite in
# scratch trees under build/mutate; not part of make test (docs/mutation.md). Options:
# SEED, COUNT (a sample), FILES (a path regex), OPS, MUTANT (one, with its output), TESTS, ALL=1,
# PRESET=asan (the sanitizer build), SURVIVORS=build/mutate/report.txt (an earlier run's survivors).
# It uses 4 cores unless JOBS is given.
MUTATE_JOBS = $(if $(filter file,$(origin JOBS)),4,$(JOBS))
mutate: deps
	@python3 Tools/Mutate/mutate.py --jobs $(MUTATE_JOBS) $(if $(SEED),--seed $(SEED)) \
	  $(if $(COUNT),--count $(COUNT)) $(if $(FILES),--files '$(FILES)') $(if $(OPS),--ops '$(OPS)') \
	  $(if $(MUTANT),--mutant '$(MUTANT)') $(if $(TESTS),--tests '$(TESTS)') $(if $(ALL),--all-tests) \
	  $(if $(PRESET),--preset $(PRESET)) $(if $(SURVIVORS),--survivors '$(SURVIVORS)')

clean:
	rm -rf build
