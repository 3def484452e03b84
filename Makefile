# The front door. `make run` starts the service, `make test` installs what is
# missing, builds under the sanitizers and runs the whole suite.
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
BUILD     ?= build
TESTBUILD ?= build/sanitize
TSANBUILD ?= build/tsan
FUZZBUILD ?= build/fuzz
FUZZ_SECONDS ?= 60
SMOKE_SECONDS ?= 10
CMAKE_FLAGS ?=

.PHONY: all deps build run demo package cross-build static peersim image image-test reproducible arm64-test test \
	test-sanitize test-tsan bench fuzz-build fuzz fuzz-smoke format format-check clean \
	prometheus-check naming-check systemd-test chaos

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVANE_TESTS=OFF $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target lumivane

# The demo: the service with the bundled configuration, and the peer simulator
# playing the publisher and the information system on loopback. Ctrl-C stops both.
DEMO_UNIT ?= 4711
run: build
	cmake --build $(BUILD) -j $(JOBS) --target peersim
	QELO_RSU_VRX_TYPE=DMQ QELO_RSU_NR=$(DEMO_UNIT) \
		LUMIVANE_BIN=$(BUILD)/lumivane PEERSIM_BIN=$(BUILD)/peersim bash scripts/demo

# The same demo, stopping by itself after DEMO_SECONDS.
DEMO_SECONDS ?= 20
demo: build
	cmake --build $(BUILD) -j $(JOBS) --target peersim
	QELO_RSU_VRX_TYPE=DMQ QELO_RSU_NR=$(DEMO_UNIT) DEMO_SECONDS=$(DEMO_SECONDS) \
		LUMIVANE_BIN=$(BUILD)/lumivane PEERSIM_BIN=$(BUILD)/peersim bash scripts/demo

# The Debian package, build/package/lumivane_<version>_<arch>.deb. With
# ARCH=arm64 (any architecture with a packaging/toolchain-ARCH.cmake) it is
# cross-built in build/ARCH: build/ARCH/package/lumivane_<version>_arm64.deb.
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
ARCH      ?= $(NATIVE_ARCH)
CROSSBUILD ?= build/$(ARCH)
# The package's archive members take their modes from the files cpack
# writes, so it runs under a fixed umask (make reproducible).
ifeq ($(ARCH),$(NATIVE_ARCH))
package: build
	cd $(BUILD) && umask 022 && cpack -G DEB -B $(CURDIR)/$(BUILD)/package
	@ls -1 $(BUILD)/package/*.deb
else
package: cross-build
	cd $(CROSSBUILD) && umask 022 && cpack -G DEB -B $(CURDIR)/$(CROSSBUILD)/package
	@ls -1 $(CROSSBUILD)/package/*_$(ARCH).deb
endif

# The service cross-built for ARCH (Release, no tests). cpack then packages
# what this built, without building the tree's other targets for ARCH.
cross-build:
	@bash scripts/install-deps $(ARCH)
	cmake -S . -B $(CROSSBUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/packaging/toolchain-$(ARCH).cmake \
		-DCMAKE_BUILD_TYPE=Release -DLUMIVANE_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON $(CMAKE_FLAGS)
	cmake --build $(CROSSBUILD) -j $(JOBS) --target lumivane

# The peer simulator alone, for the smoke tests of the image and the arm64 package.
peersim: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target peersim

# The static flavour: one self-contained binary (glibc, libstdc++, OpenSSL,
# nghttp2, libyaml, Boost.JSON and fmt linked in; link-time optimisation,
# unused sections dropped), built in build/static-ARCH and packed with its
# default configuration as build/static-ARCH/lumivane-<version>-linux-ARCH.tar.gz.
# ARCH=arm64 cross-links it with Debian's cross compiler and arm64 archives.
# It is static-pie (loaded at a random address); STATIC_PIE=OFF gives a
# fixed-address executable, a little cheaper to start (README).
STATIC_PIE ?= ON
STATICBUILD ?= build/static-$(ARCH)
ifeq ($(ARCH),$(NATIVE_ARCH))
STATIC_TOOLCHAIN :=
STATIC_DEPS :=
else
STATIC_TOOLCHAIN := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/packaging/toolchain-$(ARCH).cmake
STATIC_DEPS := $(ARCH)
endif
static:
	@bash scripts/install-deps $(STATIC_DEPS)
	cmake -S . -B $(STATICBUILD) $(STATIC_TOOLCHAIN) -DCMAKE_BUILD_TYPE=Release -DLUMIVANE_TESTS=OFF \
		-DLUMIVANE_STATIC=ON -DLUMIVANE_STATIC_PIE=$(STATIC_PIE) -DLUMIVANE_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(STATICBUILD) -j $(JOBS) --target lumivane
	bash scripts/tarball $(STATICBUILD) $(ARCH)

# Every date inside a release artefact (the tarball's and the package's
# members, the image's files and history) is the last commit's, so that one
# commit builds to the same bytes at any time (make reproducible).
COMMIT_EPOCH := $(shell git log -1 --format=%ct 2>/dev/null)
ifneq ($(COMMIT_EPOCH),)
package static image: export SOURCE_DATE_EPOCH ?= $(COMMIT_EPOCH)
endif

# The container images localhost/lumivane:<version>-ARCH for amd64 and arm64,
# each FROM scratch with that architecture's static binary, the CA
# certificates, the unprivileged user and the default configuration, built
# with buildah; and the image index localhost/lumivane:<version> (and :latest)
# naming both, so that the tag resolves to the puller's architecture.
IMAGE ?= localhost/lumivane
IMAGE_ARCHES ?= amd64 arm64
# Every architecture's packages come first: the arm64 libraries must be the
# same versions as the host's, so installing them can upgrade the host's libc
# and OpenSSL archives, and a binary linked before that would not match one
# linked after it (make reproducible).
image:
	@bash scripts/install-deps image $(filter-out $(NATIVE_ARCH),$(IMAGE_ARCHES))
	for a in $(IMAGE_ARCHES); do $(MAKE) static ARCH=$$a STATICBUILD=build/static-$$a || exit 1; done
	IMAGE=$(IMAGE) bash scripts/image $(IMAGE_ARCHES:%=build/static-%)

# The index's entry for this host run by podman from the tag against the
# peer simulator on loopback; then its arm64 entry, by podman under binfmt
# where the machine has it, else from the image's file tree under qemu-user.
image-test: image peersim
	bash packaging/smoke_test.sh image $(IMAGE):latest $(BUILD)/peersim
	bash packaging/smoke_test.sh image-arm64 $(IMAGE):latest $(BUILD)/peersim

# Two builds of the commit, in two build directories under REPRODIR at two
# times (with another umask and time zone), compared byte for byte: the
# static tarball, the image index with its images and layers, the Debian
# package (REPRO_ITEMS chooses). Where they differ, diffoscope says how.
# Nothing comes from the compiler cache unless REPRO_CCACHE=1. REPRO_REUSE=1
# takes the tree's own build directories (brought up to date) as the first
# build, so that after `make image` only one more build runs (CI).
REPRODIR ?= build/repro
REPRO_ITEMS ?= tarball image deb
REPRO_REUSE ?= 0
reproducible:
	@bash scripts/install-deps reproducible
	IMAGE_ARCHES="$(IMAGE_ARCHES)" REPRO_REUSE=$(REPRO_REUSE) \
		bash scripts/reproducible $(REPRODIR) $(REPRO_ITEMS)

# The arm64 package: its Depends, and its binary under qemu-user: the usage
# text and the road against the (native) peer simulator.
arm64-test: peersim
	$(MAKE) package ARCH=arm64
	bash packaging/smoke_test.sh arm64 $$(ls -1 build/arm64/package/*_arm64.deb | tail -1) $(BUILD)/peersim

# The package under a real systemd: a Debian 12 root (made once by
# debootstrap and kept in SYSTEMD_ROOT) booted with systemd-nspawn, the .deb
# installed there with apt, then start, road, journal, watchdog, crash, stop
# and a broken configuration under the unit's confinement. Needs root.
SYSTEMD_ROOT ?= $(BUILD)/systemd-root
systemd-test: package peersim
	@bash scripts/install-deps systemd
	bash tests/systemd/systemd_test.sh $$(ls -1 $(BUILD)/package/*_$(NATIVE_ARCH).deb | tail -1) \
		$(BUILD)/peersim $(SYSTEMD_ROOT)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, a
# short pass of every fuzz target, then the concurrent tests under
# ThreadSanitizer. A run that finds no test fails, and so does one that
# skipped a test tests/allowed-skips does not name.
test: test-sanitize fuzz-smoke test-tsan

test-sanitize: deps
	cmake -S . -B $(TESTBUILD) -DCMAKE_BUILD_TYPE=Debug -DLUMIVANE_WERROR=ON -DLUMIVANE_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(TESTBUILD) -j $(JOBS)
	cd $(TESTBUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 300 --no-tests=error --output-junit ctest-junit.xml
	python3 tests/check-skips $(TESTBUILD)/ctest-junit.xml

# The metrics exposition against Debian's Prometheus server: the service and
# the peer simulator on loopback, scraped every second, the counters read back
# through the query API; promtool checks the exposition and the alert rules.
prometheus-check: build peersim
	@bash scripts/install-deps prometheus
	bash tests/e2e/prometheus_check.sh $(BUILD)/lumivane $(BUILD)/peersim

# The chaos run: the sanitizer build of the service among faults a seed
# schedules (tools/chaos/chaos.py and the modules beside it; README: Chaos). A fresh seed each time
# unless SEED is given; the run prints its seed, and SEED=... replays it.
SECONDS ?= 180
SEED ?=
CHAOS_ARGS ?=
chaos:
	cmake --build $(TESTBUILD) -j $(JOBS) --target lumivane chaos_net chaos_it peersim
	python3 tools/chaos/chaos.py --build $(TESTBUILD) --seconds $(SECONDS) \
		$(if $(SEED),--seed $(SEED)) $(CHAOS_ARGS)

# The concurrent tests again under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(TSANBUILD) -DCMAKE_BUILD_TYPE=Debug -DLUMIVANE_WERROR=ON -DLUMIVANE_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSANBUILD) -j $(JOBS) --target concurrent_tests
	cd $(TSANBUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 300 --no-tests=error --output-junit ctest-junit.xml \
		-L concurrent
	python3 tests/check-skips $(TSANBUILD)/ctest-junit.xml

# Benchmarks: the Google Benchmark programs, the load test of the service
# against nginx with wrk, then the start-up costs of the package's binary
# beside the static one as the tarball ships it (stripped).
BENCHBUILD ?= build/bench
bench: build static
	@bash scripts/install-deps bench
	cmake -S . -B $(BENCHBUILD) -DCMAKE_BUILD_TYPE=Release -DLUMIVANE_TESTS=OFF -DLUMIVANE_BENCH=ON
	cmake --build $(BENCHBUILD) -j $(JOBS)
	for b in $(BENCHBUILD)/bench/*_bench; do $$b; done
	bash bench/load/run.sh $(BUILD)/lumivane $$(ls -1 $(STATICBUILD)/tarball/*/bin/lumivane | tail -1)

# libFuzzer targets under AddressSanitizer and UndefinedBehaviorSanitizer,
# each run FUZZ_SECONDS on a copy of its corpus.
fuzz-build:
	@bash scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVANE_FUZZ=ON -DLUMIVANE_TESTS=OFF -DLUMIVANE_WERROR=ON
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	fuzz/run $(abspath $(FUZZBUILD)) $(FUZZ_SECONDS)

# A short pass for CI: every target SMOKE_SECONDS on a copy of its corpus;
# fails on the first input that breaks a property or a sanitizer.
fuzz-smoke: fuzz-build
	FUZZ_FLAGS=-timeout=10 fuzz/run $(abspath $(FUZZBUILD)) $(SMOKE_SECONDS)

# The tree's C++ sources follow .clang-format: `make format` rewrites them,
# `make format-check` names every file that does not match and fails.
FORMAT_FILES = $$(git ls-files '*.cpp' '*.h')
format:
	@bash scripts/install-deps format
	clang-format -i $(FORMAT_FILES)

format-check:
	@bash scripts/install-deps format
	clang-format --dry-run -Werror $(FORMAT_FILES)

# The naming rule in .clang-tidy, checked by Debian's clang-tidy over the
# service's and the tools' sources (and the headers they include). Configured
# with the tests, since the chaos run's tools come with them.
TIDYBUILD ?= build/tidy
naming-check:
	@bash scripts/install-deps tidy
	cmake -S . -B $(TIDYBUILD) -DLUMIVANE_TESTS=ON $(CMAKE_FLAGS) >/dev/null
	run-clang-tidy -quiet -p $(TIDYBUILD) -j $(JOBS) '/(src|tools)/.*\.cpp$$'

clean:
	rm -rf $(BUILD)
