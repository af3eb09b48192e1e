// The interface's login token and the statistics display.
#include <gtest/gtest.h>

#include <string>

#include "base/stats.h"
#include "ui/interface.h"
#include "ui/status.h"

namespace {

// A token is made for an expiry passed in and is accepted up to one second before it; the expired
// row refuses it exactly at now + 3600.
TEST(InterfaceLoginToken, HoldsOnlyForItsCredentialsAndHour) {
    interface_init();
    // A fixed clock value keeps every case independent of the real time.
    const long long now = 1'700'000'000;
    const std::string token = interface_login_token("admin", "secret", now + 3600);
    EXPECT_TRUE(interface_login_token_valid(token, "admin", "secret", now));
    EXPECT_TRUE(interface_login_token_valid(token, "admin", "secret", now + 3599));

    std::string tampered = token;
    // Swapping between '0' and '1' always changes the last character, which lies in the MAC after
    // the '.'.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    std::string later_expiry = token;
    // Raising the first digit moves the expiry later without remaking the MAC, so the MAC must
    // cover the expiry.
    later_expiry[0] = static_cast<char>(later_expiry[0] + 1);
    // The far future token is correctly made but expires a day ahead and is still refused, so
    // validation bounds how far ahead an expiry may lie. The no expiry row keeps only the '.' and
    // MAC.
    struct Case {
        const char* name;
        std::string token, user, password;
        long long at;
    } refused[] = {
        {"expired", token, "admin", "secret", now + 3600},
        {"changed password", token, "admin", "other", now},
        {"other user", token, "root", "secret", now},
        {"tampered mac", tampered, "admin", "secret", now},
        {"tampered expiry", later_expiry, "admin", "secret", now},
        {"no mac", std::to_string(now + 10) + ".", "admin", "secret", now},
        {"no expiry", token.substr(token.find('.')), "admin", "secret", now},
        {"empty", "", "admin", "secret", now},
        {"far future", interface_login_token("admin", "secret", now + 86400), "admin", "secret", now},
        // A token is no fixed function of the password: the expiry is in it.
        {"other hour", interface_login_token("admin", "secret", now + 10), "admin", "secret", now + 11},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(interface_login_token_valid(c.token, c.user, c.password, c.at));
    }
}

// In a shares group each counter shows its percent of the group total: hit is 3 of 4 = 75% and
// miss is 1 of 4 = 25%. A group totalling zero shows 0% instead of dividing by zero.
TEST(StatsDisplay, SharesShowTheirPercentAndNamesAreEscaped) {
    Stats s;
    s.AddGroup("cache", STAT_SHARES);
    s.AddCounter("cache", "hit", STAT_COUNT);
    s.AddCounter("cache", "miss", STAT_COUNT);
    for (int i = 0; i < 3; i++) s.Increment("cache", "hit");
    s.Increment("cache", "miss");
    s.AddGroup("mimes", STAT_SHARES);
    // IncrementOrAdd creates the counter on first use, with a name holding markup that must come
    // out escaped.
    s.IncrementOrAdd("mimes", "text/<script>");
    s.AddGroup("empty", STAT_SHARES);
    s.AddCounter("empty", "none", STAT_COUNT);
    std::string body;
    stats_display(body, s);
    EXPECT_NE(body.find("<td width=\"40%\">hit</td><td>3 (75%)</td>"), std::string::npos) << body;
    EXPECT_NE(body.find("<td width=\"40%\">miss</td><td>1 (25%)</td>"), std::string::npos) << body;
    EXPECT_NE(body.find("none</td><td>0 (0%)</td>"), std::string::npos) << body;
    EXPECT_NE(body.find("text/&lt;script&gt;"), std::string::npos) << body;
    EXPECT_EQ(body.find("<script>"), std::string::npos) << body;
}

}  // namespace
