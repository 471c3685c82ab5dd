# One-command entry points. `make example` installs the package and runs the
# example application; `make test` installs it with its test set-up and runs
# the suite. Both work on a fresh machine: they make their own virtualenv.

PYTHON ?= $(shell scripts/find-python)
VENV ?= .venv
VPY := $(VENV)/bin/python
PIP_FLAGS := -q --disable-pip-version-check
BUILD_FLAGS := -Ccmake.define.QUARL_WERROR=ON

.PHONY: example test install dev devtest clean

$(VPY):
	$(PYTHON) -m venv $(VENV)

install: $(VPY)
	$(VPY) -m pip install $(PIP_FLAGS) $(BUILD_FLAGS) .

example: install
	$(VPY) examples/orders.py

test: $(VPY)
	$(VPY) -m pip install $(PIP_FLAGS) $(BUILD_FLAGS) '.[test]'
	$(VPY) -m pytest

# Incremental developer build in build/dev; run the suite against it.
dev:
	cmake -S . -B build/dev -G Ninja -DPython_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=Release -DQUARL_WERROR=ON >/dev/null
	cmake --build build/dev

$(VENV)/.devdeps: $(VPY)
	$(VPY) -m pip install $(PIP_FLAGS) pytest hypothesis
	touch $@

devtest: dev $(VENV)/.devdeps
	PYTHONPATH=build/dev $(VPY) -m pytest $(ARGS)

clean:
	rm -rf build $(VENV)
