// The time of an MDTM reply: only real dates and times are taken.
#include <gtest/gtest.h>

#include <string>

#include "commands/mdtm.h"

namespace {

TEST(ReadMdtmTime, TakesRealTimesOnly)
{
    struct row {
        const char* line;
        bool ok;
        int fields[6];
    };
    const row rows[] = {
        {"213 19980401120000\r", true, {1998, 4, 1, 12, 0, 0}},
        {"213 20240229235958", true, {2024, 2, 29, 23, 59, 58}},
        {"213 20161231235960\r", true, {2016, 12, 31, 23, 59, 60}},   // a leap second
        {"213 20200101000000.123\r", true, {2020, 1, 1, 0, 0, 0}},
        {"  213\t19980401120000 \t\r", true, {1998, 4, 1, 12, 0, 0}},   // blanks around
        {"213 20200101120000.5", true, {2020, 1, 1, 12, 0, 0}},
        {"213 00000229000000\r", true, {0, 2, 29, 0, 0, 0}},           // year 0, a leap year
        {"213 99999999999999\r", false, {}},
        {"213 20230229000000\r", false, {}},     // no 29 February that year
        {"213 21000229000000\r", false, {}},     // nor in 2100
        {"213 20200001000000\r", false, {}},
        {"213 20201301000000\r", false, {}},
        {"213 20200100000000\r", false, {}},
        {"213 20200431000000\r", false, {}},
        {"213 20200101240000\r", false, {}},
        {"213 20200101126000\r", false, {}},
        {"213 20200101120061\r", false, {}},
        {"213 -2020101010101\r", false, {}},
        {"213 1998\r", false, {}},
        {"213 191000203123456\r", false, {}},    // a year with five digits
        {"213 2020010112000x\r", false, {}},
        {"213 20200101120000 extra\r", false, {}},
        {"213 20200101120000.\r", false, {}},
        {"213\r", false, {}},
        {"213\r20200101120000", false, {}},     // a CR does not part code and time
        {"", false, {}},
    };
    for (const row& r : rows) {
        int got[6] = {-1, -1, -1, -1, -1, -1};
        EXPECT_EQ(read_mdtm_time(r.line, got), r.ok) << r.line;
        if (!r.ok) {
            EXPECT_EQ(got[0], -1) << r.line;   // nothing is left half-read
            continue;
        }
        for (int k = 0; k < 6; k++) EXPECT_EQ(got[k], r.fields[k]) << r.line << " field " << k;
    }
}

}  // namespace
