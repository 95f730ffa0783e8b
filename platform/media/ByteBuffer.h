#pragma once
// Byte buffers sized without filling them: a network camera's receive and
// assembly buffers are sized for the largest picture they may ever hold,
// and zero-filling them would make every page of them resident although a
// stream writes only the first pages it needs. A vector whose resize leaves
// the new bytes unwritten keeps the vector's size for bounds checks.

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zk {

// An allocator whose vectors default-initialise the elements they add
// without a value: bytes are left unwritten, their memory untouched.
template <class T> class DefaultInitAllocator : public std::allocator<T> {
public:
    DefaultInitAllocator() = default;
    template <class U> DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept { }
    template <class U> void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args> void construct(U* at, Args&&... args)
    {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

using ByteBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// Sizes `buffer` to `bytes` whose values are unspecified (what a stream
// writes in them is all that is read), keeping its memory when it has room.
// False, with the buffer empty, when memory runs out.
inline bool SizeUnfilled(ByteBuffer& buffer, size_t bytes)
{
    try {
        buffer.clear();
        buffer.resize(bytes);
        return true;
    } catch (const std::bad_alloc&) {
        buffer.clear();
        return false;
    }
}

} // namespace zk
