// Text of one call kept inside the object when it is short, so that copying a folder or building
// a path for one record allocates nothing; longer text goes to the heap. Always ends in a zero.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velq {

template <std::size_t N>
class InlineText {
public:
    InlineText() { inline_[0] = '\0'; }
    InlineText(const InlineText&) = delete;
    InlineText& operator=(const InlineText&) = delete;

    // The parts, one after another. None of them may point into this object.
    void assign(std::initializer_list<std::string_view> parts) {
        std::size_t size = 0;
        for (std::string_view part : parts) size += part.size();
        char* out = inline_;
        if (size >= N) {
            spill_.resize(size);
            out = &spill_[0];
        }
        data_ = out;
        size_ = size;
        for (std::string_view part : parts) {
            if (!part.empty()) std::memcpy(out, part.data(), part.size());
            out += part.size();
        }
        *out = '\0';
    }

    std::string_view view() const { return {data_, size_}; }
    const char* c_str() const { return data_; }

private:
    char inline_[N];
    std::string spill_;
    const char* data_ = inline_;
    std::size_t size_ = 0;
};

}  // namespace velq
