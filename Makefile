# Jobs at once: the CPUs a cgroup quota leaves, and for builds the memory (scripts/jobs).
JOBS ?= $(shell scripts/jobs --build)
PRESET ?= release

.PHONY: all deps build build-debug test run stop psql bench format seed clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

build-debug: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

# The tests run against a throw-away PostgreSQL cluster made by pg_virtualenv.
test: build-debug
	JOBS=$(JOBS) scripts/test

run: build
	scripts/run-local

seed: build
	scripts/run-local --seed-only

# The local PostgreSQL that make run started keeps running after the server stops.
stop:
	scripts/run-local --stop

psql:
	scripts/run-local --psql

bench: build
	scripts/bench

# The tree is laid out by clang-format 16 (Debian 12: apt-get install clang-format-16); older
# versions break C++20 requires-clauses differently. The generated Unicode table is left alone.
CLANG_FORMAT ?= $(shell command -v clang-format-16 || command -v clang-format)

format:
	find src tools bench tests \( -name '*.h' -o -name '*.cc' \) ! -name printable.cc \
	  | xargs $(CLANG_FORMAT) -i

clean:
	rm -rf build
