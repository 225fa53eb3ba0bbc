// The lines of a configuration file as the library's reader splits them, with their numbers, for
// the check's warnings and for the list of applications. Values the library uses are never taken
// from here: they are read through the library's own functions.
#pragma once

#include "platform/ini_reader.h"

#include <cstddef>
#include <string>
#include <vector>

namespace check {

struct IniLine {
    int number;                 // 1-based, as an editor counts lines
    std::string section;        // the section the line stands in ("" before the first header)
    bool header = false;        // a "[name]" line; name in section
    bool brokenHeader = false;  // starts with '[' but holds no ']': an ordinary line
    // Starts with ';' or '#'. The reader has no comments and reads such a line as a key of that
    // literal name, which the library never asks for: the check takes it for the comment it is.
    bool comment = false;
    bool hasEquals = false;
    std::string key;    // trimmed text before the first '='
    std::string value;  // trimmed text after it, as written
};

// Splits a file's bytes (a UTF-16 file decoded, a UTF-8 BOM dropped) into its non-blank lines.
std::vector<IniLine> scanIni(const std::string& bytes);

// Equality of section and key names, as the reader compares them.
using velq::platform::ini::sameName;

// Optimal string alignment distance between two names, ASCII case ignored.
std::size_t nameDistance(const std::string& a, const std::string& b);

// True when name is probably a misspelling of wanted: not the same name, but close.
bool nearMiss(const std::string& name, const std::string& wanted);

}  // namespace check
