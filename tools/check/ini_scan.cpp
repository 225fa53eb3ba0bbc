/*
 * Turns the bytes of an INI file into a list of lines that keep their number, section, key and
 * value, and judges whether a name is a likely misspelling of another. The splitting itself is
 * left to the ini reader; the scan adds line numbers and marks broken headers and comments. Name
 * comparison ignores ASCII case and works apart from the scan.
 */
#include "ini_scan.h"

#include <algorithm>

#include "platform/platform.h"
#include "platform/ini_reader.h"

namespace check {
namespace ini = velq::platform::ini;

namespace {
using velq::ground::lowerAscii;

// How many line ends the bytes from..to hold, counted as an editor does: CR LF is one, CR or LF
// alone is one.
int lineEnds(const std::string& text, std::size_t from, std::size_t to) {
    int n = 0;
    for (std::size_t i = from; i < to; ++i) {
        // A CR with an LF after it is passed over and the LF counts for both: "a\r\nb\rc\n" gives
        // 3.
        if (text[i] == '\n' || (text[i] == '\r' && !(i + 1 < to && text[i + 1] == '\n'))) ++n;
    }
    return n;
}
}  // namespace

std::vector<IniLine> scanIni(const std::string& bytes) {
    const std::string text = ini::decodeFile(bytes);
    std::vector<IniLine> lines;
    std::string section;
    int number = 1;
    std::size_t counted = 0;
    ini::forEachLine(text, [&](std::string_view line, std::size_t start) {
        // Only the stretch since the previous callback is counted, so the callbacks must come in
        // file order; lines the reader skips still raise the number.
        number += lineEnds(text, counted, start);
        counted = start;
        IniLine entry;
        entry.number = number;
        if (auto name = ini::headerName(line)) {
            section = std::string(*name);
            entry.header = true;
            entry.section = section;
            lines.push_back(std::move(entry));
            return true;
        }
        // Reached only when the line gave no header name. The line stays in the section before it,
        // and a comment is still split, so a key that was commented out keeps its name and value.
        entry.brokenHeader = line.front() == '[';
        entry.comment = line.front() == ';' || line.front() == '#';
        entry.section = section;
        const ini::KeyLine key = ini::splitKeyLine(line);
        entry.key = std::string(key.name);
        entry.hasEquals = key.value.has_value();
        if (key.value) entry.value = std::string(*key.value);
        lines.push_back(std::move(entry));
        return true;
    });
    return lines;
}


// d[i][j] is the least number of edits between the first i characters of a and the first j of b.
// Swapping two neighbours counts as one edit: "LogLveel" is 1 away from "LogLevel", not 2.
std::size_t nameDistance(const std::string& a, const std::string& b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = lowerAscii(a[i - 1]) == lowerAscii(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && lowerAscii(a[i - 1]) == lowerAscii(b[j - 2]) && lowerAscii(a[i - 2]) == lowerAscii(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

// The allowance follows the length of wanted: "LogLvl" lies 2 from "LogLevel", where 8 / 3 = 2 are
// allowed. An exact match is no near miss.
bool nearMiss(const std::string& name, const std::string& wanted) {
    if (name.empty() || sameName(name, wanted)) return false;
    // Two edits for short names ("LogLvl"), a third of the name for long ones ("LogMaxSize").
    const std::size_t allowed = std::max<std::size_t>(2, wanted.size() / 3);
    return nameDistance(name, wanted) <= allowed;
}

}  // namespace check
