// The monitor's storage: an arena of fixed-size chunks, arrays in fixed-size blocks that never
// move, and a hash trie of the distinct messages. Nothing here ever moves or copies what it
// already holds, so that no checkpoint's cost depends on how many came before it, and no
// allocation grows with the number of checkpoints. Private; never installed.
#ifndef TALVEX_SRC_MONITOR_STORAGE_HPP
#define TALVEX_SRC_MONITOR_STORAGE_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

namespace TALVEX {
namespace detail {

/// Hands out memory from chunks of `chunk_bytes`, never freed one by one: everything goes when
/// the arena does. A request larger than a quarter of a chunk (a long message) gets its own
/// allocation of just its size.
class Arena {
public:
    static constexpr std::size_t chunk_bytes = 128 * 1024;

    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() { release(); }

    /// `n` bytes aligned for any of the storage's types. Throws std::bad_alloc, leaving the
    /// arena as it was.
    void* take(std::size_t n) {
        n = (n + alignment - 1) & ~(alignment - 1);
        if (n > chunk_bytes / 4) {
            Chunk* own = new_chunk(n);
            // Behind the current chunk, so that the bump pointer stays where it is.
            if (m_chunks != nullptr) {
                own->next = m_chunks->next;
                m_chunks->next = own;
            } else {
                m_chunks = own;
            }
            return own->data();
        }
        if (static_cast<std::size_t>(m_end - m_at) < n) {
            Chunk* chunk = new_chunk(chunk_bytes);
            chunk->next = m_chunks;
            m_chunks = chunk;
            m_at = chunk->data();
            m_end = m_at + chunk_bytes;
        }
        void* p = m_at;
        m_at += n;
        return p;
    }

    /// A copy of `text` in the arena.
    const char* copy(std::string_view text) {
        if (text.empty()) {
            return "";
        }
        char* p = static_cast<char*>(take(text.size()));
        std::memcpy(p, text.data(), text.size());
        return p;
    }

    void swap(Arena& other) noexcept {
        std::swap(m_chunks, other.m_chunks);
        std::swap(m_at, other.m_at);
        std::swap(m_end, other.m_end);
    }

private:
    static constexpr std::size_t alignment = 16;

    struct alignas(alignment) Chunk {
        Chunk* next;
        char* data() { return reinterpret_cast<char*>(this + 1); }
    };

    static Chunk* new_chunk(std::size_t bytes) {
        void* p = ::operator new(sizeof(Chunk) + bytes);
        return new (p) Chunk{nullptr};
    }

    void release() noexcept {
        while (m_chunks != nullptr) {
            Chunk* next = m_chunks->next;
            ::operator delete(m_chunks);
            m_chunks = next;
        }
        m_at = m_end = nullptr;
    }

    Chunk* m_chunks = nullptr;
    char* m_at = nullptr;
    char* m_end = nullptr;
};

/// An array of trivially copyable T in blocks of `PerBlock` taken from an arena, found through a
/// two-level directory: a root array held inline and directory pages of `PerPage` block
/// pointers taken from the arena. Elements never move; room is added a block at a time.
template <class T, std::size_t PerBlock, std::size_t PerPage = 1024, std::size_t Pages = 1024>
class Blocks {
    static_assert(std::is_trivially_copyable<T>::value, "elements are copied as bytes");

public:
    /// The most elements the directory can reach.
    static constexpr std::size_t max_size = PerBlock * PerPage * Pages;

    std::size_t size() const noexcept { return m_size; }

    T& operator[](std::size_t i) noexcept {
        return m_pages[i / (PerBlock * PerPage)][(i / PerBlock) % PerPage][i % PerBlock];
    }
    const T& operator[](std::size_t i) const noexcept {
        return m_pages[i / (PerBlock * PerPage)][(i / PerBlock) % PerPage][i % PerBlock];
    }

    /// Makes room for `n` elements in all. Throws std::bad_alloc (nothing is lost: room added
    /// so far stays), or std::length_error beyond max_size.
    void reserve(Arena& arena, std::size_t n) {
        if (n > max_size) {
            throw std::length_error("TALVEX::Monitor: more checkpoints or messages than it can "
                                    "hold");
        }
        while (m_capacity < n) {
            const std::size_t block = m_capacity / PerBlock;
            const std::size_t page = block / PerPage;
            if (m_pages[page] == nullptr) {
                // A new directory page and its first block in one piece.
                char* both =
                    static_cast<char*>(arena.take(PerPage * sizeof(T*) + PerBlock * sizeof(T)));
                T** dir = reinterpret_cast<T**>(both);
                std::memset(dir, 0, PerPage * sizeof(T*));
                dir[0] = reinterpret_cast<T*>(both + PerPage * sizeof(T*));
                m_pages[page] = dir;
            } else {
                m_pages[page][block % PerPage] = static_cast<T*>(arena.take(PerBlock * sizeof(T)));
            }
            m_capacity += PerBlock;
        }
    }

    /// Appends `value`; room must have been reserved.
    T& push_back(const T& value) noexcept {
        T& slot = (*this)[m_size];
        std::memcpy(static_cast<void*>(&slot), &value, sizeof(T));
        ++m_size;
        return slot;
    }

    void swap(Blocks& other) noexcept {
        for (std::size_t i = 0; i < Pages; ++i) {
            std::swap(m_pages[i], other.m_pages[i]);
        }
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
    }

private:
    T** m_pages[Pages] = {};
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

/// A node of the message trie: 16 slots, each empty (0), an entry (index * 2 + 1) or a child
/// node (index * 2, never the root's 0).
struct TrieNode {
    std::uint32_t slot[16];
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MONITOR_STORAGE_HPP
