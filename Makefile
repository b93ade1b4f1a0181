# The two commands of the README: `make run` starts the program, `make test` runs every test.
JOBS ?= $(shell nproc)

.PHONY: run test tidy test-default test-sanitize test-release test-package fuzz-smoke deps deps-test build release format

# `make run` installs what building and running need, `make test` also the test tools.
deps:
	@bash scripts/install-deps.sh run

deps-test:
	@bash scripts/install-deps.sh test

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

run: build
	./build/default/src/mainwindow/bmpdpi

test-default: deps-test build
	ctest --preset default -j $(JOBS)

test-sanitize: deps-test
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

fuzz-smoke: deps-test
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/fuzz.sh --seconds $${FUZZ_SECONDS:-30}

# The release preset leaves warnings as warnings, as a packager's build does; here they stop it, so
# that a warning only the optimiser finds at -O3 is seen.
test-release: deps-test
	cmake --preset release -DBMPDPI_WARNINGS_AS_ERRORS=ON
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

# What a packager's build installs and packages (scripts/check-package.sh).
test-package: deps-test
	cmake --preset release -DBMPDPI_WARNINGS_AS_ERRORS=ON
	cmake --build --preset release -j $(JOBS)
	bash scripts/check-package.sh build/release

# The checks of .clang-tidy over the program's sources, from the default build's compile commands.
tidy: deps-test build
	bash scripts/clang-tidy.sh build/default $(JOBS)

# Every stage runs even when one before it failed; the last line counts the stages.
TEST_STAGES = test-default tidy test-sanitize test-release test-package fuzz-smoke

test: deps-test
	@bash scripts/run-stages.sh $(TEST_STAGES)

release: deps-test
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
