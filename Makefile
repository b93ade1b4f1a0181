# The two commands of the README: `make run` starts the program, `make test` runs every test.
JOBS ?= $(shell nproc)

.PHONY: run test test-default test-sanitize test-release fuzz-smoke deps build release format

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

run: build
	./build/default/src/mainwindow/bmpdpi

test-default: build
	ctest --preset default -j $(JOBS)

test-sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

fuzz-smoke: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/fuzz.sh --seconds $${FUZZ_SECONDS:-60}

# The release preset leaves warnings as warnings, as a packager's build does; here they stop it, so
# that a warning only the optimiser finds at -O3 is seen.
test-release: deps
	cmake --preset release -DBMPDPI_WARNINGS_AS_ERRORS=ON
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

test: test-default test-sanitize test-release fuzz-smoke

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
