// The sample configuration shipped in config/ and the page that documents it: read through the
// library's own functions, the sample gives the values docs/configuration.md states.
#include <fstream>
#include <sstream>

#include "auxiliary/auxiliary.h"
#include "core/settings.h"
#include "record/log_fmt.h"
#include "record/record_line.h"
#include "test_support.h"

namespace {

using support::kSep;

class SampleConfigTest : public support::LoggerFixture {
protected:
    // The sample as shipped, with the commented line `line` (without its ';') switched on.
    void useSample(const std::string& line = "") {
        std::string ini = support::readFile(SAMPLE_INI);
        ASSERT_FALSE(ini.empty()) << SAMPLE_INI;
        if (!line.empty()) {
            const std::size_t at = ini.find("\n;" + line + "\n");
            ASSERT_NE(at, std::string::npos) << line;
            ini.erase(at + 1, 1);
        }
        writeConfig(ini);
    }
    // logFmt's folder, level and limit after its refresh, as a record would see them.
    void refreshLogFmt(const std::string& app) {
        state.core.appName = app;
        velq::refreshSettings(state, true);
    }
};

TEST_F(SampleConfigTest, AsShippedEveryApplicationWritesUnderTheFallbackRoot) {
    useSample();
    refreshLogFmt("Example");
    // No LogPath: DirName is not used.
    EXPECT_EQ(state.record.logFolder, fallbackRootFolder() + "VELQlog" + kSep);
    EXPECT_EQ(state.record.configuredLevel, velq::LevelNotice);
    EXPECT_EQ(state.record.maxFileSize, 1048576u);
    const std::string config = velq::configFilePath(state);
    // logFmtEx's: the fallback root itself, notices and errors.
    const velq::Settings ex = velq::readSettings(config, "Example", velq::SettingsRule::Application);
    EXPECT_EQ(ex.folder, fallbackRootFolder());
    EXPECT_EQ(ex.level, velq::LevelNotice);
    EXPECT_EQ(ex.size.limit.heldTo(), 1048576u);
    support::logFmtEx(state, "Example", {"sample", "sample.cpp", 1, "Fn", velq::LevelNotice, 0}, "%s", "a notice");
    support::logFmtEx(state, "Example", {"sample", "sample.cpp", 1, "Fn", velq::LevelTrace, 0}, "%s", "a trace");
    EXPECT_EQ(support::messages(fallbackRootFolder() + "sample.log"), std::vector<std::string>{"a notice]"});
    EXPECT_EQ(velq::readTradeLogPath(config), fallbackRootFolder() + "qojtradelog" + kSep + "qoj_trade.log");
    // An application without a section: nothing through logFmt, errors through logFmtEx.
    EXPECT_EQ(velq::readSettings(config, "Unnamed", velq::SettingsRule::Application).level, velq::LevelError);
    EXPECT_EQ(velq::readSettings(config, "Unnamed", velq::SettingsRule::Process).level, 0);
}

TEST_F(SampleConfigTest, DocumentedLinesOfThisTargetWork) {
#ifdef _WIN32
    const std::string root = "C:\\VELQLogs", trade = "C:\\VELQLogs\\trade\\qoj_trade.log";
#else
    const std::string root = "/var/opt/VELQLogs", trade = "/var/opt/VELQLogs/trade/qoj_trade.log";
#endif
    useSample("LogPath=" + root);
    refreshLogFmt("Example");
    EXPECT_EQ(state.record.logFolder, root + kSep + "Example" + kSep);
    const std::string config = velq::configFilePath(state);
    EXPECT_EQ(velq::readSettings(config, "Example", velq::SettingsRule::Application).folder,
              root + kSep + "Example" + kSep);
    useSample("TradeLogPath=" + trade);
    EXPECT_EQ(velq::readTradeLogPath(config), trade);
}

#ifndef _WIN32
// The page names every key the sample holds, and the numbers the library uses.
TEST(ConfigurationPage, NamesEveryKeyOfTheSampleAndTheLimits) {
    const std::string page = support::readFile(CONFIGURATION_PAGE);
    ASSERT_FALSE(page.empty());
    std::istringstream sample(support::readFile(SAMPLE_INI));
    int keys = 0;
    for (std::string line; std::getline(sample, line);) {
        if (!line.empty() && line[0] == ';') line.erase(0, 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || line.find(' ') < eq) continue;
        ++keys;
        EXPECT_NE(page.find("`" + line.substr(0, eq) + "`"), std::string::npos) << line.substr(0, eq);
    }
    EXPECT_EQ(keys, 10);
    for (const char* number : {"102400", "1048576", "5242880", "5000"})
        EXPECT_NE(page.find(number), std::string::npos) << number;
}

// The page's example line and list and dump messages are what the library writes.
TEST(LogFormatPage, ExamplesAreWhatTheLibraryWrites) {
    const std::string page = support::readFile(LOG_FORMAT_PAGE);
    // The library's line for these fields, as the record line's own test pins it.
    const std::string example = "[2024-03-05 14:07:09.042] [loglevel=notice] [status=0x0000002a] <<===>> "
                                "[pid(client.exe:4242) tid(4243)] [order.cpp(17)] [Order::send] [sent 3 items]";
    EXPECT_NE(page.find("\n    " + example + "\n"), std::string::npos) << example;
    auto made = [](const velq::Message& message) {
        velq::LineBuffer line;
        EXPECT_TRUE(message.appendTo(line));
        return std::string(line.view());
    };
    EXPECT_NE(page.find("`" + made(velq::ListMessage("fills", {"a", "b", "c"})) + "`"), std::string::npos);
    EXPECT_NE(page.find("`" + made(velq::ListMessage("fills", {})) + "`"), std::string::npos);
    const unsigned char bytes[] = {0x0a, 0x1b, 0xff};
    EXPECT_NE(page.find("`" + made(velq::DumpMessage("frame", bytes, 3)) + "`"), std::string::npos);
    for (int level : {1, 2, 3}) EXPECT_NE(page.find("`" + std::string(velq::levelName(level)) + "`"), std::string::npos);
}
#endif

}  // namespace
