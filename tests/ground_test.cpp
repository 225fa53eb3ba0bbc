// The ground floor's rules, each by its argument: which separators split a path, whether a soft
// hyphen counts in a case-blind comparison, and an object that is never destroyed.
#include <gtest/gtest.h>

#include <string>

#include "ground/ground.h"

namespace {

using velq::ground::Separators;

// The folder keeps its closing separator, so folder and name joined give the path back; a path
// without a separator of the rule is all name, and one ending in it has an empty name.
TEST(GroundPaths, SplitAtTheLastSeparatorOfTheRule) {
    struct Case {
        const char* path;
        Separators separators;
        const char* folder;
        const char* name;
    };
    // In C:\logs\a/b.log the last backslash is at index 7 and the slash at 9: Backslash cuts after
    // 7, while Slash and Either cut after 9.
    const Case cases[] = {
        {"/var/log/app.log", Separators::Slash, "/var/log/", "app.log"},
        {"app.log", Separators::Slash, "", "app.log"},
        {"/app.log", Separators::Slash, "/", "app.log"},
        {"/var/log/", Separators::Slash, "/var/log/", ""},
        {"C:\\logs\\a/b.log", Separators::Slash, "C:\\logs\\a/", "b.log"},
        {"C:\\logs\\a/b.log", Separators::Backslash, "C:\\logs\\", "a/b.log"},
        {"C:\\logs\\a/b.log", Separators::Either, "C:\\logs\\a/", "b.log"},
        {"C:/logs\\b.log", Separators::Either, "C:/logs\\", "b.log"},
        {"a\\b", Separators::Slash, "", "a\\b"},
        {"", Separators::Either, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(velq::ground::folderOf(c.path, c.separators), c.folder);
        EXPECT_EQ(velq::ground::nameOf(c.path, c.separators), c.name);
    }
}

TEST(GroundCase, SoftHyphensCountOnlyWhenTheRuleSaysSo) {
    using velq::ground::SoftHyphens;
    struct Case {
        const char* a;
        const char* b;
        // Expected results of the call without a rule and of the one with SoftHyphens::Skipped.
        bool compared, skipped;
    };
    // The pairs 0x5B/0x7B and 0xC4/0xE4 differ by 0x20, as 'A' and 'a' do, so folding that bit
    // without a letter check would wrongly match them.
    const Case cases[] = {
        {"Trace", "trace", true, true},         {"TRACE", "trace", true, true},
        {"em\xADpty", "empty", false, true},    {"em\xADpty", "em\xADpty", true, false},  // skipped in the text, not the word
        {"trace ", "trace", false, false},      {"", "", true, true},
        {"\xAD", "", false, true},              {"[", "{", false, false},  // 0x5B and 0x7B: no letters
        {"\xC4", "\xE4", false, false},          // ASCII letters only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(velq::ground::equalsIgnoringAsciiCase(c.a, c.b), c.compared);
        EXPECT_EQ(velq::ground::equalsIgnoringAsciiCase(c.a, c.b, SoftHyphens::Skipped), c.skipped);
    }
}

struct Counted {
    Counted(int a, std::string b) : sum(a + static_cast<int>(b.size())) {}
    ~Counted() { ++destroyed; }
    int sum;
    // Static, so that the count can still be read once the object's scope has ended.
    static int destroyed;
};
int Counted::destroyed = 0;

TEST(GroundNoDestructor, MadeFromItsArgumentsAndNeverDestroyed) {
    {
        // The inner block ends the wrapper's lifetime before the count is read; 40 plus the two
        // characters of "ab" makes 42.
        velq::ground::NoDestructor<Counted> kept(40, std::string("ab"));
        EXPECT_EQ(kept->sum, 42);
        (*kept).sum = 7;
        EXPECT_EQ(kept.get()->sum, 7);
    }
    EXPECT_EQ(Counted::destroyed, 0);
}

}  // namespace
