#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaly {

// `it++` for a forward iterator that defines `++it`.
template <class Iterator>
struct PostfixIncrement {
    Iterator operator++(int) {
        auto& self = static_cast<Iterator&>(*this);
        Iterator before = self;
        ++self;
        return before;
    }
};

// XML fragments the model does not hold, each with the place it stood, so a save writes
// them back where they were.
//
// Every entry of a file written by common tools carries a few small fragments, and a large
// database holds hundreds of thousands of entries: the fragments of one owner are packed in
// a single buffer (none while there are none), read through views. The buffer is zeroed
// before it is freed, as fragments may hold values the file protected.
class OpaqueXMLNodes {
public:
    // One fragment as a plain value, for adding fragments and for comparing in tests.
    struct Node {
        // Element names between the owner's element and the fragment's parent.
        std::vector<std::string> path;
        // How many modelled siblings came before the fragment.
        std::int64_t insertionIndex = 0;
        // One complete element.
        std::string xml;

        // The name of the fragment's element; none for closing tags, comments,
        // declarations, processing instructions and text that does not start with "<".
        static std::optional<std::string> elementName(std::string_view xml);

        bool operator==(const Node&) const = default;
    };

    // The path of a stored fragment: its element names, read in place.
    class Path {
    public:
        class const_iterator : public PostfixIncrement<const_iterator> {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = std::string_view;
            using difference_type = std::ptrdiff_t;
            using pointer = const std::string_view*;
            using reference = std::string_view;

            const_iterator() = default;
            std::string_view operator*() const;
            const_iterator& operator++();
            using PostfixIncrement<const_iterator>::operator++;
            bool operator==(const const_iterator& other) const { return at_ == other.at_; }

        private:
            friend class Path;
            explicit const_iterator(const unsigned char* at) : at_(at) {}
            const unsigned char* at_ = nullptr;
        };

        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        const_iterator begin() const { return const_iterator(first_); }
        const_iterator end() const { return const_iterator(end_); }
        std::vector<std::string> toVector() const;

        bool operator==(const Path& other) const;
        bool operator==(const std::vector<std::string>& other) const;

    private:
        friend class OpaqueXMLNodes;
        const unsigned char* first_ = nullptr;
        const unsigned char* end_ = nullptr;
        std::size_t count_ = 0;
    };

    // One stored fragment, valid while its store is unchanged.
    struct View {
        Path path;
        std::int64_t insertionIndex = 0;
        std::string_view xml;

        Node node() const { return {path.toVector(), insertionIndex, std::string(xml)}; }
        bool operator==(const View& other) const {
            return insertionIndex == other.insertionIndex && path == other.path && xml == other.xml;
        }
        bool operator==(const Node& other) const {
            return insertionIndex == other.insertionIndex && path == other.path && xml == other.xml;
        }
    };

    class const_iterator : public PostfixIncrement<const_iterator> {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = View;
        using difference_type = std::ptrdiff_t;
        using pointer = const View*;
        using reference = const View&;

        const_iterator() = default;
        const View& operator*() const { return view_; }
        const View* operator->() const { return &view_; }
        const_iterator& operator++();
        using PostfixIncrement<const_iterator>::operator++;
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

    private:
        friend class OpaqueXMLNodes;
        const_iterator(const unsigned char* at, const unsigned char* end);
        void decode();
        const unsigned char* at_ = nullptr;
        const unsigned char* next_ = nullptr;
        const unsigned char* end_ = nullptr;
        View view_;
    };

    OpaqueXMLNodes() noexcept = default;
    OpaqueXMLNodes(std::initializer_list<Node> nodes);
    explicit OpaqueXMLNodes(const std::vector<Node>& nodes);
    OpaqueXMLNodes(const OpaqueXMLNodes& other);
    OpaqueXMLNodes(OpaqueXMLNodes&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    OpaqueXMLNodes& operator=(const OpaqueXMLNodes& other);
    OpaqueXMLNodes& operator=(OpaqueXMLNodes&& other) noexcept;
    ~OpaqueXMLNodes();

    bool empty() const { return block_ == nullptr || block_->count == 0; }
    std::size_t size() const { return block_ ? block_->count : 0; }
    const_iterator begin() const;
    const_iterator end() const;
    // The fragment at a stored position, found by walking from the first; throws
    // std::out_of_range past the end.
    View at(std::size_t position) const;
    View operator[](std::size_t position) const { return at(position); }
    // Copies of every fragment, in stored order.
    std::vector<Node> nodes() const;

    // Adds a fragment after every stored one. Room grows geometrically, so a reader that
    // adds fragments one by one calls `shrinkToFit` once when the owner is complete. Throws
    // std::length_error when the store would pass 4 GiB.
    void append(std::span<const std::string_view> path, std::int64_t index, std::string_view xml);
    void append(const Node& node);
    void shrinkToFit();
    // Puts `xml` in place of the text of the fragment at a stored position.
    void replaceXML(std::size_t position, std::string_view xml);

    // The fragments at exactly this path and position, in stored order.
    std::vector<std::string> nodesAtPathAndIndex(const std::vector<std::string>& path,
                                                 std::int64_t index) const;
    // The largest position at exactly this path; 0 when there is none.
    std::int64_t maxInsertionIndex(const std::vector<std::string>& path) const;
    // Whether any fragment stands at exactly this path.
    bool hasFragmentsAt(const std::vector<std::string>& path) const;
    // Drops every direct-child fragment whose element is `name`.
    void removeTopLevelElements(std::string_view name);

    // Equal when the same fragments stand in the same order.
    bool operator==(const OpaqueXMLNodes& other) const;
    std::size_t hash() const noexcept;

private:
    // The packed fragments follow the header: per fragment the insertion index, the path's
    // component count, each component and the xml, each number as a variable-length
    // integer. A text is either its length and bytes, or the code of a constant text that
    // common tools write in every entry, kept in static storage. A text that has a code is
    // always stored by its code: one encoding per fragment keeps equality a comparison of
    // bytes.
    struct Block {
        std::uint32_t count;
        std::uint32_t size;
        std::uint32_t capacity;
        unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
        const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(this + 1); }
    };

    // The header's fields bound what one store holds.
    static constexpr std::size_t maxPackedBytes = UINT32_MAX;

    static Block* allocate(std::size_t capacity);
    static void release(Block* block) noexcept;
    // Makes room for `extra` more bytes, keeping what is stored.
    void reserveMore(std::size_t extra);
    void resize(std::size_t capacity);

    Block* block_ = nullptr;
};

}  // namespace tessaly

template <>
struct std::hash<tessaly::OpaqueXMLNodes::Node> {
    std::size_t operator()(const tessaly::OpaqueXMLNodes::Node& node) const noexcept;
};
template <>
struct std::hash<tessaly::OpaqueXMLNodes> {
    std::size_t operator()(const tessaly::OpaqueXMLNodes& nodes) const noexcept { return nodes.hash(); }
};
