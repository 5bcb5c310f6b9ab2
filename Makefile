# pelmora: `make demo` renders the shipped demo session to a video,
# `make test` runs every test, `make package` builds the Debian package
# (pelmora_VERSION_amd64.deb in the build folder) and `make test-package`
# runs only its tests, `make fuzz` runs the fuzz targets (the palette
# reader, session loading, CSV import, parameter annotations) for
# FUZZ_SECONDS each. All install what is missing first.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 600

# GL tests and the demo need a display; use a virtual one when there is none.
XVFB := $(if $(DISPLAY),,xvfb-run -a -s "-screen 0 1920x1080x24")

.PHONY: all deps build demo demo-music demo-tracks test package test-package bench fuzz clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(XVFB) scripts/demo.sh $(BUILD)

demo-music: build
	$(XVFB) scripts/demo.sh $(BUILD) music

demo-tracks: build
	$(XVFB) scripts/demo.sh $(BUILD) tracks

test: build
	cd $(BUILD) && SDL_AUDIODRIVER=$${SDL_AUDIODRIVER:-dummy} $(XVFB) ctest --output-on-failure -j $(JOBS)

package: build
	cmake --build $(BUILD) --target package

# The package's fields, lintian, its programs unpacked and run, its manual
# pages, and the demo made from an install (also part of `make test`).
test-package: build
	cd $(BUILD) && SDL_AUDIODRIVER=$${SDL_AUDIODRIVER:-dummy} $(XVFB) ctest --output-on-failure -j $(JOBS) -L package

# Not part of `make test`: each target runs until FUZZ_SECONDS have passed
# or it finds a fault, which ends the run with its report.
fuzz: deps
	scripts/fuzz-qwp.sh $(FUZZ_SECONDS) $(BUILD)/fuzz
	JOBS=$(JOBS) scripts/fuzz.sh session $(FUZZ_SECONDS) $(BUILD)/fuzz-core
	JOBS=$(JOBS) scripts/fuzz.sh csv $(FUZZ_SECONDS) $(BUILD)/fuzz-core
	JOBS=$(JOBS) scripts/fuzz.sh params $(FUZZ_SECONDS) $(BUILD)/fuzz-core

bench: build
	$(XVFB) scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
