# Front door. `make` builds both, `make test` runs every test, `make run` boots the driver in OVMF.
.PHONY: all firmware host asan test test-host test-asan test-firmware run budget deps deps-qemu clean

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

test-host: host
	ctest --preset host

test-asan: asan
	ctest --preset asan

test-firmware: firmware deps-qemu
	@Platform/Ovmf/test.sh

test: firmware test-host test-asan test-firmware

run: firmware deps-qemu
	@Platform/Ovmf/run.sh

# Image size and start-up cost, as a report (not a test).
budget: firmware host
	@Tools/budget.sh

clean:
	rm -rf build
