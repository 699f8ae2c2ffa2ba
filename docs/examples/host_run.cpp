// A host tool that runs one child under kovi-native-helper and reads how it ended.
//
//   host_run <helper> <work directory> <program> [arguments...]
//
// It picks a fresh nonce, starts `<helper> run <result> <completion> <nonce> -- <program>
// [arguments...]` with the result and completion files in the work directory, and prints
// one line: "outcome SUCCEEDED, exit code 0, completion proven" (or "not proven").
// Exit code: 0 when the child succeeded and proved it, 1 for any other outcome, 2 when the
// helper failed (its error is printed), 3 for a wrong command line of this example.
//
// Builds on Windows (the helper's home) and on POSIX systems (the helper's host build).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

// 128 bits from the operating system's random generator, as 32 hex digits: unpredictable
// and new for every run, so no completion record left by another run can count.
std::string newNonce() {
    unsigned char bytes[16];
#ifdef _WIN32
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        throw std::runtime_error("BCryptGenRandom failed");
#else
    if (getentropy(bytes, sizeof bytes) != 0) throw std::runtime_error("getentropy failed");
#endif
    std::string hex;
    for (const unsigned char b : bytes) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

#ifdef _WIN32
// What went wrong, with the Win32 error code the failed call left.
std::runtime_error win32Error(const std::string& what) {
    return std::runtime_error(what + ": Win32 error " + std::to_string(GetLastError()));
}

// One argument of a Windows command line, quoted so that the standard splitting rules give
// it back unchanged (backslashes are literal except before a double quote).
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Starts the program with its standard error going to errorFile; returns its exit code.
std::uint32_t startAndWait(const std::vector<std::filesystem::path>& argv, const std::filesystem::path& errorFile) {
    std::wstring commandLine;
    for (const auto& argument : argv) commandLine += (commandLine.empty() ? L"" : L" ") + quoted(argument.wstring());
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE error = CreateFileW(errorFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (error == INVALID_HANDLE_VALUE) throw win32Error("cannot create " + errorFile.string());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = error;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    const DWORD startError = GetLastError();
    CloseHandle(error);
    if (!started) {
        SetLastError(startError);
        throw win32Error("cannot start " + argv[0].string());
    }
    CloseHandle(process.hThread);
    DWORD exitCode = 0;
    const bool ok = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    if (!ok) throw win32Error("cannot wait for the helper");
    return exitCode;
}
#else
std::uint32_t startAndWait(const std::vector<std::filesystem::path>& argv, const std::filesystem::path& errorFile) {
    std::vector<std::string> arguments(argv.begin(), argv.end());
    std::vector<char*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const int error = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (error < 0) throw std::runtime_error("cannot create " + errorFile.string() + ": " + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, error, 2);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(error);
    if (failed != 0) throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(failed));
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        throw std::runtime_error(std::string("cannot wait for the helper: ") + std::strerror(errno));
    return WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 255u;
}
#endif

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct RunResult {
    std::uint32_t exitCode = 0;
    std::string outcome;
    bool completionValid = false;
};

// The result line has one fixed shape, so its pieces can be matched without a JSON parser.
// Anything else is refused.
std::optional<RunResult> parseResultLine(const std::string& line) {
    const std::string head = R"({"profile":"kovi-windows-managed-process/1","exitCode":)";
    if (line.compare(0, head.size(), head) != 0) return std::nullopt;
    std::size_t at = head.size();
    RunResult result;
    std::uint64_t code = 0;
    const std::size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' && at - digits < 10)
        code = code * 10 + static_cast<unsigned>(line[at++] - '0');
    if (at == digits || code > 0xFFFFFFFFu) return std::nullopt;
    result.exitCode = static_cast<std::uint32_t>(code);
    for (const char* outcome : {"SUCCEEDED", "FAILED", "UNKNOWN"}) {
        const std::string piece = std::string(R"(,"outcome":")") + outcome + R"(","completionValid":)";
        if (line.compare(at, piece.size(), piece) == 0) {
            result.outcome = outcome;
            at += piece.size();
            break;
        }
    }
    if (result.outcome.empty()) return std::nullopt;
    const std::string rest = line.substr(at);
    if (rest != "true}\n" && rest != "false}\n") return std::nullopt;
    result.completionValid = rest == "true}\n";
    return result;
}

// The helper's FAIL report is the last line it writes to standard error (the child's own
// output, which shares the stream, has all come before it). Its error text is a JSON
// string whose escapes are \" \\ \b \f \n \r \t and \u00XX; every other byte stands
// for itself (UTF-8 or not).
std::optional<std::string> failureMessage(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::string line = text.substr(text.find_last_of('\n') + 1);
    const std::string head = R"({"profile":"kovi-windows-native-helper/1","status":"FAIL","error":")";
    if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 2 ||
        line.compare(line.size() - 2, 2, "\"}") != 0)
        return std::nullopt;
    std::string message;
    for (std::size_t i = head.size(); i < line.size() - 2; ++i) {
        if (line[i] != '\\') {
            message += line[i];
            continue;
        }
        if (++i == line.size() - 2) return std::nullopt;
        switch (line[i]) {
            case 'b': message += '\b'; break;
            case 'f': message += '\f'; break;
            case 'n': message += '\n'; break;
            case 'r': message += '\r'; break;
            case 't': message += '\t'; break;
            case 'u':
                if (i + 4 >= line.size() - 2) return std::nullopt;
                message += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
                i += 4;
                break;
            default: message += line[i];  // \" and \\ .
        }
    }
    return message;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: host_run <helper> <work directory> <program> [arguments...]\n");
        return 3;
    }
    try {
        const std::filesystem::path work = std::filesystem::absolute(argv[2]);
        const std::filesystem::path result = work / "result.json";
        const std::filesystem::path completion = work / "completion.txt";
        const std::filesystem::path errors = work / "helper-errors.txt";
        std::vector<std::filesystem::path> command{argv[1], "run", result, completion, newNonce(), "--"};
        command.insert(command.end(), argv + 3, argv + argc);

        const std::uint32_t helperExitCode = startAndWait(command, errors);
        if (helperExitCode != 0) {
            // 1: the run failed and the helper said why in its FAIL report; 64: it did not
            // accept the command line. The result file is untouched either way.
            const auto message = failureMessage(readFile(errors));
            std::printf("helper failed with exit code %u: %s\n", static_cast<unsigned>(helperExitCode),
                        message ? message->c_str() : "(no FAIL report)");
            return 2;
        }
        const auto parsed = parseResultLine(readFile(result));
        if (!parsed) {
            std::printf("helper wrote an unexpected result file\n");
            return 2;
        }
        std::printf("outcome %s, exit code %u, completion %s\n", parsed->outcome.c_str(),
                    static_cast<unsigned>(parsed->exitCode), parsed->completionValid ? "proven" : "not proven");
        return parsed->outcome == "SUCCEEDED" && parsed->completionValid ? 0 : 1;
    } catch (const std::exception& e) {
        std::printf("host_run: %s\n", e.what());
        return 2;
    }
}
