# The two commands a user needs: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build build-release build-bench test run clean fuzz \
	bench-search bench-vector bench-ingest bench-backup bench-http-search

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

# Every fuzz target (fuzz/) under libFuzzer and the sanitizers for FUZZ_SECONDS each;
# fails when any of them finds a fault. Not part of `make test`. FUZZ_TARGETS picks some.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz:
	@scripts/bootstrap --fuzz
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVREN_FUZZ=ON -DTAVREN_BUILD_TESTS=OFF -DTAVREN_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz-all
	scripts/run-fuzz build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Benchmarks, built with optimisation in their own directory (the scripts/bench-* commands
# share it).
build-bench: bootstrap
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREN_BUILD_TESTS=ON -DTAVREN_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target bench_store_search bench_vector_scan bench_ingest bench_backup bench_http_search

bench-search: build-bench
	build-bench/bench/bench_store_search
bench-vector: build-bench
	build-bench/bench/bench_vector_scan
bench-ingest: build-bench
	build-bench/bench/bench_ingest
BACKUP_BENCH_MB ?= 1024
bench-backup: build-bench
	build-bench/bench/bench_backup $(BACKUP_BENCH_MB)
bench-http-search: build-bench
	build-bench/tests/server/bench_http_search

run: build-release
	./build-release/tavren-knowledge-server

clean:
	rm -rf build build-release build-bench build-asan build-tsan build-fuzz build-arm64

# The whole project cross-built for AArch64 by Debian's cross compiler against the arm64
# libraries (cmake/aarch64-linux-gnu.cmake), and the store's and the tokenizer's tests
# run under qemu's user-mode emulator, the vector kernel's paths among them. ARM64_TESTS
# is a ctest label regex: each test carries its module's label and its binary's.
ARM64_TESTS ?= ^(store|service_tokenizer_test)$$
.PHONY: build-arm64 test-arm64
build-arm64:
	@scripts/bootstrap --cross-arm64
	cmake -S . -B build-arm64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake
	cmake --build build-arm64 -j $(JOBS)

test-arm64: build-arm64
	ctest --test-dir build-arm64 --output-on-failure -j $(JOBS) --timeout 900 -L '$(ARM64_TESTS)'

# Sanitizer runs (GCC's runtimes). ASan+UBSan over the whole suite; TSan over the
# concurrent parts only: the runtime and async primitives, the server transport, indexing,
# service open, model download, the store's vector mirror, read pool and commit watch,
# the signature, the model state and the tests that race threads on purpose.
SANITIZER_DIR := $(CURDIR)/tests/sanitizers
ASAN_ENV := ASAN_OPTIONS=strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(SANITIZER_DIR)/lsan.supp:print_suppressions=0
# die_after_fork=0: the crash tests fork from a parent with no threads of its own, but
# TSan's background thread makes every process look multi-threaded.
TSAN_ENV := TSAN_OPTIONS=suppressions=$(SANITIZER_DIR)/tsan.supp:second_deadlock_stack=1:print_suppressions=0:die_after_fork=0
# `make test-tsan TSAN_TESTS=.` runs the whole suite (about 2.5 minutes).
TSAN_TESTS ?= ^(Curl/ApiOverProtocols|VectorMirrorTest|PlainKernel/VectorMirrorTest|KnowledgeStoreReaders|KnowledgeStoreChangeWatch|ComputeVecSig|ModelState|Curl/SearchAbandoned|AsyncMutex|AsyncSemaphore|Runtime|BlockingPool|ModelDirWatch|Protocols/Transport|Http1Only|Http2Streams|Alpn|Http1Framing|Isolation|Limits|Stop|Timeouts|Indexing|Replacement|ReplacementDurability|DocumentExt|ServiceOpenTest|ManagedFilesTest|ModelHousekeepingTest|ModelDownload|ModelDownloadTask|ModelDirTest|KnowledgeStoreConcurrency|RateLimiterConcurrencyTest|OnnxEmbeddingRunnerThreads)\.

build-asan: bootstrap
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREN_SANITIZE=address -DTAVREN_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)

build-tsan: bootstrap
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREN_SANITIZE=thread -DTAVREN_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)

test-asan: build-asan
	$(ASAN_ENV) ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 900

test-tsan: build-tsan
	$(TSAN_ENV) ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout 900 -R '$(TSAN_TESTS)'

# A bounded load run of the real server on 127.0.0.1 (scripts/load-test): 32 clients over
# HTTP/2 and HTTP/1.1 for LOAD_SECONDS; fails on an unexpected 5xx, a leak or a document
# left unindexed. Not part of `make test`.
LOAD_SECONDS ?= 180
.PHONY: load-test
load-test: bootstrap
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target tavren-knowledge-server
	DURATION=$(LOAD_SECONDS) scripts/load-test

# Hostile clients against a real server on 127.0.0.1 and ::1 (scripts/attack-test): every
# attack with a probe from another loopback address; fails when a probe goes unanswered
# for 1 s, a stalled connection outlives 70 s, descriptors or memory stay up. The short
# form (ATTACK_FORM=short, a few seconds per attack) is what CI runs.
ATTACK_FORM ?= full
.PHONY: attack-test
attack-test:
	@scripts/bootstrap --attack
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target tavren-knowledge-server
	FORM=$(ATTACK_FORM) scripts/attack-test
