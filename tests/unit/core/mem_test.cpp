// Allocation helpers and the fatal stop they lead to.
#include <gtest/gtest.h>

#include <cstring>

#include "base/mem.h"
#include "log/log.h"

namespace {

// xmalloc is expected to return zeroed memory, so all 64 bytes are checked; xstrdup of null gives
// null, and xstrndup copies at most 3 characters and ends the copy there, giving "abc".
TEST(Mem, ZeroFilledAndCopies) {
    auto* p = static_cast<unsigned char*>(xmalloc(64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; i++) ASSERT_EQ(p[i], 0);
    p = static_cast<unsigned char*>(xrealloc(p, 128));
    ASSERT_NE(p, nullptr);
    free(p);
    EXPECT_EQ(xstrdup(nullptr), nullptr);
    char* s = xstrndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    free(s);
}

// Asking for zero bytes ends the process with exit code 1 instead of returning; the empty pattern
// accepts any output.
TEST(MemDeathTest, ZeroSizeIsAFatalStop) {
    EXPECT_EXIT(xmalloc(0), testing::ExitedWithCode(1), "");
}

}  // namespace
