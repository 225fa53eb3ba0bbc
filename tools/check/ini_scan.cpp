#include "ini_scan.h"

#include <algorithm>

namespace check {
namespace {

bool isBlank(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x1A || c == 0x20; }

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isBlank(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isBlank(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only what the warnings need: ASCII survives, anything else becomes '?'.
std::string narrowUtf16(const std::string& bytes, bool bigEndian) {
    std::string out;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        unsigned hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
        unsigned lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
        out += hi == 0 && lo < 0x80 ? static_cast<char>(lo) : '?';
    }
    return out;
}

}  // namespace

std::vector<IniLine> scanIni(const std::string& raw) {
    std::string text = raw;
    if (raw.compare(0, 2, "\xFF\xFE") == 0) text = narrowUtf16(raw, false);
    else if (raw.compare(0, 2, "\xFE\xFF") == 0) text = narrowUtf16(raw, true);
    else if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) text = raw.substr(3);

    std::vector<IniLine> lines;
    std::string section;
    int number = 1;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        const int lineNumber = number;
        // Count line ends as an editor does: CR LF is one, CR or LF alone is one.
        while (end < text.size() && (text[end] == '\r' || text[end] == '\n')) {
            if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
            ++end;
            ++number;
        }
        pos = end;
        if (auto nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
        line = trim(line);
        if (line.empty()) continue;
        IniLine entry;
        entry.number = lineNumber;
        if (line.front() == '[') {
            std::size_t close = line.rfind(']');
            if (close != std::string::npos) {
                section = trim(line.substr(1, close - 1));
                entry.header = true;
                entry.section = section;
                lines.push_back(entry);
                continue;
            }
            entry.brokenHeader = true;
        }
        entry.section = section;
        std::size_t eq = line.find('=');
        entry.hasEquals = eq != std::string::npos;
        entry.key = trim(line.substr(0, eq));
        if (entry.hasEquals) entry.value = trim(line.substr(eq + 1));
        lines.push_back(entry);
    }
    return lines;
}

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::size_t nameDistance(const std::string& a, const std::string& b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

bool nearMiss(const std::string& name, const std::string& wanted) {
    if (name.empty() || sameName(name, wanted)) return false;
    // Two edits for short names ("LogLvl"), a third of the name for long ones ("LogMaxSize").
    const std::size_t allowed = std::max<std::size_t>(2, wanted.size() / 3);
    return nameDistance(name, wanted) <= allowed;
}

}  // namespace check
