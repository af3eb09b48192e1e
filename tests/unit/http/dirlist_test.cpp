// FTP listings: the LIST parser over Unix and DOS lines, symbolic links and
// lines no server should send; sorting and filtering; and the listing page
// with file names chosen by a hostile server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/dirlist.h"
#include "log_capture.h"

namespace {

// 2024-03-10 12:00:00 UTC.
constexpr time_t NOW = 1710072000;

class DirListTest : public vtest::LogCaptureTest {};

TEST_F(DirListTest, ParsesUnixAndDosLines) {
    struct Case {
        const char* name;
        std::string line;
        bool parsed;
        std::string entry_name = "";
        bool directory = false;
        uint64_t size = 0;
        time_t modified = 0;
        std::string link = "";
        std::string owner = "";
    } cases[] = {
        {"unix file, recent", "-rw-r--r--    1 ftp      ftp            16 Mar 04 15:53 hello.txt", true, "hello.txt",
         false, 16, 1709567580, "", "ftp"},
        {"a recent date later in the year is last year's", "-rw-r--r-- 1 0 0 16 Dec 12 15:53 old.txt", true, "old.txt",
         false, 16, 1702396380, "", "0"},
        {"unix file with the year", "-rw-r--r--    1 0        0              16 Mar 04  2020 hello.txt", true,
         "hello.txt", false, 16, 1583280000, "", "0"},
        {"directory", "drwxr-xr-x    2 0        0            4096 Mar 04  2020 sub", true, "sub", true, 4096,
         1583280000},
        {"symbolic link", "lrwxrwxrwx    1 0        0               9 Mar 04  2020 link.txt -> hello.txt", true,
         "link.txt", false, 9, 1583280000, "hello.txt"},
        {"inner spaces kept", "-rw-r--r-- 1 0 0 4 Mar 04  2020 with  two spaces.txt", true, "with  two spaces.txt",
         false, 4, 1583280000},
        {"an arrow in a plain file's name", "-rw-r--r-- 1 0 0 4 Mar 04  2020 a -> b", true, "a -> b", false, 4,
         1583280000},
        {"the largest size", "-rw-r--r-- 1 0 0 18446744073709551615 Mar 04  2020 huge", true, "huge", false,
         18446744073709551615ull, 1583280000},
        {"dos directory", "01-15-20  03:04PM       <DIR>          Program Files", true, "Program Files", true, 0,
         1579100640},
        {"dos file at midnight", "12-31-99  12:00AM              1234 old file.txt", true, "old file.txt", false,
         1234, 946598400, "", "0"},
        {"dos four-digit year", "01-15-2020  11:59AM  10 a.txt", true, "a.txt", false, 10, 1579089540},
        {"size beyond 64 bits", "-rw-r--r-- 1 0 0 18446744073709551616 Mar 04  2020 huge", false},
        {"size not a number", "-rw-r--r-- 1 0 0 12a Mar 04  2020 x", false},
        {"negative size", "-rw-r--r-- 1 0 0 -5 Mar 04  2020 x", false},
        {"unknown month", "-rw-r--r-- 1 0 0 4 Foo 04  2020 x", false},
        {"a day that does not exist", "-rw-r--r-- 1 0 0 4 Feb 31  2020 x", false},
        {"not a permission column", "hello there this line has nine words in it", false},
        {"too few columns", "-rw-r--r-- 1 0 0 4 Mar 04 2020", false},
        {"dos without a name", "01-15-20  03:04PM  10", false},
        {"dos hour out of range", "01-15-20  13:04PM  10 x", false},
        {"total line", "total 24", false},
        {"empty line", "", false},
        {"dot", "drwxr-xr-x 2 0 0 4096 Mar 04  2020 .", false},
        {"dot dot", "drwxr-xr-x 2 0 0 4096 Mar 04  2020 ..", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirList list = dir_list_parse(c.line + "\r\n", NOW);
        ASSERT_EQ(list.size(), c.parsed ? 1u : 0u);
        if (!c.parsed) continue;
        const dir_t& e = list[0];
        EXPECT_EQ(e.name, c.entry_name);
        EXPECT_EQ(e.directory, c.directory);
        EXPECT_EQ(e.size, c.size);
        EXPECT_EQ(e.modified, c.modified);
        EXPECT_EQ(e.link, c.link);
        if (!c.owner.empty()) {
            EXPECT_EQ(e.owner, c.owner);
        }
    }
    EXPECT_TRUE(logged("unparsable ftp dir entry: hello there this line has nine words in it"));
    EXPECT_FALSE(logged("unparsable ftp dir entry: total 24"));
}

// A server's line reaches the log with its control bytes escaped: a CR
// inside it forges no line, an ESC starts no terminal sequence.
TEST_F(DirListTest, UnparsableLinesAreLoggedEscaped) {
    DirList list = dir_list_parse("garbage\rNov 10 forged: line\x1b[2J\r\n", NOW);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(logged("unparsable ftp dir entry: garbage\\x0dNov 10 forged: line\\x1b[2J")) << log_text();
    EXPECT_EQ(log_text().find_first_of("\r\x1b"), std::string::npos) << log_text();
}

TEST_F(DirListTest, ParsesAWholeListing) {
    const std::string text =
        "total 12\n"
        "drwxr-xr-x    2 0        0            4096 Mar 04  2020 sub\r\n"
        "garbage\r\n"
        "-rw-r--r--    1 0        0              16 Mar 04 15:53 hello.txt";  // no final line end
    DirList list = dir_list_parse(text, NOW);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "sub");
    EXPECT_EQ(list[1].name, "hello.txt");
    EXPECT_EQ(list[0].mode, 0755u);
}

DirList sample() {
    DirList list;
    auto add = [&](const char* name, uint64_t size, time_t modified) {
        dir_t e;
        e.name = name;
        e.size = size;
        e.modified = modified;
        dir_list_add(list, e);
    };
    add("beta.txt", 30, 300);
    add("Alpha.bin", 10, 200);
    add("gamma.TXT", 20, 100);
    return list;
}

std::vector<std::string> names(const DirList& list) {
    std::vector<std::string> out;
    for (const dir_t& e : list) out.push_back(e.name);
    return out;
}

TEST_F(DirListTest, SortsAndFilters) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        int descending;
        int field;
        V want;
    } cases[] = {
        {"name without case", 0, DIR_SORT_NAME, {"Alpha.bin", "beta.txt", "gamma.TXT"}},
        {"size, largest first", 1, DIR_SORT_SIZE, {"beta.txt", "gamma.TXT", "Alpha.bin"}},
        {"date, oldest first", 0, DIR_SORT_DATE, {"gamma.TXT", "Alpha.bin", "beta.txt"}},
        {"unsorted", 1, DIR_SORT_NONE, {"beta.txt", "Alpha.bin", "gamma.TXT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirList list = sample();
        dir_list_sort(list, c.descending, c.field);
        EXPECT_EQ(names(list), c.want);
    }

    DirList list = sample();
    dir_list_filter(list, "\\.txt$");
    EXPECT_EQ(names(list), (V{"beta.txt", "gamma.TXT"})) << "the pattern ignores case";
    list = sample();
    dir_list_filter(list, "([");
    EXPECT_EQ(list.size(), 3u) << "an invalid pattern keeps the whole listing";
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST_F(DirListTest, PageKeepsHostileNamesFileNames) {
    DirList list;
    for (const char* name : {"javascript:alert(1)", "\"><img src=x onerror=alert(1)>", "//evil.example/x",
                             "a&b c.txt"}) {
        dir_t e;
        e.name = name;
        e.size = 5;
        dir_list_add(list, e);
    }
    dir_t d;
    d.name = "sub dir";
    d.directory = true;
    dir_list_add(list, d);
    DirListPage info;
    info.host = "ftp.example";
    info.port = 2121;
    info.path = "/up\"<x>/";
    info.action = "/up%22%3cx%3e/";
    const std::string page = dirlist_page(list, info);

    for (const char* href : {"./javascript%3aalert%281%29", "./%22%3e%3cimg%20src%3dx%20onerror%3dalert%281%29%3e",
                             "./%2f%2fevil.example%2fx", "./a%26b%20c.txt", "./sub%20dir/"})
        EXPECT_TRUE(has(page, std::string("<a href=\"") + href + "\">")) << href;
    EXPECT_TRUE(has(page, "value=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\""));
    EXPECT_TRUE(has(page, ">&quot;&gt;&lt;img src=x onerror=alert(1)&gt;</a>"));
    EXPECT_TRUE(has(page, ">a&amp;b c.txt</a>"));
    EXPECT_FALSE(has(page, "<img src=x")) << "a file name became markup";
    EXPECT_FALSE(has(page, "href=\"javascript")) << "a file name became a script link";
    EXPECT_FALSE(has(page, "href=\"//")) << "a file name became another host";
    // The request's path is escaped in the title, the path links and the form.
    EXPECT_TRUE(has(page, "<title>Directory listing for ftp://ftp.example:2121/up&quot;&lt;x&gt;/</title>"));
    EXPECT_TRUE(has(page, "<a href=\"/up%22%3cx%3e/\">up&quot;&lt;x&gt;/</a>"));
    // Posted: the gateway acts on no GET.
    EXPECT_TRUE(has(page, "<form action=\"/up%22%3cx%3e/\" method=\"POST\">"));
    EXPECT_FALSE(has(page, "<x>"));
    // One row per entry, sizes and the directory marker.
    EXPECT_TRUE(has(page, "<td>5.0 B</td>"));
    EXPECT_TRUE(has(page, "<td>DIR</td>"));
    EXPECT_TRUE(has(page, "<tr class=\"listeven\">"));
    EXPECT_TRUE(has(page, "<tr class=\"listodd\">"));
}

}  // namespace
