# Front door of the build: `make run` and `make test` (see README.md).
#   make SANITIZE=1 test       ASan + UBSan build in build-asan/
#   make SANITIZE=thread test  TSan build in build-tsan/
SANITIZE ?=
JOBS ?= $(shell nproc)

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

.PHONY: all deps build run test clean

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/velostrim -f -c etc/velostrim.xml -s etc/section.xml

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

clean:
	rm -rf build build-asan build-tsan
