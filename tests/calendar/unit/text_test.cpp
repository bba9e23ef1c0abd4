#include "Text.h"

#include <gtest/gtest.h>

using namespace halvo::calendar;

TEST(Text, CaseInsensitiveEqualityIsUnicodeAndLocaleFree) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"Work", "WORK", true},
        {"Ärzte", "äRZTE", true},
        {"ΣΊΣΥΦΟΣ", "σίσυφος", true}, // final sigma folds like the other one
        {"Straße", "STRASSE", true},
        {"I", "ı", false}, // no Turkish tailoring
        {"Work ", "Work", false},
        {"Wor", "Work", false},
        {"", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sameIgnoringCase(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(Text, LowercaseUsesTheDefaultMapping) {
    EXPECT_EQ(lowercase("LUNCH with ÅSA"), "lunch with åsa");
    EXPECT_EQ(lowercase("ΟΔΟΣ"), "οδο\u03c2"); // final sigma
    EXPECT_EQ(lowercase("TITLE"), "title");    // not the Turkish dotless ı
    EXPECT_EQ(lowercase(""), "");
}

TEST(Text, SubstringSearchTreatsCanonicalEquivalentsAlike) {
    struct Case {
        const char* text;
        const char* part;
        bool found;
    };
    const Case cases[] = {
        {"team lunch", "lunch", true},
        {"team lunch", "am lu", true},
        {"caf\u00e9 meeting", "cafe\u0301", true}, // composed text, decomposed query
        {"cafe\u0301 meeting", "caf\u00e9", true}, // and the other way round
        {"caf\u00e9", "cafe", false},              // a base letter is not its accented form
        {"cafe\u0301", "cafe", false},
        {"cafe\u0301", "\u0301", false},
        {"lunch", "", false},
        {"", "x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(containsCanonically(c.text, c.part), c.found) << c.text << " / " << c.part;
}
