// Argument lists for round-trip tests of the command line: seeded, so every
// run checks the same lists, and built from the characters that matter to
// the splitting rules.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace testing_support {

inline std::vector<std::vector<std::u16string>> randomArgumentLists(int count, unsigned seed) {
    static const char16_t kAlphabet[] = {u'a',    u'Z',    u' ',    u'\t',   u'\n',   u'\v',
                                         u'"',    u'\\',   u'\\',   u'\\',   u'\r',   u'\f',
                                         u'*',    u'?',    u'-',    u'\u00e9', u'\u00a0', 0xD83D,
                                         0xDE00, 0xDC80, 0xFFFF, u'%',    u'&',    u'^'};
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kAlphabet) - 1);
    std::uniform_int_distribution<int> length(0, 9);
    std::uniform_int_distribution<int> arguments(0, 6);

    std::vector<std::vector<std::u16string>> lists;
    for (int n = 0; n < count; ++n) {
        std::vector<std::u16string> list;
        // The program name: the first token has no escapes, so it may not
        // hold a double quote nor end in a backslash (no file name does).
        std::u16string program = u"p";
        for (int i = length(random); i > 0; --i) {
            const char16_t c = kAlphabet[pick(random)];
            if (c != u'"') program += c;
        }
        while (program.back() == u'\\') program.pop_back();
        list.push_back(program);
        for (int a = arguments(random); a > 0; --a) {
            std::u16string argument;
            for (int i = length(random); i > 0; --i) argument += kAlphabet[pick(random)];
            list.push_back(argument);
        }
        lists.push_back(list);
    }
    return lists;
}

}  // namespace testing_support
