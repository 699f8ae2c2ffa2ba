// The FAIL report of any byte string is one line, and a strict JSON reader
// reads its error member back as exactly those bytes; the escaped text is one
// to six times as long as the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/reports.h"
#include "fuzz/fuzz_check.h"

namespace {

using fuzzcheck::check;

// A strict reader of one JSON object whose members are all strings, with no
// whitespace between tokens (the program writes none). A string reads back as
// bytes: a raw byte stands for itself (bytes from 0x80 up included, as the
// program passes them through), an escape for the character it names, in
// UTF-8. Anything JSON does not allow makes the read fail.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool object(std::vector<std::pair<std::string, std::string>>& members) {
        if (!take('{')) return false;
        if (take('}')) return atEnd();
        for (;;) {
            std::string key;
            std::string value;
            if (!string(key) || !take(':') || !string(value)) return false;
            members.emplace_back(std::move(key), std::move(value));
            if (take('}')) return atEnd();
            if (!take(',')) return false;
        }
    }

private:
    bool atEnd() const { return pos_ == text_.size(); }

    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool hex4(std::uint32_t& value) {
        if (text_.size() - pos_ < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
            value = value * 16 + digit;
        }
        return true;
    }

    bool string(std::string& out) {
        if (!take('"')) return false;
        for (;;) {
            if (atEnd()) return false;
            const auto c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;  // a raw control character is not JSON
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (atEnd()) return false;
            switch (text_[pos_++]) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t unit = 0;
                    if (!hex4(unit)) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 ||
                            low > 0xDFFF) {
                            return false;
                        }
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        return false;
                    }
                    fuzzcheck::appendUtf8(out, unit);
                    break;
                }
                default: return false;
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);

    const std::string escaped = kovi::escapeJsonString(message);
    check(escaped.size() >= size && escaped.size() <= 6 * size,
          "escaped length is 1 to 6 times the input's");

    const std::string report = kovi::formatFailureReport(message);
    check(!report.empty() && report.back() == '\n', "the report ends in a line feed");
    const std::string_view line = std::string_view(report).substr(0, report.size() - 1);
    check(line.find('\n') == std::string_view::npos && line.find('\r') == std::string_view::npos,
          "the report is one line");

    std::vector<std::pair<std::string, std::string>> members;
    check(Reader(line).object(members), "the report is a JSON object of strings");
    check(members.size() == 3, "the report has three members");
    check(members[0] ==
              std::pair<std::string, std::string>{"profile", "kovi-windows-native-helper/1"},
          "the profile member comes first");
    check(members[1] == std::pair<std::string, std::string>{"status", "FAIL"},
          "the status member is FAIL");
    check(members[2].first == "error", "the error member comes last");
    check(members[2].second == message, "the error member reads back as the message's bytes");
    return 0;
}
