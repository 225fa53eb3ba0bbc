// velqlog-check on a table of broken configurations: the program of this build runs on the
// machine-wide configuration file the test writes, and its --json answer is read back.
#include <gtest/gtest.h>

#include "velqlog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#ifdef _WIN32
#include <zlib.h>
#else
#include <archive.h>
#include <archive_entry.h>
#endif

#include "auxiliary/auxiliary.h"
#include "broker/broker_address.h"
#include "core/settings.h"
#include "exports/logger_state.h"
#include "fake_host.h"
#include "machine_config.h"
#include "record/log_fmt.h"
#include "test_support.h"

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using support::kLineEnd;
using support::kSep;

// ---- The program's JSON -------------------------------------------------------------------------

// Every scalar of the document under its path ("applications/0/verdict"); texts unquoted, other
// scalars as JSON writes them ("null", "true", "3"), an array of scalars joined ("error,notice").
class Json {
public:
    explicit Json(const std::string& text) : doc_(nlohmann::json::parse(text, nullptr, false)) {}
    bool ok() const { return !doc_.is_discarded(); }
    std::string operator[](const std::string& path) const {
        if (!has(path)) return "<missing " + path + ">";
        return scalar(doc_.at(pointer(path)));
    }
    bool has(const std::string& path) const { return ok() && doc_.contains(pointer(path)); }

private:
    static nlohmann::json::json_pointer pointer(const std::string& path) { return nlohmann::json::json_pointer("/" + path); }
    static std::string scalar(const nlohmann::json& v) {
        if (v.is_string()) return v.get<std::string>();
        if (!v.is_array()) return v.dump();
        std::string joined;
        for (const nlohmann::json& e : v) joined += (joined.empty() ? "" : ",") + scalar(e);
        return joined;
    }
    nlohmann::json doc_;
};

// ---- The bundle, read back -----------------------------------------------------------------------

using Members = std::map<std::string, std::string>;

#ifdef _WIN32
uint32_t le(const std::string& b, std::size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
    return v;
}

// Each member of a zip without a comment, inflated; a member that does not inflate to its size
// and CRC is named "<bad NAME>".
Members readBundle(const fs::path& file) {
    const std::string b = support::readFile(file);
    Members out;
    if (b.size() < 22 || le(b, b.size() - 22, 4) != 0x06054b50) return out;
    const uint32_t count = le(b, b.size() - 12, 2);
    std::size_t at = le(b, b.size() - 6, 4);
    for (uint32_t i = 0; i < count && le(b, at, 4) == 0x02014b50; ++i) {
        const uint32_t method = le(b, at + 10, 2), crc = le(b, at + 16, 4), packed = le(b, at + 20, 4),
                       size = le(b, at + 24, 4), nameLength = le(b, at + 28, 2), local = le(b, at + 42, 4);
        const std::string name = b.substr(at + 46, nameLength);
        at += 46 + nameLength + le(b, at + 30, 2) + le(b, at + 32, 2);
        const std::size_t data = local + 30 + le(b, local + 26, 2) + le(b, local + 28, 2);
        std::string bytes(size, '\0');
        z_stream z{};
        bool good = method == 8 && inflateInit2(&z, -MAX_WBITS) == Z_OK;
        if (good) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data() + data));
            z.avail_in = packed;
            z.next_out = reinterpret_cast<Bytef*>(bytes.data());
            z.avail_out = size;
            good = inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out == size;
            inflateEnd(&z);
        }
        good = good && crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), size) == crc;
        out[good ? name : "<bad " + name + ">"] = bytes;
    }
    return out;
}
#else
// Each member of a .tar.gz, read with libarchive.
Members readBundle(const fs::path& file) {
    Members out;
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, file.c_str(), 65536) == ARCHIVE_OK) {
        archive_entry* e = nullptr;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            std::string bytes(static_cast<std::size_t>(archive_entry_size(e)), '\0');
            if (archive_read_data(a, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()))
                bytes = "<short>";
            out[archive_entry_pathname(e)] = bytes;
        }
    }
    archive_read_free(a);
    return out;
}
#endif

std::string quoted(const fs::path& path) {
#ifdef _WIN32
    return "\"" + path.string() + "\"";
#else
    return "'" + path.string() + "'";
#endif
}

// ---- Running the program ------------------------------------------------------------------------

fs::path programFolder() {
#ifdef _WIN32
    char buf[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, buf, MAX_PATH);
    return fs::path(buf).parent_path();
#else
    return fs::canonical("/proc/self/exe").parent_path();
#endif
}

struct CheckRun {
    int exitCode = -1;
    std::string out;
};

CheckRun runCheckOnce(const std::string& args, const std::string& prefix) {
    const std::string program = (programFolder() / CHECK_PROGRAM).string();
#ifdef _WIN32
    (void)prefix;  // Wine passes its environment on as it is
    const std::string command = "\"\"" + program + "\" " + args + "\"";
    FILE* pipe = _popen(command.c_str(), "rb");
#else
    const std::string command = prefix + "'" + program + "' " + args;
    FILE* pipe = popen(command.c_str(), "r");
#endif
    CheckRun run;
    if (!pipe) return run;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) run.out.append(buf, n);
#ifdef _WIN32
    run.exitCode = _pclose(pipe);
#else
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return run;
}

CheckRun runCheck(const std::string& args, const std::string& prefix = "") {
    CheckRun run = runCheckOnce(args, prefix);
#ifdef _WIN32
    // Under load, Wine's cmd now and then cannot start a program at all (9009, "Can't
    // recognize"): the check itself never ends silently with a code of its own above 3.
    for (int again = 0; again < 2 && run.out.empty() && (run.exitCode < 0 || run.exitCode > 3); ++again)
        run = runCheckOnce(args, prefix);
#endif
    return run;
}

// {T} is the test's folder with its separator, {S} the separator, {UNDER_FILE} what opening a file
// below a file gives: the POSIX open fails outright, Windows says the path is not found.
std::string expand(std::string text, const std::string& folder) {
#ifdef _WIN32
    const std::string underFile = "cannot_make";
#else
    const std::string underFile = "failed";
#endif
    for (auto [token, value] : {std::pair<std::string, std::string>{"{T}", folder}, {"{S}", kSep}, {"{UNDER_FILE}", underFile}})
        for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), value);
    return text;
}

class CheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        fs::remove_all(config, ec);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(config, ec);
    }
    void writeConfig(const std::string& ini) { support::writeFile(config, expand(ini, tmp.folder())); }
    Json runJson(const std::string& args, int expectedExit, const std::string& prefix = "") {
        last = runCheck("--json " + args, prefix);
        EXPECT_EQ(last.exitCode, expectedExit) << last.out;
        return Json(last.out);
    }
    static int countOf(const Json& j, const std::string& array) {
        int n = 0;
        while (j.has(array + "/" + std::to_string(n))) ++n;
        return n;
    }
    std::string warningCodes(const Json& j) const {
        std::string codes;
        for (int i = 0; j.has("warnings/" + std::to_string(i) + "/code"); ++i)
            codes += (codes.empty() ? "" : ",") + j["warnings/" + std::to_string(i) + "/code"];
        return codes;
    }

    support::TempDir tmp;
    const fs::path config = machineConfigFile();
    CheckRun last;
};

// ---- The table ----------------------------------------------------------------------------------

struct Case {
    const char* name;
    const char* ini;       // nullptr: no file at all
    int exitCode;
    const char* warnings;  // the warning codes, in order
    // path=value pairs under applications/0/, {T} and {S} expanded
    std::vector<std::pair<const char*, const char*>> expect;
    const char* args = "";       // before the application's name
    const char* textHolds = "";  // a part of the last warning's text
    void (*setup)(const fs::path& tmp) = nullptr;
    const char* prefix = "";  // what the check runs under, {T} expanded; nullptr: not on this target
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void makeMountPoint(const fs::path& tmp) { fs::create_directories(tmp / "small"); }
void makeFolderAtLogName(const fs::path& tmp) { fs::create_directories(tmp / "logs" / "main.log"); }
void makeLinkAtLogName(const fs::path& tmp) {
    fs::create_directories(tmp / "logs");
    support::writeFile(tmp / "target", "");
    fs::create_symlink(tmp / "target", tmp / "logs" / "main.log");
}
// A log whose every archive name is taken, grown to about 4.9 times the smallest limit.
void makeEveryArchive(const fs::path& tmp) {
    const fs::path logs = tmp / "logs";
    fs::create_directories(logs);
    support::writeFile(logs / "main.log", std::string(505917, 'x'));
    for (int n = 1; n <= 65534; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "main_%05d.log", n);
        std::ofstream(logs / name, std::ios::binary) << 'a';
    }
}
void makeSomeArchives(const fs::path& tmp) {
    const fs::path logs = tmp / "logs";
    fs::create_directories(logs);
    support::writeFile(logs / "main.log", "live\n");
    support::writeFile(logs / "main_00001.log", "a");
    support::writeFile(logs / "main_00002.log", "bb");
    support::writeFile(logs / "main_1.log", "not an archive name");
    support::writeFile(logs / "other_00007.log", "c");
}

// A file system of 64 KiB filled up, in a mount namespace of the check's own.
#ifdef _WIN32
const char* const kFullFileSystem = nullptr;
const char* const kPosixOnly = nullptr;  // links, and 65,534 files made in a few seconds
#else
const char* const kPosixOnly = "";
const char* const kFullFileSystem =
    "unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=64k tmpfs {T}small && "
    "{ dd if=/dev/zero of={T}small/filler bs=4096 2>/dev/null; exec \"$0\" \"$@\"; }' ";
#endif

const char kGood[] = "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=200000\n[QOJConfig]\nTradeLogPath={T}t{S}trade.log\n";

// The folder of non_ascii_folder as the report's JSON text holds it: a UTF-8 sequence as it is on
// Linux, any other byte (every byte of the ANSI code page on Windows) as the code point of its number.
#ifdef _WIN32
const char kNonAsciiFolderAsJson[] = "{T}journ\xC3\x83\xC2\xA9" "es{S}\xC3\xA9t\xC3\xA9{S}";
#else
const char kNonAsciiFolderAsJson[] = "{T}journ\xC3\xA9" "es{S}\xC3\xA9t\xC3\xA9{S}";
#endif

class CheckTable : public CheckTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CheckTable, ReportsWhatTheLibraryDoes) {
    const Case& c = GetParam();
    if (c.ini) writeConfig(c.ini);
    support::writeFile(tmp.path() / "file", "a file where a folder should be\n");
    if (!c.prefix) GTEST_SKIP() << "not a case of this target";
#ifndef _WIN32
    if (*c.prefix && std::system("unshare --mount true 2>/dev/null") != 0) GTEST_SKIP() << "no private mount namespace here";
#endif
    if (c.setup) c.setup(tmp.path());
    const Json j = runJson(std::string(c.args) + " App", c.exitCode, expand(c.prefix, tmp.folder()));
    ASSERT_TRUE(j.ok()) << last.out;
    EXPECT_EQ(warningCodes(j), c.warnings) << last.out;
    const std::string lastText = j["warnings/" + std::to_string(std::max(0, countOf(j, "warnings") - 1)) + "/text"];
    EXPECT_NE(lastText.find(expand(c.textHolds, tmp.folder())), std::string::npos) << last.out;
    EXPECT_EQ(j["applications/0/name"], "App");
    for (const auto& [path, value] : c.expect)
        EXPECT_EQ(j[std::string("applications/0/") + path], expand(value, tmp.folder())) << path << "\n" << last.out;
    // The check leaves nothing behind in the folders it tried.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path(), ec))
        EXPECT_EQ(entry.path().string().find(".probe"), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Broken, CheckTable,
    ::testing::Values(
        Case{"good", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=200000\n[QOJConfig]\n[App]\nDirName=app\nLogLevel=trace\n",
             0, "",
             {{"verdict", "written"},
              {"entry_points/logFmt/folder", "{T}logs{S}app{S}"},
              {"entry_points/logFmt/source", "LogPath+DirName"},
              {"entry_points/logFmt/passes", "error,notice,trace"},
              {"entry_points/logFmt/size_limit", "200000"},
              {"entry_points/logFmtEx/size_limit", "200000"},
              {"entry_points/logFmtEx/folder", "{T}logs{S}app{S}"},
              {"entry_points/logFmtEx/level", "3"},
              {"entry_points/logStringArray/verdict", "written"},
              {"folders/0/access", "writable"},
              {"folders/0/existed", "false"}}},
        Case{"level_notice", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=notice\n", 1, "unknown-level",
             {{"verdict", "dropped"},
              {"entry_points/logFmt/level_value", "notice"},
              {"entry_points/logFmt/level", "0"},
              {"entry_points/logFmt/passes", ""},
              {"entry_points/logFmt/verdict", "dropped"},
              {"entry_points/logFmtEx/level", "1"},
              {"entry_points/logFmtEx/passes", "error"},
              {"entry_points/logFmtEx/verdict", "written"},
              {"entry_points/logFmt/folder", "{T}logs{S}"},
              {"entry_points/logFmt/source", "LogPath"}}},
        Case{"level_debug", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=debug\n", 1, "unknown-level",
             {{"entry_points/logFmt/level", "0"}, {"entry_points/logFmtEx/level", "1"}}},
        Case{"level_in_capitals", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=Trace\n", 0, "level-case",
             {{"entry_points/logFmt/level", "3"}, {"entry_points/logFmtEx/level", "1"},
              {"entry_points/logVectoruchar/verdict", "written"}}},
        Case{"trailing_comment", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=trace ; all of it\n", 1,
             "trailing-comment,unknown-level",
             {{"entry_points/logFmt/level_value", "trace ; all of it"}, {"entry_points/logFmt/level", "0"}}},
        Case{"hash_comment_in_folder", "[PublicConfig]\nLogPath={T}logs #main\n[QOJConfig]\n[App]\nLogLevel=error\n", 0,
             "trailing-comment", {{"entry_points/logFmt/folder", "{T}logs #main{S}"}}},
        Case{"unmatched_quote", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=\"trace\n", 1,
             "quote-in-value,unknown-level", {{"entry_points/logFmt/level", "0"}}},
        Case{"matched_quotes_are_fine", "[PublicConfig]\nLogPath=\"{T}logs\"\n[QOJConfig]\n[App]\nLogLevel='trace'\n", 0, "",
             {{"entry_points/logFmt/folder", "{T}logs{S}"}, {"entry_points/logFmtEx/level", "3"}}},
        Case{"key_with_underscore", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLog_Level=trace\n", 1,
             "near-miss-key,absent-level", {{"entry_points/logFmt/level_value", "null"}, {"verdict", "dropped"}}},
        Case{"key_abbreviated", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nDirName=a\nLogLvl=trace\n", 1,
             "near-miss-key,absent-level", {{"entry_points/logFmt/folder", "{T}logs{S}a{S}"}}},
        Case{"commented_lines_are_comments",
             "[PublicConfig]\n;LogPath=a\n;LogPath=b\n  #LogPath=c\n; prose without a value\nLogPath={T}logs\n[QOJConfig]\n"
             ";TradeLogPath=x\n;TradeLogPath=y\n[App]\n;LogLevel=error\n#Loglevl=trace\nLogLevel=trace\n",
             0, "", {{"entry_points/logFmt/folder", "{T}logs{S}"}, {"entry_points/logFmt/level", "3"}}},
        Case{"key_case_is_fine", "[publicconfig]\nlogpath={T}logs\n[QOJConfig]\n[app]\nLoglevel=trace\n", 0, "",
             {{"entry_points/logFmt/level", "3"}, {"section", "true"}}},
        Case{"key_in_wrong_section", "[PublicConfig]\nLogPath={T}logs\nLogLevel=trace\n[QOJConfig]\n[App]\nDirName=a\n", 1,
             "misplaced-key,absent-level", {{"entry_points/logFmt/level", "0"}}},
        Case{"public_section_misspelled", "[Public_Config]\nLogPath={T}logs\n[QOJConfig]\n[App]\nDirName=a\nLogLevel=trace\n",
             0, "absent-public-section,dir-name-unused",
             {{"entry_points/logFmt/source", "fallback"},
              {"entry_points/logFmtEx/source", "fallback"},
              {"log_path", "null"}}},
        Case{"application_section_absent", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[Ap]\nLogLevel=trace\n", 1,
             "absent-section", {{"section", "false"}, {"entry_points/logFmt/level", "0"}, {"entry_points/logFmtEx/level", "1"}}},
        Case{"key_without_value", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel\nLogLevel=trace\n", 1,
             "key-without-value,duplicate-key,absent-level", {{"entry_points/logFmt/level", "0"}}},
        Case{"second_section_ignored", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nDirName=a\n[App]\nLogLevel=trace\n",
             1, "duplicate-section,ignored-key,absent-level", {{"entry_points/logFmt/level", "0"}}},
        Case{"header_without_bracket", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App\nLogLevel=trace\n", 1,
             "broken-header,misplaced-key,absent-section", {{"section", "false"}}},
        Case{"no_file", nullptr, 1, "config-missing",
             {{"entry_points/logFmt/source", "fallback"}, {"entry_points/logFmt/level", "0"},
              {"entry_points/logFmtEx/level", "1"}, {"entry_points/logFmtEx/verdict", "written"}}},
        Case{"folder_is_a_file", "[PublicConfig]\nLogPath={T}file\n[QOJConfig]\n[App]\nDirName=a\nLogLevel=trace\n", 1,
             "folder-under-file",
             {{"folders/0/access", "{UNDER_FILE}"}, {"verdict", "dropped"}, {"entry_points/logOneItem/verdict", "dropped"},
              {"folders/0/existed", "false"}, {"folders/0/blocked_by", "{T}file"}}},
        Case{"blank_root_gives_relative_folder", "[PublicConfig]\nLogPath=\n[QOJConfig]\n[App]\nDirName=a\nLogLevel=trace\n", 0,
             "dir-name-unused,relative-folder", {{"entry_points/logFmt/folder", "a{S}"}, {"entry_points/logFmtEx/source", "fallback"}}},
        Case{"non_ascii_folder", "[PublicConfig]\nLogPath={T}journ\xC3\xA9" "es\n[QOJConfig]\n[App]\nDirName=\xE9t\xE9\nLogLevel=error\n",
             0, "", {{"entry_points/logFmt/folder", kNonAsciiFolderAsJson}, {"folders/0/access", "writable"}}},
        Case{"size_zero", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=0\n[QOJConfig]\n[App]\nLogLevel=error\n", 0,
             "size-zero", {{"entry_points/logFmt/size_limit", "1048576"}, {"entry_points/logFmtEx/size_limit", "102400"}}},
        Case{"size_with_unit", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=2MB\n[QOJConfig]\n[App]\nLogLevel=error\n", 0,
             "size-not-number,size-below-floor", {{"entry_points/logFmt/size_limit", "102400"}}},
        Case{"size_in_hex_is_a_number", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=0x20000\n[QOJConfig]\n[App]\nLogLevel=error\n",
             0, "", {{"entry_points/logFmt/size_limit", "131072"}}},
        Case{"size_prefix_without_digits", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=0x\n[QOJConfig]\n[App]\nLogLevel=error\n",
             0, "size-not-number,size-zero", {{"entry_points/logFmtEx/size_limit", "102400"}}},
        // Where records are lost although the folder opens.
        Case{"file_system_full", "[PublicConfig]\nLogPath={T}small\n[QOJConfig]\n[App]\nLogLevel=trace\n", 1, "disk-full",
             {{"verdict", "dropped"}, {"folders/0/free_bytes", "0"}, {"folders/0/access", "writable"},
              {"entry_points/logFmt/verdict", "dropped"}, {"entry_points/logFmtEx/verdict", "dropped"}},
             "", "bytes free for this account: its records are lost", makeMountPoint, kFullFileSystem},
        Case{"log_file_is_a_folder", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=trace\n", 1,
             "log-not-a-file", {{"verdict", "written"}, {"folders/0/logs/0/name", "main"}, {"folders/0/logs/0/kind", "folder"}},
             "", "main.log is a folder, not a file", makeFolderAtLogName},
        Case{"log_file_is_a_folder_with_log", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=trace\n", 1,
             "log-not-a-file",
             {{"verdict", "dropped"}, {"entry_points/logFmt/verdict", "dropped"}, {"folders/0/log_file/kind", "folder"}},
             "--log main", "", makeFolderAtLogName},
        Case{"log_file_is_a_link", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=trace\n", 1,
             "log-not-a-file", {{"folders/0/logs/0/kind", "link"}}, "", "main.log is a link", makeLinkAtLogName, kPosixOnly},
        Case{"every_archive_name_used", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=102400\n[QOJConfig]\n[App]\nLogLevel=trace\n", 0,
             "archives-used-up",
             {{"folders/0/logs/0/name", "main"}, {"folders/0/logs/0/size", "505917"},
              {"folders/0/logs/0/archives", "65534"}, {"folders/0/logs/0/archive_bytes", "65534"},
              {"folders/0/logs/0/archive_names_free", "false"}},
             "", "505917 bytes, 4.9x its limit of 102400", makeEveryArchive, kPosixOnly},
        Case{"archives_counted", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxArchives=3\n[QOJConfig]\n[App]\nLogLevel=trace\n",
             0, "",
             {{"max_archives/value", "3"}, {"max_archives/read", "3"}, {"max_archives/source", "PublicConfig"},
              {"folders/0/logs/0/name", "main"}, {"folders/0/logs/0/archives", "2"}, {"folders/0/logs/0/archive_bytes", "3"},
              {"folders/0/logs/0/archive_names_free", "true"}, {"folders/0/logs/1/name", "main_1"},
              {"folders/0/logs/1/archives", "0"}, {"folders/0/logs/2/name", "other"}, {"folders/0/logs/2/size", "0"},
              {"folders/0/logs/2/archives", "1"}},
             "", "", makeSomeArchives},
        Case{"archives_overridden", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxArchives=3\n[QOJConfig]\n[App]\nLogLevel=trace\nLogFileMaxArchives=10\n",
             0, "", {{"max_archives/read", "10"}, {"max_archives/source", "application"}}},
        Case{"dir_name_without_log_path", "[PublicConfig]\n[QOJConfig]\n[App]\nDirName=app\nLogLevel=trace\n", 0, "dir-name-unused",
             {{"entry_points/logFmt/source", "fallback"}, {"dir_name", "app"}}, "", "logFmt and logFmtEx write into the fallback folder"},
        Case{"size_negative", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=-5\n[QOJConfig]\n[App]\nLogLevel=error\n", 0,
             "size-too-large", {{"entry_points/logFmt/size_limit", "4294967291"}, {"entry_points/logFmtEx/size_limit", "102400"}},
             "", "LogFileMaxSize=-5 reads as 4294967291, above 2147483647: logFmt lets a file grow to 4294967291 bytes"},
        Case{"second_public_section_loses_log_path",
             "[PublicConfig]\nLogFileMaxSize=200000\n[QOJConfig]\n[PublicConfig]\nLogPath={T}logs\n[App]\nLogLevel=trace\n", 0,
             "duplicate-section,ignored-key", {{"entry_points/logFmt/source", "fallback"}, {"log_path", "null"}}, "",
             "LogPath={T}logs: in a second [PublicConfig], not read: the first [PublicConfig] has no LogPath"},
        Case{"size_above_signed_range", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=3000000000\n[QOJConfig]\n[App]\nLogLevel=error\n",
             0, "size-too-large",
             {{"entry_points/logFmt/size_limit", "3000000000"}, {"entry_points/logFmtEx/size_limit", "102400"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The sample shipped with the packages checks clean but for its [Example]'s DirName, which no
// LogPath puts to use: its commented lines are comments.
TEST_F(CheckTest, ShippedSampleChecksClean) {
    const std::string sample = support::readFile(SAMPLE_INI);
    ASSERT_NE(sample.find("\n;LogPath="), std::string::npos);
    ASSERT_NE(sample.find("\n;TradeLogPath="), std::string::npos);
    support::writeFile(config, sample);
    const Json j = runJson("", 0);
    ASSERT_TRUE(j.ok()) << last.out;
    EXPECT_EQ(warningCodes(j), "dir-name-unused") << last.out;
    EXPECT_EQ(j["applications/0/name"], "Example");
    EXPECT_EQ(j["applications/0/verdict"], "written");
    EXPECT_EQ(j.has("applications/1/name"), false);
}

TEST_F(CheckTest, ConfigurationThatIsNotAFile) {
    fs::create_directories(config);
    const Json j = runJson("App", 1);
    EXPECT_EQ(j["config/status"], "not_a_file");
    EXPECT_EQ(j["warnings/0/code"], "config-not-a-file");
}

TEST_F(CheckTest, EveryApplicationTheFileNames) {
    writeConfig("[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[Good]\nLogLevel=warning\n[Bad]\nLogLevel=warn\n");
    const Json j = runJson("", 1);
    EXPECT_EQ(j["applications/0/name"], "Good");
    EXPECT_EQ(j["applications/0/verdict"], "written");
    EXPECT_EQ(j["applications/0/entry_points/logFmt/passes"], "error,notice");
    EXPECT_EQ(j["applications/0/entry_points/logStringArray/verdict"], "dropped");
    EXPECT_EQ(j["applications/1/name"], "Bad");
    EXPECT_EQ(j["applications/1/verdict"], "dropped");
    EXPECT_EQ(j.has("applications/2/name"), false);
    // The shared part: the size as read and the trade log.
    EXPECT_EQ(j["size_limit/read"], "1048576");
    EXPECT_EQ(j["size_limit/value"], "null");
    EXPECT_EQ(j["trade_log/source"], "fallback");
    EXPECT_EQ(j["trade_log/limit"], "5242880");
    writeConfig(kGood);
    const Json none = runJson("", 1);
    EXPECT_EQ(none["warnings/0/code"], "no-application");
    EXPECT_EQ(none["trade_log/path"], expand("{T}t{S}trade.log", tmp.folder()));
    EXPECT_EQ(none["trade_log/source"], "TradeLogPath");
}

// A configuration named relative to the working folder is read from there by the library's own
// reader too (the Windows profile reader looks for a bare name in the system's folder); the drop
// notices are asked of the system's log, and whatever it answers is shown, not a failure.
TEST_F(CheckTest, RelativeConfigurationAndDropNotices) {
    support::writeFile(tmp.path() / "rel.ini", expand("[PublicConfig]\nLogPath={T}logs\n[App]\nLogLevel=trace\n", tmp.folder()));
    const fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    const Json j = runJson("--config rel.ini App", 0);
    fs::current_path(before);
    EXPECT_EQ(j["config/path"], (tmp.path() / "rel.ini").string());
    EXPECT_EQ(j["applications/0/entry_points/logFmt/level"], "3") << last.out;
    EXPECT_EQ(j["applications/0/entry_points/logFmt/folder"], expand("{T}logs{S}", tmp.folder()));
#ifdef _WIN32
    EXPECT_EQ(j["notices/source"], "Application event log, source velqlog");
#else
    EXPECT_EQ(j["notices/source"], "journal, SYSLOG_IDENTIFIER=velqlog");
#endif
    const std::string available = j["notices/available"];
    EXPECT_TRUE(available == "true" || available == "false") << available;
    if (available == "false") {
        EXPECT_NE(j["notices/detail"], "");
    }
    EXPECT_TRUE(j.has("notices/latest")) << last.out;
}

TEST_F(CheckTest, TextFormAndBadUsage) {
    writeConfig("[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=notice\n");
    const CheckRun text = runCheck("App");
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_NE(text.out.find("application App: records dropped"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("warning [unknown-level] line 5 [App] LogLevel=notice"), std::string::npos) << text.out;
    EXPECT_EQ(runCheck("--frobnicate App").exitCode, 2);
    EXPECT_EQ(runCheck("--config").exitCode, 2);
    EXPECT_EQ(runCheck("--log a" + kSep + "b App").exitCode, 2);
}

TEST_F(CheckTest, ExistingLogFileIsOpenedAndLeftAsItWas) {
    writeConfig("[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=trace\n");
    support::writeFile(tmp.path() / "logs" / "main.log", "one line\n");
    const Json j = runJson("--log main App", 0);
    EXPECT_EQ(j["applications/0/folders/0/existed"], "true");
    EXPECT_EQ(j["applications/0/folders/0/log_file/access"], "writable");
    EXPECT_EQ(j["applications/0/folders/0/log_file/size"], "9");
    EXPECT_EQ(support::readFile(tmp.path() / "logs" / "main.log"), "one line\n");
    EXPECT_EQ(support::listFolder(tmp.path() / "logs"), std::vector<std::string>{"main.log"});
}

// The bundle holds exactly what the configuration names, the report and the facts about the
// machine; a link in a log folder is named and left, an existing file is never replaced.
TEST_F(CheckTest, BundleTakesWhatTheConfigurationNamesAndNoMore) {
    writeConfig("[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\nTradeLogPath={T}t{S}trade.log\n[App]\nDirName=app\nLogLevel=trace\n");
    const fs::path app = tmp.path() / "logs" / "app";
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "record " + std::to_string(i) + "\n";
    support::writeFile(app / "main.log", big);
    support::writeFile(app / "main_00001.log", "archived\n");
    support::writeFile(tmp.path() / "t" / "trade.log", "trade line\n");
    support::writeFile(tmp.path() / "secret", "SECRET\n");
#ifdef _WIN32
    const fs::path bundle = tmp.path() / "support.zip";
    const int exitCode = 0;
#else
    fs::create_symlink(tmp.path() / "secret", app / "linked.log");
    const fs::path bundle = tmp.path() / "support.tar.gz";
    const int exitCode = 1;  // the link is a log file the library does not write
#endif
    const CheckRun run = runCheck("--tail 1000 --bundle " + quoted(bundle) + " App 2>&1");
    EXPECT_EQ(run.exitCode, exitCode) << run.out;
    const Members m = readBundle(bundle);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : m) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"config/VELQClientLog.ini", "folders/1/listing.txt", "folders/1/main.log",
                                               "folders/index.txt", "report.json", "service.txt", "trade/trade.log",
                                               "versions.txt"}))
        << run.out;
    if (names.size() != 8) return;
    EXPECT_EQ(m.at("config/VELQClientLog.ini"), support::readFile(config));
    EXPECT_EQ(m.at("folders/1/main.log"), big.substr(big.size() - 1000));
    EXPECT_EQ(m.at("trade/trade.log"), "trade line\n");
    EXPECT_EQ(m.at("folders/index.txt"), "1\t" + expand("{T}logs{S}app{S}", tmp.folder()) + "\n");
    EXPECT_NE(m.at("folders/1/listing.txt").find("\nmain_00001.log\t9\t"), std::string::npos) << m.at("folders/1/listing.txt");
    EXPECT_NE(m.at("folders/1/listing.txt").find("\nmain.log\t" + std::to_string(big.size()) + "\t"), std::string::npos);
    const std::string version = std::to_string(VELQLOG_VERSION_MAJOR) + "." + std::to_string(VELQLOG_VERSION_MINOR) +
                                "." + std::to_string(VELQLOG_VERSION_PATCH);
    EXPECT_NE(m.at("versions.txt").find("library: velqlog " + version + " "), std::string::npos) << m.at("versions.txt");
    EXPECT_NE(m.at("versions.txt").find("\nsystem: "), std::string::npos) << m.at("versions.txt");
    EXPECT_NE(m.at("service.txt").find("\nanswer: "), std::string::npos) << m.at("service.txt");
    const Json report(m.at("report.json"));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report["applications/0/name"], "App");
    EXPECT_EQ(report["exit_code"], std::to_string(exitCode));
    for (const auto& [name, bytes] : m) EXPECT_EQ(bytes.find("SECRET"), std::string::npos) << name;
    // What it took and what it left, one line each.
    EXPECT_NE(run.out.find("took   folders/1/main.log <- " + expand("{T}logs{S}app{S}main.log", tmp.folder()) +
                           " (last 1000 of " + std::to_string(big.size()) + " bytes)"),
              std::string::npos)
        << run.out;
#ifndef _WIN32
    EXPECT_NE(run.out.find("left   " + (app / "linked.log").string() + ": a link, not taken"), std::string::npos) << run.out;
#endif
    // Never over an existing file.
    const std::string before = support::readFile(bundle);
    EXPECT_EQ(runCheck("--bundle " + quoted(bundle) + " App").exitCode, 3);
    EXPECT_EQ(support::readFile(bundle), before);
#ifndef _WIN32
    // Nor through a link at its name.
    fs::create_symlink(tmp.path() / "secret", tmp.path() / "through.tar.gz");
    EXPECT_EQ(runCheck("--bundle " + quoted(tmp.path() / "through.tar.gz") + " App").exitCode, 3);
    EXPECT_EQ(support::readFile(tmp.path() / "secret"), "SECRET\n");
#endif
    EXPECT_EQ(runCheck("--tail x --bundle " + quoted(tmp.path() / "other") + " App").exitCode, 2);
}

TEST_F(CheckTest, LockHeldByAnotherProcess) {
    // A name no earlier run made: POSIX lock objects outlive their processes.
    const std::string app = "CheckLock" + std::to_string(velq::platform::processId()) + "x" +
                            std::to_string(std::random_device()() % 1000000);
    writeConfig("[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[" + app + "]\nLogLevel=trace\n");
    Json j = runJson(app, 0);  // nobody has made it yet, and the check does not make it
    EXPECT_EQ(j["applications/0/lock/existed"], "false");
    EXPECT_EQ(j["applications/0/lock/state"], "free");
    const fs::path ready = tmp.path() / "ready";
    support::Child holder("lock_holder", {"Global\\" + app + "ProcLocker", ready.string(), "1500", "release"});
    ASSERT_TRUE(support::waitForFile(ready));
    j = runJson(app, 0);
    EXPECT_EQ(j["applications/0/lock/existed"], "true");
    EXPECT_EQ(j["applications/0/lock/state"], "held");
    EXPECT_EQ(holder.wait(), 0);
#ifdef _WIN32
    j = runJson(app, 0);  // the mutex goes with its last handle
    EXPECT_EQ(j["applications/0/lock/existed"], "false");
    EXPECT_EQ(j["applications/0/lock/state"], "free");
#endif
}

#ifdef _WIN32
// The test broker registered as the broker tests register it (the prefix keeps it): the check
// finds the class and calls its Probe, which writes nothing.
TEST_F(CheckTest, BrokerRegisteredAndAnswering) {
    const std::string classKey = std::string("Software\\Classes\\CLSID\\") + VELQ_BROKER_CLSID + "\\InprocServer32";
    const std::string dll = (programFolder() / "testbroker.dll").string();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, classKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()), DWORD(dll.size() + 1));
    const char model[] = "Both";
    RegSetValueExA(key, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model), sizeof model);
    RegCloseKey(key);
    writeConfig(kGood);
    const Json j = runJson("", 1);
    EXPECT_EQ(j["broker/where"], std::string("HKEY_CLASSES_ROOT\\CLSID\\") + VELQ_BROKER_CLSID);
    EXPECT_EQ(j["broker/registered"], "true") << last.out;
    EXPECT_EQ(j["broker/answers"], "true") << last.out;
    EXPECT_EQ(j["broker/answer"], "answers") << last.out;
    EXPECT_EQ(j["broker/version"], "test") << last.out;
}

// A local server that takes the call and never answers: the probe gives up at its bound and says
// so, rather than call the broker absent.
TEST_F(CheckTest, BrokerThatNeverAnswers) {
    const std::string classKey = std::string("Software\\Classes\\CLSID\\") + VELQ_BROKER_CLSID;
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, (classKey + "\\InprocServer32").c_str());
    const std::string server = (programFolder() / "hung_broker.exe").string();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (classKey + "\\LocalServer32").c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()), DWORD(server.size() + 1));
    RegCloseKey(key);
    const fs::path ready = tmp.path() / "ready", stop = tmp.path() / "stop";
    support::Child hung("hung_broker", {ready.string(), stop.string()});
    ASSERT_TRUE(support::waitForFile(ready));
    writeConfig(kGood);
    const Json j = runJson("", 1);
    support::writeFile(stop, "stop");
    EXPECT_EQ(hung.wait(), 0);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, (classKey + "\\LocalServer32").c_str());
    EXPECT_EQ(j["broker/registered"], "true") << last.out;
    EXPECT_EQ(j["broker/answers"], "false") << last.out;
    EXPECT_EQ(j["broker/answer"], "timed_out") << last.out;
}
#else
// A private system bus for the check, with the test broker as an activatable service.
enum class Broker {
    None,           // no owner and no service file
    Answering,      // the test broker, started on the first call
    RefusingProbe,  // the same, behind a policy that lets through only LogOneMessage
    ProbeOnlyRefused,  // the same, behind a policy that lets through both methods of a record's hand-off
    HandOffRefused,    // the same, behind a policy that lets through Probe and logInit only
    AllRefused,        // the same, behind a policy that lets through none of its methods
    Hanging,        // the test broker, never answering
};

// The policy rules that let this account's calls of these methods through to the broker.
std::string allowCalls(std::initializer_list<const char*> methods) {
    std::string rules;
    for (const char* m : methods)
        rules += std::string("<allow send_destination=\"" VELQ_BROKER_BUS "\" send_interface=\"" VELQ_BROKER_INTERFACE
                             "\" send_member=\"") + m + "\"/>";
    return rules;
}

class CheckBrokerTest : public CheckTest {
protected:
    void startBus(Broker broker) {
        const fs::path bus = tmp.path() / "bus";
        fs::create_directories(bus / "services");
        fs::permissions(tmp.path(), fs::perms(0755));
        if (broker != Broker::None)
            support::writeFile(bus / "services" / "com.velq.LogBroker.service",
                               "[D-BUS Service]\nName=" VELQ_BROKER_BUS "\nExec=" +
                                   (programFolder() / "test_broker_service").string() + " " +
                                   (tmp.path() / "calls.txt").string() + (broker == Broker::Hanging ? " --hang" : "") +
                                   "\n");
        // A system bus refuses method calls unless a rule allows them, as the installed policy's
        // rules do for the hand-off methods.
        const std::string restricted =
            "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow receive_sender=\"*\"/>"
            "<deny send_type=\"method_call\"/><allow send_destination=\"org.freedesktop.DBus\"/>"
            // Replies, as the system bus's own configuration lets them through.
            "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
            "<allow send_requested_reply=\"true\" send_type=\"error\"/>";
        const std::string policy =
            broker == Broker::RefusingProbe      ? restricted + allowCalls({"LogOneMessage"}) + "</policy>"
            : broker == Broker::ProbeOnlyRefused ? restricted + allowCalls({"logInit", "LogOneMessage"}) + "</policy>"
            : broker == Broker::HandOffRefused   ? restricted + allowCalls({"Probe", "logInit"}) + "</policy>"
            : broker == Broker::AllRefused       ? restricted + "</policy>"
                                                 : "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                                   "<allow receive_sender=\"*\"/><allow send_destination=\"*\"/></policy>";
        support::writeFile(bus / "bus.conf",
                           "<busconfig><type>system</type><listen>unix:dir=" + bus.string() +
                               "</listen><auth>EXTERNAL</auth><servicedir>" + (bus / "services").string() +
                               "</servicedir>" + policy + "</busconfig>\n");
        ASSERT_TRUE(daemon.start(bus / "bus.conf"));
    }
    void TearDown() override {
        daemon.stop();
        CheckTest::TearDown();
    }
    std::string env() const { return "DBUS_SYSTEM_BUS_ADDRESS='" + daemon.address() + "' "; }

    support::PrivateBus daemon;
};

// What the check says of each broker: only a missing one is called absent.
struct BrokerCase {
    const char* name;
    Broker broker;
    const char* registered;
    const char* answers;
    const char* answer;
    const char* detailHolds;  // a part of the detail ("" when there is none)
    const char* handOffWarning;  // for an application whose folder refuses the account
    int handOffExit;             // for that application: 0 where its records reach the broker
    const char* handOff;         // what the hand-off's methods met: logInit,LogOneMessage; "" when not tried
};
void PrintTo(const BrokerCase& c, std::ostream* os) { *os << c.name; }

class CheckBrokerTable : public CheckBrokerTest, public ::testing::WithParamInterface<BrokerCase> {};

TEST_P(CheckBrokerTable, NamesWhatTheProbeMet) {
    const BrokerCase& c = GetParam();
    startBus(c.broker);
    writeConfig(kGood);
    const Json j = runJson("", 1, env());
    ASSERT_TRUE(j.ok()) << last.out;
    EXPECT_EQ(j["broker/registered"], c.registered) << last.out;
    EXPECT_EQ(j["broker/answers"], c.answers) << last.out;
    EXPECT_EQ(j["broker/answer"], c.answer) << last.out;
    EXPECT_NE(j["broker/detail"].find(c.detailHolds), std::string::npos) << last.out;
    if (*c.detailHolds == '\0') {
        EXPECT_EQ(j["broker/detail"], "");
    }
    EXPECT_EQ(j["broker/version"], std::string(c.answer) == "answers" ? "test" : "null");
    EXPECT_NE(j["broker/where"].find(daemon.address()), std::string::npos);
    EXPECT_EQ(j["broker/hand_off/logInit/let_through"] + "," + j["broker/hand_off/LogOneMessage/let_through"],
              *c.handOff ? c.handOff : "<missing broker/hand_off/logInit/let_through>,<missing broker/hand_off/LogOneMessage/let_through>")
        << last.out;
    // The probe and the hand-off's tries wrote nothing through the broker.
    EXPECT_EQ(support::readFile(tmp.path() / "calls.txt"), "");
}

// An account that may not write the log folder: its records go to the broker, and the warning
// says what became of the probe.
TEST_P(CheckBrokerTable, FolderRefusingTheAccountHandsOff) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another account";
    const BrokerCase& c = GetParam();
    startBus(c.broker);
    fs::create_directories(tmp.path() / "logs" / "app");
    fs::permissions(tmp.path() / "logs", fs::perms(0755));
    fs::permissions(tmp.path() / "logs" / "app", fs::perms(0755));
    writeConfig("[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nDirName=app\nLogLevel=trace\n");
    fs::permissions(config, fs::perms(0644));
    // Handed to a broker that answers, the records are kept.
    const Json j = runJson("App", c.handOffExit, env() + "setpriv --reuid=65534 --regid=65534 --clear-groups ");
    EXPECT_EQ(j["applications/0/folders/0/access"], "denied") << last.out;
    EXPECT_EQ(j["applications/0/verdict"], "handed_off");
    EXPECT_EQ(j["applications/0/entry_points/logFmt/verdict"], "handed_off");
    EXPECT_EQ(j["applications/0/entry_points/logOneItem/verdict"], "dropped");
    EXPECT_EQ(j["broker/answer"], c.answer) << last.out;
    EXPECT_EQ(warningCodes(j), c.handOffWarning) << last.out;
}

INSTANTIATE_TEST_SUITE_P(
    Bus, CheckBrokerTable,
    ::testing::Values(
        BrokerCase{"none", Broker::None, "false", "false", "no_service", "ServiceUnknown", "broker-absent", 1, ""},
        BrokerCase{"answering", Broker::Answering, "true", "true", "answers", "", "", 0, "true,true"},
        BrokerCase{"refusing_probe", Broker::RefusingProbe, "true", "false", "refused", "AccessDenied", "broker-refused", 1,
                   "false,true"},
        BrokerCase{"refusing_probe_only", Broker::ProbeOnlyRefused, "true", "false", "refused", "AccessDenied",
                   "broker-refused", 0, "true,true"},
        BrokerCase{"refusing_hand_off", Broker::HandOffRefused, "true", "true", "answers", "", "broker-refused", 1,
                   "true,false"},
        BrokerCase{"refusing_everything", Broker::AllRefused, "true", "false", "refused", "AccessDenied", "broker-refused", 1,
                   "false,false"},
        BrokerCase{"hanging", Broker::Hanging, "true", "false", "timed_out", "Probe", "broker-no-answer", 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A broker the bus cannot start is no broker: the bus's own words are kept.
TEST_F(CheckBrokerTest, ServiceFileThatStartsNothing) {
    startBus(Broker::None);
    support::writeFile(tmp.path() / "bus" / "services" / "com.velq.LogBroker.service",
                       "[D-BUS Service]\nName=" VELQ_BROKER_BUS "\nExec=" + (tmp.path() / "no-such-program").string() + "\n");
    ASSERT_TRUE(daemon.reload());
    writeConfig(kGood);
    const Json j = runJson("", 1, env());
    EXPECT_EQ(j["broker/registered"], "true") << last.out;
    EXPECT_EQ(j["broker/answers"], "false");
    EXPECT_EQ(j["broker/answer"], "failed");
    EXPECT_NE(j["broker/detail"].find("Spawn"), std::string::npos) << last.out;
}

TEST_F(CheckBrokerTest, NoBusAtAll) {
    writeConfig(kGood);
    const Json j = runJson("", 1, "DBUS_SYSTEM_BUS_ADDRESS='unix:path=" + (tmp.path() / "no-bus").string() + "' ");
    EXPECT_EQ(j["broker/answers"], "false");
    EXPECT_EQ(j["broker/answer"], "no_service");
    EXPECT_NE(j["broker/detail"].find("no system bus"), std::string::npos) << last.out;
}
#endif

// ---- The check and the library, rule by rule -----------------------------------------------------

// The library of this test, with the places the check program has: what it does with a file is
// what the check says of it, each entry point's rule on a table of values at its edges.
class CheckAgreesTest : public CheckTest {
protected:
    void SetUp() override {
        CheckTest::SetUp();
#ifdef _WIN32
        char folder[MAX_PATH] = {};
        SHGetSpecialFolderPathA(nullptr, folder, CSIDL_PROGRAM_FILES, FALSE);
        testhost::setProgramFiles(folder);
        GetSystemDirectoryA(folder, MAX_PATH);
        folder[3] = '\0';  // the drive, as the host's root
        testhost::setSystemRoot(folder);
#else
        testhost::setProgramFiles(CHECK_CONFIG_ROOT);
        testhost::setSystemRoot(std::string(CHECK_DATA_ROOT) + "/");
#endif
        ASSERT_EQ(velq::machineConfigFile(), config.string()) << "the test's library reads another file";
    }
    void TearDown() override {
        for (const fs::path& made : madeHere) {
            std::error_code ec;
            fs::remove(made, ec);
        }
        testhost::setProgramFiles("");
        testhost::setSystemRoot("");
        CheckTest::TearDown();
    }
    // The check's report on App for this configuration.
    // Either verdict: the values are what is compared.
    Json check(const char* ini) {
        if (ini) writeConfig(ini);
        last = runCheck("--json App");
        EXPECT_TRUE(last.exitCode == 0 || last.exitCode == 1) << last.out;
        return Json(last.out);
    }
    // A file the library writes, maybe outside the test's folder: removed at the end with the
    // folders made for it, unless it was there.
    void removeAtEnd(const fs::path& file) {
        for (fs::path p = file; !p.empty() && p != p.parent_path() && !fs::exists(p); p = p.parent_path())
            madeHere.push_back(p);
    }
    std::vector<fs::path> madeHere;  // deepest first
};

struct RuleCase {
    const char* name;
    const char* ini;       // {T} and {S} expanded
    const char* warnings;  // the check's codes, in order
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// Level words and sizes where logFmt's and logFmtEx's rules part, and DirName and LogPath words.
const RuleCase kSettingsRows[] = {
    {"level_word", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=trace\n", ""},
    {"level_in_capitals", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=WARNING\n", "level-case"},
    {"level_with_soft_hyphen", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=tr\xAD" "ace\n", "level-case"},
    {"level_unknown", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=debug\n", "unknown-level"},
    {"level_blank", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=\n", "unknown-level"},
    {"level_absent", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nDirName=a\n", "absent-level"},
    {"size_zero", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=0\n[QOJConfig]\n[App]\nLogLevel=error\n", "size-zero"},
    {"size_text", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=big\n[QOJConfig]\n[App]\nLogLevel=error\n",
     "size-not-number,size-zero"},
    {"size_with_unit", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=2MB\n[QOJConfig]\n[App]\nLogLevel=error\n",
     "size-not-number,size-below-floor"},
    {"size_at_floor", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=102400\n[QOJConfig]\n[App]\nLogLevel=error\n", ""},
    {"size_largest_signed", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=2147483647\n[QOJConfig]\n[App]\nLogLevel=error\n", ""},
    {"size_above_signed", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=2147483648\n[QOJConfig]\n[App]\nLogLevel=error\n",
     "size-too-large"},
    {"size_wraps", "[PublicConfig]\nLogPath={T}logs\nLogFileMaxSize=4294967296\n[QOJConfig]\n[App]\nLogLevel=error\n",
     "size-zero"},
    {"dir_word_in_capitals", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nDirName=EMPTY\nLogLevel=error\n", ""},
    {"root_word_in_capitals", "[PublicConfig]\nLogPath=Empty\n[QOJConfig]\n[App]\nDirName=a\nLogLevel=error\n",
     "dir-name-unused,relative-folder"},
    {"no_file", nullptr, "config-missing"},
};

class CheckAgreesOnSettings : public CheckAgreesTest, public ::testing::WithParamInterface<RuleCase> {};

// logFmt's rule: a process that has read nothing before refreshes and holds what the check says.
TEST_P(CheckAgreesOnSettings, LogFmt) {
    const Json j = check(GetParam().ini);
    ASSERT_TRUE(j.ok()) << last.out;
    EXPECT_EQ(warningCodes(j), GetParam().warnings) << last.out;
    velq::LoggerState state;
    velq::initialise(state, "App");
    velq::refreshSettings(state, false);
    velq::terminate(state);
    std::lock_guard<std::mutex> hold(state.core.guard);
    EXPECT_EQ(j["applications/0/entry_points/logFmt/folder"], state.record.logFolder);
    EXPECT_EQ(j["applications/0/entry_points/logFmt/level"], std::to_string(state.record.configuredLevel));
    EXPECT_EQ(j["applications/0/entry_points/logFmt/size_limit"], std::to_string(state.record.maxFileSize));
}

// logFmtEx's rule, through its records: one of each level lands in the folder the check names when
// the level named lets it through, and the file is moved aside once it has reached the size limit
// named, not before.
TEST_P(CheckAgreesOnSettings, LogFmtEx) {
    const Json j = check(GetParam().ini);
    ASSERT_TRUE(j.ok()) << last.out;
    const std::string named = j["applications/0/entry_points/logFmtEx/folder"];
    const int level = std::stoi(std::string(j["applications/0/entry_points/logFmtEx/level"]));
    const uint64_t limit = std::stoull(std::string(j["applications/0/entry_points/logFmtEx/size_limit"]));
    ASSERT_FALSE(named.empty()) << last.out;
    // A relative folder is the working folder's: the records are written from the test's own.
    struct WorkingFolder {
        fs::path before = fs::current_path();
        explicit WorkingFolder(const fs::path& folder) { fs::current_path(folder); }
        ~WorkingFolder() { fs::current_path(before); }
    } inTmp(tmp.path());
    const fs::path folder = fs::absolute(named);
    const std::string log = "agreeex" + std::to_string(velq::platform::processId());
    const fs::path file = folder / (log + ".log"), archive = folder / (log + "_00001.log");
    removeAtEnd(archive);
    removeAtEnd(file);
    velq::LoggerState state;
    auto record = [&](int32_t l) {
        support::logFmtEx(state, "App", {log.c_str(), "agree.cpp", 1, "Fn", l, 0}, "level %d", l);
    };
    std::vector<std::string> written;
    for (int32_t l = velq::LevelError; l <= velq::LevelTrace; ++l) {
        record(l);
        if (l <= level) written.push_back("level " + std::to_string(l) + "]");
    }
    ASSERT_EQ(support::messages(file), written) << file;
    fs::resize_file(file, limit - 1);
    record(velq::LevelError);
    EXPECT_FALSE(fs::exists(archive)) << "moved aside below the limit of " << limit;
    fs::resize_file(file, limit);
    record(velq::LevelError);
    EXPECT_TRUE(fs::exists(archive)) << "kept at the limit of " << limit;
}

INSTANTIATE_TEST_SUITE_P(Rules, CheckAgreesOnSettings, ::testing::ValuesIn(kSettingsRows),
                         [](const auto& info) { return std::string(info.param.name); });

// logOneItem's folder: the line it writes lands in the folder the check names.
const RuleCase kOneItemRows[] = {
    {"root_and_dir", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nDirName=a\n", "absent-level"},
    {"dir_word_in_capitals", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nDirName=Empty\n", "absent-level"},
    {"root_word_in_capitals", "[PublicConfig]\nLogPath=EMPTY\n[QOJConfig]\n[App]\nDirName=a\n",
     "dir-name-unused,absent-level,relative-folder"},
    {"no_root", "[QOJConfig]\n[App]\nDirName=a\n", "absent-public-section,dir-name-unused,absent-level"},
};

class CheckAgreesOnOneItem : public CheckAgreesTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(CheckAgreesOnOneItem, LineLandsInTheFolderNamed) {
    const Json j = check(GetParam().ini);
    ASSERT_TRUE(j.ok()) << last.out;
    EXPECT_EQ(warningCodes(j), GetParam().warnings) << last.out;
    const std::string folder = j["applications/0/entry_points/logOneItem/folder"];
    ASSERT_FALSE(folder.empty()) << last.out;
    const std::string log = "agree" + std::to_string(velq::platform::processId());
    const fs::path file = fs::path(folder) / (log + ".log");
    ASSERT_TRUE(file.is_absolute()) << file;  // a relative one would be the working folder's
    removeAtEnd(file);
    fs::create_directories(folder);  // logOneItem makes no folder
    velq::LoggerState state;
    velq::logOneItem(state, "App", log.c_str(), "one item");
    EXPECT_EQ(support::readFile(file), std::string("one item") + kLineEnd) << file;
}

INSTANTIATE_TEST_SUITE_P(Rules, CheckAgreesOnOneItem, ::testing::ValuesIn(kOneItemRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The trade log's path and where it comes from: a line of logTradeInfo lands at the path the
// check names, and nowhere when it says the key is blank.
const RuleCase kTradeRows[] = {
    {"path", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\nTradeLogPath={T}t{S}trade.log\n[App]\nLogLevel=error\n", ""},
    {"blank", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\nTradeLogPath=\n[App]\nLogLevel=error\n", "trade-log-blank"},
    {"word_in_capitals", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\nTradeLogPath=EMPTY\n[App]\nLogLevel=error\n", ""},
    {"absent", "[PublicConfig]\nLogPath={T}logs\n[QOJConfig]\n[App]\nLogLevel=error\n", ""},
};

class CheckAgreesOnTradeLog : public CheckAgreesTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(CheckAgreesOnTradeLog, LineLandsAtThePathNamed) {
    const Json j = check(GetParam().ini);
    ASSERT_TRUE(j.ok()) << last.out;
    EXPECT_EQ(warningCodes(j), GetParam().warnings) << last.out;
    const std::string source = j["trade_log/source"], path = j["trade_log/path"];
    EXPECT_EQ(source == "blank", path.empty()) << last.out;
    if (!path.empty()) removeAtEnd(path);
    const std::string before = path.empty() ? "" : support::readFile(path);
    const std::vector<std::string> filesBefore = support::filesUnder(tmp.path());
    velq::LoggerState state;
    velq::logTradeInfo(state, "a trade");
    if (path.empty()) {
        EXPECT_EQ(support::filesUnder(tmp.path()), filesBefore) << "blank: nothing written";
    } else {
        EXPECT_EQ(support::readFile(path), before + "a trade" + kLineEnd) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, CheckAgreesOnTradeLog, ::testing::ValuesIn(kTradeRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
