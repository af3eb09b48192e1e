# Front door of the build: `make run` and `make test` (see README.md).
#   make run                   installs the build packages, builds the programs, runs the proxy
#   make test                  installs the test peers too, builds everything, runs the suite
#   make SANITIZE=1 test       ASan + UBSan build in build-asan/
#   make SANITIZE=thread test  TSan build in build-tsan/
#   make install [PREFIX=/usr/local] [DESTDIR=...]
#                              installs the programs, schema, configuration, units, manual pages
#   make deb                   builds the Debian package into build-deb/
#   make package-test          installs that package in a clean Debian 12 chroot and tries it
SANITIZE ?=
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

ifeq ($(SANITIZE),1)
  BUILD_DIR := build-asan
  CMAKE_FLAGS := -DVELOSTRIM_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
else ifeq ($(SANITIZE),thread)
  BUILD_DIR := build-tsan
  CMAKE_FLAGS := -DVELOSTRIM_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
else
  BUILD_DIR := build
  CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo
endif

CTEST_ARGS ?=
PROGRAMS := velostrim velostrim-authd man

.PHONY: all deps deps-build build programs run test install deb package-test clean

all: build

deps:
	@scripts/install-deps test

deps-build:
	@scripts/install-deps build

# Everything, the tests included (their packages are installed first).
build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) -DVELOSTRIM_TESTS=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The programs and the manual pages only. A new build directory is made
# without the tests, which need GoogleTest; `make test` adds them later.
programs: deps-build
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) -DVELOSTRIM_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PROGRAMS)

run: programs
	./$(BUILD_DIR)/velostrim -f -c etc/velostrim.xml -s etc/section.xml

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

install: programs
	cmake -S . -B $(BUILD_DIR) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR)

# The package is built from a copy of the tree in build-deb/src, so that
# dpkg-buildpackage leaves its results in build-deb/ and nothing in the tree.
# The copy keeps its object directory: the next `make deb` compiles only
# what changed.
deb:
	@scripts/install-deps package
	mkdir -p build-deb/src
	rsync -a --delete --exclude='/build*' --exclude=/.git --exclude='/obj-*' \
	  --exclude=/debian/velostrim --exclude=/debian/.debhelper ./ build-deb/src/
	rm -f build-deb/src/debian/debhelper-build-stamp build-deb/*.deb
	cd build-deb/src && DEB_BUILD_OPTIONS="parallel=$(JOBS) nocheck" dpkg-buildpackage -b -us -uc -nc
	@ls build-deb/*.deb

package-test: deb
	tests/package/run build-deb

clean:
	rm -rf build build-asan build-tsan build-deb
