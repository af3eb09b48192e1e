// Profiles: the time windows with the clock passed in, each condition of an
// entry, and the run over all entries (order, additions and removals with
// their log lines, conditions on the response, the access-log text).
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/settings.h"
#include "http/header.h"
#include "log_capture.h"
#include "policy/profiles.h"
#include "section_support.h"

namespace {

using Fields = std::map<std::string, std::string>;

// One configured entry for each element of `entries`: the given fields
// (time fields named are ticked), the others at their defaults.
std::string section_xml(const std::vector<Fields>& entries) {
    // Each element becomes one "profile" entry of the "profiles" section, kept in the order given,
    // which is the order a run visits the entries.
    vtest::SectionXml x("profiles");
    for (const Fields& f : entries) x.entry("profile", vtest::Fields(f.begin(), f.end()));
    return x.xml();
}

// Builds a broken-down time with a fixed year and every other field zero. The weekday is set by
// hand and is not derived from the date, so a probe can name any weekday. tm_mon counts from 0.
struct tm at(int month, int mday, int wday, int hour, int minute) {
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = month;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

// A linear search for an exact name, so a name held twice gives the same answer as a name held
// once.
bool has(const std::vector<std::string>& list, const std::string& name) {
    for (const std::string& s : list)
        if (s == name) return true;
    return false;
}

// Each test starts with a new profiles section and a new request. The log capture of the base
// class lets a test check the lines a run writes.
class ProfilesTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        section_.make();
        fresh_request();
    }
    void TearDown() override {
        // The fixture owns the response header, and c_->response only points at it.
        response_.reset();
        section_.reset();
        LogCaptureTest::TearDown();
    }

    // A new connection with a request for http://www.example.test:80/index.html.
    void fresh_request() {
        // A new connection starts with an empty profiles list, so nothing an earlier run added can
        // be seen.
        c_ = std::make_unique<CONNECTION_T>();
        c_->request = header_new();
        HEADER& r = *c_->request;
        r.type = HEADER_PROXY;
        r.proto = "http";
        r.host = "www.example.test";
        r.port = 80;
        r.file = "/index.html";
        // The request line comes first and X-Team is a later line. The request-header cases depend
        // on that order.
        r.raw = "GET http://www.example.test/index.html HTTP/1.1\r\nHost: www.example.test\r\n"
                "X-Team: blue\r\n\r\n";
    }
    void respond(const std::string& type, const std::string& raw) {
        response_ = header_new();
        response_->type = HEADER_RESPONSE;
        response_->code = 200;
        // The mime condition is tested against this full value, charset included. A pattern
        // anchored at its start, such as "^text/html", still matches it.
        response_->content_type_full = type;
        response_->raw = raw;
        // Until this is called the connection has no response, so the mime and responseheader
        // conditions do not hold.
        c_->response = response_.get();
    }
    // The default reading is month index 4, day 15, weekday 3, at noon. It only matters for
    // entries that tick time fields.
    void run(const struct tm& now = at(4, 15, 3, 12, 0)) { section_->profiles_update(c_.get(), now); }

    vtest::ScopedSection<ProfileSection> section_;
    std::unique_ptr<CONNECTION_T> c_;
    std::unique_ptr<HEADER> response_;
};

TEST_F(ProfilesTest, TimeWindows) {
    struct Probe {
        struct tm now;
        bool holds;
    };
    struct Case {
        const char* name;
        Fields window;
        std::vector<Probe> probes;
    } cases[] = {
        {"no component ticked: always", {}, {{at(0, 1, 0, 0, 0), true}, {at(11, 31, 6, 23, 59), true}}},
        {"recurring, hours 9 to 17 with minutes 0 to 30",
         {{"hour", "9,17"}, {"minute", "0,30"}},
         {{at(4, 15, 3, 17, 29), true},
          {at(4, 15, 3, 17, 31), false},
          {at(4, 15, 3, 16, 59), true},
          {at(4, 15, 3, 9, 0), true},
          {at(4, 15, 3, 8, 59), false}}},
        {"recurring, minutes alone",
         {{"minute", "15,45"}},
         {{at(4, 15, 3, 10, 14), false}, {at(4, 15, 3, 10, 15), true}, {at(4, 15, 3, 23, 45), true},
          {at(4, 15, 3, 10, 46), false}}},
        {"recurring, weekdays Monday to Friday, Sunday counting 0",
         {{"weekday", "1,5"}},
         {{at(4, 17, 0, 12, 0), false}, {at(4, 18, 1, 12, 0), true}, {at(4, 23, 6, 12, 0), false}}},
        {"recurring, each date component on its own",
         {{"month", "3,5"}, {"monthday", "10,20"}},
         {{at(4, 15, 3, 12, 0), true}, {at(4, 21, 3, 12, 0), false}, {at(2, 15, 3, 12, 0), false}}},
        {"absolute, months 3 to 5 and hours 9 to 17",
         {{"recurring", "false"}, {"month", "3,5"}, {"hour", "9,17"}},
         {{at(3, 10, 3, 8, 0), false},
          {at(4, 10, 3, 8, 0), true},
          {at(4, 10, 3, 18, 0), true},
          {at(5, 10, 3, 18, 0), false},
          {at(5, 10, 3, 17, 0), true},
          {at(2, 10, 3, 12, 0), false}}},
        {"recurring window from 22 to 6 o'clock matches no time",
         {{"hour", "22,6"}},
         {{at(4, 15, 3, 23, 0), false}, {at(4, 15, 3, 3, 0), false}, {at(4, 15, 3, 12, 0), false}}},
        {"absolute window from 22 to 6 o'clock matches no time",
         {{"recurring", "false"}, {"hour", "22,6"}},
         {{at(4, 15, 3, 23, 0), false}, {at(4, 15, 3, 3, 0), false}}},
    };
    // Recurring hours 9,17 with minutes 0,30 form one span of the day from 9:00 to 17:30, so 16:59
    // holds and 17:31 does not. Minutes alone are checked in every hour, so 10:15 and 23:45 hold.
    // An absolute window runs as one span from month 3 at 9 o'clock to month 5 at 17 o'clock: 8:00
    // in month 4 lies inside, while 8:00 in month 3 and 18:00 in month 5 lie outside. A window
    // whose start is later than its end never holds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fields f = c.window;
        // Every window adds the profile "in", so whether the window held is read off the list.
        f["addprofiles"] = "in";
        vtest::configure(*section_, section_xml({f}));
        for (std::size_t i = 0; i < c.probes.size(); i++) {
            SCOPED_TRACE("probe " + std::to_string(i));
            // Each probe gets a new request, because what one run adds would otherwise stay and
            // hide a probe that ought to fail.
            fresh_request();
            run(c.probes[i].now);
            EXPECT_EQ(has(c_->profiles, "in"), c.probes[i].holds);
        }
    }
}

TEST_F(ProfilesTest, EachConditionOfAnEntry) {
    struct Case {
        const char* name;
        Fields entry;
        std::function<void(CONNECTION_T&)> prepare;
        bool applies;
    } cases[] = {
        {"no condition", {}, nullptr, true},
        {"host, without regard to case", {{"host", "EXAMPLE\\.test$"}}, nullptr, true},
        {"host not matching", {{"host", "^example"}}, nullptr, false},
        {"path", {{"file", "^/index"}}, nullptr, true},
        {"path not matching", {{"file", "^/staff"}}, nullptr, false},
        {"scheme", {{"protocol", "^http$"}}, nullptr, true},
        {"scheme not matching", {{"protocol", "^ftp$"}}, nullptr, false},
        {"port in a range", {{"port", "443,8000-8080"}}, [](CONNECTION_T& c) { c.request->port = 8080; }, true},
        {"port outside the ranges", {{"port", "443,8000-8080"}}, nullptr, false},
        {"request header, any line", {{"requestheader", "x-team: BLUE"}}, nullptr, true},
        {"request header anchored at its start", {{"requestheader", "^X-Team"}}, nullptr, false},
        {"URL command carried", {{"urlcommands", "filter,bypass"}},
         [](CONNECTION_T& c) { c.url_commands.push_back({"bypass", std::nullopt}); }, true},
        {"URL commands compared exactly", {{"urlcommands", "filter,bypass"}},
         [](CONNECTION_T& c) { c.url_commands.push_back({"Bypass", std::nullopt}); }, false},
        {"URL commands wanted, none carried", {{"urlcommands", "filter"}}, nullptr, false},
        {"proxy host name", {{"proxyhost", "^proxy\\.lan$"}}, [](CONNECTION_T&) { proxyhost = "proxy.lan"; }, true},
        {"proxy host name not matching", {{"proxyhost", "^proxy\\.lan$"}},
         [](CONNECTION_T&) { proxyhost = "gateway.lan"; }, false},
        {"LDAP profile held", {{"ldapprofiles", "ou=Sales"}},
         [](CONNECTION_T& c) { c.ldap_profiles = {"ou=Sales"}; }, true},
        {"LDAP profile wanted, none held", {{"ldapprofiles", "ou=Sales"}}, nullptr, false},
        {"negated profile, request without profiles", {{"profiles", "!guest"}}, nullptr, false},
        {"negated profile, another profile held", {{"profiles", "!guest"}},
         [](CONNECTION_T& c) { c.profiles = {"staff"}; }, true},
        {"negated profile held", {{"profiles", "!guest"}}, [](CONNECTION_T& c) { c.profiles = {"guest"}; }, false},
        {"disabled", {{"enabled", "false"}}, nullptr, false},
        {"type of a response not there yet", {{"mime", "^text/html"}}, nullptr, false},
        {"response header not there yet", {{"responseheader", "Server"}}, nullptr, false},
        {"pattern that does not compile sets no condition", {{"host", "("}}, nullptr, true},
    };
    // Host is matched without regard to case. A port list takes single ports and ranges, so the
    // default 80 falls outside "443,8000-8080". A request-header pattern anchored with ^ fails
    // because the raw text begins with the request line, not with X-Team. URL commands are
    // compared exactly. A negated profile needs at least one profile held. A host pattern that
    // does not compile leaves the entry with no host condition.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases assign the global proxyhost, so the settings are reset first and no case
        // inherits the value of an earlier one.
        settings_reset();
        Fields f = c.entry;
        f["addprofiles"] = "hit";
        vtest::configure(*section_, section_xml({f}));
        fresh_request();
        if (c.prepare) c.prepare(*c_);
        run();
        EXPECT_EQ(has(c_->profiles, "hit"), c.applies);
    }
    // The "(" entry still applies, but its compile failure is written to the log.
    EXPECT_TRUE(logged("failed to compile regular expression: (")) << log_text();
}

TEST_F(ProfilesTest, ResponseConditionsApplyOnceTheResponseIsKnown) {
    vtest::configure(*section_, section_xml({{{"mime", "^text/html"}, {"addprofiles", "web"}},
                                             {{"responseheader", "Server: nginx"}, {"addprofiles", "nginx"}}}));
    c_->profiles = {"staff"};
    // With no response yet, neither entry applies, so the list and the log text keep only the
    // profile already held.
    run();
    EXPECT_EQ(c_->profiles, (std::vector<std::string>{"staff"}));
    EXPECT_EQ(c_->log.profiles, "staff");

    // The exchange runs the profiles again once the header has arrived;
    // what the earlier runs gave stays.
    respond("text/html; charset=utf-8", "HTTP/1.1 200 OK\r\nServer: nginx\r\n\r\n");
    // This second run keeps "staff" and appends "web" and then "nginx" in entry order.
    run();
    EXPECT_EQ(c_->profiles, (std::vector<std::string>{"staff", "web", "nginx"}));
    EXPECT_EQ(c_->log.profiles, "staff,web,nginx");
}

TEST_F(ProfilesTest, EntriesSeeTheListAsTheEntriesBeforeThemLeftIt) {
    Fields adds_x = {{"addprofiles", "x"}};
    Fields needs_x = {{"profiles", "x"}, {"addprofiles", "y"}};

    vtest::configure(*section_, section_xml({adds_x, needs_x}));
    run();
    EXPECT_EQ(c_->profiles, (std::vector<std::string>{"x", "y"}));

    // In the opposite order the second entry finds x only in a later run.
    vtest::configure(*section_, section_xml({needs_x, adds_x}));
    fresh_request();
    // With needs_x first, this run tests x before adds_x has added it, so only x results. The next
    // run starts from that list, and y follows.
    run();
    EXPECT_EQ(c_->profiles, (std::vector<std::string>{"x"}));
    run();
    EXPECT_EQ(c_->profiles, (std::vector<std::string>{"x", "y"}));
}

TEST_F(ProfilesTest, AddingAndRemovingWithTheirLogLines) {
    vtest::configure(*section_,
                     section_xml({{{"logprofiles", "true"}, {"addprofiles", "staff,web,staff"}},
                                  {{"logprofiles", "true"}, {"removeprofiles", "guest,absent"}},
                                  {{"addprofiles", "quiet"}, {"removeprofiles", "web"}}}));
    c_->profiles = {"guest", "staff", "guest"};
    // Trace of this run: the first entry adds web, since staff is present already and the repeated
    // staff is skipped. The second entry removes both guest occurrences and logs absent as well.
    // The third adds quiet and silently removes web, which leaves staff, quiet.
    run();
    EXPECT_EQ(c_->profiles, (std::vector<std::string>{"staff", "quiet"}));
    // A name already present is not added again, nor logged.
    EXPECT_FALSE(logged("Added Profile: staff")) << log_text();
    EXPECT_TRUE(logged("Added Profile: web")) << log_text();
    // Every name to remove is logged, present or not; every occurrence goes.
    EXPECT_TRUE(logged("Removed Profile: guest")) << log_text();
    EXPECT_TRUE(logged("Removed Profile: absent")) << log_text();
    // An entry without logprofiles logs nothing.
    EXPECT_FALSE(logged("Profile: quiet")) << log_text();
    EXPECT_FALSE(logged("Removed Profile: web")) << log_text();
    // The access-log text joins the final list with commas, in list order.
    EXPECT_EQ(c_->log.profiles, "staff,quiet");
}

TEST(ProfilesJoin, CutAfterTheLastWholeNameThatFits) {
    const std::string thousand(1000, 'a');
    // 2002 is the two thousand-character names plus their two commas, so a third name of 43
    // characters brings the joined text to 2045, the length that still fits whole.
    const std::string rest(2045 - 2002, 'b');  // fills the text exactly
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::string expected;
    } cases[] = {
        {"none", {}, ""},
        {"joined with commas", {"a", "b", "c"}, "a,b,c"},
        {"exactly the limit", {thousand, thousand, rest}, thousand + "," + thousand + "," + rest},
        {"one character over: the last name goes whole", {thousand, thousand, rest + "b"}, thousand + "," + thousand},
        {"names after the cut are not squeezed in", {thousand, thousand, std::string(100, 'c'), "d"},
         thousand + "," + thousand},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string joined = profiles_join(c.names);
        EXPECT_EQ(joined, c.expected);
        // A name that would cross the limit is dropped whole, together with every later name, even
        // a short one that would fit.
        EXPECT_LE(joined.size(), PROFILES_LOG_MAX);
    }
}

}  // namespace
