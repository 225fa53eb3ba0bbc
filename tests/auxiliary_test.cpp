// Raw lines, string lists, byte dumps and the trade log.
#include "auxiliary/auxiliary.h"

#include <chrono>

#include "core/settings.h"
#include "record/log_fmt.h"
#include "test_support.h"

namespace {

using support::kLineEnd;
using support::kSep;
namespace fs = std::filesystem;

class AuxiliaryTest : public support::LoggerFixture {
protected:
    void SetUp() override {
        writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[A]\nDirName=a\nLogLevel=trace\n"
                    "[B]\nDirName=b\nLogLevel=trace\n");
    }
    std::string folderOf(const char* app) const { return tmp.folder() + "logs" + kSep + app + kSep; }
    std::string lastMessage(const fs::path& file) {
        auto lines = support::readLines(file);
        if (lines.empty()) return "<none>";
        const std::string& line = lines.back();
        std::size_t open = line.find("] [Fn] [");
        return open == std::string::npos ? line : line.substr(open + 8, line.size() - open - 9);
    }
    velq::CallSite site() const { return {"demo", "main.cpp", 1, "Fn", 0, 0}; }
};

TEST_F(AuxiliaryTest, OneItemWritesTextAsItIs) {
    fs::create_directories(folderOf("a"));
    velq::logOneItem(state, "A", "raw", "100% done\nsecond line");
    EXPECT_EQ(support::readFile(folderOf("a") + "raw.log"), std::string("100% done") + kLineEnd + "second line" + kLineEnd);
    EXPECT_EQ(state.core.appName, "A");
    EXPECT_EQ(state.record.logFolder, folderOf("a"));
}

TEST_F(AuxiliaryTest, OneItemWithNullTextTouchesNothing) {
    state.core.appName = "keep";
    velq::logOneItem(state, "A", "raw", nullptr);
    EXPECT_EQ(state.core.appName, "keep");
    EXPECT_EQ(state.record.logFolder, "");
}

TEST_F(AuxiliaryTest, OneItemCreatesNoFolder) {
    writeConfig("[A]\nDirName=a\n");
    velq::logOneItem(state, "A", "raw", "lost");
    const std::string fallback = fallbackRootFolder() + "VELQlog" + kSep;
    EXPECT_EQ(state.record.logFolder, fallback);
    EXPECT_FALSE(fs::exists(fallback));
    fs::create_directories(fallback);
    velq::logOneItem(state, "A", "raw", "kept");
    EXPECT_EQ(support::readFile(fallback + "raw.log"), std::string("kept") + kLineEnd);
}

TEST_F(AuxiliaryTest, OneItemNeverArchives) {
    writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\nLogFileMaxSize=102400\n[A]\nDirName=a\n");
    const std::string full(1048576, 'f');
    support::writeFile(folderOf("a") + "raw.log", full);
    velq::logOneItem(state, "A", "raw", "past the limit");
    EXPECT_EQ(support::readFile(folderOf("a") + "raw.log"), full + "past the limit" + kLineEnd);
    EXPECT_EQ(support::listFolder(folderOf("a")), std::vector<std::string>{"raw.log"});
}

TEST_F(AuxiliaryTest, OneItemForBThenLogFmtWritesIntoBsFolder) {
    state.core.appName = "A";
    velq::logFmt(state, {"demo", "main.cpp", 1, "Fn", 1, 0}, "%s", "into a");  // refresh: A's folder
    fs::create_directories(folderOf("b"));
    velq::logOneItem(state, "B", "raw", "b");
    velq::logFmt(state, {"demo", "main.cpp", 1, "Fn", 1, 0}, "%s", "into b");  // no refresh due
    EXPECT_EQ(lastMessage(folderOf("b") + "demo.log"), "into b");
}

// The folder kept from one call to the next is read again when the configuration's text changes
// (here to one of the same size) or another application is named, and the state follows each call.
TEST_F(AuxiliaryTest, OneItemKeptFolderFollowsConfigurationAndApplication) {
    auto changedMinutesAgo = [&](int minutes) {
        fs::last_write_time(configFile(), fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
    };
    changedMinutesAgo(10);  // old enough to be kept
    for (const char* app : {"a", "b", "c"}) fs::create_directories(folderOf(app));
    velq::logOneItem(state, "A", "raw", "a1");
    velq::logOneItem(state, "A", "raw", "a2");
    velq::logOneItem(state, "B", "raw", "b1");
    EXPECT_EQ(state.record.logFolder, folderOf("b"));
    velq::logOneItem(state, "A", "raw", "a3");
    EXPECT_EQ(state.core.appName, "A");
    EXPECT_EQ(state.record.logFolder, folderOf("a"));
    writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[A]\nDirName=c\nLogLevel=trace\n"
                "[B]\nDirName=b\nLogLevel=trace\n");
    changedMinutesAgo(5);
    velq::readFolder(velq::configFilePath(state), "A", velq::SettingsRule::Process);  // another reader first
    velq::logOneItem(state, "A", "raw", "c1");
    EXPECT_EQ(state.record.logFolder, folderOf("c"));
    EXPECT_EQ(support::readFile(folderOf("a") + "raw.log"),
              std::string("a1") + kLineEnd + "a2" + kLineEnd + "a3" + kLineEnd);
    EXPECT_EQ(support::readFile(folderOf("b") + "raw.log"), std::string("b1") + kLineEnd);
    EXPECT_EQ(support::readFile(folderOf("c") + "raw.log"), std::string("c1") + kLineEnd);
}

TEST_F(AuxiliaryTest, ListJoinsAndTrimsTrailingBlanksOnly) {
    state.core.appName = "A";
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "[]"},
        {{"a", "b"}, "[a b]"},
        {{"a ", "  "}, "[a]"},
        {{"  a", "b"}, "[  a b]"},
        {{"a\t"}, "[a\t]"}};
    for (const auto& [items, expected] : cases) {
        velq::logStringArray(state, site(), "items", items);
        EXPECT_EQ(lastMessage(folderOf("a") + "demo.log"), std::string("items ") + expected);
    }
}

TEST_F(AuxiliaryTest, DumpIsTwoLowerCaseDigitsPerByte) {
    state.core.appName = "A";
    const unsigned char bytes[] = {0x00, 0x7F, 0xFF};
    const std::pair<int, const char*> cases[] = {{3, "007fff"}, {0, ""}, {-1, ""}};
    for (const auto& [count, expected] : cases) {
        velq::logVectoruchar(state, site(), "bytes", count > 0 ? bytes : nullptr, count);
        EXPECT_EQ(lastMessage(folderOf("a") + "demo.log"), std::string("bytes ") + expected) << count;
    }
}

TEST_F(AuxiliaryTest, ListAndDumpAreTraceRecords) {
    state.core.appName = "A";
    const unsigned char bytes[] = {0x00, 0x7F, 0xFF};
    velq::logStringArray(state, site(), "items", {"x\r\ny", "b "});
    EXPECT_EQ(lastMessage(folderOf("a") + "demo.log"), "items [xy b]");
    velq::logVectoruchar(state, site(), "bytes", bytes, 3);
    EXPECT_EQ(lastMessage(folderOf("a") + "demo.log"), "bytes 007fff");
    velq::logVectoruchar(state, site(), "none", bytes, 0);
    EXPECT_EQ(lastMessage(folderOf("a") + "demo.log"), "none ");
    auto lines = support::readLines(folderOf("a") + "demo.log");
    for (const auto& line : lines) EXPECT_NE(line.find("[loglevel=trace ] [status=0x00000000]"), std::string::npos);
}

TEST_F(AuxiliaryTest, ListAndDumpNeedTheTraceLevel) {
    writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[A]\nDirName=a\nLogLevel=warning\n");
    state.core.appName = "A";
    velq::logStringArray(state, site(), "items", {"a"});
    EXPECT_EQ(state.record.refreshTick, 100000u) << "the refresh still happens";
    const unsigned char byte = 1;
    velq::logVectoruchar(state, site(), "bytes", &byte, 1);
    EXPECT_FALSE(fs::exists(folderOf("a") + "demo.log"));
}

class TradeLogTest : public support::LoggerFixture {
protected:
    std::string defaultPath() const { return fallbackRootFolder() + "qojtradelog" + kSep + "qoj_trade.log"; }
};

TEST_F(TradeLogTest, DefaultPathWhenNotConfigured) {
    for (const char* ini : {"", "[QOJConfig]\nTradeLogPath=EMPTY\n", "[QOJConfig]\nTradeLogPath=Empty\n"}) {
        velq::LoggerState fresh;
        writeConfig(ini);
        EXPECT_EQ(velq::readTradeLogPath(velq::configFilePath(fresh)), defaultPath()) << ini;
    }
    velq::logTradeInfo(state, "100% sold\nnext");
    EXPECT_EQ(support::readFile(defaultPath()), std::string("100% sold") + kLineEnd + "next" + kLineEnd);
}

TEST_F(TradeLogTest, PathIsKeptForTheProcess) {
    const std::string first = tmp.folder() + "t1" + kSep + "trade.log";
    writeConfig("[QOJConfig]\nTradeLogPath=" + first + "\n");
    velq::logTradeInfo(state, "one");
    writeConfig("[QOJConfig]\nTradeLogPath=" + tmp.folder() + "t2" + kSep + "trade.log\n");
    velq::logTradeInfo(state, "two");
    EXPECT_EQ(support::readFile(first), std::string("one") + kLineEnd + "two" + kLineEnd);
    EXPECT_EQ(state.auxiliary.cachedTradeLogPath, first);
}

TEST_F(TradeLogTest, EmptyValueOpensNothingAndIsReadAgain) {
    writeConfig("[QOJConfig]\nTradeLogPath=\n");
    velq::logTradeInfo(state, "nowhere");
    EXPECT_EQ(state.auxiliary.cachedTradeLogPath, "");
    const std::string later = tmp.folder() + "t" + kSep + "trade.log";
    writeConfig("[QOJConfig]\nTradeLogPath=" + later + "\n");
    velq::logTradeInfo(state, "somewhere");
    EXPECT_EQ(support::readFile(later), std::string("somewhere") + kLineEnd);
}

TEST_F(TradeLogTest, BareFileNameIsRelativeToTheCurrentFolder) {
    writeConfig("[QOJConfig]\nTradeLogPath=bare_trade.log\n");
    auto previous = fs::current_path();
    fs::current_path(tmp.path());
    velq::logTradeInfo(state, "here");
    fs::current_path(previous);
    EXPECT_EQ(support::readFile(tmp.path() / "bare_trade.log"), std::string("here") + kLineEnd);
}

TEST_F(TradeLogTest, EmptiedAtTheLimit) {
    const std::string path = tmp.folder() + "trade.log";
    writeConfig("[QOJConfig]\nTradeLogPath=" + path + "\n");
    const std::string below(velq::kTradeLogLimit - 1, 'f');
    support::writeFile(path, below);
    velq::logTradeInfo(state, "appended");
    EXPECT_EQ(support::readFile(path), below + "appended" + kLineEnd);
    support::writeFile(path, std::string(velq::kTradeLogLimit, 'f'));
    velq::logTradeInfo(state, "first again");
    EXPECT_EQ(support::readFile(path), std::string("first again") + kLineEnd);
}

TEST_F(TradeLogTest, NullTextTouchesNothing) {
    const std::string path = tmp.folder() + "trade.log";
    writeConfig("[QOJConfig]\nTradeLogPath=" + path + "\n");
    support::writeFile(path, std::string(velq::kTradeLogLimit, 'f'));
    velq::logTradeInfo(state, nullptr);
    EXPECT_EQ(fs::file_size(path), velq::kTradeLogLimit);
}

}  // namespace
