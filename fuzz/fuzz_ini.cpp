// The INI reader on arbitrary file bytes: the first line names the section and key to look up.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ini_reader.h"

namespace ini = velq::platform::ini;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t split = input.find('\n');
    std::string query = split == std::string::npos ? input : input.substr(0, split);
    std::string file = ini::decodeFile(split == std::string::npos ? std::string() : input.substr(split + 1));
    std::size_t dot = query.find('.');
    std::string section = query.substr(0, dot), key = dot == std::string::npos ? "" : query.substr(dot + 1);

    auto value = ini::lookup(file, section, key);
    if (value) {
        if (value->size() > 259) __builtin_trap();  // never more than the profile buffer holds
        ini::toUnsigned(*value);
        velq::ground::equalsIgnoringAsciiCase(*value, "empty", velq::ground::SoftHyphens::Skipped);
    }
    ini::toUnsigned(query);
    return 0;
}
