# One-command entry points. `make example` installs the package and runs the
# example application; `make test` installs it with its test set-up and runs
# the suite. Both work on a fresh machine: they make their own virtualenv.

PYTHON ?= $(shell scripts/find-python)
VENV ?= .venv
VPY := $(VENV)/bin/python
PIP_FLAGS := -q --disable-pip-version-check
GENERATOR := $(shell ninja --version >/dev/null 2>&1 && echo "-G Ninja")
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# The package is built in a directory that outlives the install, so that the
# next install recompiles only what changed. pip's build isolation would hand
# the backend a new temporary environment each time, and scikit-build-core
# then starts the directory afresh: the build tools live in the virtualenv
# instead (those pyproject.toml asks for, plus CMake or Ninja when the
# machine's own are missing or too old).
WHEEL_BUILD := build/wheel
BUILD_FLAGS := --no-build-isolation -Cbuild-dir=$(WHEEL_BUILD) -Ccmake.define.QUARL_WERROR=ON
BUILD_DEPS := $(VENV)/.builddeps

.PHONY: example test install dev devtest proptest nomem sanitize fuzz bench bench-smoke format clean

$(VPY):
	$(PYTHON) -m venv $(VENV)

$(BUILD_DEPS): $(VPY) pyproject.toml
	$(VPY) -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"], sep="\n")' >$@.txt
	$(VPY) -m pip install $(PIP_FLAGS) -r $@.txt
	$(VPY) -c 'from scikit_build_core.build import get_requires_for_build_wheel as r; print(*r(), sep="\n")' >$@.txt
	$(VPY) -m pip install $(PIP_FLAGS) -r $@.txt
	touch $@

# Builds the package (with the extras given, if any) and installs it into the
# virtualenv.
define install_package
	@if [ -d $(WHEEL_BUILD) ]; then echo "== rebuilding quarl_core in $(WHEEL_BUILD) (only what changed)"; \
	else echo "== building quarl_core in $(WHEEL_BUILD) (from scratch: 20-30 s)"; fi
	$(VPY) -m pip install $(PIP_FLAGS) $(BUILD_FLAGS) '.$(1)'
endef

install: $(BUILD_DEPS)
	$(call install_package)

# The stand-in for the framework package comes from support/.
example: install
	PYTHONPATH=support $(VPY) examples/orders.py

# Every run of the suite draws the same examples (hypothesis profile "ci",
# tests/conftest.py), so what fails in CI fails again anywhere; a failure
# prints the blob for @reproduce_failure.
test: $(BUILD_DEPS)
	$(call install_package,[test])
	$(VPY) -m pytest --hypothesis-profile=ci

# Incremental developer build in build/dev; run the suite against it.
dev:
	cmake -S . -B build/dev $(GENERATOR) -DPython_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=Release -DQUARL_WERROR=ON >/dev/null
	cmake --build build/dev -j $(JOBS)

# The test extra of pyproject.toml, without building the package.
$(VENV)/.devdeps: $(VPY) pyproject.toml
	$(VPY) -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"], sep="\n")' >$@.txt
	$(VPY) -m pip install $(PIP_FLAGS) -r $@.txt
	touch $@

devtest: dev $(VENV)/.devdeps
	PYTHONPATH=build/dev $(VPY) -m pytest $(ARGS)

# The state-machine models with new random examples, by hand: the seed is in
# the printed command line, and PROP_SEED=<it> repeats the run; PROP_SCALE
# multiplies the examples. The same under the sanitizers:
#   QUARL_PROPERTY_SCALE=50 make sanitize ARGS="--hypothesis-profile=random --hypothesis-seed=N tests/test_properties_transaction.py"
PROP_SEED ?= $(shell od -An -N4 -tu4 /dev/urandom | tr -d ' ')
PROP_SCALE ?= 20
proptest: dev $(VENV)/.devdeps
	QUARL_PROPERTY_SCALE=$(PROP_SCALE) PYTHONPATH=build/dev $(VPY) -m pytest \
	  --hypothesis-profile=random --hypothesis-seed=$(PROP_SEED) tests/test_properties_*.py $(ARGS)

# The allocation-failure sweep without its cap on N (the suite's run caps it).
nomem: dev $(VENV)/.devdeps
	QUARL_NOMEM_CAP=0 PYTHONPATH=build/dev $(VPY) -m pytest tests/test_nomem.py $(ARGS)

# Benchmarks against their peers, timed interleaved in one process (ARGS:
# --instructions adds callgrind counts, --pyperf separate-process timing); the
# tables go to stdout.
bench: $(BUILD_DEPS)
	$(call install_package,[bench])
	$(VPY) bench/run.py $(ARGS)

# A handful of iterations, so that the benchmarks keep working.
bench-smoke: $(BUILD_DEPS)
	$(call install_package,[bench])
	$(VPY) bench/run.py --smoke

# The suite against an AddressSanitizer + UndefinedBehaviorSanitizer build;
# the first report ends the run.
SAN_PRELOAD = $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libubsan.so)
sanitize: $(VENV)/.devdeps
	cmake -S . -B build/asan $(GENERATOR) -DPython_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=Debug -DQUARL_SANITIZE=ON -DQUARL_WERROR=ON >/dev/null
	cmake --build build/asan -j $(JOBS)
	PYTHONPATH=build/asan PYTHONMALLOC=malloc PYTHONDEVMODE=1 PYTHONFAULTHANDLER=1 \
	ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2:halt_on_error=1:abort_on_error=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/.ci/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LD_PRELOAD="$(SAN_PRELOAD)" $(VPY) -m pytest -p no:cacheprovider --hypothesis-profile=ci $(ARGS)

# Longer fuzzing by hand. With atheris (when it installs): a coverage-guided
# run over the developer build (under a sanitizer preload atheris loses its
# coverage), then the corpus it found replayed under ASan+UBSan. Without it:
# seeded random inputs under the sanitizers. Corpus and findings: build/fuzz.
FUZZ_SECONDS ?= 300
FUZZ_SEED ?= 1
SAN_ENV = PYTHONPATH=build/asan PYTHONMALLOC=malloc PYTHONFAULTHANDLER=1 \
	ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2:halt_on_error=1:abort_on_error=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/.ci/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 LD_PRELOAD="$(SAN_PRELOAD)"
fuzz: dev $(VENV)/.devdeps
	cmake -S . -B build/asan $(GENERATOR) -DPython_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=Debug -DQUARL_SANITIZE=ON -DQUARL_WERROR=ON >/dev/null
	cmake --build build/asan -j $(JOBS)
	mkdir -p build/fuzz/corpus
	if $(VPY) -m pip install $(PIP_FLAGS) atheris; then \
	  PYTHONPATH=build/dev $(VPY) fuzz/fuzz_inputs.py -max_total_time=$(FUZZ_SECONDS) -seed=$(FUZZ_SEED) \
	    -artifact_prefix=build/fuzz/ -print_final_stats=1 build/fuzz/corpus && \
	  $(SAN_ENV) $(VPY) fuzz/fuzz_inputs.py --replay build/fuzz/corpus; \
	else \
	  $(SAN_ENV) $(VPY) fuzz/fuzz_inputs.py --random $(FUZZ_SECONDS) $(FUZZ_SEED); \
	fi

# Applies .clang-format to the C++ sources (the generated table is left alone).
format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' | grep -v identifier_table.cpp)

clean:
	rm -rf build $(VENV)
