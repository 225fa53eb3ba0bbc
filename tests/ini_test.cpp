// The configuration reader gives the values the Windows profile functions give, on both builds.
#include "test_support.h"

namespace {

using support::TempDir;
using velq::platform::readIniString;
using velq::platform::readIniUnsigned;
using velq::platform::sameWord;

// One row of the string table: the whole file to write, the names to look up, and the text the
// reader must give back. The default is the same for every row, so it isn't a field.
struct StringCase {
    const char* name;
    // A std::string and not a const char*, because the utf16_file_read row holds zero bytes. That
    // row passes its length, 18: two bytes of byte order mark and eight two-byte units.
    std::string file;
    const char* section;
    const char* key;
    std::string expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name for the parameter
// instead of its raw bytes.
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }


class IniStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(IniStringTest, ReadsLikeTheProfileFunctions) {
    TempDir tmp;
    auto path = tmp.path() / "c.ini";
    support::writeFile(path, GetParam().file);
    // The default "empty" marks a lookup that found no value, so a row that expects "" proves that
    // a key with a blank value is told apart from an absent one.
    EXPECT_EQ(readIniString(path.string(), GetParam().section, GetParam().key, "empty"), GetParam().expected);
}

// Longer than the 259 characters the value_cut_to_259 row expects back, so 41 of them must be
// dropped.
const std::string kLong(300, 'x');

// The lambda makes each row's name part of the test's name, so names must be unique and hold just
// letters, digits and underscores. Where rows repeat a key or section, the first match decides
// even if it has no value: in "K" followed by "K=v", the bare K ends the search and the default
// comes back.
INSTANTIATE_TEST_SUITE_P(
    Rules, IniStringTest,
    ::testing::Values(
        StringCase{"plain", "[S]\nK=v\n", "S", "K", "v"},
        StringCase{"names_ignore_case", "[PublicConfig]\nLogPath=D:\\logs\n", "publicconfig", "LOGPATH", "D:\\logs"},
        StringCase{"lookup_names_trimmed", "[S]\nK=v\n", " S ", " K ", "v"},
        StringCase{"absent_key", "[S]\nK=v\n", "S", "Other", "empty"},
        StringCase{"absent_section", "[S]\nK=v\n", "T", "K", "empty"},
        StringCase{"empty_file", "", "S", "K", "empty"},
        StringCase{"crlf_and_cr_lines", "[S]\r\nA=1\rK=v\r\n", "S", "K", "v"},
        StringCase{"last_line_without_end", "[S]\nK=v", "S", "K", "v"},
        StringCase{"blanks_trimmed", "  [ S ]  \n\t K \t=\t v w \t\n", "S", "K", "v w"},
        StringCase{"empty_value_is_not_absent", "[S]\nK=\n", "S", "K", ""},
        StringCase{"blank_value_is_empty", "[S]\nK=   \n", "S", "K", ""},
        StringCase{"later_equals_stay", "[S]\nK=a=b\n", "S", "K", "a=b"},
        StringCase{"no_comments", "[S]\nK=v ; note\n", "S", "K", "v ; note"},
        StringCase{"semicolon_line_is_a_key", "[S]\n;K=v\n", "S", ";K", "v"},
        StringCase{"double_quotes_removed", "[S]\nK=\"a b\"\n", "S", "K", "a b"},
        StringCase{"single_quotes_removed", "[S]\nK='a'\n", "S", "K", "a"},
        StringCase{"unmatched_quote_kept", "[S]\nK=\"a\n", "S", "K", "\"a"},
        StringCase{"first_duplicate_key_wins", "[S]\nK=1\nK=2\n", "S", "K", "1"},
        StringCase{"only_first_section_searched", "[S]\nA=1\n[S]\nK=2\n", "S", "K", "empty"},
        StringCase{"key_without_equals_hides_later", "[S]\nK\nK=v\n", "S", "K", "empty"},
        StringCase{"lines_before_first_header", "K=top\n[S]\nK=v\n", "", "K", "top"},
        StringCase{"header_text_after_bracket_ignored", "[S] trailing\nK=v\n", "S", "K", "v"},
        StringCase{"bracket_without_close_is_no_header", "[S]\n[T\nK=v\n", "S", "K", "v"},
        StringCase{"value_cut_to_259", "[S]\nK=" + kLong + "\n", "S", "K", std::string(259, 'x')},
        StringCase{"inner_blanks_in_names_count", "[My App]\nDir Name=v\n", "My App", "Dir Name", "v"},
        StringCase{"utf16_file_read", std::string("\xFF\xFE[\0S\0]\0\n\0K\0=\0v\0\n\0", 18), "S", "K", "v"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, MissingFileOrFolderGivesDefault) {
    TempDir tmp;
    EXPECT_EQ(readIniString((tmp.path() / "absent.ini").string(), "S", "K", "empty"), "empty");
    // The path exists here but is a folder, which must give the default just as an absent file
    // does.
    EXPECT_EQ(readIniString(tmp.path().string(), "S", "K", "empty"), "empty");
    EXPECT_EQ(readIniUnsigned((tmp.path() / "absent.ini").string(), "S", "K", 1048576), 1048576u);
}

struct IntCase {
    const char* name;
    const char* line;  // text after "K" in section S; nullptr: no key
    // Unsigned, so a negative number is expected as its value modulo 2^32: -5 becomes 4294967296 -
    // 5 = 4294967291.
    uint32_t expected;
};
void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }


class IniIntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(IniIntTest, ConvertsLikeGetPrivateProfileInt) {
    TempDir tmp;
    auto path = tmp.path() / "c.ini";
    std::string body = "[S]\n";
    // nullptr leaves the section without a key, while "" still writes a bare "K" line; both must
    // end in the default.
    if (GetParam().line) body += std::string("K") + GetParam().line + "\n";
    support::writeFile(path, body);
    // The default differs from every converted result in the table, so a value without digits,
    // such as "trace", is seen to give 0 and not the default.
    EXPECT_EQ(readIniUnsigned(path.string(), "S", "K", 1048576), GetParam().expected);
}

// Digits past 32 bits wrap instead of stopping at the maximum: 99999999999 - 23 * 4294967296 =
// 1215752191. Conversion ends at the first character that doesn't fit, so "0X10" gives the 0
// before the X, and "- 5" gives 0 because a blank follows the sign.
INSTANTIATE_TEST_SUITE_P(
    Rules, IniIntTest,
    ::testing::Values(IntCase{"absent", nullptr, 1048576}, IntCase{"no_equals", "", 1048576},
                      IntCase{"empty_value", "=", 1048576}, IntCase{"zero", "=0", 0},
                      IntCase{"plain", "=5000", 5000}, IntCase{"word", "=trace", 0},
                      IntCase{"negative_wraps", "=-5", 4294967291u}, IntCase{"minus_one", "=-1", 4294967295u},
                      IntCase{"hex", "=0x10", 16}, IntCase{"upper_hex_prefix_stops", "=0X10", 0},
                      IntCase{"digits_then_letters", "=12abc", 12}, IntCase{"wraps_past_32_bits", "=4294967297", 1},
                      IntCase{"big_wraps", "=99999999999", 1215752191u}, IntCase{"fraction", "=12.5", 12},
                      IntCase{"blank_after_sign", "=- 5", 0}, IntCase{"quoted", "=\"42\"", 42},
                      IntCase{"stops_at_letter_in_middle", "=42A94967297", 42}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SameWord, EqualOnlyForTheWordInAnyCase) {
    EXPECT_TRUE(sameWord("empty", "empty"));
    EXPECT_TRUE(sameWord("EMPTY", "empty"));
    EXPECT_TRUE(sameWord("TrAcE", "trace"));
    EXPECT_TRUE(sameWord("em\xADpty", "empty"));  // soft hyphens are ignored
    // Blanks count here, unlike in the reader's section and key names, which are trimmed before
    // they are compared.
    EXPECT_FALSE(sameWord(" empty", "empty"));
    EXPECT_FALSE(sameWord("empty ", "empty"));
    EXPECT_FALSE(sameWord("em-pty", "empty"));
    EXPECT_FALSE(sameWord("", "empty"));
    EXPECT_FALSE(sameWord("emptyx", "empty"));
}

// What counts as one UTF-8 character where names must be UTF-8 (D-Bus strings, the check's JSON).
TEST(Utf8, SequenceLengths) {
    // Length 0 means no valid character starts there: a sequence cut short, an overlong form (C0
    // AF), a surrogate (ED A0 80), a value above 0x10FFFF (F4 90 80 80), or a byte that can't
    // lead. The last literal is split because "\x82a" would be read as a single escape.
    const std::pair<std::string, std::size_t> cases[] = {
        {"a", 1},           {"\xC3\xA9", 2},         {"\xE2\x82\xAC", 3},      {"\xF0\x9F\x98\x80", 4},
        {"\xC3", 0},        {"\xC0\xAF", 0},         {"\xE0\x80\xAF", 0},      {"\xED\xA0\x80", 0},
        {"\xF4\x90\x80\x80", 0}, {"\x80", 0},       {"\xFF", 0},              {"\xE2\x82" "a", 0}};
    for (const auto& [text, length] : cases)
        EXPECT_EQ(velq::platform::utf8SequenceAt(text, 0), length) << ::testing::PrintToString(text);
    // The values sit on both sides of the points where the encoding grows: 0x7FF is the last to
    // take two bytes, 0x800 the first to take three, and 0x10000 the first to take four.
    for (uint32_t cp : {0x41u, 0xE9u, 0x7FFu, 0x800u, 0x20ACu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string encoded;
        velq::platform::appendUtf8(encoded, cp);
        EXPECT_EQ(velq::platform::utf8SequenceAt(encoded, 0), encoded.size()) << cp;
    }
}

// FNV-1a's published check values: the keys of existing lock segments depend on them.
TEST(Fnv1a, KnownValues) {
    // With no bytes to mix in, the result is the starting value of the 32-bit hash.
    EXPECT_EQ(velq::platform::fnv1a32(""), 0x811c9dc5u);
    EXPECT_EQ(velq::platform::fnv1a32("a"), 0xe40c292cu);
    EXPECT_EQ(velq::platform::fnv1a32("foobar"), 0xbf9cf968u);
    EXPECT_EQ(velq::platform::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(velq::platform::fnv1a64("foobar"), 0x85944171f73967e8ull);
    // The second argument carries on from an earlier hash, so text hashed in pieces, in order,
    // must give the same key as the joined text.
    EXPECT_EQ(velq::platform::fnv1a32("bar", velq::platform::fnv1a32("foo")), velq::platform::fnv1a32("foobar"));
}

}  // namespace
