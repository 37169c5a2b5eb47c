// What a property list expands to, found without building it. libplist copies an
// object once for every reference to it, recurses once per level of nesting (and frees
// the same way), and asserts on a zero character in a binary string: a list is measured
// here first, the way libplist would read it, and refused before it gets there.
#include "platform/files/PropertyBounds.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>

namespace tb::platform {
namespace {

uint64_t bigEndian(const uint8_t* p, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// The object table of a binary property list, checked to lie inside the data.
struct BinaryList {
    const Bytes& data;
    size_t offsetSize = 0, refSize = 0, end = 0;
    uint64_t count = 0, top = 0, table = 0;

    bool read() {
        constexpr size_t header = 8, trailer = 32;
        if (data.size() < header + trailer) return false;
        const uint8_t* t = data.data() + data.size() - trailer;
        offsetSize = t[6];
        refSize = t[7];
        count = bigEndian(t + 8, 8);
        top = bigEndian(t + 16, 8);
        table = bigEndian(t + 24, 8);
        end = data.size() - trailer;
        return offsetSize >= 1 && offsetSize <= 8 && refSize >= 1 && refSize <= 8 && table <= end &&
               count <= (end - table) / offsetSize && top < count;
    }
    // An object's kind (high nibble), its length and where its content starts.
    struct Object {
        uint8_t kind;
        uint64_t length, start;
    };
    std::optional<Object> object(uint64_t index) const {
        const uint64_t at = bigEndian(data.data() + table + index * offsetSize, offsetSize);
        if (at >= end) return std::nullopt;
        const uint8_t marker = data[at];
        Object o{uint8_t(marker >> 4), uint64_t(marker & 0xf), at + 1};
        if (o.length == 0xf && (o.kind == 0x4 || o.kind == 0x5 || o.kind == 0x6 || isContainer(o))) {
            if (o.start >= end || (data[o.start] >> 4) != 0x1) return std::nullopt;
            const size_t bytes = size_t(1) << (data[o.start] & 0xf);
            if (bytes > 8 || o.start + 1 + bytes > end) return std::nullopt;
            o.length = bigEndian(data.data() + o.start + 1, bytes);
            o.start += 1 + bytes;
        }
        return o;
    }
    static bool isContainer(const Object& o) { return o.kind == 0xa || o.kind == 0xc || o.kind == 0xd; }
    // The references of an array or set, or of a dictionary (its keys, then its values).
    std::optional<uint64_t> references(const Object& o) const {
        const uint64_t refs = o.kind == 0xd ? 2 * o.length : o.length;
        if (o.length > end || refs > (end - o.start) / refSize) return std::nullopt;
        return refs;
    }
    uint64_t reference(const Object& o, uint64_t r) const {
        return bigEndian(data.data() + o.start + r * refSize, refSize);
    }
};

// The UTF-8 length libplist gives a UTF-16 string: four bytes for a pair of surrogates,
// at most three for any other unit.
uint64_t utf8Length(const uint8_t* units, uint64_t count) {
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const unsigned unit = unsigned(units[2 * i]) << 8 | units[2 * i + 1];
        const auto next = [&] { return unsigned(units[2 * i + 2]) << 8 | units[2 * i + 3]; };
        if (unit < 0x80) bytes += 1;
        else if (unit < 0x800) bytes += 2;
        else if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < count && next() >= 0xdc00 && next() < 0xe000) {
            bytes += 4;
            ++i;
        } else bytes += 3;
    }
    return bytes;
}

// The bytes a string or data object holds once read; nothing for a string with a zero
// character or content past the data. `left` is what may still be looked at.
std::optional<uint64_t> leafBytes(const BinaryList& list, const BinaryList::Object& o, uint64_t left) {
    if (o.kind != 0x4 && o.kind != 0x5 && o.kind != 0x6) return 0;
    const uint64_t width = o.kind == 0x6 ? 2 : 1;
    // Every kind reads into at least one byte per unit.
    if (o.length > left || o.length > (list.end - o.start) / width) return std::nullopt;
    const uint8_t* content = list.data.data() + o.start;
    if (o.kind == 0x4) return o.length;
    for (uint64_t c = 0; c < o.length; ++c)
        if (content[c * width] == 0 && (width == 1 || content[c * width + 1] == 0)) return std::nullopt;
    return o.kind == 0x6 ? utf8Length(content, o.length) : o.length;
}

// Every object reached from the top, each distinct one looked at once: a post-order
// walk without recursion whose totals per object are kept, so that a shared object is
// counted as often as it is referred to but walked only once. A cycle, nesting deeper
// than maximumNesting or a total above maximumExtent refuses the list. What the
// distinct objects hold together is part of what the top reaches, so bounding it
// bounds the work as well.
std::optional<PropertyExtent> binaryExtent(const Bytes& data) {
    BinaryList list{data};
    // Writers keep only objects that are reached, each at least once.
    if (!list.read() || list.count > maximumExtent.objects) return std::nullopt;
    enum : uint8_t { unseen, open, done };
    // Totals stay below twice the limit before the walk gives up: 32 bits hold them.
    struct Reached {
        uint32_t objects = 0, bytes = 0;
        uint16_t depth = 0;
        uint8_t mark = unseen;
    };
    std::vector<Reached> reached(size_t(list.count));
    struct Frame {
        uint64_t index;
        BinaryList::Object object;
        uint64_t refs, next = 0;
        PropertyExtent sum;
        uint16_t deepest = 0;
    };
    std::vector<Frame> stack;
    uint64_t referencesRead = 0, bytesRead = 0;

    const auto fits = [](const PropertyExtent& e) {
        return e.objects <= maximumExtent.objects && e.bytes <= maximumExtent.bytes;
    };
    // Adds a finished object to the container that refers to it.
    const auto count = [&](const Reached& child) {
        Frame& parent = stack.back();
        parent.sum.objects += child.objects;
        parent.sum.bytes += child.bytes;
        parent.deepest = std::max(parent.deepest, child.depth);
        return fits(parent.sum);
    };
    // Opens a container, or finishes anything else at once.
    const auto enter = [&](uint64_t index) {
        const auto o = list.object(index);
        if (!o) return false;
        Reached& r = reached[size_t(index)];
        if (BinaryList::isContainer(*o)) {
            const auto refs = list.references(*o);
            if (!refs || stack.size() == size_t(maximumNesting)) return false;
            r.mark = open;
            stack.push_back({index, *o, *refs, 0, {}, 0});
            return true;
        }
        const auto bytes = leafBytes(list, *o, maximumExtent.bytes - bytesRead);
        if (!bytes) return false;
        if ((bytesRead += *bytes) > maximumExtent.bytes) return false;
        r = {1, uint32_t(*bytes), 0, done};
        return true;
    };

    if (!enter(list.top)) return std::nullopt;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next < frame.refs) {
            const uint64_t child = list.reference(frame.object, frame.next++);
            if (child >= list.count || ++referencesRead >= maximumExtent.objects) return std::nullopt;
            Reached& r = reached[size_t(child)];
            if (r.mark == open) return std::nullopt;  // a cycle
            if (r.mark == unseen && !enter(child)) return std::nullopt;
            if (r.mark == done && !count(r)) return std::nullopt;
            continue;
        }
        const PropertyExtent total{frame.sum.objects + 1, frame.sum.bytes};
        const int depth = frame.deepest + 1;
        Reached& r = reached[size_t(frame.index)];
        stack.pop_back();
        if (depth > maximumNesting || !fits(total)) return std::nullopt;
        r = {uint32_t(total.objects), uint32_t(total.bytes), uint16_t(depth), done};
        if (!stack.empty() && !count(r)) return std::nullopt;
    }
    const Reached& top = reached[size_t(list.top)];
    return PropertyExtent{top.objects, top.bytes};
}

// The elements and the nesting of arrays and dictionaries in an XML list, found the
// way libplist's reader takes its text apart: it skips processing instructions and
// document types (with double quotes hiding their ends), comments and CDATA sections;
// a tag's name ends at white space, '<' or '>', the tag at the next '<' or '>' outside
// double quotes, and it is empty when a '/' comes right before the '>'. Where
// libplist would stop with an error the count may stop too, as nothing after it is
// read.
class XmlText {
public:
    explicit XmlText(const Bytes& data) : text_(reinterpret_cast<const char*>(data.data()), data.size()) {}

    std::optional<PropertyExtent> extent() const {
        uint64_t elements = 0;
        int depth = 0;
        for (size_t at = text_.find('<'); at < text_.size(); at = text_.find('<', at)) {
            const std::string_view rest = text_.substr(at);
            if (rest.starts_with("<?")) at = past(at + 1, "?>", true);  // "<?>" is one too
            else if (rest.starts_with("<!--")) at = past(at + 4, "-->", false);
            else if (rest.starts_with("<![CDATA[")) at = past(at + 9, "]]>", false);
            else if (rest.starts_with("<!DOCTYPE")) {
                const size_t stop = findAny(at + 9, "[>", true);
                at = stop == none ? none : text_[stop] == '>' ? stop + 1 : past(stop, "]>", true);
            } else if (rest.starts_with("<!")) break;
            else {
                const size_t nameEnd = findAny(at + 1, " \r\n\t<>", false);
                const size_t close = nameEnd == none || text_[nameEnd] == '>' ? nameEnd : findAny(nameEnd, "<>", true);
                if (close == none || text_[close] != '>') break;
                const bool empty = text_[close - 1] == '/';
                std::string_view tag = text_.substr(at + 1, nameEnd - at - 1);
                if (empty && nameEnd == close) tag.remove_suffix(1);  // "<array/>"
                if (!tag.starts_with('/') && tag != "plist" && ++elements > maximumExtent.objects) return std::nullopt;
                if (!empty && (tag == "array" || tag == "dict")) ++depth;
                if (tag == "/array" || tag == "/dict") --depth;
                if (depth > maximumNesting) return std::nullopt;
                at = close + 1;
            }
        }
        return PropertyExtent{elements, text_.size()};
    }

private:
    static constexpr size_t none = std::string_view::npos;

    // Passes over a double-quoted run from its opening quote; false when it has no end.
    bool skipQuoted(size_t& at) const {
        at = text_.find('"', at + 1);
        return at != none;
    }
    size_t findAny(size_t at, std::string_view chars, bool quotes) const {
        for (; at < text_.size(); ++at) {
            if (quotes && text_[at] == '"' && !skipQuoted(at)) return none;
            if (chars.find(text_[at]) != none) return at;
        }
        return none;
    }
    size_t past(size_t at, std::string_view end, bool quotes) const {
        for (; at < text_.size(); ++at) {
            if (text_.substr(at, end.size()) == end) return at + end.size();
            if (quotes && text_[at] == '"' && !skipQuoted(at)) return none;
        }
        return none;
    }

    std::string_view text_;
};

bool validUtf8WithoutZeros(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = uint8_t(s[i]);
        if (c == 0) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        const size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (length == 0 || c > 0xf4 || i + length > s.size()) return false;
        uint32_t point = c & (0x3f >> (length - 1));
        for (size_t k = 1; k < length; ++k) {
            const auto cont = uint8_t(s[i + k]);
            if ((cont & 0xc0) != 0x80) return false;
            point = point << 6 | (cont & 0x3f);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < least[length] || point > 0x10ffff || (point >= 0xd800 && point < 0xe000)) return false;
        i += length;
    }
    return true;
}

}  // namespace

std::optional<PropertyExtent> propertyListExtent(const Bytes& data) {
    // libplist takes the length of a list in 32 bits.
    if (data.size() > UINT32_MAX) return std::nullopt;
    static constexpr char binaryMagic[] = "bplist00";
    if (data.size() >= 8 && std::equal(binaryMagic, binaryMagic + 8, data.begin())) return binaryExtent(data);
    // An XML list's strings and data are no longer than its text.
    if (data.size() > maximumExtent.bytes) return std::nullopt;
    return XmlText(data).extent();
}

std::optional<PropertyExtent> writableExtent(const Property& root) {
    PropertyExtent extent;
    bool writable = true;
    const auto text = [&](const std::string& s) {
        writable = writable && validUtf8WithoutZeros(s);
        extent.bytes += s.size();
        extent.objects += 1;
    };
    // Stops descending past maximumNesting, which the reader refuses anyway.
    const auto walk = [&](const auto& self, const Property& p, int depth) -> void {
        if (!writable) return;
        if (const auto* s = p.get<std::string>()) return text(*s);
        extent.objects += 1;
        if (const auto* d = p.get<Bytes>()) extent.bytes += d->size();
        // libplist takes a date as whole seconds (32 bits) and microseconds.
        if (const auto* date = p.get<PropertyDate>())
            writable = writable && std::isfinite(date->secondsSince2001) &&
                       std::floor(date->secondsSince2001) >= INT32_MIN && std::floor(date->secondsSince2001) <= INT32_MAX;
        const auto* array = p.get<PropertyArray>();
        const auto* dict = p.get<PropertyDict>();
        if ((array || dict) && depth == maximumNesting) writable = false;
        if (array)
            for (const Property& item : *array) self(self, item, depth + 1);
        if (dict)
            for (const auto& [key, item] : *dict) {
                text(key);
                self(self, item, depth + 1);
            }
        writable = writable && extent.objects <= maximumExtent.objects && extent.bytes <= maximumExtent.bytes;
    };
    walk(walk, root, 0);
    if (!writable) return std::nullopt;
    return extent;
}

}  // namespace tb::platform
