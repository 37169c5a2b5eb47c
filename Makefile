# Tonebench: `make run` starts the program, `make test` runs every test.
.PHONY: setup build run test test-sanitizers clean

setup:
	@bash scripts/setup

build:
	@cmake --preset default >/dev/null
	@cmake --build --preset default

run: setup build
	@bash scripts/run

test: setup build
	@bash scripts/test

clean:
	rm -rf build build-asan build-tsan
