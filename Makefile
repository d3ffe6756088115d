# Front door: `make run` serves on loopback, `make test` builds and runs every test.
# The builds themselves are CMake presets (CMakePresets.json), each in build/<preset>; the
# targets below are thin calls to them. Each stage of the tests runs through scripts/quietly:
# one line when it passes, its whole log (build/logs/STAGE.log) when it fails; V=1 shows
# everything as it comes.
LISTEN ?= 127.0.0.1:8080,[::1]:8080
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
BENCH_ARGS ?=
# The CPUs of the servers and of the load in `make bench` (default: the last two this process
# may use), passed to both of its scripts.
SERVER_CPU ?=
LOAD_CPU ?=
BENCH_CPUS := $(if $(SERVER_CPU),--server-cpu $(SERVER_CPU)) $(if $(LOAD_CPU),--load-cpu $(LOAD_CPU))
V ?= 0
export V

PREFIX ?= /usr/local
DESTDIR ?=
# The Debian architecture of the package and the image; another than this machine's is
# cross-built (`make package ARCH=arm64`), into a directory of its own.
NATIVE_ARCH := $(shell dpkg --print-architecture)
ARCH ?= $(NATIVE_ARCH)
PACKAGE_DIR := build/package$(if $(filter-out $(NATIVE_ARCH),$(ARCH)),-$(ARCH))
IMAGE_DIR := build/image
# Where the package test under systemd keeps the Debian tree it boots (tests/packaging/systemd_test.sh).
CONTAINER_CACHE ?= $(or $(QOR_SYSTEMD_TEST_CACHE),/var/cache/qor-imds/nspawn)
QUIETLY := scripts/quietly

.PHONY: all deps deps-package deps-cross deps-image run build install package image test \
	test-unit test-format test-shellcheck test-locks test-tidy test-asan test-tsan test-arm64 \
	test-image test-kubernetes test-prometheus coverage bench fuzz format clean

all: build

deps:
	@scripts/install-deps build

deps-package:
	@scripts/install-deps package

# Changes apt's configuration: adds the architecture (dpkg --add-architecture) for multiarch.
deps-cross:
	@CROSS_ARCH=$(if $(filter-out $(NATIVE_ARCH),$(ARCH)),$(ARCH),arm64) scripts/install-deps cross

deps-image:
	@scripts/install-deps image

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target qor-imds

# With the allocator's trim threshold the package's unit sets (doc/design.md, memory).
run: build
	GLIBC_TUNABLES=glibc.malloc.trim_threshold=131072 ./build/release/qor-imds -listen '$(LISTEN)'

# Installs the binary, the service unit, the manual page and the modules-load.d entry under
# $(DESTDIR)$(PREFIX) (the unit where systemd looks for units, see doc/operating.md).
install: deps
	cmake --preset release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build --preset release -j $(JOBS) --target qor-imds
	DESTDIR=$(DESTDIR) cmake --install build/release

# The Debian package, built from a copy of the tree so that dpkg-buildpackage writes its
# results into $(PACKAGE_DIR) rather than beside the checkout; lintian must find nothing.
package: $(if $(filter-out $(NATIVE_ARCH),$(ARCH)),deps-cross,deps-package)
	@$(QUIETLY) package$(if $(filter-out $(NATIVE_ARCH),$(ARCH)),-$(ARCH)) env JOBS=$(JOBS) scripts/build-package --host-arch $(ARCH) \
	  $(PACKAGE_DIR)
	@ls $(PACKAGE_DIR)/qor-imds_*.deb

# The container image of the package of ARCH (built first), from the Debian archive and this
# tree, nothing from a registry: podman knows it as localhost/qor-imds:<version> (-<arch> for a
# foreign one), and $(IMAGE_DIR) holds its OCI archive.
image: package deps-image
	@$(QUIETLY) image scripts/build-image --arch $(ARCH) $(PACKAGE_DIR) $(IMAGE_DIR)

# The quick checks first, then the package: the package tests of the sanitizer build inspect it
# and install it in a container. Then the fleet's stages: the arm64 package under qemu, the
# container image under podman, the Kubernetes manifest, the metrics under Prometheus; each says
# SKIP and why where its tool cannot run.
test: test-format test-shellcheck test-locks test-tidy package test-asan test-tsan test-arm64 \
	test-image test-kubernetes test-prometheus
# Only a test run that has just built the package registers the package test.
PACKAGE_TEST := -DQOR_PACKAGE_DIR=
test: PACKAGE_TEST := -DQOR_PACKAGE_DIR=$(CURDIR)/$(PACKAGE_DIR)

# The unit tests of the release build alone (the CTest label unit: the unit tests and the fuzz
# corpus replays), built first; not part of `make test`, which runs them under the sanitizers.
test-unit: deps
	@$(QUIETLY) --ctest test-unit sh -ec 'cmake --preset release; \
	  cmake --build --preset release-unit -j $(JOBS); ctest --preset release-unit -j $(JOBS)'

# The layout .clang-format describes, of every C and C++ source.
test-format: deps
	@$(QUIETLY) test-format sh -ec 'clang-format --dry-run -Werror \
	  $$(git ls-files --cached --others --exclude-standard "*.cc" "*.h" "*.c")'

# Every shell script, at shellcheck's warning level.
test-shellcheck: deps
	@$(QUIETLY) test-shellcheck sh -ec 'shellcheck -S warning $$(scripts/shell-scripts)'

# Everything built by clang with its thread-safety analysis, which checks the lock annotations
# (what each lock guards) and fails the build on a breach; then
# the unit tests of that build, which is the project's only clang-compiled one.
test-locks: deps
	@$(QUIETLY) --ctest test-locks sh -ec 'cmake --preset clang-locks; \
	  cmake --build --preset clang-locks -j $(JOBS); ctest --preset clang-locks -j $(JOBS)'

# clang-tidy over src/ and tests/ with the checks in .clang-tidy (tests/.clang-tidy for the
# tests), on the compile commands of the clang build above; any finding fails. Its "N warnings generated." lines count warnings in code it does not
# check (system headers, checks .clang-tidy leaves off); they are not findings.
test-tidy: test-locks
	@$(QUIETLY) test-tidy run-clang-tidy-14 -p build/clang-locks -j $(JOBS) -quiet '$(CURDIR)/(src|tests)/.*\.cc'

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps-package
	@$(QUIETLY) --ctest test-asan sh -ec 'cmake --preset asan $(PACKAGE_TEST); \
	  cmake --build --preset asan -j $(JOBS); ctest --preset asan -j $(JOBS)'

# Every test under ThreadSanitizer: the unit tests, and the end-to-end tests against a TSan
# build of the daemon. The test preset sets TSAN_OPTIONS: a report ends the process with status
# 66; the e2e harness also fails a test whose daemon wrote one.
test-tsan: deps
	@$(QUIETLY) --ctest test-tsan sh -ec 'cmake --preset tsan $(PACKAGE_TEST); \
	  cmake --build --preset tsan -j $(JOBS); ctest --preset tsan -j $(JOBS)'

# The arm64 package cross-built with its unit tests run under qemu-user, then its daemon's
# handshake under qemu, then its image, whose daemon serves under qemu too (scripts/test-arm64).
test-arm64: ARCH := arm64
test-arm64: deps-cross deps-image
	@$(QUIETLY) test-arm64 env JOBS=$(JOBS) scripts/test-arm64 build/package-arm64 $(IMAGE_DIR)

# The image under podman in a network namespace of the test's own (tests/packaging/image_test.sh).
test-image: image
	@$(QUIETLY) test-image sh -c 'tests/packaging/image_test.sh \
	  localhost/qor-imds:$$(dpkg-parsechangelog -S Version | sed "s/^[0-9]*://") || [ $$? -eq 77 ]'

# The DaemonSet, offline: the Kubernetes API's schema and the fields the deployment needs.
test-kubernetes:
	@scripts/install-deps kubernetes
	@$(QUIETLY) test-kubernetes sh -c 'tests/kubernetes/manifest_test.sh \
	  deploy/kubernetes/qor-imds.yaml build/kubernetes || [ $$? -eq 77 ]'

# The alert rules under promtool, and a Prometheus server of the test's own on loopback that
# scrapes a stand-in writing the daemon's families, then the daemon itself after a known mix of
# requests, and is checked to store what was sent (tests/prometheus/prometheus_test.sh); never
# the system's Prometheus service or its data.
test-prometheus:
	@scripts/install-deps prometheus
	@$(QUIETLY) test-prometheus sh -c 'cmake --preset release && \
	  cmake --build --preset release -j $(JOBS) --target metrics_target qor-imds && \
	  { tests/prometheus/prometheus_test.sh build/release/tests/metrics_target \
	      build/release/qor-imds build/prometheus || \
	    [ $$? -eq 77 ]; }'

# Line and branch coverage per file of src/ from the unit and end-to-end tests (clang's
# source-based coverage); not part of `make test`.
coverage:
	@scripts/install-deps coverage
	cmake --preset coverage
	cmake --build --preset coverage -j $(JOBS)
	scripts/coverage build/coverage

# The release build with the microbenchmarks, then every benchmark script; BENCH_ARGS reaches
# each of them (they all take --quick, --rounds N and --duration S).
bench:
	@scripts/install-deps bench
	cmake --preset release -DQOR_BENCH=ON
	cmake --build --preset release -j $(JOBS) --target qor-imds benchmarks
	bench/run.sh $(BENCH_CPUS) $(BENCH_ARGS)
	bench/syscalls.sh $(BENCH_CPUS) $(BENCH_ARGS)
	bench/fairness.sh $(BENCH_ARGS)
	bench/flood.sh $(BENCH_ARGS)

fuzz: deps
	JOBS=$(JOBS) fuzz/run.sh $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files --cached --others --exclude-standard '*.cc' '*.h' '*.c')

# What building and testing leave (doc/operating.md): the build folder; the Debian tree the package
# test under systemd caches (a few hundred MB, made again by the next `make test`), taken under
# that test's lock so that no run is making it; and the images of this version in podman's store
# (`make image`, the arm64 stage), which the next `make image` makes again. An image that a
# container still runs stays, named, rather than being taken from under it.
clean:
	rm -rf build
	@if [ -d '$(CONTAINER_CACHE)' ]; then \
	  flock -w 900 '$(CONTAINER_CACHE)/.lock' find '$(CONTAINER_CACHE)' -mindepth 1 -maxdepth 1 \
	    ! -name .lock -exec rm -rf --one-file-system -- {} + && \
	  echo 'emptied $(CONTAINER_CACHE)'; \
	fi
	@if command -v podman >/dev/null 2>&1; then \
	  version=$$(dpkg-parsechangelog -S Version | sed 's/^[0-9]*://'); \
	  for image in $$(podman images --format '{{.Repository}}:{{.Tag}}' \
	      --filter 'reference=localhost/qor-imds' | grep -E "^localhost/qor-imds:$$version(-[a-z0-9]+)?$$"); do \
	    if podman image rm "$$image" >/dev/null 2>&1; then echo "removed the image $$image"; \
	    else echo "kept the image $$image: a container uses it"; fi; \
	  done; \
	fi
