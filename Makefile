# Two commands for a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps web unit integration e2e clean

deps:
	@bash scripts/install-deps.sh
	@bash scripts/install-web.sh

web: deps
	@bash scripts/build-web.sh

build: web
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@ninja -C $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/pelmor

test: build
	@bash scripts/run-tests.sh

clean:
	rm -rf $(BUILD) build-* web/dist
bench:: ; @bash bench/run  # "::" runs it although the folder bench/ exists
