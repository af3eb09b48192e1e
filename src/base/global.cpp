// The process-wide state record's pointer. The record itself is made by
// config() (core/main), which also holds its constructor and destructor: it
// owns pools and caches of every layer.
//
// Owns: `global` (created by config(), never freed).

#include "base/global.h"

GLOBAL* global = nullptr;
