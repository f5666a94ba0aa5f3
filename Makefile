# Build, test, benchmark, demo, install and package entry points. Each target
# installs the Debian packages it needs first (only what is missing); on a
# machine without make, ./build.sh JOB does that and then runs this file.
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
PACKAGE_DIR ?= build-package
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

# ./build.sh has installed the packages already.
ifeq ($(DEPS_DONE),1)
DEPS = @true
else
DEPS = @./scripts/install-deps.sh
endif

.PHONY: all build deps test bench bench-hostile bench-server bench-trust demo asan tsan release install package check-install clean

all: build

deps:
	$(DEPS) build test server

# Everything: the programs, the tests, the local signing service, the benchmarks.
build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) -- --no-print-directory

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	@./bench/run.sh $(BUILD_DIR)
	@./bench/hostile.sh $(BUILD_DIR)
	@./bench/trust.sh $(BUILD_DIR)
	@./bench/server.sh $(BUILD_DIR)

# Only the signing server: signatures a second beside openssl speed, memory.
bench-server: build
	@./bench/server.sh $(BUILD_DIR)

# Only the hostile signature files: CPU, memory and operations per file.
bench-hostile: build
	@./bench/hostile.sh $(BUILD_DIR)

# Only the costs that grow with the number of trusted roots.
bench-trust: build
	@./bench/trust.sh $(BUILD_DIR)

# The demo builds only what it runs: the tool (the build of it that trusts
# build/trust/), tolvex-iso-verify and the local signing service; no test.
DEMO_TARGETS = tolvex-iso-sign-local tolvex-iso-verify-local tolvex-sign-service
demo: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(DEMO_TARGETS) -- --no-print-directory
	@./scripts/demo.sh $(BUILD_DIR)

asan:
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS=-DTOLVEX_ASAN=ON

tsan:
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS=-DTOLVEX_TSAN=ON

# The programs alone, for installation.
release:
	$(DEPS) build
	@cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) -- --no-print-directory

# Installs under $(DESTDIR)$(PREFIX); the trusted directory under $(DESTDIR).
install: release
	cmake --install $(RELEASE_DIR) --strip

package:
	$(DEPS) build package
	@./scripts/build-package.sh $(PACKAGE_DIR)

check-install:
	$(DEPS) build test package check
	@./scripts/check-install.sh

# Every build directory: build/, and build-*/ of the sanitizers, the
# fuzzers, the release and the package, whatever they are named here.
clean:
	rm -rf build build-*/ $(BUILD_DIR) $(RELEASE_DIR) $(PACKAGE_DIR)
