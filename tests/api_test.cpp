// A caller's view: only the public header, the library linked as a user would link it, and
// logStringArray looked up by name at run time.
#include <velqlog.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine_config.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

using StringArrayFn = void (*)(const char*, const char*, int, const char*, const char*,
                               const std::vector<std::string>&);

StringArrayFn loadStringArray() {
#ifdef _WIN32
    HMODULE library = LoadLibraryA("velqlog.dll");
    return library ? reinterpret_cast<StringArrayFn>(reinterpret_cast<void*>(GetProcAddress(library, "logStringArray")))
                   : nullptr;
#else
    // By its SONAME, as the program already loaded it (a sanitizer's dlopen skips our RUNPATH).
    void* library = dlopen(("libvelqlog.so." + std::to_string(VELQLOG_VERSION_MAJOR)).c_str(), RTLD_NOW);
    return library ? reinterpret_cast<StringArrayFn>(dlsym(library, "logStringArray")) : nullptr;
#endif
}

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class PublicApi : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("velqlog-api-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(machineConfigFile().parent_path());
        std::ofstream(machineConfigFile()) << "[PublicConfig]\nLogPath=" << root.string() << "\n"
                                    << "[ApiApp]\nDirName=api\nLogLevel=trace\n"
                                    << "[QOJConfig]\nTradeLogPath=" << (root / "trade.log").string() << "\n";
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_F(PublicApi, EveryEntryPointWrites) {
    EXPECT_EQ(logInit(nullptr, "ApiApp"), 0);
    const int callLine = __LINE__ + 1;
    VELQLOG_FMT("api", VELQLOG_NOTICE, 0x2a, "retry %d of %d", 2, 5);
    VELQLOG_FMT_EX("ApiApp", "apiex", VELQLOG_ERROR, 1, "per-app %s", "record");
    const unsigned char bytes[] = {0x00, 0x7f, 0xff};
    VELQLOG_BYTES("api", "bytes", bytes, 3);
    StringArrayFn strings = loadStringArray();
    ASSERT_NE(strings, nullptr);
    strings("api", __FILE__, __LINE__, "caller", "items", {"a", "b "});
    logOneItem("ApiApp", "raw", "100% raw");
    logTradeInfo("BUY 1");
    logTermainal();
    VELQLOG_FMT("api", VELQLOG_ERROR, 0, "after terminate");

    const std::string log = read(root / "api" / "api.log");
    EXPECT_NE(log.find("[loglevel=notice] [status=0x0000002a] <<===>> [pid("), std::string::npos) << log;
    std::string source = __FILE__;  // the record shows the part after the last native separator
    source = source.substr(source.find_last_of(kSeparator) + 1);
    EXPECT_NE(log.find("[" + source + "(" + std::to_string(callLine) + ")] [TestBody] [retry 2 of 5]"), std::string::npos) << log;
    EXPECT_NE(log.find("[bytes 007fff]"), std::string::npos) << log;
    EXPECT_NE(log.find("[caller] [items [a b]]"), std::string::npos) << log;
    EXPECT_NE(log.find("[after terminate]"), std::string::npos) << log;
    EXPECT_NE(read(root / "api" / "apiex.log").find("[loglevel=error!] [status=0x00000001]"), std::string::npos);
#ifdef _WIN32
    EXPECT_EQ(read(root / "api" / "raw.log"), "100% raw\r\n");
    EXPECT_EQ(read(root / "trade.log"), "BUY 1\r\n");
#else
    EXPECT_EQ(read(root / "api" / "raw.log"), "100% raw\n");
    EXPECT_EQ(read(root / "trade.log"), "BUY 1\n");
#endif
}

TEST_F(PublicApi, BadCallsReturnQuietly) {
    logInit(nullptr, "ApiApp");
    logOneItem("ApiApp", "raw", nullptr);
    logTradeInfo(nullptr);
    logTermainal();  // without init
    VELQLOG_BYTES("api", "none", nullptr, 0);
    logFmt("api", "", 0, nullptr, VELQLOG_ERROR, 0, "%s", "null function");
    const std::string log = read(root / "api" / "api.log");
    EXPECT_NE(log.find("[none ]"), std::string::npos) << log;
    EXPECT_NE(log.find("[(0)] [(null)] [null function]"), std::string::npos) << log;
}

}  // namespace
