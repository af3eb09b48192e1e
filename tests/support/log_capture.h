#pragma once
// Unit-test fixture that collects the server's log lines in a ring buffer of
// its own for the duration of a test, with the settings at their defaults.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/global.h"
#include "base/settings.h"
#include "log/log.h"

namespace vtest {

class LogCaptureTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        global = &g;
        g.logbuffer = std::make_unique<LOGBUFFER>();
        g.logbuffer->capacity = 1000;
        logbuffer_install(g.logbuffer.get());
    }
    void TearDown() override {
        logbuffer_install(nullptr);
        global = nullptr;
        settings_reset();
    }
    bool logged(const std::string& text) const {
        for (const auto& line : g.logbuffer->lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::string log_text() const {
        std::string all;
        for (const auto& line : g.logbuffer->lines) all += line + "\n";
        return all;
    }
    void clear_log() { logbuffer_clear(g.logbuffer.get()); }

    GLOBAL g;
};

}  // namespace vtest
