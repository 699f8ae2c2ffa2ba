#include "cli/entry.h"

#include <cstdio>
#include <exception>
#include <string_view>

#include "cli/reports.h"
#include "completion/commands.h"
#include "probe/durability_probe.h"
#include "runner/managed_process.h"

namespace kovi {
namespace {

bool is(const std::u16string& argument, std::u16string_view word) {
    return argument.size() == word.size() && std::u16string_view(argument) == word;
}

int dispatch(const std::vector<std::u16string>& argv) {
    const std::size_t count = argv.size();
    if (count == 2 && is(argv[1], u"info")) {
        writeReport(stdout, kInfoReport);
        return 0;
    }
    if (count == 3 && is(argv[1], u"durability-probe")) {
        writeReport(stdout, runDurabilityProbe(argv[2]));
        return 0;
    }
    if (count == 5 && is(argv[1], u"complete")) {
        return completeCommand(argv[2], argv[3], argv[4]);
    }
    if (count == 2 && is(argv[1], u"self-normal-failure")) {
        return selfNormalFailureCommand();
    }
    if (count == 2 && is(argv[1], u"self-terminated")) {
        selfTerminatedCommand();
    }
    if (count >= 7 && is(argv[1], u"run") && is(argv[5], u"--")) {
        const std::vector<std::u16string> child(argv.begin() + 6, argv.end());
        return runManagedProcess(argv[2], argv[3], argv[4], child);
    }
    writeReport(stderr, kUsageText);
    return 64;
}

}  // namespace

int entry(const std::vector<std::u16string>& arguments) {
    try {
        return dispatch(arguments);
    } catch (const std::exception& failure) {
        // The message ends at its first zero byte, as what() reports it.
        writeReport(stderr, formatFailureReport(failure.what()));
        return 1;
    }
}

}  // namespace kovi
