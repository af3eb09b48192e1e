// The process-wide state record.
//
// Owns: `global` (created by config(), never freed).

#include "core/global.h"

#include "core/clientpool.h"
#include "core/timers.h"
#include "log/log.h"
#include "net/serverpool.h"

GLOBAL* global = nullptr;

GLOBAL::GLOBAL() = default;
GLOBAL::~GLOBAL() = default;
