# Front door: `make run` serves on loopback, `make test` builds and runs every test.
LISTEN ?= 127.0.0.1:8080,[::1]:8080
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
BENCH_ARGS ?=
CMAKE_WERROR := ON

PREFIX ?= /usr/local
DESTDIR ?=
PACKAGE_DIR := build/package

.PHONY: all deps deps-package run build install package test test-locks test-tidy test-asan test-tsan \
	coverage bench fuzz format clean

all: build

deps:
	@scripts/install-deps build

deps-package:
	@scripts/install-deps package

build/release/build.ninja build/release/Makefile: | deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQOR_BENCH=ON

build: deps build/release/Makefile
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/qor-imds -listen '$(LISTEN)'

# Installs the binary, the service unit, the manual page and the modules-load.d entry under
# $(DESTDIR)$(PREFIX) (the unit where systemd looks for units, see README).
install: deps
	cmake -S . -B build/install -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build build/install -j $(JOBS) --target qor-imds
	DESTDIR=$(DESTDIR) cmake --install build/install

# The Debian package, built from a copy of the tree so that dpkg-buildpackage writes its
# results into $(PACKAGE_DIR) rather than beside the checkout; lintian must find nothing.
package: deps-package
	JOBS=$(JOBS) scripts/build-package $(PACKAGE_DIR)

# The package is built first: the package tests inspect it and install it in a container.
test: test-locks test-tidy package test-asan test-tsan

# Everything built by clang with its thread-safety analysis, which checks the lock annotations
# (what each lock guards) and fails the build on a breach; then
# the unit tests of that build, which is the project's only clang-compiled one.
test-locks: deps
	CC=clang CXX=clang++ cmake -S . -B build/clang-locks -DCMAKE_BUILD_TYPE=Debug -DQOR_THREAD_SAFETY=ON -DQOR_WERROR=ON
	cmake --build build/clang-locks -j $(JOBS)
	./build/clang-locks/tests/unit_tests --gtest_brief=1

# clang-tidy over src/ with the checks in .clang-tidy, on the compile commands of the clang build
# above; any finding fails.
test-tidy: test-locks
	run-clang-tidy-14 -p build/clang-locks -j $(JOBS) -quiet '$(CURDIR)/src/.*\.cc'

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps-package
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=address -DQOR_WERROR=$(CMAKE_WERROR)
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)

# Every test under ThreadSanitizer: the unit tests, and the end-to-end tests against a TSan
# build of the daemon. A report ends the process with status 66; the e2e harness also fails a
# test whose daemon wrote one.
TSAN_OPTIONS_ALL := halt_on_error=1 exitcode=66 second_deadlock_stack=1
test-tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_SANITIZE=thread -DQOR_WERROR=$(CMAKE_WERROR)
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS='$(TSAN_OPTIONS_ALL)' ctest --output-on-failure -j $(JOBS)

# Line and branch coverage per file of src/ from the unit and end-to-end tests (clang's
# source-based coverage); not part of `make test`.
coverage:
	@scripts/install-deps coverage
	cmake -S . -B build/coverage -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DQOR_COVERAGE=ON -DQOR_WERROR=$(CMAKE_WERROR)
	cmake --build build/coverage -j $(JOBS) --target qor-imds unit_tests e2e_tests
	scripts/coverage build/coverage

bench: build
	@scripts/install-deps bench
	bench/run.sh $(BENCH_ARGS)
	bench/syscalls.sh

fuzz: deps
	fuzz/run.sh $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf build
