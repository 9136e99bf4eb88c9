# Top-level entry points. `make run` and `make test` install what is missing,
# build, and then start the app or run every test.
BUILD ?= build
JOBS ?= 2
# Line tables only: backtraces keep their files and lines, and the build
# takes a third less time than with full debug information.
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
	-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

.PHONY: deps configure build run test clean format bench fuzz

deps:
	./scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./scripts/run-app.sh $(BUILD)

test: build
	./scripts/run-tests.sh $(BUILD)

format:
	find src tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

bench: build
	./bench/run.sh $(BUILD)

fuzz:
	./fuzz/run.sh

clean:
	rm -rf $(BUILD)
