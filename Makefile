# Thin wrapper around CMake/Ninja.  Every target works without a terminal.
JOBS    ?= $(shell sh scripts/cpus)
# On a small machine tests run twice as many at once as there are CPUs: the
# integration tests spend most of their time waiting on peers, timers and
# simulated lines, so that keeps two cores busy without starving any test.
TEST_JOBS ?= $(shell j=$(JOBS); [ $$j -le 4 ] && j=$$((j * 2)); echo $$j)
BUILD   ?= build
ASAN    ?= build-asan
SETUP   := scripts/setup
# "make test" builds the release tree with warnings as errors (WERROR=OFF to
# see them as warnings).
WERROR  ?= ON

.PHONY: all setup build run test unit asan bench clean install

all: build

setup:
	@bash $(SETUP)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash scripts/run-demo

unit: build
	cd $(BUILD) && ctest -j $(JOBS) -L unit --output-on-failure

$(ASAN)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDRX_SANITIZE=ON

asan: setup $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

# The whole suite: unit and integration tests on the release build, then the
# unit tests and short fuzz runs again under ASan+UBSan.
test: setup $(BUILD)/build.ninja asan
	cmake -S . -B $(BUILD) -DDRX_WERROR=$(WERROR) > /dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest -j $(TEST_JOBS) --output-on-failure --timeout 600
	cd $(ASAN) && ctest -j $(JOBS) -L 'unit|fuzz' --output-on-failure --timeout 600

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	bash bench/run-all

# PREFIX (default /usr/local) and DESTDIR as usual; see service/install.sh.
PREFIX  ?= /usr/local
install: build
	PREFIX=$(PREFIX) DESTDIR=$(DESTDIR) BUILD=$(BUILD) bash service/install.sh

clean:
	rm -rf $(BUILD) $(ASAN)
