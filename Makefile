# Build, test, benchmark and demo entry points. Each target installs the
# Debian packages it needs first (only what is missing).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build deps test bench bench-hostile demo asan tsan clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) -- --no-print-directory

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	@./bench/run.sh $(BUILD_DIR)
	@./bench/hostile.sh $(BUILD_DIR)

# Only the hostile signature files: CPU, memory and operations per file.
bench-hostile: build
	@./bench/hostile.sh $(BUILD_DIR)

demo: build
	@./scripts/demo.sh $(BUILD_DIR)

asan:
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS=-DTOLVEX_ASAN=ON

tsan:
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS=-DTOLVEX_TSAN=ON

clean:
	rm -rf build build-asan build-tsan
