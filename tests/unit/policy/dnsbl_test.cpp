// The DNS blacklist's own logic: the name asked for a host (normalisation,
// the last two labels, address literals whole, names too long to ask), the
// listing test on the answer ranges, and the settings a load publishes
// (when the check is on, the zone's form, the warning about wide ranges).
// The look-ups themselves are tested end to end against dnsmasq.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "log_capture.h"
#include "policy/dnsbl.h"
#include "section_support.h"

namespace {

TEST(DnsblDomain, LastTwoLabelsOfTheNormalisedHostAndAddressLiteralsWhole) {
    struct Case {
        const char* host;
        const char* domain;
    } cases[] = {
        {"www.blocked.example", "blocked.example"},
        {"a.b.c.blocked.example", "blocked.example"},
        {"blocked.example", "blocked.example"},
        {"BLOCKED.Example.", "blocked.example"},  // one trailing dot, any case
        {"www.blocked.example.", "blocked.example"},
        {"localhost", "localhost"},
        {"localhost.", "localhost"},
        {"10.1.2.3", "10.1.2.3"},  // never "2.3"
        {"10.1.2.3.", "10.1.2.3"},
        {"10.1.2.300", "2.300"},  // not an address: a name
        {"::1", ""},
        {"[::1]", ""},
        {"", ""},
        {".", ""},
        {"example..", ""},  // two trailing dots: an empty label
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(dnsbl_domain(c.host), c.domain);
    }
}

TEST(DnsblDomain, TheQueryNameIsUnderTheZoneAndNeverOverLong) {
    DnsblConfig config;
    config.zone = "dnsbl.test";
    EXPECT_EQ(config.query_name("www.Blocked.example."), "blocked.example.dnsbl.test");
    EXPECT_EQ(config.query_name("10.1.2.3"), "10.1.2.3.dnsbl.test");
    EXPECT_EQ(config.query_name(""), "");
    // Two labels of 63 bytes fit; a name of 253 bytes is asked, one with a
    // zone that brings it past 253 is not.
    const std::string label(63, 'a');
    const std::string host = "www." + label + "." + label;
    EXPECT_EQ(config.query_name(host), label + "." + label + ".dnsbl.test");
    config.zone = std::string(62, 'z') + "." + std::string(62, 'z');
    EXPECT_EQ(config.query_name(host).size(), 253u);
    config.zone = std::string(63, 'z') + "." + std::string(62, 'z');
    EXPECT_EQ(config.query_name(host), "");
    // A label over 63 bytes is never asked.
    config.zone = "dnsbl.test";
    EXPECT_EQ(config.query_name("www." + std::string(64, 'b') + ".example"), "");
}

TEST(DnsblRanges, AnAnswerIsAListingOnlyInsideTheRanges) {
    struct Case {
        const char* ranges;
        const char* answer;
        bool listed;
        bool outside_loopback;
    } cases[] = {
        {"127.0.0.2-127.0.0.2", "127.0.0.2", true, false},
        {"127.0.0.2-127.0.0.2", "127.0.0.3", false, false},
        {"127.0.0.2-127.0.0.255", "127.0.0.3", true, false},
        {"127.0.0.2-127.0.0.255", "127.0.1.2", false, false},
        {"127.0.0.4,127.0.0.10-127.0.0.11", "127.0.0.11", true, false},
        {"127.0.0.4,127.0.0.10-127.0.0.11", "127.0.0.5", false, false},
        {"127.0.0.2-128.0.0.1", "128.0.0.1", true, true},
        {"10.0.0.0-10.255.255.255", "10.1.2.3", true, true},
        {"126.255.255.255-127.0.0.2", "127.0.0.1", true, true},
        {"127.255.255.255", "127.255.255.255", true, false},
        {"-127.0.0.2", "1.2.3.4", true, true},  // from 0.0.0.0
        {"127.0.0.9-127.0.0.2", "127.0.0.5", false, false},  // low above high: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ranges) + " " + c.answer);
        DnsblConfig config;
        config.answers = IpRangeList(c.ranges);
        in_addr address{};
        ASSERT_EQ(inet_pton(AF_INET, c.answer, &address), 1);
        EXPECT_EQ(config.listed(address), c.listed);
        EXPECT_EQ(config.ranges_outside_loopback(), c.outside_loopback);
    }
    // No ranges: nothing is a listing (the check is off then).
    in_addr any{};
    ASSERT_EQ(inet_pton(AF_INET, "127.0.0.2", &any), 1);
    EXPECT_FALSE(DnsblConfig{}.listed(any));
}

class DnsblSectionTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        section_ = vtest::make_section<DnsblSection>();
    }
    void load(bool enabled, const std::string& zone, const std::string& answers, const std::string& page = "") {
        clear_log();
        vtest::configure(
            *section_,
            vtest::SectionXml("dnsbl")
                .set({{"enabled", enabled}, {"zone", zone}, {"answers", answers}, {"template", page}})
                .xml());
    }
    std::unique_ptr<DnsblSection> section_;
};

TEST_F(DnsblSectionTest, ALoadPublishesTheSettingsAndWarnsOfWideRanges) {
    struct Case {
        const char* name;
        bool enabled;
        std::string zone;
        std::string answers;
        bool active;
        std::string stored_zone;
        bool warned;
    } cases[] = {
        {"on", true, "dnsbl.test", "127.0.0.2-127.0.0.2", true, "dnsbl.test", false},
        {"zone in any case with dots around", true, ".DNSBL.Test.", "127.0.0.2", true, "dnsbl.test", false},
        {"off", false, "dnsbl.test", "127.0.0.2", false, "dnsbl.test", false},
        {"no zone", true, "", "127.0.0.2", false, "", false},
        {"a zone of dots only", true, "..", "127.0.0.2", false, "", false},
        {"no ranges", true, "dnsbl.test", "", false, "dnsbl.test", false},
        {"ranges outside 127/8", true, "dnsbl.test", "127.0.0.2,192.168.0.1", true, "dnsbl.test", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.enabled, c.zone, c.answers, "listed");
        auto config = section_->config();
        EXPECT_EQ(config->active, c.active);
        EXPECT_EQ(config->zone, c.stored_zone);
        EXPECT_EQ(config->template_name, "listed");
        EXPECT_EQ(logged("reach outside 127.0.0.0/8"), c.warned) << log_text();
    }
}

}  // namespace
