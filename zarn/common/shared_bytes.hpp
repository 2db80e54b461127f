// SharedBytes: an immutable, reference-counted view of bytes owned by someone else
// (a vector we wrote, a buffer a QUIC stream delivered). Copying a SharedBytes shares
// the storage; narrowing it moves the view, never the bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zarn {

class SharedBytes {
public:
    SharedBytes() = default;
    // A view of `size` bytes at `data`, kept alive by `owner`.
    SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}

    // Takes over a vector without copying its bytes.
    static SharedBytes from_vector(std::vector<std::uint8_t> bytes) {
        auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        const std::uint8_t* data = owner->data();
        std::size_t size = owner->size();
        return SharedBytes(std::move(owner), data, size);
    }
    // A fresh shared copy of `bytes`.
    static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
        return from_vector(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    operator std::span<const std::uint8_t>() const noexcept { return span(); }
    std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }

    // Drops the first `n` bytes of this view (n <= size()); the storage is untouched.
    void trim_front(std::size_t n) noexcept {
        data_ += n;
        size_ -= n;
    }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
        return a.size_ == b.size_ && (a.size_ == 0 || std::equal(a.data_, a.data_ + a.size_, b.data_));
    }

private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace zarn
