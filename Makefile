# The front door: `make run` builds and runs the Linux agent, `make test`
# builds every preset and runs every test and quality gate. Everything
# else is CMake presets.

# The secrets a release may be given in the environment reach the release
# program alone: no recipe gets them (unexport) but the release program's
# own line, and GNU make gives each $(shell) its own environment, so each
# unsets them before the program it runs.
RELEASE_SECRETS := QUORVANE_AUTHENTICODE_PIN QUORVANE_AUTHENTICODE_PASSWORD
# Every credential boto3 reads from the environment but the key's ID.
PUBLISH_SECRETS := AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN AWS_SECURITY_TOKEN \
                   AWS_CONTAINER_AUTHORIZATION_TOKEN
SECRETS := $(RELEASE_SECRETS) $(PUBLISH_SECRETS)
unexport $(SECRETS)
no_secrets := unset $(SECRETS);

JOBS ?= $(shell $(no_secrets) nproc 2>/dev/null || echo 2)
# Tests run two a processor: many wait on servers and package managers
# rather than compute; those that build say so (their `processors`).
TEST_JOBS ?= $(shell $(no_secrets) echo $$(( $(JOBS) * 2 )))
# The release tests three a processor: most of their groups wait on the
# servers, package managers and clients they start, and with two a
# processor those that wait for 1.2.3 to be published found every place
# taken by the groups that had started before them.
RELEASE_TEST_JOBS ?= $(shell $(no_secrets) echo $$(( $(JOBS) * 3 )))
# Every target of targets.txt (a row each), then the sanitizer and fuzz builds.
TARGET_PRESETS := $(shell $(no_secrets) sed -n 's/^\([a-z][^ 	]*\).*/\1/p' targets.txt)
PRESETS := $(TARGET_PRESETS) asan fuzz
# make test builds the presets in two chains side by side, each preset
# tested while the next of its chain builds: those whose tests take
# longest first (the native one's static checks, the Windows one's Wine
# and checks, the fuzzers' 20 s each, the sanitizers), the emulated ones,
# whose tests take seconds, last. So the last builds are followed by
# seconds of tests, not a minute. The Windows build, the longest, starts
# one chain, the native one the other; the emulated ones go to each in turn.
WINDOWS_PRESETS := $(shell $(no_secrets) sed -n 's/^\([a-z][^ 	]*\)[ 	][ 	]*windows[ 	].*/\1/p' targets.txt)
NATIVE_PRESET := $(shell $(no_secrets) awk '!/^\#/ && $$4 == "-" { print $$1; exit }' targets.txt)
EMULATED_PRESETS := $(filter-out $(NATIVE_PRESET) $(WINDOWS_PRESETS),$(TARGET_PRESETS))
TEST_ORDER := $(NATIVE_PRESET) $(WINDOWS_PRESETS) fuzz asan $(EMULATED_PRESETS)
# $(call every_other,LIST): its first, third, fifth ... words.
every_other = $(if $(1),$(firstword $(1)) $(call every_other,$(wordlist 3,999,$(1))))
NATIVE_CHAIN := $(NATIVE_PRESET) fuzz asan $(call every_other,$(EMULATED_PRESETS))
WINDOWS_CHAIN := $(WINDOWS_PRESETS) $(call every_other,$(wordlist 2,999,$(EMULATED_PRESETS)))

# The Python of the system's packages (tools/packages.list installs python3),
# ahead of whichever python3 comes first on PATH: a version manager's shim
# there (pyenv's is a shell script that runs several programs before
# Python) can take half a second a start, and the release tools and their
# tests start Python hundreds of times. The tools need nothing beyond
# Python's own library.
PYTHON3 := $(or $(wildcard /usr/bin/python3),python3)

SOURCES = $(shell $(no_secrets) git ls-files 'cmd/*.cpp' 'cmd/*.h' 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'bench/*.cpp')

# What is given on make's command line is text, never make code. GNU make
# expands a command-line variable when it exports it to the commands it
# runs, and hands it to every make below through MAKEFLAGS (CMake's
# generated makefiles too), where it would be expanded again: a version
# holding $(shell ...) would run it. So these are never exported, no make
# below gets them, and a recipe takes them only through `given`.
PASSED_AS_TEXT := VERSION FUZZ_SECONDS SIGNING_KEY AUTHENTICODE_PKCS12 AUTHENTICODE_PASSWORD_FILE \
                  AUTHENTICODE_KEY AUTHENTICODE_CERTIFICATE PKCS11_MODULE AUTHENTICODE_PIN_FILE \
                  TIMESTAMP_URL OPENPGP_KEY OPENPGP_PASSPHRASE_FILE RELEASE ALLOWED_SIGNERS KEYRING \
                  DESTINATION REGISTRY DROP BWLIMIT MAX_AGE LOCK ROLLOUT VALID_FOR
unexport $(PASSED_AS_TEXT)
MAKEOVERRIDES :=

# $(call given,NAME,ENVIRONMENT_NAME[,otherwise]): ENVIRONMENT_NAME='<NAME's
# text, unexpanded and quoted for the shell>' when NAME was given on the
# command line, else `otherwise`. make does not expand what a function
# returns again.
given = $(if $(filter command line,$(origin $(1))),$(2)='$(subst ','\'',$(value $(1)))',$(3))

.PHONY: run run-packages test check format presets release publish refresh publish-packages status verify-release bench fuzz test-packages release-packages bench-packages clean \
        bench-publish bench-publish-packages \
        test-release-tests configure-release-tests \
        $(PRESETS:%=configure-%) $(PRESETS:%=build-%) $(PRESETS:%=test-%)

# $(call build_preset,PRESET[,TARGET]): builds PRESET, or only TARGET of it.
# Quietly, so that the banner is all `make run` prints; the build's own
# output is in build/<preset>.log and is shown when the build fails.
define build_preset
	@mkdir -p build
	@{ { [ -f build/$(1)/CMakeCache.txt ] || $(LANE_PRIORITY) cmake --preset $(1); } \
	   && $(LANE_PRIORITY) cmake --build --preset $(1) --parallel $(JOBS) $(if $(2),--target $(2)); } \
	   >build/$(1).log 2>&1 \
	 || { cat build/$(1).log >&2; echo "build of preset $(1) failed; log: build/$(1).log" >&2; exit 1; }
endef

# The targets' presets follow the table: rewritten when it changes.
cmake/TargetPresets.json: targets.txt cmake/Targets.cmake cmake/WriteTargetPresets.cmake
	@cmake -P cmake/WriteTargetPresets.cmake
presets: cmake/TargetPresets.json

run-packages:
	@tools/ensure-packages.sh run

# The agent alone: the tests and their variants of it are for make test.
run: run-packages presets
	$(call build_preset,native,quorvane-agent)
	@build/native/quorvane-agent

$(PRESETS:%=build-%): presets
	$(call build_preset,$(@:build-%=%))

# Configures again, so that what test-packages just installed is found.
$(PRESETS:%=configure-%) configure-release-tests: test-packages presets
	$(LANE_PRIORITY) cmake --preset $(@:configure-%=%)

test-packages:
	@tools/ensure-packages.sh test

# Two lanes side by side from the first minute: the release tests, the
# longest chain, in a build of their own (release-tests: a Wine prefix and
# server of their own); and the presets, in two chains, each preset built
# once the one before it in its chain is, and tested while the next one
# builds. Each step's output is shown whole when it ends.
test:
	@$(MAKE) --no-print-directory --output-sync=target --jobs=5 TEST_LANES=yes \
	  test-release-tests $(TEST_ORDER:%=test-%)

# Every test of a preset: unit tests, the executable's tests, the gates.
$(PRESETS:%=test-%): test-%: configure-% build-%
	$(LANE_PRIORITY) ctest --preset $* --parallel $(TEST_JOBS)

# The release tests' build is their Wine prefix alone: their first test
# makes it (wine.make_prefix), beside the release fixture, which runs no
# Windows program.
test-release-tests: configure-release-tests
	ctest --preset release-tests --parallel $(RELEASE_TEST_JOBS)

ifeq ($(TEST_LANES),yes)
# A preset is built once the one before it in its chain has: two builds at
# a time, each beside the tests of the one before. Each is configured
# from the start, while the release tests' fixture leaves processors idle,
# rather than in its chain.
chain = $(if $(word 2,$(1)),$(eval build-$(word 2,$(1)): | build-$(word 1,$(1)))$(call chain,$(wordlist 2,99,$(1))))
$(call chain,$(NATIVE_CHAIN))
$(call chain,$(WINDOWS_CHAIN))
$(PRESETS:%=build-%): build-%: configure-%
# The release lane is the longest path: where processors are few it would
# wait for the presets' lane, which has minutes to spare. So the presets
# take the processor time the release lane leaves.
$(PRESETS:%=configure-%) $(PRESETS:%=build-%) $(PRESETS:%=test-%): LANE_PRIORITY := nice -n 10
endif

# The static gates alone: formatting and clang-tidy; the Windows build
# checks the Windows-only code.
check: configure-native configure-windows
	ctest --preset native --label-regex static --parallel $(JOBS)
	ctest --preset windows --label-regex static --parallel $(JOBS)

format:
	clang-format -i $(SOURCES)

# Each fuzz target for FUZZ_SECONDS (make test runs them for 20 s each).
fuzz: test-packages build-fuzz
	@$(call given,FUZZ_SECONDS,FUZZ_SECONDS) tools/fuzz.sh

bench-packages:
	@tools/ensure-packages.sh bench

# Start-up figures of the native agent beside /bin/true and a floor program;
# the table goes to bench/README.md and build/bench/results.txt.
bench: bench-packages build-native build-windows build-linux-arm64
	@cmake --build --preset native --target startup_floor >/dev/null
	@tools/bench.sh

# What one more make publish costs against 1, 10 and 100 releases of
# history, over ssh, and what machines fetch; the table goes to
# RELEASING.md and build/bench-publish/results.txt.
bench-publish: bench-publish-packages
	@$(PYTHON3) bench/publish_bench.py

bench-publish-packages:
	@tools/ensure-packages.sh bench-publish

release-packages:
	@tools/ensure-packages.sh release

# The release packages of every target, in dist/. The version is the v<text>
# tag at HEAD of a clean work tree, or VERSION=<text> given to make; its
# text goes to the build through the environment, untouched by the shell.
# Signing keys, each optional: SIGNING_KEY= (OpenSSH key: SHA256SUMS.sig);
# for the Windows files AUTHENTICODE_KEY=<pkcs11: URI> with
# AUTHENTICODE_CERTIFICATE=, PKCS11_MODULE= and AUTHENTICODE_PIN_FILE=, or
# AUTHENTICODE_PKCS12= and AUTHENTICODE_PASSWORD_FILE=; TIMESTAMP_URL= (their
# RFC 3161 time stamps); OPENPGP_KEY= (a key file, or fingerprints of keys
# in GNUPGHOME) and OPENPGP_PASSPHRASE_FILE=; or the QUORVANE_* environment
# variables of tools/release/settings.py.
# Its packages and presets come first, from a make without the secrets;
# then the release program alone is handed them.
$(foreach secret,$(RELEASE_SECRETS),$(if $(filter environment%,$(origin $(secret))),\
  $(eval release: export $(secret) := $$(value $(secret)))))
release:
	@$(no_secrets) $(MAKE) --no-print-directory release-packages presets
	@$(call given,VERSION,QUORVANE_RELEASE_VERSION,unset QUORVANE_RELEASE_VERSION;) \
	  $(call given,SIGNING_KEY,QUORVANE_SIGNING_KEY) \
	  $(call given,AUTHENTICODE_PKCS12,QUORVANE_AUTHENTICODE_PKCS12) \
	  $(call given,AUTHENTICODE_PASSWORD_FILE,QUORVANE_AUTHENTICODE_PASSWORD_FILE) \
	  $(call given,AUTHENTICODE_KEY,QUORVANE_AUTHENTICODE_KEY) \
	  $(call given,AUTHENTICODE_CERTIFICATE,QUORVANE_AUTHENTICODE_CERTIFICATE) \
	  $(call given,PKCS11_MODULE,QUORVANE_PKCS11_MODULE) \
	  $(call given,AUTHENTICODE_PIN_FILE,QUORVANE_AUTHENTICODE_PIN_FILE) \
	  $(call given,TIMESTAMP_URL,QUORVANE_TIMESTAMP_URL) \
	  $(call given,OPENPGP_KEY,QUORVANE_OPENPGP_KEY) \
	  $(call given,OPENPGP_PASSPHRASE_FILE,QUORVANE_OPENPGP_PASSPHRASE_FILE) \
	  JOBS=$(JOBS) exec $(PYTHON3) tools/release/release.py

publish-packages:
	@tools/ensure-packages.sh publish

# A released dist/ put live: RELEASE=<dist folder> DESTINATION=<folder,
# [user@]host:path over ssh, or s3://bucket[/prefix]> OPENPGP_KEY=<the
# release's key>, and REGISTRY=<host[:port]/name> for the image;
# DROP=<version> takes a version out of every channel, BWLIMIT=<KiB/s>
# limits the upload, ROLLOUT=<percent> takes a release to that share of
# apt's stable machines first (VERSION=<version> instead of RELEASE=: the
# next stage of a served version's rollout), VALID_FOR=<number>d|h|m (or
# none) is how long apt's indexes stay valid, MAX_AGE=<seconds> and
# LOCK=none are for buckets.
# RELEASING.md says how. A bucket's secret key reaches the publish
# program alone, as the release's secrets reach the release program.
$(foreach secret,$(PUBLISH_SECRETS),$(if $(filter environment%,$(origin $(secret))),\
  $(eval publish: export $(secret) := $$(value $(secret)))))
publish:
	@$(no_secrets) $(MAKE) --no-print-directory publish-packages
	@$(call given,RELEASE,QUORVANE_RELEASE) \
	  $(call given,VERSION,QUORVANE_VERSION) \
	  $(call given,DESTINATION,QUORVANE_DESTINATION) \
	  $(call given,OPENPGP_KEY,QUORVANE_OPENPGP_KEY) \
	  $(call given,OPENPGP_PASSPHRASE_FILE,QUORVANE_OPENPGP_PASSPHRASE_FILE) \
	  $(call given,REGISTRY,QUORVANE_REGISTRY) \
	  $(call given,DROP,QUORVANE_DROP) \
	  $(call given,BWLIMIT,QUORVANE_BWLIMIT) \
	  $(call given,ROLLOUT,QUORVANE_ROLLOUT) \
	  $(call given,MAX_AGE,QUORVANE_MAX_AGE) \
	  $(call given,LOCK,QUORVANE_LOCK) \
	  $(call given,VALID_FOR,QUORVANE_VALID_FOR) \
	  exec $(PYTHON3) tools/release/publish.py

# apt's indexes at DESTINATION= signed anew, valid for as long again, for
# a cron job, when a publish gave them VALID_FOR=: DESTINATION= and
# OPENPGP_KEY= as make publish takes them. RELEASING.md says how often.
$(foreach secret,$(PUBLISH_SECRETS),$(if $(filter environment%,$(origin $(secret))),\
  $(eval refresh: export $(secret) := $$(value $(secret)))))
refresh:
	@$(no_secrets) $(MAKE) --no-print-directory publish-packages
	@$(call given,DESTINATION,QUORVANE_DESTINATION) \
	  $(call given,OPENPGP_KEY,QUORVANE_OPENPGP_KEY) \
	  $(call given,OPENPGP_PASSPHRASE_FILE,QUORVANE_OPENPGP_PASSPHRASE_FILE) \
	  $(call given,BWLIMIT,QUORVANE_BWLIMIT) \
	  $(call given,MAX_AGE,QUORVANE_MAX_AGE) \
	  $(call given,LOCK,QUORVANE_LOCK) \
	  $(call given,VALID_FOR,QUORVANE_VALID_FOR) \
	  exec $(PYTHON3) tools/release/refresh.py

# What DESTINATION= serves (and REGISTRY='s floating tags name): each
# channel's versions, a rollout's share, and whether the indexes verify
# with the served keyring. Read only; no key.
$(foreach secret,$(PUBLISH_SECRETS),$(if $(filter environment%,$(origin $(secret))),\
  $(eval status: export $(secret) := $$(value $(secret)))))
status:
	@$(no_secrets) $(MAKE) --no-print-directory publish-packages
	@$(call given,DESTINATION,QUORVANE_DESTINATION) \
	  $(call given,REGISTRY,QUORVANE_REGISTRY) \
	  exec $(PYTHON3) tools/release/status.py

# A published release, as downloaded, against its tag rebuilt here.
verify-release: release-packages
	@$(call given,RELEASE,VERIFY_RELEASE) $(call given,ALLOWED_SIGNERS,VERIFY_ALLOWED_SIGNERS) \
	  $(call given,KEYRING,VERIFY_KEYRING) sh -c 'if [ -z "$${VERIFY_RELEASE:-}" ]; then \
	    echo "make verify-release: give the downloaded folder: make verify-release RELEASE=<folder>" >&2; exit 1; fi; \
	  exec $(PYTHON3) tools/release/verify_release.py "$$VERIFY_RELEASE" "$${VERIFY_ALLOWED_SIGNERS:-}" "$${VERIFY_KEYRING:-}"'

clean:
	rm -rf build
