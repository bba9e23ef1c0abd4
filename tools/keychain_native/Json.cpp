/*
 * Reads bytes into a tree of Values by recursive descent. Parse sets a Reader over the caller's
 * bytes, and value looks at one byte to choose the method for what follows. These methods share
 * pos_, which only moves forward; a failure returns false through all of them, so a half-built
 * tree never reaches the caller. Strings are stored as UTF-16, and the Values wipe their text when
 * they are destroyed.
 */
#include "Json.h"

#include "Utf.h"

#include <cstdlib>
#include <string>

namespace halvo::keychain::json {

// Member names are plain Text with no Value around them, so they are wiped here. Nested Values
// wipe themselves when the two containers destroy them.
Value::~Value() {
    Wipe(string);
    for (auto& member : members)
        Wipe(member.first);
}

// Runs to the end instead of returning at the first match, which is what lets a later duplicate
// win: {"op":"get","op":"set"} gives "set". A Value that is not an object has no members and gives
// null. The pointer leads into this Value and must not outlive it.
const Value* Value::find(std::u16string_view key) const {
    const Value* found = nullptr;
    for (const auto& [name, value] : members)
        if (name == key) found = &value;
    return found;
}

namespace {

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> text) : text_(text) {}

    std::optional<Value> document() {
        Value v;
        skipSpace();
        if (!value(v, 0)) return std::nullopt;
        skipSpace();
        // Only space may follow the value. In "1 2" the reader stands at the 2 here, short of the
        // end, and the text is refused.
        if (pos_ != text_.size()) return std::nullopt;
        return v;
    }

private:
    std::span<const std::uint8_t> text_;
    std::size_t pos_ = 0;

    bool atEnd() const { return pos_ >= text_.size(); }
    // The end of the text is -1, which no byte can equal, so callers compare the result without a
    // test for the end.
    int peek() const { return atEnd() ? -1 : text_[pos_]; }

    void skipSpace() {
        while (!atEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                            text_[pos_] == '\r'))
            ++pos_;
    }

    bool literal(std::string_view word) {
        // value has already seen a byte at pos_, so the subtraction cannot wrap. What follows the
        // word is left to the caller: "truex" fails there, at the x.
        if (text_.size() - pos_ < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (text_[pos_ + i] != static_cast<std::uint8_t>(word[i])) return false;
        pos_ += word.size();
        return true;
    }

    bool value(Value& out, int depth) {
        switch (peek()) {
        case '{':
            // Only objects and arrays add to the depth. The outermost one has depth 1, so 512
            // nested levels are read and the 513th is refused.
            return object(out, depth + 1);
        case '[':
            return array(out, depth + 1);
        case '"':
            out.type = Type::String;
            return string(out.string);
        case 't':
            out.type = Type::Boolean;
            out.boolean = true;
            return literal("true");
        case 'f':
            out.type = Type::Boolean;
            return literal("false");
        case 'n':
            out.type = Type::Null;
            return literal("null");
        // Whatever else comes, the end of the text included, goes to number, which refuses it
        // unless it starts with a minus or a digit.
        default:
            out.type = Type::Number;
            return number(out.number);
        }
    }

    bool object(Value& out, int depth) {
        if (depth > kMaxDepth) return false;
        out.type = Type::Object;
        ++pos_;
        skipSpace();
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            // This also refuses a trailing comma: after the comma in {"a":1,} a quote must follow.
            if (peek() != '"') return false;
            // The reference stays good while the member is read, as nested objects grow their own
            // vectors and this one grows only on the next round.
            auto& member = out.members.emplace_back();
            if (!string(member.first)) return false;
            skipSpace();
            if (peek() != ':') return false;
            ++pos_;
            skipSpace();
            if (!value(member.second, depth)) return false;
            skipSpace();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() != '}') return false;
            ++pos_;
            return true;
        }
    }

    bool array(Value& out, int depth) {
        if (depth > kMaxDepth) return false;
        out.type = Type::Array;
        ++pos_;
        skipSpace();
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            // In "[1,]" the bracket after the comma is taken for a number and refused, so a
            // trailing comma fails here too.
            if (!value(out.array.emplace_back(), depth)) return false;
            skipSpace();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() != ']') return false;
            ++pos_;
            return true;
        }
    }

    static int hexDigit(int c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool escape(Text& out) {
        int c = peek();
        // At the end of the text c is -1 and the default case ends the parse, so the position past
        // the end is never read.
        ++pos_;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out.push_back(static_cast<char16_t>(c));
            return true;
        case 'b':
            out.push_back(u'\b');
            return true;
        case 'f':
            out.push_back(u'\f');
            return true;
        case 'n':
            out.push_back(u'\n');
            return true;
        case 'r':
            out.push_back(u'\r');
            return true;
        case 't':
            out.push_back(u'\t');
            return true;
        case 'u': {
            unsigned unit = 0;
            for (int i = 0; i < 4; ++i) {
                int d = hexDigit(peek());
                if (d < 0) return false;
                unit = unit * 16 + static_cast<unsigned>(d);
                ++pos_;
            }
            // Kept as the single code unit it names, paired or not.
            out.push_back(static_cast<char16_t>(unit));
            return true;
        }
        default:
            return false;
        }
    }

    bool utf8(Text& out) {
        char32_t cp;
        std::size_t length = DecodeUtf8(text_.subspan(pos_), cp);
        if (length == 0) return false;
        pos_ += length;
        if (cp >= 0x10000) {
            // Splits the point into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D
            // give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        return true;
    }

    bool string(Text& out) {
        ++pos_; // opening quote
        for (;;) {
            int c = peek();
            if (c < 0x20) // end of text or an unescaped control character
                return false;
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                ++pos_;
                if (!escape(out)) return false;
            } else if (!utf8(out)) {
                return false;
            }
        }
    }

    static bool isDigit(int c) { return c >= '0' && c <= '9'; }

    bool number(double& out) {
        std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        // A leading zero stands alone: "01" reads as 0 and leaves the 1, which the caller refuses
        // as it expects a separator or the end.
        if (peek() == '0') {
            ++pos_;
        } else if (isDigit(peek())) {
            while (isDigit(peek()))
                ++pos_;
        } else {
            return false;
        }
        if (peek() == '.') {
            ++pos_;
            if (!isDigit(peek())) return false;
            while (isDigit(peek()))
                ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!isDigit(peek())) return false;
            while (isDigit(peek()))
                ++pos_;
        }
        // The grammar above admits only what strtod reads the same in every locale
        // the broker runs in (it never changes the C locale).
        std::string token(text_.begin() + static_cast<std::ptrdiff_t>(start),
                          text_.begin() + static_cast<std::ptrdiff_t>(pos_));
        // strtod needs a terminating zero, which the span does not promise, hence the copy. A
        // number too large is not refused but becomes infinity, so users of it must check the
        // range.
        out = std::strtod(token.c_str(), nullptr);
        return true;
    }
};

} // namespace

// The tree holds its own copies of the strings, so the bytes may be freed once this returns.
std::optional<Value> Parse(std::span<const std::uint8_t> text) {
    return Reader(text).document();
}

} // namespace halvo::keychain::json
