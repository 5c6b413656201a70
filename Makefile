# The two commands a user needs: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build build-release test run clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

build-release: bootstrap
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREN_BUILD_TESTS=OFF -DTAVREN_BUILD_BENCH=OFF
	cmake --build build-release -j $(JOBS)

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS) --timeout 600

run: build-release
	./build-release/tavren-knowledge-server

clean:
	rm -rf build build-release
