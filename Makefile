# The front door: `make run` builds and runs the Linux agent, `make test`
# builds both targets and runs every test. Everything else is CMake presets.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# What `make test` needs beyond g++, cmake and make.
TEST_PACKAGES := libgtest-dev googletest python3 g++-mingw-w64-x86-64-posix wine64

.PHONY: run test build-native build-windows configure-native configure-windows \
        test-native test-windows test-packages clean

# Builds quietly, so that the banner is all `make run` prints; the build's
# own output is in build/<preset>.log and is shown when the build fails.
define build_preset
	@mkdir -p build
	@{ { [ -f build/$(1)/CMakeCache.txt ] || cmake --preset $(1); } \
	   && cmake --build --preset $(1) --parallel $(JOBS); } >build/$(1).log 2>&1 \
	 || { cat build/$(1).log >&2; echo "build of preset $(1) failed; log: build/$(1).log" >&2; exit 1; }
endef

run: build-native
	@build/native/quorvane-agent

build-native:
	$(call build_preset,native)

build-windows:
	$(call build_preset,windows)

# Configures again, so that what test-packages just installed is found.
configure-native configure-windows: test-packages
	cmake --preset $(@:configure-%=%)

test: test-native test-windows

test-packages:
	@tools/ensure-packages.sh $(TEST_PACKAGES)

test-native: test-packages configure-native build-native
	ctest --preset native --parallel $(JOBS)

test-windows: test-packages configure-windows build-windows
	ctest --preset windows --parallel $(JOBS)

clean:
	rm -rf build
