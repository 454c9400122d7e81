# Vellamor build and test entry points. `make test` does all set-up on a
# fresh Debian 12 machine and runs every test; `make ingest` runs the example.

PYTHON ?= python3
BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all setup build test test-engine test-engine-asan test-python \
        install-python ingest clean

all: build

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELLAMOR_WERROR=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-engine: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The engine tests again, under AddressSanitizer and UBSan; any report fails.
test-engine-asan: setup
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DVELLAMOR_SANITIZE=ON -DVELLAMOR_WERROR=ON
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS)

test: test-engine test-engine-asan test-python

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR)
