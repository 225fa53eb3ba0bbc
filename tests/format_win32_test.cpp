// Messages formatted as the Windows C runtime of the library's callers formats them: the
// Universal C Runtime, not mingw-w64's own printf, whose "%Lf" reads an 80-bit long double
// where a caller built with MSVC passes an 8-byte one.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "record/record_line.h"
#include "runtime_printf.h"
#include "test_support.h"

namespace {

namespace platform = velq::platform;

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

using support::formatted;

using support::messageOf;

int into(char* buffer, std::size_t room, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = platform::formatInto(buffer, room, format, args);
    va_end(args);
    return n;
}

// Each conversion as the runtime itself makes it, from the same arguments.
template <typename... Args>
void expectAsRuntime(const char* format, Args... args) {
    EXPECT_EQ(formatted(format, args...), support::runtimeFormat(format, args...)) << format;
}

TEST(FormatWin32, EveryConversionAsTheRuntimeMakesIt) {
    const std::string long5000(5000, 'w');
    expectAsRuntime("%d %i %u %x %X %o", -42, 7, 4000000000u, 0xbeefu, 0xbeefu, 8u);
    expectAsRuntime("%ld %lu %lld %llu %zu %zd %jd %td", -5L, 4000000000ul, -(1LL << 40), ~0ULL,
                    static_cast<size_t>(9), static_cast<ptrdiff_t>(-9), static_cast<intmax_t>(-1),
                    static_cast<ptrdiff_t>(3));
    expectAsRuntime("%I64d %I32u %hd %hu", 1LL << 40, 7u, 70000, 70000);
    expectAsRuntime("%s|%.3s|%10s|%-10s|%c|%%", "text", "abcdef", "right", "left", 'z');
    expectAsRuntime("%s %s", static_cast<const char*>(nullptr), long5000.c_str());
    expectAsRuntime("%.3f %e %E %g %G %a %A", 3.14159, 2.5, 1e-300, 0.0001, 1e20, 1.0, -0.5);
    expectAsRuntime("%f %f %f", 1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0);
    expectAsRuntime("%p %p", static_cast<void*>(nullptr), reinterpret_cast<void*>(0x2a));
    expectAsRuntime("%+05d|% d|%#x|%#o|%08.3f|%-8d|%*d|%.*f", 3, 4, 255u, 8u, 2.5, 6, 5, 7, 2, 1.005);
    expectAsRuntime("%ls %S %lc", L"wide", L"Wide", static_cast<wint_t>(L'w'));
}

// Where the two printfs part, the callers' runtime is the one followed.
TEST(FormatWin32, CallersRuntimeWhereMingwDiffers) {
    // A long double is a double to the Microsoft compilers: the argument is read as 8 bytes.
    EXPECT_EQ(formatted("%Lf|%d", 2.25, 7), "2.250000|7");
    EXPECT_EQ(messageOf("%Lf|%d", 2.25, 7), "2.250000|7");
    EXPECT_EQ(formatted("%p", reinterpret_cast<void*>(0x2a)), "000000000000002A");
    EXPECT_EQ(formatted("%a", 1.0), "0x1.0000000000000p+0");
    EXPECT_EQ(formatted("%e", 2.5), "2.500000e+00");  // two exponent digits, not the old three
}

// %n would write through an argument: the runtime refuses it, and the message is not made,
// the process goes on.
TEST(FormatWin32, CountConversionIsRefused) {
    int count = -7;
    EXPECT_EQ(formatted("ab%n", &count), std::nullopt);
    EXPECT_EQ(formatted("%s%hn|%d", "x", reinterpret_cast<short*>(&count), 1), std::nullopt);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(messageOf("ab%n", &count), std::nullopt);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(formatted("ab%%n"), "ab%n");
}

TEST(FormatWin32, LengthsAndCutsAsVsnprintf) {
    const std::string long3000(3000, 'q');
    EXPECT_EQ(formatted("%s|%d", long3000.c_str(), 5), long3000 + "|5");  // past the first pass
    EXPECT_EQ(formatted(""), "");
    char buffer[8];
    EXPECT_EQ(into(buffer, sizeof buffer, "%s-%05d", "abc", 42), 9);
    EXPECT_STREQ(buffer, "abc-000");
    EXPECT_EQ(into(nullptr, 0, "%d", 12345), 5);
    EXPECT_EQ(into(buffer, sizeof buffer, "ab%n", &buffer), -1);
}

}  // namespace
