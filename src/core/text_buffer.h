// Text built by appends into room of the caller's frame, moving to the heap only when it outgrows
// it: a record's line, path and copied settings are built where they are used, without allocating.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace velq {

template <std::size_t Inline>
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    // Terminated, for the system calls that take a path.
    const char* c_str() {
        *tail(1) = '\0';
        return data_;
    }

    TextBuffer& append(std::string_view text) {
        if (!text.empty()) std::memcpy(grow(text.size()), text.data(), text.size());  // an empty view may hold no pointer
        return *this;
    }
    TextBuffer& push(char c) {
        *grow(1) = c;
        return *this;
    }
    void clear() { size_ = 0; }
    // Keeps the first size bytes.
    void cut(std::size_t size) {
        if (size < size_) size_ = size;
    }

    // Room for at least bytes more at the end, not counted until commit: for writers that say how
    // much they wrote, like vsnprintf.
    char* tail(std::size_t bytes) {
        if (bytes > capacity_ - size_) enlarge(size_ + bytes);
        return data_ + size_;
    }
    std::size_t spare() const { return capacity_ - size_; }
    void commit(std::size_t bytes) { size_ += bytes <= capacity_ - size_ ? bytes : capacity_ - size_; }
    char* data() { return data_; }

private:
    char* grow(std::size_t bytes) {
        char* at = tail(bytes);
        size_ += bytes;
        return at;
    }
    void enlarge(std::size_t need) {
        // Doubled while it grows by small appends; made to fit a large one, with room for the few
        // bytes that usually follow it (a record's closing bracket and line feed), so that one
        // long text is never copied into twice its size.
        std::size_t capacity = capacity_ * 2;
        if (capacity < need) capacity = need + kRoomAfterLargeAppend;
        std::unique_ptr<char[]> heap(new char[capacity]);
        std::memcpy(heap.get(), data_, size_);
        heap_ = std::move(heap);
        data_ = heap_.get();
        capacity_ = capacity;
    }

    static constexpr std::size_t kRoomAfterLargeAppend = 64;

    char room_[Inline];
    std::unique_ptr<char[]> heap_;
    char* data_ = room_;
    std::size_t size_ = 0;
    std::size_t capacity_ = Inline;
};

}  // namespace velq
