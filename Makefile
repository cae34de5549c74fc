# Quick start:  make run ARGS="…"   |   make demo   |   make test
SHELL := /bin/bash
JOBS ?= 2
BUILD := build
ASAN_BUILD := build-asan
TSAN_BUILD := build-tsan
FUZZ_BUILD := build-fuzz
FUZZ_TARGETS := fuzz_requests fuzz_monitor_command fuzz_control_file fuzz_command_line
FUZZ_SECONDS ?= 600
CMAKE_GEN := -G Ninja
# Sanitizer and fuzz builds: -O1 with line tables only compiles Asio-heavy files 2.5x faster than
# -O2 -g, and stack traces still name file and line.
SAN_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"

.PHONY: deps build run demo package test test-release test-asan test-tsan test-fuzz fuzz fuzz-build soak bench clean

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Installs, builds and runs the program with ARGS.
run: build
	./$(BUILD)/bin/durid-ideraz $(ARGS)

# A loopback session with the target simulator: a recording run, then a playback run.
# ARGS=serial: a recording run over a pseudo-terminal instead.
demo: build
	./scripts/demo.sh $(ARGS)

package: build
	cd $(BUILD) && cpack -G DEB

# Every test: the release build, then ASan+UBSan, then ThreadSanitizer, then the fuzz targets over
# their corpus and for a few seconds each.
test: deps test-release test-asan test-tsan test-fuzz

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) $(SAN_FLAGS) -DDURID_SANITIZE=address -DDURID_BUILD_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) $(SAN_FLAGS) -DDURID_SANITIZE=thread -DDURID_BUILD_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) $(SAN_FLAGS) -DCMAKE_CXX_COMPILER=clang++-14 -DDURID_FUZZ=ON -DDURID_BUILD_TESTS=OFF -DDURID_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)

# The committed corpus is read, never written: new inputs go to a scratch corpus in the build.
test-fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  rm -rf $(FUZZ_BUILD)/scratch/$$t && mkdir -p $(FUZZ_BUILD)/scratch/$$t && echo "== $$t" && \
	  if ! ./$(FUZZ_BUILD)/bin/$$t -max_total_time=10 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
	      $(FUZZ_BUILD)/scratch/$$t tests/fuzz/corpus/$$t > $(FUZZ_BUILD)/scratch/$$t.log 2>&1; then \
	    tail -60 $(FUZZ_BUILD)/scratch/$$t.log; exit 1; \
	  fi; \
	  grep -E "^Done [0-9]+ runs" $(FUZZ_BUILD)/scratch/$$t.log; \
	done

# Each target for FUZZ_SECONDS (default 600); what it finds stays in build-fuzz/corpus.
fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t && echo "== $$t" && \
	  ./$(FUZZ_BUILD)/bin/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
	    $(FUZZ_BUILD)/corpus/$$t tests/fuzz/corpus/$$t || exit 1; \
	done

# Ten minutes (SOAK_SECONDS) of mixed traffic against the real program; its memory, descriptors
# and threads must stay flat. Not part of `make test`.
SOAK_SECONDS ?= 600
soak: build
	DURID_SOAK_SECONDS=$(SOAK_SECONDS) ./$(BUILD)/bin/e2e_program_tests --gtest_filter=Soak.*

# Every benchmark, then one table of every figure against its baseline from the same run.
bench: build
	@rm -f $(BUILD)/bench.log
	@for b in $(BUILD)/bin/bench_*; do echo "== $$b"; "$$b" | tee -a $(BUILD)/bench.log | grep -v '^@row' || exit 1; done
	@echo
	@echo "== Every benchmark against its baseline (ratio 1.00: as good as the baseline; higher is better)"
	@( printf 'what\tours\tbaseline\tratio\n'; grep '^@row' $(BUILD)/bench.log | cut -f2- ) | column -t -s "$$(printf '\t')"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
