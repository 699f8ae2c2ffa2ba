// determineRunOutcome over arbitrary completion file contents: only the exact
// record of the run's nonce counts, and only with the exit code it agrees
// with; every failure of the read is absorbed; the file is left as it was.
// It runs against the test fake, whose in-memory file holds the content.
//
// Input, in order (missing bytes read as zero):
//   1 byte  control: bits 0-1 the content: 0 free bytes, 1 and 2 the
//           SUCCEEDED or FAILED record between the free bytes, 3 no file;
//           bit 2 set: the exit code is the next 4 bytes, clear: it is the
//           next byte modulo 4 (so that 0 is common); bits 3-5: a failure of
//           the platform: 3 the open, 4 the size query, 5 the read, 6 a short
//           read, 7 the UTF-8 conversion; bits 6-7 both set: the free bytes
//           after the record grow until the content is 1,048,575, 1,048,576
//           or 1,048,577 bytes long (bits 2-3 of the exit code's first byte,
//           modulo 3, pick which), around the read limit.
//   4 bytes exit code (little endian)
//   1 byte  nonce length n in code units, then 2n bytes of code units
//   1 byte  length p of the free bytes before the record, then p bytes;
//           the rest of the input follows the record.
//
// Records that are themselves around the read limit need a nonce of a million
// characters, whose conversion takes a hundred times longer than any other
// input; they are checked once at start-up instead of in the fuzzing loop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/native_text.h"
#include "runner/run_outcome.h"
#include "tests/support/fake_api.h"

namespace {

using fuzzcheck::check;

// The largest completion file that is read: 1 MiB. Written out here, not taken from the
// program, so that a changed limit shows.
constexpr std::size_t kReadLimit = 1048576;

enum class Content { FreeBytes, SucceededRecord, FailedRecord, NoFile };
enum class Failure { None, Open, SizeQuery, Read, ShortRead, Utf8Conversion };

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::string bytes(std::size_t count) {
        std::string out;
        while (count-- > 0 && pos_ < size_) out += static_cast<char>(data_[pos_++]);
        return out;
    }
    std::string rest() { return bytes(size_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The bytes of a nonce in its record on the host build: UTF-8, and for the
// units U+DC80 to U+DCFF (which stand for stray bytes of an argument) the
// byte each stands for. `wellFormed` is false when no argument decodes to the
// text: another unpaired surrogate is in it (`bytes` then holds U+FFFD in its
// place, the record a lenient conversion would make), or the bytes decode to
// other text. Such a nonce has no record, and no content may count for it.
struct NonceBytes {
    std::string bytes;
    bool wellFormed = true;
};

NonceBytes nonceBytes(std::u16string_view text) {
    NonceBytes out;
    auto put = [&out](std::uint32_t c) { fuzzcheck::appendUtf8(out.bytes, c); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint32_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            put(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00u));
            ++i;
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            out.bytes += static_cast<char>(u - 0xDC00);
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            put(0xFFFD);
            out.wellFormed = false;
        } else {
            put(u);
        }
    }
    // Whether the bytes decode back to the text is the POSIX layer's decoding
    // (its own fuzz target checks it against UTF-8).
    if (platform::bytesToWide(out.bytes) != text) out.wellFormed = false;
    return out;
}

// The record of a nonce whose UTF-8 form is given.
std::string record(std::string_view nonceUtf8, std::string_view outcome) {
    return "KOVI_COMPLETE_V1 " + std::string(nonceUtf8) + " " + std::string(outcome) + "\n";
}

// Runs determineRunOutcome on the content (or on no file) with the failure
// and checks its answer against the decision table.
void checkRun(Content kind, const std::string& content, const std::u16string& nonce,
              const std::string& nonceUtf8, std::uint32_t exitCode, Failure failure,
              bool wellFormed = true) {
    const std::u16string path = u"C:\\run\\done.txt";
    fake::FakeApi fakeApi;
    if (kind != Content::NoFile) fakeApi.files[path] = content;
    switch (failure) {
        case Failure::None: break;
        case Failure::Open: fakeApi.failCall("CreateFileW", win32::ERROR_ACCESS_DENIED); break;
        case Failure::SizeQuery:
            fakeApi.failCall("GetFileSizeEx", win32::ERROR_INVALID_HANDLE);
            break;
        case Failure::Read: fakeApi.failCall("ReadFile", win32::ERROR_READ_FAULT); break;
        case Failure::ShortRead: fakeApi.shortTransfer("ReadFile"); break;
        case Failure::Utf8Conversion:
            fakeApi.failCall("WideCharToMultiByte", win32::ERROR_NO_UNICODE_TRANSLATION);
            break;
    }

    kovi::ManagedRunResult result;
    {
        win32::ScopedApi scope(fakeApi);
        result = kovi::determineRunOutcome(path, nonce, exitCode);
    }

    // What the file proves, judged here from the content alone. An empty file
    // is read without a ReadFile call, so a failing read does not touch it.
    const bool readFails =
        failure == Failure::Open || failure == Failure::SizeQuery ||
        failure == Failure::Utf8Conversion ||
        ((failure == Failure::Read || failure == Failure::ShortRead) && !content.empty());
    const bool readable = kind != Content::NoFile && content.size() <= kReadLimit && !readFails;
    const bool succeededRecord =
        readable && wellFormed && content == record(nonceUtf8, "SUCCEEDED");
    const bool failedRecord = readable && wellFormed && content == record(nonceUtf8, "FAILED");
    std::string outcome = "UNKNOWN";
    bool valid = false;
    if (succeededRecord && exitCode == 0) {
        outcome = "SUCCEEDED";
        valid = true;
    } else if (failedRecord && exitCode != 0) {
        outcome = "FAILED";
        valid = true;
    } else if (exitCode == 0) {
        outcome = "SUCCEEDED";
    }

    check(result.exitCode == exitCode, "the exit code is carried unchanged");
    check(result.outcome == outcome, "the outcome follows the decision table");
    check(result.completionValid == valid, "completionValid follows the decision table");
    check(kind == Content::NoFile ? fakeApi.files.empty()
                                  : fakeApi.files.size() == 1 && fakeApi.files[path] == content,
          "the completion file is left as it was");
    check(fakeApi.callsNamed("CreateFileW").size() == 1, "the file is opened once");
    check(fakeApi.callsNamed("WriteFile").empty() && fakeApi.callsNamed("DeleteFileW").empty(),
          "nothing is written or deleted");
    check(fakeApi.everyHandleClosedOnce(), "every handle is closed once");
}

}  // namespace

// Records of 1,048,575, 1,048,576 and 1,048,577 bytes: the first two count,
// the last is over the read limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const std::size_t size : {kReadLimit - 1, kReadLimit, kReadLimit + 1}) {
        for (const std::string_view word : {"SUCCEEDED", "FAILED"}) {
            const std::size_t nonceBytes = size - record("", word).size();
            // U+FF58 is three bytes in UTF-8: fewer code units, less time.
            std::u16string nonce(nonceBytes / 3, u'\uFF58');
            nonce.append(nonceBytes % 3, u'x');
            std::string nonceUtf8;
            for (std::size_t i = 0; i < nonceBytes / 3; ++i) nonceUtf8 += "\xEF\xBD\x98";
            nonceUtf8.append(nonceBytes % 3, 'x');
            const std::string content = record(nonceUtf8, word);
            check(content.size() == size, "the start-up record has its size");
            const Content kind =
                word == "SUCCEEDED" ? Content::SucceededRecord : Content::FailedRecord;
            for (const std::uint32_t exitCode : {0u, 1u}) {
                checkRun(kind, content, nonce, nonceUtf8, exitCode, Failure::None);
            }
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint8_t control = input.byte();
    const auto kind = static_cast<Content>(control & 3u);
    const unsigned failureBits = (control >> 3) & 7u;
    const Failure failure = failureBits < 3 ? Failure::None : static_cast<Failure>(failureBits - 2);
    const bool aroundTheLimit = (control >> 6) == 3u;

    std::uint32_t exitCode = 0;
    for (int i = 0; i < 4; ++i) exitCode |= std::uint32_t{input.byte()} << (8 * i);
    const std::size_t sizePick = ((exitCode >> 2) & 3u) % 3;
    if ((control & 4u) == 0) exitCode &= 3u;

    std::u16string nonce;
    for (unsigned n = input.byte(); n > 0; --n) {
        nonce += static_cast<char16_t>(input.byte() | (input.byte() << 8));
    }
    const NonceBytes stored = nonceBytes(nonce);
    const std::string& nonceUtf8 = stored.bytes;
    const std::string before = input.bytes(input.byte());
    const std::string after = input.rest();

    std::string content = before;
    if (kind == Content::SucceededRecord) content += record(nonceUtf8, "SUCCEEDED");
    if (kind == Content::FailedRecord) content += record(nonceUtf8, "FAILED");
    content += after;
    if (aroundTheLimit && content.size() < kReadLimit - 1 + sizePick) {
        content.resize(kReadLimit - 1 + sizePick, 'x');
    }
    checkRun(kind, content, nonce, nonceUtf8, exitCode, failure, stored.wellFormed);
    return 0;
}
