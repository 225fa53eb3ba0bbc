// The record line, byte for byte, and the pieces it is built from.
#include "record/log_file.h"
#include "record/record_line.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime_printf.h"
#include "test_support.h"

namespace {

using support::kSep;

// The function returns a fresh copy, so a test may change a field without touching the others.
// Milliseconds and status are both 42 on purpose: the first prints in decimal as 042, the second
// in hex as 0x0000002a (2 * 16 + 10).
velq::RecordFields example() {
    return {{2024, 3, 5, 14, 7, 9, 42}, 2, 42, "demo.exe", 812, 936, "main.cpp", 57, "Connect"};
}
constexpr char kExampleMessage[] = "retry 2 of 5";

TEST(RecordLine, MatchesTheDocumentedExample) {
    EXPECT_EQ(support::recordLine(example(), kExampleMessage, false),
              "[2024-03-05 14:07:09.042] [loglevel=notice] [status=0x0000002a] <<===>> "
              "[pid(demo.exe:812) tid(936)] [main.cpp(57)] [Connect] [retry 2 of 5]");
    // The flag adds one "\n" and changes nothing else in the line.
    EXPECT_EQ(support::recordLine(example(), kExampleMessage, true),
              support::recordLine(example(), kExampleMessage, false) + "\n");
    // The log format page's example.
    EXPECT_EQ(support::recordLine({{2024, 3, 5, 14, 7, 9, 42}, 2, 0x2a, "client.exe", 4242, 4243, "order.cpp", 17,
                                   "Order::send"},
                                  "sent 3 items", false),
              "[2024-03-05 14:07:09.042] [loglevel=notice] [status=0x0000002a] <<===>> "
              "[pid(client.exe:4242) tid(4243)] [order.cpp(17)] [Order::send] [sent 3 items]");
}

TEST(RecordLine, EdgesOfEveryField) {
    // Level -7 lies outside 1 to 3 and reads as error!. The thread id 4294967295 prints as -1,
    // that is, as a signed 32-bit number. An empty name leaves its place empty, while a null
    // function name prints as (null).
    velq::RecordFields f{{987, 12, 31, 23, 59, 59, 999}, -7, 0xFFFFFFFFu, "", 0, 4294967295u, "", -1, nullptr};
    EXPECT_EQ(support::recordLine(f, "", false),
              "[0987-12-31 23:59:59.999] [loglevel=error!] [status=0xffffffff] <<===>> "
              "[pid(:0) tid(-1)] [(-1)] [(null)] []");
}

TEST(RecordLine, TimestampFieldsArePaddedAsPrintfPadsThem) {
    velq::RecordFields f = example();
    // The width of four is a minimum, so a five-digit year is kept whole and the stamp grows from
    // 25 to 26 characters.
    f.time = {12345, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(support::recordLine(f, kExampleMessage, false).substr(0, 26), "[12345-01-02 03:04:05.006]");
    // Month 0 and day 0 are no real date; they are printed as given, neither refused nor
    // corrected.
    f.time = {0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(support::recordLine(f, kExampleMessage, false).substr(0, 25), "[0000-00-00 00:00:00.000]");
}

TEST(RecordLine, LevelNames) {
    // The space after trace brings that name to six characters, as long as the other two, so the
    // fields behind it stay aligned.
    const std::pair<int32_t, const char*> cases[] = {{1, "error!"}, {2, "notice"}, {3, "trace "},
                                                     {0, "error!"}, {-1, "error!"}, {4, "error!"}};
    for (auto [level, name] : cases) EXPECT_EQ(velq::levelName(level), name) << level;
}

using support::messageOf;

TEST(RecordLine, MessageIsFormattedAndFreedOfLineBreaks) {
    EXPECT_EQ(messageOf("retry %d of %s", 2, "5"), "retry 2 of 5");
    // Breaks are dropped, not replaced by a space, so the words on either side join.
    EXPECT_EQ(messageOf("one\r\ntwo"), "onetwo");
    EXPECT_EQ(messageOf("a\rb\nc\n\r"), "abc");
    // The break comes from the argument, so removing breaks from the format alone would miss it.
    EXPECT_EQ(messageOf("%s", "x\ny"), "xy");
    EXPECT_EQ(messageOf(""), "");
    EXPECT_EQ(messageOf("%zu %lld", static_cast<size_t>(7), 8LL), "7 8");
    std::string big(100000, 'q');
    EXPECT_EQ(messageOf("%s", big.c_str()), big);
}

// The message is what the callers' printf makes of it, whatever its shape and length (on
// Windows the Universal C Runtime's, which differs from mingw-w64's own).
template <typename... Args>
void expectAsPrintf(const char* fmt, Args... args) {
    // Formats and arguments given here must yield no line break, because messageOf drops those.
    EXPECT_EQ(messageOf(fmt, args...), support::runtimeFormat(fmt, args...)) << fmt;
}

TEST(RecordLine, MessagesOfEveryShapeMatchPrintf) {
    const std::string at1023(1023, 'a'), at1024(1024, 'b'), at5000(5000, 'c');
    expectAsPrintf("%s", at1023.c_str());  // the last length that fits inside the object
    expectAsPrintf("plain %s, %s and 100%%", "text", static_cast<const char*>(nullptr));
    // This is one character past the last length that fits.
    expectAsPrintf("%s", at1024.c_str());
    expectAsPrintf("%s|%s", at5000.c_str(), at1023.c_str());
    // (volatile: the compiler would warn about printing a null it can see)
    const char* volatile none = nullptr;
    expectAsPrintf("%s%s%s%%%s|%s|%s|%s", "a", none, "ccc", at1024.c_str(), "eeeee", none, at5000.c_str());
    // A negative width from an argument means left-aligned: -7 with "ab" gives "ab" and five
    // spaces. The precisions cut "abcdef" to "abc" and "xyz" to "xy".
    expectAsPrintf("%-*d|%*s|%.3s|%.*s", 12, -42, -7, "ab", "abcdef", 2, "xyz");
    // The short types cut their values: 300 becomes 44 (300 - 256) and 70000 becomes 4464 (70000 -
    // 65536). 1LL << 40 shows a 64-bit argument read as 32 bits.
    expectAsPrintf("%hhd %hd %ld %lld %zu %jd %td", 300, 70000, -5L, 1LL << 40, static_cast<size_t>(9),
                   static_cast<intmax_t>(-1), static_cast<ptrdiff_t>(3));
    expectAsPrintf("%#o %#x %X %+d % d %05d %.10u", 8, 255, 255u, 3, 4, -5, 6u);
    expectAsPrintf("%c%c %p %s %%", 'o', 'k', static_cast<void*>(nullptr), static_cast<const char*>(nullptr));
    // The result has 2000 + 1 + 1500 = 3501 characters, though both arguments are single digits.
    expectAsPrintf("%2000d|%.1500d", 1, 2);  // widths and precisions past the object's room
    expectAsPrintf("%f %e %g %a %.3f", 1e300, 2.5, 0.1, 1.0, 3.14159);
    // Numbered arguments come from POSIX, not standard C; a printf that supports them gives "two
    // one".
    expectAsPrintf("%2$s %1$s", "one", "two");
    expectAsPrintf("%1048577d", 1);
    expectAsPrintf("%d %u %s %x %lu %.3f", -3, 4u, "five", 0xbeefu, 7ul, 8.0);
}

TEST(RecordLine, SourceFileNameIsThePartAfterTheLastSeparator) {
    // Only the platform's own separator splits a path, so one built with the other comes back
    // whole.
    const std::string other = kSep == "/" ? "\\" : "/";
    EXPECT_EQ(velq::sourceFileName(("C:" + kSep + "work" + kSep + "unit.cpp").c_str()), "unit.cpp");
    const std::string foreign = "src" + other + "mod" + other + "unit.cpp";
    EXPECT_EQ(velq::sourceFileName(foreign.c_str()), foreign);
    EXPECT_EQ(velq::sourceFileName(("dir" + kSep).c_str()), "");
    EXPECT_EQ(velq::sourceFileName("unit.cpp"), "unit.cpp");
}

TEST(ArchiveNames, FiveDigitsBesideTheLog) {
    // The folder is joined as it stands, so it must already end with a separator.
    EXPECT_EQ(velq::archiveName("f" + kSep, "demo", 1), "f" + kSep + "demo_00001.log");
    EXPECT_EQ(velq::archiveName("f" + kSep, "demo", 65534), "f" + kSep + "demo_65534.log");
    EXPECT_EQ(velq::logFilePath("f" + kSep, "demo"), "f" + kSep + "demo.log");
}

TEST(ArchiveNames, LowestFreeNumberAndFoldersCount) {
    support::TempDir tmp;
    const std::string folder = tmp.folder();
    EXPECT_EQ(velq::findFreeArchiveName(folder, "demo"), folder + "demo_00001.log");
    support::writeFile(folder + "demo_00001.log", "x");
    std::filesystem::create_directory(folder + "demo_00002.log");  // a folder takes the name too
    support::writeFile(folder + "demo_00004.log", "x");
    // Numbers 1, 2 and 4 are taken, so the gap at 3 is found rather than 5, the number after the
    // highest.
    EXPECT_EQ(velq::findFreeArchiveName(folder, "demo"), folder + "demo_00003.log");
    // Names that differ in case take a number only where the file system ignores case.
    support::writeFile(folder + "DEMO_00003.LOG", "x");
    EXPECT_EQ(velq::findFreeArchiveName(folder, "demo"),
              folder + (velq::platform::kCaseBlindNames ? "demo_00005.log" : "demo_00003.log"));
    // Names that only look like archives take none.
    support::writeFile(folder + "demo_3.log", "x");
    support::writeFile(folder + "demo_0000x.log", "x");
    // Reading only the first five digits would give 00003 and wrongly take number 3.
    support::writeFile(folder + "demo_000030.log", "x");
    EXPECT_EQ(velq::findFreeArchiveName(folder, "demo"),
              folder + (velq::platform::kCaseBlindNames ? "demo_00005.log" : "demo_00003.log"));
}

TEST(FileSize, WholeSizeOrZero) {
    support::TempDir tmp;
    // An empty path, a missing file and a folder all give 0, so a caller can't tell them from an
    // empty file by the size.
    EXPECT_EQ(velq::fileSizeOf(""), 0u);
    EXPECT_EQ(velq::fileSizeOf(tmp.folder() + "absent"), 0u);
    EXPECT_EQ(velq::fileSizeOf(tmp.path().string()), 0u);
    support::writeFile(tmp.folder() + "f", std::string(1234, 'a'));
    EXPECT_EQ(velq::fileSizeOf(tmp.folder() + "f"), 1234u);
    // Past 32 bits, where a size cut to its low half would read as 1234 again (sparse: no disk used).
    std::filesystem::resize_file(tmp.folder() + "f", (uint64_t(1) << 32) + 1234);
    EXPECT_EQ(velq::fileSizeOf(tmp.folder() + "f"), (uint64_t(1) << 32) + 1234);
}

}  // namespace
