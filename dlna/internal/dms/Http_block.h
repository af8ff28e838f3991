/* Appends to a response header block without formatting through printf: the
 * texts and decimal numbers of one append go in whole, or (when they do not
 * fit the block's capacity with its terminating NUL) none of them. */
#pragma once
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace dmshttp {

class BlockAppend {
public:
    BlockAppend(char* block, int cap, int* used) : block_(block), cap_(cap), used_(used), at_(*used) {}
    BlockAppend(const BlockAppend&) = delete;
    BlockAppend& operator=(const BlockAppend&) = delete;
    ~BlockAppend() { done(); }

    BlockAppend& operator<<(std::string_view s)
    {
        if (!over_ && static_cast<size_t>(cap_ - at_) > s.size()) {
            memcpy(block_ + at_, s.data(), s.size());
            at_ += static_cast<int>(s.size());
        } else {
            over_ = true;
        }
        return *this;
    }
    BlockAppend& operator<<(const char* s) { return *this << std::string_view(s ? s : ""); }
    BlockAppend& operator<<(char c) { return *this << std::string_view(&c, 1); }
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char>, int> = 0>
    BlockAppend& operator<<(T v)
    {
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, v);
        return *this << std::string_view(digits, static_cast<size_t>(r.ptr - digits));
    }
    // v in lower-case hexadecimal, zero-filled to at least width digits (at most 32).
    BlockAppend& hex(uint64_t v, int width)
    {
        char digits[48];
        auto r = std::to_chars(digits, digits + sizeof digits, v, 16);
        int n = static_cast<int>(r.ptr - digits);
        for (; width > n && width <= 32; --width) *this << '0';
        return *this << std::string_view(digits, static_cast<size_t>(n));
    }

    // Ends the append: 0 when it went in, -1 when it was left out whole.
    int done()
    {
        if (finished_) return result_;
        finished_ = true;
        if (cap_ - *used_ <= 1) return result_ = -1;
        if (over_) {
            block_[*used_] = '\0';
            return result_ = -1;
        }
        block_[at_] = '\0';
        *used_ = at_;
        return result_ = 0;
    }

private:
    char* block_;
    int cap_;
    int* used_;
    int at_;
    bool over_ = false;
    bool finished_ = false;
    int result_ = 0;
};

}  // namespace dmshttp
