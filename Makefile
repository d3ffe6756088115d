# Front door: `make run` serves on loopback, `make test` builds and runs every test.
# The builds themselves are CMake presets (CMakePresets.json), each in build/<preset>; the
# targets below are thin calls to them.
LISTEN ?= 127.0.0.1:8080,[::1]:8080
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
BENCH_ARGS ?=

PREFIX ?= /usr/local
DESTDIR ?=
PACKAGE_DIR := build/package

.PHONY: all deps deps-package run build install package test test-format test-shellcheck \
	test-locks test-tidy test-asan test-tsan coverage bench fuzz format clean

all: build

deps:
	@scripts/install-deps build

deps-package:
	@scripts/install-deps package

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target qor-imds

run: build
	./build/release/qor-imds -listen '$(LISTEN)'

# Installs the binary, the service unit, the manual page and the modules-load.d entry under
# $(DESTDIR)$(PREFIX) (the unit where systemd looks for units, see README).
install: deps
	cmake --preset release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build --preset release -j $(JOBS) --target qor-imds
	DESTDIR=$(DESTDIR) cmake --install build/release

# The Debian package, built from a copy of the tree so that dpkg-buildpackage writes its
# results into $(PACKAGE_DIR) rather than beside the checkout; lintian must find nothing.
package: deps-package
	JOBS=$(JOBS) scripts/build-package $(PACKAGE_DIR)

# The quick checks first, then the package: the package tests of the sanitizer build inspect it
# and install it in a container.
test: test-format test-shellcheck test-locks test-tidy package test-asan test-tsan
# Only a test run that has just built the package registers the package test.
PACKAGE_TEST := -DQOR_PACKAGE_DIR=
test: PACKAGE_TEST := -DQOR_PACKAGE_DIR=$(CURDIR)/$(PACKAGE_DIR)

# The layout .clang-format describes, of every C and C++ source.
test-format: deps
	clang-format --dry-run -Werror $$(git ls-files --cached --others --exclude-standard '*.cc' '*.h' '*.c')

# Every shell script, at shellcheck's warning level.
test-shellcheck: deps
	shellcheck -S warning $$(scripts/shell-scripts)

# Everything built by clang with its thread-safety analysis, which checks the lock annotations
# (what each lock guards) and fails the build on a breach; then
# the unit tests of that build, which is the project's only clang-compiled one.
test-locks: deps
	cmake --preset clang-locks
	cmake --build --preset clang-locks -j $(JOBS)
	ctest --preset clang-locks -j $(JOBS)

# clang-tidy over src/ with the checks in .clang-tidy, on the compile commands of the clang build
# above; any finding fails.
test-tidy: test-locks
	run-clang-tidy-14 -p build/clang-locks -j $(JOBS) -quiet '$(CURDIR)/src/.*\.cc'

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps-package
	cmake --preset asan $(PACKAGE_TEST)
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Every test under ThreadSanitizer: the unit tests, and the end-to-end tests against a TSan
# build of the daemon. The test preset sets TSAN_OPTIONS: a report ends the process with status
# 66; the e2e harness also fails a test whose daemon wrote one.
test-tsan: deps
	cmake --preset tsan $(PACKAGE_TEST)
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Line and branch coverage per file of src/ from the unit and end-to-end tests (clang's
# source-based coverage); not part of `make test`.
coverage:
	@scripts/install-deps coverage
	cmake --preset coverage
	cmake --build --preset coverage -j $(JOBS)
	scripts/coverage build/coverage

# The release build with the microbenchmarks.
bench:
	@scripts/install-deps bench
	cmake --preset release -DQOR_BENCH=ON
	cmake --build --preset release -j $(JOBS) --target qor-imds benchmarks
	bench/run.sh $(BENCH_ARGS)
	bench/syscalls.sh
	bench/fairness.sh

fuzz: deps
	fuzz/run.sh $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files --cached --others --exclude-standard '*.cc' '*.h' '*.c')

clean:
	rm -rf build
