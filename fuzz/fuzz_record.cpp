// The record line and the messages built for it, from arbitrary field values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "auxiliary/auxiliary.h"
#include "record/record_line.h"

namespace {
// A cursor over the fuzz input: each read takes bytes from the front and shrinks size, never going
// past the end. It doesn't own the bytes.
struct Reader {
    const uint8_t* data;
    size_t size;
    template <class T>
    T number() {
        T value{};
        // With too few bytes left, only those are copied and the rest of the value stays zero; an
        // exhausted input gives 0.
        size_t n = size < sizeof value ? size : sizeof value;
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
    std::string text() {
        // One byte gives the length, cut to what remains: a length of 200 with 10 bytes left
        // yields 10.
        size_t n = size ? number<uint8_t>() : 0;
        n = n < size ? n : size;
        std::string out(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return out;
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    // Braced initializers are evaluated left to right, so the input bytes map to the fields in a
    // fixed order. The remainders also let zero through for month and day.
    velq::platform::LocalTime time{in.number<uint16_t>() % 10000, in.number<uint8_t>() % 13, in.number<uint8_t>() % 32,
                                   in.number<uint8_t>() % 24,     in.number<uint8_t>() % 60, in.number<uint8_t>() % 60,
                                   in.number<uint16_t>() % 1000};
    int32_t level = in.number<int32_t>();
    uint32_t status = in.number<uint32_t>();
    std::string processName = in.text(), source = in.text(), function = in.text(), message = in.text();
    // The line breaks are removed in place and the returned length cuts off the leftover tail.
    message.resize(velq::removeLineBreaks(message.data(), message.size()));
    if (message.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    std::string sourceName(velq::sourceFileName(source.c_str()));
    velq::RecordFields fields{time, level, status, processName, in.number<uint32_t>(), in.number<uint32_t>(),
                              sourceName, in.number<int32_t>(), function.c_str()};
    // Each call starts from a new buffer, so the two variants compared below share no state.
    auto build = [&](bool withLineFeed) {
        velq::LineBuffer built;
        velq::appendRecordHead(built, fields);
        built.append(message);
        velq::appendRecordTail(built, withLineFeed);
        return std::string(built.view());
    };
    std::string line = build(true);
    if (line.back() != '\n' || line.compare(0, 1, "[") != 0 || line.size() < 25 + message.size()) __builtin_trap();
    if (build(false) != line.substr(0, line.size() - 1)) __builtin_trap();

    std::vector<std::string> items;
    // Ends because text() uses up at least its length byte while input remains.
    while (in.size) {
        items.push_back(in.text());
        items.back().resize(velq::removeLineBreaks(items.back().data(), items.back().size()));
    }
    velq::LineBuffer built;
    velq::ListMessage("c", items).appendTo(built);
    const std::string list(built.view());
    if (list.compare(0, 3, "c [") != 0 || list.back() != ']' || (list.size() > 4 && list[list.size() - 2] == ' '))
        __builtin_trap();
    velq::LineBuffer dump;
    // Dumps the entire input through the original pointer, which the reader's own copy has not
    // moved. Two characters precede two digits per byte, so 3 bytes must give 8 characters.
    velq::DumpMessage("d", data, static_cast<int>(size)).appendTo(dump);
    if (dump.size() != 2 + 2 * size || dump.view().find_first_not_of("0123456789abcdef", 2) != std::string_view::npos)
        __builtin_trap();
    return 0;
}
