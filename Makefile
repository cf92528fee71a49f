# Two commands: `make test` (set-up, both engines, the extension for Linux and Windows,
# every test, those under wine among them) and `make demo`.
BUILD     ?= build/linux
WINBUILD  ?= build/win32
ASANBUILD ?= build/asan
JOBS      ?= $(shell scripts/cores)
CMAKE_LINUX = cmake -S . -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux.cmake

.PHONY: all setup engine engine-win32 build win32 test demo sanitize dist clean

all: build

setup:
	@scripts/setup

engine: setup
	@scripts/build-php

build: engine
	@$(CMAKE_LINUX) -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

win32: engine
	@JOBS=$(JOBS) scripts/build-win32

# The Windows engine that the DLL is tested in under wine (QB_WINDOWS_TESTS=0 skips it).
QB_WINDOWS_TESTS ?= 1
export QB_WINDOWS_TESTS
engine-win32: setup
	@if [ "$(QB_WINDOWS_TESTS)" != 0 ]; then JOBS=$(JOBS) scripts/build-php-win32; fi

test: build win32 engine-win32
	@cd $(BUILD) && ctest -j$(JOBS) --output-on-failure --timeout 300

demo: build
	@scripts/demo

# The unit tests under AddressSanitizer and UndefinedBehaviorSanitizer. PHP's own
# allocator is switched off (USE_ZEND_ALLOC=0) so that the sanitizer sees every block.
# Left out, because the sanitizers change what they observe: the embedded engine loading
# quillbramble.so (the interned range's and the realpath walk's tests too: PHP opens libraries with RTLD_DEEPBIND, which the sanitizer runtime
# refuses), the crash reports (they fault on purpose), and the test that measures PHP's
# heap (zero without PHP's allocator). Not run by CI, to keep it short: run it by hand.
SANITIZE_SKIP = ^(EmbedEngine|CrashReport|Interned|RealpathWalk)\.|^Driver\.LargeBodiesTakeTheBlockArrayFromTheHeap$$
sanitize: engine
	@$(CMAKE_LINUX) -B $(ASANBUILD) -DQB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(ASANBUILD) -j$(JOBS)
	@cd $(ASANBUILD) && USE_ZEND_ALLOC=0 ASAN_OPTIONS=detect_leaks=0 \
	  ctest -j$(JOBS) -L unit -E '$(SANITIZE_SKIP)' --output-on-failure

# What a Windows user copies: the DLL stripped and its debug data beside it, the php.ini
# section with CRLF endings, the control panel and the documentation (docs/windows.md).
dist: win32
	@QB_WIN32_BUILD=$(WINBUILD) scripts/dist dist

clean:
	rm -rf $(BUILD) $(WINBUILD) $(ASANBUILD) dist
