# The two entry points of the project. Both install what they need first:
# demo only what building and showing the tool takes, the rest what tests take.
.PHONY: demo test build bootstrap bootstrap-demo package fuzz-long clean

JOBS ?= $(shell nproc)

bootstrap:
	./scripts/bootstrap

bootstrap-demo:
	./scripts/bootstrap demo

build: bootstrap
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

# A first look at the tool without hardware.
demo: bootstrap-demo
	./scripts/demo

# Everything CI runs: unit and integration suites, the fuzz smoke run.
test: bootstrap
	./scripts/test

# The Debian package (build/release/package/tonvale_*.deb), from the release preset.
package: bootstrap
	./scripts/package

# A longer fuzz run: make fuzz-long SECONDS=3600
SECONDS ?= 3600
fuzz-long: bootstrap
	./scripts/fuzz $(SECONDS)

clean:
	rm -rf build
