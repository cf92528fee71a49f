# Two commands: `make test` (set-up, engine, extension, tests) and `make demo`.
BUILD     ?= build/linux
WINBUILD  ?= build/win32
ASANBUILD ?= build/asan
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_LINUX = cmake -S . -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux.cmake

.PHONY: all setup engine build win32 test demo sanitize dist clean

all: build

setup:
	@scripts/setup

engine: setup
	@scripts/build-php

build: engine
	@$(CMAKE_LINUX) -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

win32: engine
	@scripts/build-win32

test: build win32
	@cd $(BUILD) && ctest -j$(JOBS) --output-on-failure --timeout 300

demo: build
	@scripts/demo

# The unit tests under AddressSanitizer and UndefinedBehaviorSanitizer. PHP's own
# allocator is switched off (USE_ZEND_ALLOC=0) so that the sanitizer sees every block.
# Left out, because the sanitizers change what they observe: the embedded engine loading
# quillbramble.so (PHP opens libraries with RTLD_DEEPBIND, which the sanitizer runtime
# refuses), the crash reports (they fault on purpose), and the test that measures PHP's
# heap (zero without PHP's allocator). Not run by CI, to keep it short: run it by hand.
SANITIZE_SKIP = ^(EmbedEngine|CrashReport)\.|^Driver\.LargeBodiesTakeTheBlockArrayFromTheHeap$$
sanitize: engine
	@$(CMAKE_LINUX) -B $(ASANBUILD) -DQB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(ASANBUILD) -j$(JOBS)
	@cd $(ASANBUILD) && USE_ZEND_ALLOC=0 ASAN_OPTIONS=detect_leaks=0 \
	  ctest -j$(JOBS) -L unit -E '$(SANITIZE_SKIP)' --output-on-failure

# What a Windows user copies: the DLL, a php.ini section, the control panel and the
# documentation.
dist: win32
	@rm -rf dist && mkdir -p dist/docs dist/admin
	@cp $(WINBUILD)/php_quillbramble.dll dist/
	@cp dist-files/php.ini-quillbramble dist/
	@cp admin/index.php dist/admin/
	@cp README.md dist/ && cp docs/*.md dist/docs/
	@echo "dist: $$(ls dist | tr '\n' ' ')"

clean:
	rm -rf $(BUILD) $(WINBUILD) $(ASANBUILD) dist
