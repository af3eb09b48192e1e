// Text, time, Base64, MD5, permission, command-line and path helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/misc.h"

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------- string arrays and text

TEST(StringArrays, BreakAndEdit) {
    // Each case pairs an input with the pieces string_break returns. Leading, trailing and
    // repeated separators yield no empty pieces, but an input that is empty or made only of
    // separators yields one empty piece, never zero.
    struct Case {
        std::string text;
        char separator;
        StringArray pieces;
    } cases[] = {
        {"::a::b:", ':', {"a", "b"}},
        {"", ':', {""}},
        {":::", ':', {""}},
        {"a", ':', {"a"}},
        {"a b  c", ' ', {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(string_break(c.text, c.separator), c.pieces);
    }

    // The copy is taken before the delete, so it still holds both "x" pieces plus the appended
    // "z", as the later merge into "x,y,x,z" shows.
    StringArray a = string_break("x,y,x", ',');
    array_add(a, "z");
    EXPECT_EQ(array_length(a), 4u);
    StringArray copy = array_dup(a);
    // array_delete removes every piece equal to "x", not just the first, so {"x","y","x","z"}
    // becomes {"y","z"}.
    array_delete(a, "x");
    EXPECT_EQ(a, (StringArray{"y", "z"}));
    // array_find reports a 1-based position, with 0 meaning absent: "y" sits at index 0 and is
    // reported as 1.
    EXPECT_EQ(array_find(a, "y"), 1);
    EXPECT_EQ(array_find(a, "x"), 0);
    EXPECT_EQ(array_merge(a, '+'), "y+z");
    EXPECT_EQ(array_merge(copy, ','), "x,y,x,z");
    array_free(a);
    // After array_free the array is empty, and merging an empty array gives an empty string rather
    // than a lone separator.
    EXPECT_EQ(array_length(a), 0u);
    EXPECT_EQ(array_merge(a, ','), "");
}

TEST(Text, BoundedCopies) {
    char buf[16];
    std::memset(buf, 'Q', sizeof buf);
    // The size counts the terminator, so size 4 copies three characters: "hel". Size 1 leaves room
    // only for the terminator.
    EXPECT_STREQ(s_strncpy(buf, "hello", 4), "hel");
    EXPECT_STREQ(s_strncpy(buf, "hello", 2), "h");
    EXPECT_STREQ(s_strncpy(buf, "hello", 1), "");
    // The previous call wrote a terminator at buf[0], so 'Q' is put back to detect whether the
    // size-0 call writes anything.
    buf[0] = 'Q';
    s_strncpy(buf, "hello", 0);  // no room: nothing written
    EXPECT_EQ(buf[0], 'Q');
    EXPECT_STREQ(s_strncpy(buf, "hi", sizeof buf), "hi");

    std::strcpy(buf, "ab");
    // The size bounds the whole buffer, existing text included. With "ab" and size 5 there is room
    // for two more characters plus the terminator, giving "abcd".
    EXPECT_STREQ(s_strncat(buf, "cdef", 5), "abcd");
    EXPECT_STREQ(s_strncat(buf, "xyz", 16), "abcdxyz");
    // Size 1 is smaller than the seven characters already held, and the result is empty, not the
    // old text.
    EXPECT_STREQ(s_strncat(buf, "x", 1), "");

    // s_strnlen stops at the limit even when the string is longer, and stops at the terminator
    // when the string is shorter.
    EXPECT_EQ(s_strnlen("hello", 3), 3u);
    EXPECT_EQ(s_strnlen("hi", 30), 2u);
    // s_strcasestr returns an offset, ignoring case, and npos when the needle is absent or longer
    // than the haystack.
    EXPECT_EQ(s_strcasestr("Hello World", "WORLD"), 6u);
    EXPECT_EQ(s_strcasestr("Hello", "xyz"), std::string_view::npos);
    EXPECT_EQ(s_strcasestr("ab", "abc"), std::string_view::npos);

    // isempty looks only at the first n characters, so "  x" with n=2 is blank. On "" with n=5 it
    // stops at the terminator and reports blank.
    EXPECT_TRUE(isempty(" \t\n", 3));
    EXPECT_TRUE(isempty("  x", 2));
    EXPECT_FALSE(isempty("  x", 3));
    EXPECT_TRUE(isempty("", 5));

    // Appending to an empty optional starts it with that text.
    std::optional<std::string> t;
    string_append(t, "a");
    string_append(t, "bc");
    EXPECT_EQ(t, "abc");
    std::string u = "MiXeD-09";
    // Only letters change: the digits and the '-' stay as they are.
    string_tolower(u);
    EXPECT_EQ(u, "mixed-09");
}

TEST(Text, HtmlEscaping) {
    // Options are flags combined with '|'. linelength is the longest run of characters before a
    // <br> is forced, and 0 turns breaking off.
    struct Case {
        const char* name;
        std::string text;
        int options;
        int linelength;
        std::string expected;
    } cases[] = {
        {"entities", "<a href=\"x\">&", 0, 0, "&lt;a href=&quot;x&quot;&gt;&amp;"},
        {"newlines", "a\nb c", HTML_NEWLINES, 0, "a<br>b c"},
        {"spaces", "a b\nc", HTML_SPACES, 0, "a&nbsp;b\nc"},
        {"regex characters", "a.b|c'd<;?/\\[]{}()+*$", HTML_REGEX, 0,
         "a\\.b\\|c\\'d&lt;\\;\\?\\/\\\\\\[\\]\\{\\}\\(\\)\\+\\*\\$"},
        {"long words broken", "abcdefg hi", HTML_NEWLINES, 3, "abc<br>def<br>g hi"},
        {"no breaks at line length 0", "abcdefg", HTML_NEWLINES, 0, "abcdefg"},
        {"breaks only with options exactly 1", "abcdefg\nx", HTML_NEWLINES | HTML_SPACES, 3, "abcdefg<br>x"},
        {"newline ends a run", "ab\ncd", HTML_NEWLINES, 3, "ab<br>cd"},
    };
    // In the regex case, metacharacters, quotes, ';' and '/' get a backslash, yet '<' still
    // becomes an entity. With HTML_SPACES added, newlines still become <br> but long runs are no
    // longer broken. A newline restarts the run count, so "ab\ncd" needs no extra break.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(string_to_html(c.text, c.options, c.linelength), c.expected);
    }
}

TEST(Text, SizesNamesAndDurations) {
    // Each unit is 1024 of the one below and is used only from exactly one whole unit. So 1048575
    // bytes stays in KB and prints as "1024.0 KB" once rounded to one decimal, while 1536 bytes
    // gives 1.5 KB.
    struct Size {
        uint64_t bytes;
        const char* text;
    } sizes[] = {
        {0, "0.0 B"},          {1023, "1023.0 B"},         {1024, "1.0 KB"},
        {1536, "1.5 KB"},      {1048575, "1024.0 KB"},     {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {5368709120ULL, "5.0 GB"},
    };
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.bytes);
        EXPECT_EQ(filesize(s.bytes), s.text);
    }
    // Months count from 1 and weekdays from 1 = Sunday. Anything outside the range gives "Invalid"
    // rather than failing.
    EXPECT_STREQ(month_name(1), "January");
    EXPECT_STREQ(month_name(12), "December");
    EXPECT_STREQ(month_name(0), "Invalid");
    EXPECT_STREQ(month_name(13), "Invalid");
    EXPECT_STREQ(weekday_name(1), "Sunday");
    EXPECT_STREQ(weekday_name(7), "Saturday");
    EXPECT_STREQ(weekday_name(8), "Invalid");

    // 3723 s is 1 h 2 min 3 s, and the microseconds show as hundredths. 999999 shows as "99", so
    // the fraction is truncated, not rounded. Hours are not wrapped at 24: 90061 s gives 25:01:01.
    EXPECT_EQ(timeval_to_string({3723, 450000}), "01:02:03.45");
    EXPECT_EQ(timeval_to_string({90061, 999999}), "25:01:01.99");
    // The result is the second time minus the first, in milliseconds: 3.25 s − 1.5 s = 1750 ms,
    // negative when the arguments are swapped.
    EXPECT_EQ(timeval_diff_ms({1, 500000}, {3, 250000}), 1750);
    EXPECT_EQ(timeval_diff_ms({3, 250000}, {1, 500000}), -1750);
    // Seconds are compared first and microseconds only on a tie. The result is -1, 0 or 1.
    EXPECT_EQ(timeval_cmp({1, 5}, {1, 6}), -1);
    EXPECT_EQ(timeval_cmp({2, 0}, {1, 999999}), 1);
    EXPECT_EQ(timeval_cmp({2, 7}, {2, 7}), 0);
}

// ---------------------------------------------------------------- digests and Base64

TEST(Md5, Rfc1321Suite) {
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(md5_string(c.text), c.digest);
    }
    // Feeding the text in two updates must give the same digest as md5_string on the whole text.
    // The first and last bytes are checked against the "message digest" case.
    md5_context ctx;
    unsigned char digest[16];
    md5_starts(&ctx);
    md5_update(&ctx, "message ", 8);
    md5_update(&ctx, "digest", 6);
    md5_finish(&ctx, digest);
    EXPECT_EQ(digest[0], 0xf9);
    EXPECT_EQ(digest[15], 0xd0);
}

// Every vector is checked both ways, and decoding must accept the text with or without its
// trailing '=' padding.
TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* encoded;
        const char* unpadded;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(to64frombits(c.plain), c.encoded);
        EXPECT_EQ(from64tobits(c.encoded), c.plain);
        EXPECT_EQ(from64tobits(c.unpadded), c.plain);
    }
    // Rejected inputs include a character outside the alphabet, a single leftover character, data
    // after padding, too much padding, leading padding, one '=' where two are needed, and any
    // whitespace.
    for (const char* bad : {"Zm9v!", "Z", "Zg=a", "Zg===", "=Zg", "Zm9vYg=", "Zm 9v", "Zm9v\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(from64tobits(bad));
    }
    // All 256 byte values, NUL included, must survive a round trip, so neither side can treat the
    // data as a C string.
    std::string all;
    for (int i = 0; i < 256; i++) all += static_cast<char>(i);
    EXPECT_EQ(from64tobits(to64frombits(all)), all);
    EXPECT_EQ(from64tobits("dXNlcjpwYXNz"), "user:pass");

    const unsigned char m[3] = {'M', 'a', 'n'};
    char out[4];
    // The last argument is the number of valid input bytes: with 1, only 'M' is encoded and the
    // rest of the quantum is padding.
    encodeblock(m, out, 1);
    EXPECT_EQ(std::string(out, 4), "TQ==");
    encodeblock(m, out, 3);
    EXPECT_EQ(std::string(out, 4), "TWFu");
    // decodeblock takes alphabet indices, not characters, and turns four 6-bit values into three
    // bytes.
    const unsigned char quantum[4] = {19, 22, 5, 46};  // "TWFu"
    unsigned char bytes[3];
    decodeblock(quantum, bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "Man");
}

// ---------------------------------------------------------------- times

tm_partial window(int month, int mday, int wday, int hour, int min) {
    // -1 leaves a field out.
    tm_partial p;
    // A negative value marks the field as absent and stores 0 in it.
    auto set = [](tm_partial::field& f, int v) {
        f.present = v >= 0;
        f.value = v < 0 ? 0 : v;
    };
    set(p.month, month);
    set(p.mday, mday);
    set(p.wday, wday);
    set(p.hour, hour);
    set(p.min, min);
    return p;
}

// The month is stored as given, so it counts from 0 like tm_mon: 2 is March. Weekdays count from 0
// = Sunday, and the year is turned into years since 1900.
struct tm make_now(int year, int month, int mday, int wday, int hour, int min) {
    struct tm now {};
    now.tm_year = year - 1900;
    now.tm_mon = month;
    now.tm_mday = mday;
    now.tm_wday = wday;
    now.tm_hour = hour;
    now.tm_min = min;
    return now;
}

// The start hour is compared first and its minute matters only when the hours are equal. So a 9:45
// start admits 10:30 but a 10:45 start does not. Ranges never wrap: a start weekday after the end
// weekday, or 22 h to 6 h, matches nothing.
TEST(TimeWindows, BothRules) {
    const struct tm friday = make_now(2024, 2, 15, 5, 10, 30);  // Fri 15 March 2024, 10:30
    const struct tm feb = make_now(2024, 1, 15, 4, 12, 0);      // Thu 15 February 2024, 12:00
    const tm_partial none = window(-1, -1, -1, -1, -1);
    struct Case {
        const char* name;
        struct tm now;
        tm_partial start, end;
        bool absolute, recurring;
    } cases[] = {
        {"no fields", friday, none, none, true, true},
        {"all equal", friday, window(2, 15, 5, 10, 30), window(2, 15, 5, 10, 30), true, true},
        {"earlier start hour, later start minute", friday, window(-1, -1, -1, 9, 45), none, true, true},
        {"same start hour, later start minute", friday, window(-1, -1, -1, 10, 45), none, false, false},
        {"later start hour", friday, window(-1, -1, -1, 11, -1), none, false, false},
        {"start minute only", friday, window(-1, -1, -1, -1, 31), none, false, false},
        {"start minute reached", friday, window(-1, -1, -1, -1, 30), none, true, true},
        {"end minute passed", friday, none, window(-1, -1, -1, 10, 29), false, false},
        {"end minute reached", friday, none, window(-1, -1, -1, 10, 30), true, true},
        {"later end hour, earlier end minute", friday, none, window(-1, -1, -1, 11, 0), true, true},
        {"end minute only", friday, none, window(-1, -1, -1, -1, 29), false, false},
        {"office hours", friday, window(-1, -1, 1, 8, 0), window(-1, -1, 5, 17, 0), true, true},
        {"weekend only", friday, window(-1, -1, 6, -1, -1), window(-1, -1, 0, -1, -1), false, false},
        {"no wrap over midnight", friday, window(-1, -1, -1, 22, -1), window(-1, -1, -1, 6, -1), false, false},
        {"span of dates", feb, window(0, 20, -1, -1, -1), window(2, 10, -1, -1, -1), true, false},
        {"span of dates, day past the end", friday, window(0, 20, -1, -1, -1), window(2, 10, -1, -1, -1), false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(in_absolutetimerange(c.now, c.start, c.end), c.absolute);
        EXPECT_EQ(in_alltimerange(c.now, c.start, c.end), c.recurring);
    }
    // Year 125 in the tm_year count is after now's 124, so a start year alone already puts now
    // outside both kinds of window.
    tm_partial year_start;
    year_start.year = {true, 125};
    EXPECT_FALSE(in_alltimerange(friday, year_start, none));
    EXPECT_FALSE(in_absolutetimerange(friday, year_start, none));
}

TEST(Times, ClockAndConversion) {
    time_t stored = 0;
    // utc_time both returns the time and stores it through the pointer. The check against time()
    // allows one second for a tick between the two calls.
    time_t now = utc_time(&stored);
    EXPECT_EQ(now, stored);
    EXPECT_LE(std::abs(now - time(nullptr)), 1);
    for (time_t t : {time_t(0), time_t(784111777), time_t(1709164800), now}) {
        SCOPED_TRACE(t);
        struct tm broken {};
        gmtime_r(&t, &broken);
        // local_mktime must undo gmtime_r exactly, so it reads the fields as UTC.
        EXPECT_EQ(local_mktime(&broken), t);
    }
}

TEST(Times, HttpDates) {
    // The output uses the fixed GMT form with a two-digit day.
    EXPECT_EQ(http_date_format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date_format(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    struct Case {
        const char* text;
        std::optional<time_t> when;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun, 06-Nov-1994 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
        {"Wed, 28 Feb 2024 23:59:60 GMT", 1709164800},  // a leap second
        {"Tue, 29 Feb 2023 00:00:00 GMT", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT junk", std::nullopt},
        {"Sunday, 06-Nov-994 08:49:37 GMT", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
        {"", std::nullopt},
    };
    // Accepted forms are the comma form, the weekday-name form with a two-digit or four-digit
    // year, and the asctime form with a space-padded day. Invalid calendar dates, hour 24, minute
    // 60, zones other than GMT, unpadded days, unknown months, trailing text, three-digit years
    // and ISO 8601 are rejected. Second 60 rolls into the next day's midnight.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(http_date_parse(c.text), c.when);
    }
    // Formatting then parsing must give back the same instant.
    for (time_t t : {time_t(0), time_t(951782400), time_t(4102444799)}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(http_date_parse(http_date_format(t)), t);
    }
}

// ---------------------------------------------------------------- permissions, command lines, paths

TEST(Permissions, CreateAndParse) {
    struct Case {
        unsigned bits;
        const char* text;
        unsigned parsed;
    } cases[] = {
        {0x9ed, "-rwsr-xr-x", 0x9ed},
        {0x1a4, "-rw-r--r--", 0x1a4},
        {0x1ff, "-rwxrwxrwx", 0x1ff},
        {0x000, "----------", 0x000},
        {0xfff, "-rwsrwSrwt", 0xfff},
        {0xe00, "---s--S--t", 0xe49},  // the special letters stand for x as well
    };
    // mode_create renders the three special bits as s, S or t in the execute slots. Parsing them
    // back also sets all three execute bits: 0xe00 plus 0x49.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mode_create(c.bits), c.text);
        EXPECT_EQ(mode_parse(c.text), c.parsed);
    }
    // The leading type letter is ignored. A string too short for all nine permission letters gives
    // 0.
    EXPECT_EQ(mode_parse("drwxr-xr-x"), 0x1edu);
    EXPECT_EQ(mode_parse("-rwx"), 0u);
}

TEST(CommandLine, Split) {
    struct Case {
        std::string text;
        StringArray args;
    } cases[] = {
        {"prog 'a b' \"c d\" e\\ f", {"prog", "a b", "c d", "e f"}},
        {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        {"\"a\\b\" 'c\\d'", {"a\\b", "c\\d"}},
        {"  x   y  ", {"x", "y"}},
        {"'' a", {"", "a"}},
        {"a\\", {"a"}},
        {"", {}},
    };
    // Both kinds of quotes group words, and a backslash escapes a character only outside quotes;
    // inside quotes it is kept. Empty quotes give an empty argument, a trailing lone backslash is
    // dropped, and an empty line gives no arguments.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cmdline_parse(c.text), c.args);
    }
    // An overlong argument is cut to CMDLINE_ARG_MAX characters, and the argument after it is
    // still read.
    StringArray longest = cmdline_parse(std::string(300, 'z') + " y");
    ASSERT_EQ(longest.size(), 2u);
    EXPECT_EQ(longest[0].size(), CMDLINE_ARG_MAX);
}

TEST(Paths, ResolveAndLink) {
    struct Case {
        const char* path;
        const char* resolved;
    } cases[] = {
        {"/a/./b/../c/", "/a/c/"}, {"/../x", "/x"}, {"/", "/"},     {"", "/"},
        {"a//b", "/a/b"},          {"/a/..", "/"},  {"/a/../", "/"}, {"/a/b/../../../c", "/c"},
    };
    // The result always starts with '/'. Runs of '/' and "." collapse, and ".." above the root
    // stays at the root. A trailing slash is kept only when the input ends in one or in "..", as
    // "/a/.." → "/" shows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(resolve_path(c.path), c.resolved);
    }
    // Each path component becomes a link whose href is the path up to and including that
    // component.
    EXPECT_EQ(path_to_url("/pub/x/"),
              "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a><a href=\"/pub/x/\">x/</a>");
    EXPECT_EQ(path_to_url("/"), "<a href=\"/\">/</a>");
    // Components are HTML-escaped in both the href and the link text.
    EXPECT_EQ(path_to_url("/<b>\"/"),
              "<a href=\"/\">/</a><a href=\"/&lt;b&gt;&quot;/\">&lt;b&gt;&quot;/</a>");
}

TEST(Names, StatusAndTemplates) {
    struct Code {
        int code;
        const char* phrase;
    } codes[] = {
        {200, "OK"}, {204, "No Content"}, {301, "Document Moved"}, {302, "Found"}, {304, "Not Modified"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {407, "Proxy Authentication Required"}, {500, "Internal Error"}, {501, "Not Implemented"},
        {502, "Service Temporarily Unavailable"}, {503, "Connection Failed"}, {530, "Login incorrect"},
        {405, "Method Not Allowed"}, {414, "URI Too Long"}, {431, "Request Header Fields Too Large"}, {418, "Unknown"}, {-1, "Unknown"},
    };
    // Codes with no listed phrase, 418 and negatives among them, give "Unknown".
    for (const auto& c : codes) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(code_to_error(c.code), c.phrase);
    }
    // Negative error codes map to template names, and any code without a template, including 0,
    // gives "unknown".
    EXPECT_STREQ(error_to_template(-3), "nodns");
    EXPECT_STREQ(error_to_template(-2), "noconnect");
    EXPECT_STREQ(error_to_template(-4), "badauth");
    EXPECT_STREQ(error_to_template(-1), "unknown");
    EXPECT_STREQ(error_to_template(0), "unknown");
}

}  // namespace
