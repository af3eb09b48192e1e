// Pipeline decisions taken without a network: what the "bypass" URL command
// makes of the bits the access entry set.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/connection.h"
#include "core/protocol.h"

namespace {

// bypass_check rewrites c->bypass from the options of the request's "bypass" URL command, and only
// when c->allow includes ALLOW_BYPASS.
TEST(BypassCheck, LettersAddAndRemoveTheirBits) {
    struct Case {
        const char* name;
        uint32_t allow;
        uint32_t from_access;
        std::optional<std::string> options;  // of the "bypass" command
        bool command;                        // whether the request carries one
        uint32_t want;
    } cases[] = {
        {"no options: everything", ALLOW_BYPASS, 0, std::nullopt, true, 0xffffffffu},
        {"starts adding", ALLOW_BYPASS, 0, "fa", true, 0x801},
        {"every letter", ALLOW_BYPASS, 0, "fhmrcwepkdai", true, 0x1bff},
        {"minus takes away what the access entry gave", ALLOW_BYPASS, 0x21, "-f", true, 0x20},
        {"switching back and forth", ALLOW_BYPASS, 0x20, "+f-w+k", true, 0x101},
        {"bits without a letter stay", ALLOW_BYPASS, 0xffff, "-fhmrcwepkdai", true, 0xe400},
        {"other characters are ignored", ALLOW_BYPASS, 0x4, "x?Z9", true, 0x4},
        {"not allowed to bypass", ALLOW_URLCOMMANDS, 0x4, std::nullopt, true, 0x4},
        {"no command", ALLOW_BYPASS, 0x4, std::nullopt, false, 0x4},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::unique_ptr<CONNECTION_T> c(connection_new());
        c->allow = t.allow;
        c->bypass = t.from_access;
        // An unrelated command comes first, so the lookup must search past it; "BYPASS" in upper
        // case still counts as the command.
        c->url_commands.push_back({"offline", std::nullopt});
        if (t.command) c->url_commands.push_back({"BYPASS", t.options});
        // Without options every bit is set. With options, the result starts from the access
        // entry's bits: letters add bits by default, a minus makes the following letters remove
        // bits until a plus, and other characters are skipped. Without ALLOW_BYPASS, or without
        // the command, the bits are left unchanged.
        bypass_check(c.get());
        EXPECT_EQ(c->bypass, t.want);
    }
}

}  // namespace
