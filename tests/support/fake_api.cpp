#include "tests/support/fake_api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fake {
namespace {

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::u16string text(const WCHAR* value) { return value == nullptr ? u"<null>" : value; }

HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

}  // namespace

std::string narrow(std::u16string_view value) {
    std::string out;
    for (const char16_t c : value) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out;
}

void FakeApi::failCall(const std::string& name, DWORD code, int occurrence) {
    failures_[name].emplace_back(seen_[name] + occurrence, code);
}

void FakeApi::shortTransfer(const std::string& name, int occurrence) {
    shortTransfers_[name].insert(seen_[name] + occurrence);
}

bool FakeApi::enter(const std::string& name, const std::string& detail, HANDLE handle) {
    calls.push_back(Call{name, detail, handle});
    if (onCall) {
        const Call recorded = calls.back();
        onCall(*this, recorded);
    }
    const int number = ++seen_[name];
    for (const auto& [occurrence, code] : failures_[name]) {
        if (occurrence == number) {
            lastError_ = code;
            return true;
        }
    }
    return false;
}

bool FakeApi::takeShortTransfer(const std::string& name) {
    return shortTransfers_[name].count(seen_[name]) != 0;
}

HANDLE FakeApi::newHandle(Object object) {
    HANDLE handle = reinterpret_cast<HANDLE>(nextHandle_);
    nextHandle_ += 4;
    objects_[handle] = std::move(object);
    closeCounts[handle] = 0;
    return handle;
}

FakeApi::Object* FakeApi::live(HANDLE handle, Kind kind) {
    const auto found = objects_.find(handle);
    if (found == objects_.end() || !found->second.open || found->second.kind != kind) {
        return nullptr;
    }
    return &found->second;
}

std::vector<std::string> FakeApi::callNames() const {
    std::vector<std::string> names;
    for (const Call& call : calls) names.push_back(call.name);
    return names;
}

std::vector<FakeApi::Call> FakeApi::callsNamed(const std::string& name) const {
    std::vector<Call> named;
    for (const Call& call : calls) {
        if (call.name == name) named.push_back(call);
    }
    return named;
}

bool FakeApi::everyHandleClosedOnce() const {
    return std::all_of(closeCounts.begin(), closeCounts.end(),
                       [](const auto& entry) { return entry.second == 1; });
}

HANDLE FakeApi::stdHandle(DWORD which) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x10 + (0u - which)));
}

DWORD FakeApi::GetLastError() { return lastError_; }
void FakeApi::SetLastError(DWORD code) { lastError_ = code; }

HANDLE FakeApi::CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode,
                            void*, DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    const std::u16string path = text(fileName);
    if (enter("CreateFileW", "CreateFileW(" + narrow(path) + ", " + hex(desiredAccess) + ", " +
                                 std::to_string(shareMode) + ", " +
                                 std::to_string(creationDisposition) + ", " +
                                 hex(flagsAndAttributes) + ")")) {
        return INVALID_HANDLE_VALUE;
    }
    for (const auto& [handle, object] : objects_) {
        if (object.open && object.kind == Kind::File && object.path == path &&
            (object.shareMode == 0 || shareMode == 0)) {
            lastError_ = ERROR_SHARING_VIOLATION;
            return INVALID_HANDLE_VALUE;
        }
    }
    if (directories.count(path) != 0 ||
        (readOnlyFiles.count(path) != 0 && (desiredAccess & GENERIC_WRITE) != 0)) {
        lastError_ = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    const bool exists = files.count(path) != 0;
    switch (creationDisposition) {
        case CREATE_NEW:
            if (exists) {
                lastError_ = ERROR_FILE_EXISTS;
                return INVALID_HANDLE_VALUE;
            }
            files[path].clear();
            break;
        case CREATE_ALWAYS:
            lastError_ = exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
            files[path].clear();
            break;
        case OPEN_EXISTING:
            if (!exists) {
                lastError_ = ERROR_FILE_NOT_FOUND;
                return INVALID_HANDLE_VALUE;
            }
            break;
        default:
            lastError_ = ERROR_INVALID_PARAMETER;
            return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = newHandle(Object{Kind::File, path, shareMode, 0, true});
    calls.back().handle = handle;
    return handle;
}

BOOL FakeApi::WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite,
                        DWORD* bytesWritten, void*) {
    if (enter("WriteFile", "WriteFile(" + std::to_string(bytesToWrite) + ")", file)) return FALSE;
    Object* object = live(file, Kind::File);
    if (object == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    DWORD count = bytesToWrite;
    if (takeShortTransfer("WriteFile") && count > 0) --count;
    std::string& content = files[object->path];
    if (content.size() < object->position + count) content.resize(object->position + count);
    std::memcpy(content.data() + object->position, buffer, count);
    object->position += count;
    *bytesWritten = count;
    return TRUE;
}

BOOL FakeApi::FlushFileBuffers(HANDLE file) {
    if (enter("FlushFileBuffers", "FlushFileBuffers", file)) return FALSE;
    if (live(file, Kind::File) == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    return TRUE;
}

BOOL FakeApi::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void*) {
    if (enter("ReadFile", "ReadFile(" + std::to_string(bytesToRead) + ")", file)) return FALSE;
    Object* object = live(file, Kind::File);
    if (object == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    const std::string& content = files[object->path];
    const std::size_t available =
        object->position < content.size() ? content.size() - object->position : 0;
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(bytesToRead, available));
    if (takeShortTransfer("ReadFile") && count > 0) --count;
    std::memcpy(buffer, content.data() + object->position, count);
    object->position += count;
    *bytesRead = count;
    return TRUE;
}

BOOL FakeApi::GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    if (enter("GetFileSizeEx", "GetFileSizeEx", file)) return FALSE;
    Object* object = live(file, Kind::File);
    if (object == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    size->QuadPart = reportedFileSize ? *reportedFileSize
                                      : static_cast<LONGLONG>(files[object->path].size());
    return TRUE;
}

DWORD FakeApi::GetFileType(HANDLE file) {
    if (enter("GetFileType", "GetFileType", file)) return FILE_TYPE_UNKNOWN;
    if (live(file, Kind::File) == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return FILE_TYPE_UNKNOWN;
    }
    lastError_ = ERROR_SUCCESS;
    return fileType;
}

BOOL FakeApi::CloseHandle(HANDLE object) {
    const bool fails = enter("CloseHandle", "CloseHandle", object);
    const auto found = objects_.find(object);
    if (found == objects_.end()) {
        lastError_ = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    ++closeCounts[object];
    if (!found->second.open) {
        lastError_ = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // A failed close still releases the handle, as on Windows.
    found->second.open = false;
    if (fails) return FALSE;
    lastError_ = closeLeavesLastError;
    return TRUE;
}

BOOL FakeApi::DeleteFileW(const WCHAR* fileName) {
    const std::u16string path = text(fileName);
    if (enter("DeleteFileW", "DeleteFileW(" + narrow(path) + ")")) return FALSE;
    if (directories.count(path) != 0 || readOnlyFiles.count(path) != 0) {
        lastError_ = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    if (files.erase(path) == 0) {
        lastError_ = ERROR_FILE_NOT_FOUND;
        return FALSE;
    }
    return TRUE;
}

BOOL FakeApi::MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName,
                          DWORD flags) {
    const std::u16string from = text(existingFileName);
    const std::u16string to = text(newFileName);
    if (enter("MoveFileExW",
              "MoveFileExW(" + narrow(from) + ", " + narrow(to) + ", " + std::to_string(flags) + ")")) {
        return FALSE;
    }
    const auto source = files.find(from);
    if (source == files.end()) {
        lastError_ = ERROR_FILE_NOT_FOUND;
        return FALSE;
    }
    if (files.count(to) != 0 && (flags & MOVEFILE_REPLACE_EXISTING) == 0) {
        lastError_ = ERROR_ALREADY_EXISTS;
        return FALSE;
    }
    std::string content = std::move(source->second);
    files.erase(source);
    files[to] = std::move(content);
    return TRUE;
}

DWORD FakeApi::GetFileAttributesW(const WCHAR* fileName) {
    const std::u16string path = text(fileName);
    if (enter("GetFileAttributesW", "GetFileAttributesW(" + narrow(path) + ")")) {
        return INVALID_FILE_ATTRIBUTES;
    }
    if (directories.count(path) != 0) return FILE_ATTRIBUTE_DIRECTORY;
    if (files.count(path) == 0) {
        lastError_ = ERROR_FILE_NOT_FOUND;
        return INVALID_FILE_ATTRIBUTES;
    }
    return readOnlyFiles.count(path) != 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

DWORD FakeApi::GetFullPathNameW(const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer,
                                WCHAR** filePart) {
    const std::u16string name = text(fileName);
    if (enter("GetFullPathNameW",
              "GetFullPathNameW(" + narrow(name) + ", " + std::to_string(bufferLength) + ")")) {
        return 0;
    }
    // Absolute ("C:\...", "\\server\...") as it stands, anything else under
    // the current directory; "." and ".." are not resolved.
    const bool absolute = (name.size() >= 3 && name[1] == u':' && name[2] == u'\\') ||
                          name.rfind(u"\\\\", 0) == 0;
    const std::u16string full = absolute ? name : currentDirectory + u"\\" + name;
    if (buffer == nullptr || full.size() >= bufferLength) {
        return static_cast<DWORD>(full.size() + 1);
    }
    full.copy(buffer, full.size());
    buffer[full.size()] = u'\0';
    if (filePart != nullptr) *filePart = buffer + (full.find_last_of(u'\\') + 1);
    return static_cast<DWORD>(full.size());
}

int FakeApi::WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wideText,
                                 int wideLength, char* multiByteText, int multiByteSize,
                                 const char* defaultChar, BOOL* usedDefaultChar) {
    if (enter("WideCharToMultiByte", "WideCharToMultiByte(" + std::to_string(codePage) + ", " +
                                         std::to_string(flags) + ", " +
                                         std::to_string(wideLength) + ", " +
                                         std::to_string(multiByteSize) + ")")) {
        return 0;
    }
    // The real conversion of the build's own platform, and the last error it leaves.
    const int answer = systemApi().WideCharToMultiByte(codePage, flags, wideText, wideLength,
                                                       multiByteText, multiByteSize, defaultChar,
                                                       usedDefaultChar);
    if (answer == 0) lastError_ = systemApi().GetLastError();
    return answer;
}

DWORD FakeApi::GetEnvironmentVariableW(const WCHAR* name, WCHAR* buffer, DWORD size) {
    const std::u16string key = text(name);
    if (enter("GetEnvironmentVariableW",
              "GetEnvironmentVariableW(" + narrow(key) + ", " + std::to_string(size) + ")")) {
        return 0;
    }
    const auto found = environment.find(key);
    if (found == environment.end()) {
        lastError_ = ERROR_ENVVAR_NOT_FOUND;
        return 0;
    }
    const std::u16string& value = found->second;
    if (buffer == nullptr || value.size() >= size) return static_cast<DWORD>(value.size() + 1);
    value.copy(buffer, value.size());
    buffer[value.size()] = u'\0';
    return static_cast<DWORD>(value.size());
}

BOOL FakeApi::SetEnvironmentVariableW(const WCHAR* name, const WCHAR* value) {
    const std::u16string key = text(name);
    if (enter("SetEnvironmentVariableW",
              "SetEnvironmentVariableW(" + narrow(key) + ", " + narrow(text(value)) + ")")) {
        return FALSE;
    }
    if (value == nullptr) {
        environment.erase(key);
    } else {
        environment[key] = value;
    }
    return TRUE;
}

DWORD FakeApi::GetModuleFileNameW(HMODULE module, WCHAR* fileName, DWORD size) {
    if (enter("GetModuleFileNameW", "GetModuleFileNameW(" + hex(reinterpret_cast<std::uintptr_t>(module)) +
                                        ", " + std::to_string(size) + ")")) {
        return 0;
    }
    if (moduleFileNameAnswer) {
        const std::size_t count = std::min<std::size_t>(*moduleFileNameAnswer, size);
        for (std::size_t i = 0; i < count; ++i) fileName[i] = u'x';
        return *moduleFileNameAnswer;
    }
    if (modulePath.size() >= size) {
        lastError_ = ERROR_INSUFFICIENT_BUFFER;
        modulePath.copy(fileName, size);
        return size;
    }
    modulePath.copy(fileName, modulePath.size());
    fileName[modulePath.size()] = u'\0';
    return static_cast<DWORD>(modulePath.size());
}

HANDLE FakeApi::GetStdHandle(DWORD which) {
    const auto answer = stdHandleAnswers.find(which);
    HANDLE handle = answer != stdHandleAnswers.end() ? answer->second : stdHandle(which);
    enter("GetStdHandle", "GetStdHandle(" + std::to_string(static_cast<int>(which)) + ")", handle);
    return handle;
}

HANDLE FakeApi::CreateJobObjectW(void*, const WCHAR*) {
    if (enter("CreateJobObjectW", "CreateJobObjectW")) return nullptr;
    HANDLE handle = newHandle(Object{Kind::Job, {}, 0, 0, true});
    calls.back().handle = handle;
    return handle;
}

BOOL FakeApi::SetInformationJobObject(HANDLE job, int infoClass, void* info, DWORD infoLength) {
    if (enter("SetInformationJobObject", "SetInformationJobObject(" + std::to_string(infoClass) +
                                             ", " + std::to_string(infoLength) + ")",
              job)) {
        return FALSE;
    }
    jobInfoClass = infoClass;
    jobLimitsSize = infoLength;
    if (infoLength == sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        std::memcpy(&limits, info, sizeof limits);
        jobLimits = limits;
    }
    return TRUE;
}

BOOL FakeApi::CreateProcessW(const WCHAR* application, WCHAR* line, void*, void*,
                             BOOL inherit, DWORD flags, void* environmentBlock,
                             const WCHAR* directory, STARTUPINFOW* info,
                             PROCESS_INFORMATION* processInformation) {
    commandLine = text(line);
    applicationName.reset();
    if (application != nullptr) applicationName = application;
    creationFlags = flags;
    inheritHandles = inherit;
    if (info != nullptr) startupInfo = *info;
    if (enter("CreateProcessW",
              "CreateProcessW(" + narrow(text(application)) + ", " + narrow(commandLine) + ", " +
                  std::to_string(inherit) + ", " + hex(flags) + ", " +
                  (environmentBlock == nullptr ? "<null>" : "<env>") + ", " +
                  narrow(text(directory)) + ")")) {
        return FALSE;
    }
    processInformation->hProcess = newHandle(Object{Kind::Process, {}, 0, 0, true});
    processInformation->hThread = newHandle(Object{Kind::Thread, {}, 0, 0, true});
    processInformation->dwProcessId = 4242;
    processInformation->dwThreadId = 4243;
    return TRUE;
}

BOOL FakeApi::AssignProcessToJobObject(HANDLE job, HANDLE process) {
    if (enter("AssignProcessToJobObject", "AssignProcessToJobObject", process)) return FALSE;
    if (live(job, Kind::Job) == nullptr || live(process, Kind::Process) == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    return TRUE;
}

BOOL FakeApi::TerminateJobObject(HANDLE job, UINT exitCode) {
    if (enter("TerminateJobObject", "TerminateJobObject(" + std::to_string(exitCode) + ")", job)) {
        return FALSE;
    }
    if (live(job, Kind::Job) == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    return TRUE;
}

BOOL FakeApi::QueryInformationJobObject(HANDLE job, int infoClass, void* info, DWORD infoLength,
                                        DWORD* returnLength) {
    if (enter("QueryInformationJobObject", "QueryInformationJobObject(" +
                                               std::to_string(infoClass) + ", " +
                                               std::to_string(infoLength) + ")",
              job)) {
        return FALSE;
    }
    if (live(job, Kind::Job) == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (infoClass != JobObjectBasicAccountingInformation ||
        infoLength != sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION)) {
        lastError_ = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    accounting.TotalProcesses = 1;
    accounting.ActiveProcesses = activeProcesses(++jobQueries_);
    std::memcpy(info, &accounting, sizeof accounting);
    if (returnLength != nullptr) *returnLength = sizeof accounting;
    return TRUE;
}

DWORD FakeApi::ResumeThread(HANDLE thread) {
    if (enter("ResumeThread", "ResumeThread", thread)) return RESUME_THREAD_FAILED;
    if (live(thread, Kind::Thread) == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return RESUME_THREAD_FAILED;
    }
    return 1;
}

DWORD FakeApi::WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    if (enter("WaitForSingleObject", "WaitForSingleObject(" + hex(milliseconds) + ")", object)) {
        return WAIT_FAILED;
    }
    if (live(object, Kind::Process) == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
    }
    if (child && !childRan_) {
        childRan_ = true;
        child(*this);
    }
    return WAIT_OBJECT_0;
}

BOOL FakeApi::GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    if (enter("GetExitCodeProcess", "GetExitCodeProcess", process)) return FALSE;
    if (live(process, Kind::Process) == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    *exitCode = childExitCode;
    return TRUE;
}

BOOL FakeApi::TerminateProcess(HANDLE process, UINT exitCode) {
    if (enter("TerminateProcess", "TerminateProcess(" + std::to_string(exitCode) + ")", process)) {
        return FALSE;
    }
    if (process == kCurrentProcess) {
        if (!terminateSelfReturns) throw ProcessExit{exitCode};
        return TRUE;
    }
    if (live(process, Kind::Process) == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    return TRUE;
}

HANDLE FakeApi::GetCurrentProcess() {
    enter("GetCurrentProcess", "GetCurrentProcess", kCurrentProcess);
    return kCurrentProcess;
}

void FakeApi::ExitProcess(UINT exitCode) {
    enter("ExitProcess", "ExitProcess(" + std::to_string(exitCode) + ")");
    throw ProcessExit{exitCode};
}

BOOL FakeApi::DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                              HANDLE* targetHandle, DWORD desiredAccess, BOOL inheritHandle,
                              DWORD options) {
    if (enter("DuplicateHandle", "DuplicateHandle(" + std::to_string(desiredAccess) + ", " +
                                     std::to_string(inheritHandle) + ", " +
                                     std::to_string(options) + ")",
              sourceHandle)) {
        return FALSE;
    }
    if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess ||
        sourceHandle == nullptr || sourceHandle == INVALID_HANDLE_VALUE) {
        lastError_ = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    *targetHandle = newHandle(Object{Kind::Duplicate, {}, 0, 0, true});
    duplicates[*targetHandle] = sourceHandle;
    return TRUE;
}

void FakeApi::Sleep(DWORD milliseconds) {
    enter("Sleep", "Sleep(" + std::to_string(milliseconds) + ")");
    tickCount += milliseconds;
}

BOOL FakeApi::SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    if (enter("SetConsoleCtrlHandler",
              std::string("SetConsoleCtrlHandler(") + (handler == nullptr ? "<null>" : "<handler>") +
                  ", " + std::to_string(add) + ")")) {
        return FALSE;
    }
    if (add) {
        ctrlHandlers.push_back(handler);
        return TRUE;
    }
    const auto found = std::find(ctrlHandlers.rbegin(), ctrlHandlers.rend(), handler);
    if (found == ctrlHandlers.rend()) {
        lastError_ = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    ctrlHandlers.erase(std::next(found).base());
    return TRUE;
}

DWORD FakeApi::GetConsoleProcessList(DWORD* processList, DWORD processCount) {
    if (enter("GetConsoleProcessList",
              "GetConsoleProcessList(" + std::to_string(processCount) + ")")) {
        return 0;
    }
    if (consoleProcesses == 0) {
        lastError_ = ERROR_INVALID_HANDLE;
        return 0;
    }
    if (consoleProcesses <= processCount) {
        for (DWORD i = 0; i < consoleProcesses; ++i) processList[i] = processId + i;
    }
    return consoleProcesses;
}

namespace {

// Copies a path out as the Win32 calls do: its length when it fits with its
// NUL, otherwise the size that it needs.
DWORD answerPath(const std::u16string& path, WCHAR* buffer, DWORD size) {
    if (buffer == nullptr || path.size() >= size) return static_cast<DWORD>(path.size() + 1);
    path.copy(buffer, path.size());
    buffer[path.size()] = u'\0';
    return static_cast<DWORD>(path.size());
}

}  // namespace

UINT FakeApi::GetSystemDirectoryW(WCHAR* buffer, UINT size) {
    if (enter("GetSystemDirectoryW", "GetSystemDirectoryW(" + std::to_string(size) + ")")) {
        return 0;
    }
    return answerPath(systemDirectory, buffer, size);
}

UINT FakeApi::GetWindowsDirectoryW(WCHAR* buffer, UINT size) {
    if (enter("GetWindowsDirectoryW", "GetWindowsDirectoryW(" + std::to_string(size) + ")")) {
        return 0;
    }
    return answerPath(windowsDirectory, buffer, size);
}

DWORD FakeApi::SearchPathW(const WCHAR* path, const WCHAR* fileName, const WCHAR* extension,
                           DWORD bufferLength, WCHAR* buffer, WCHAR** filePart) {
    const std::u16string name = text(fileName);
    if (enter("SearchPathW", "SearchPathW(" + narrow(text(path)) + ", " + narrow(name) + ", " +
                                 narrow(text(extension)) + ")")) {
        return 0;
    }
    std::u16string wanted = name;
    const std::size_t lastSlash = name.find_last_of(u"\\/");
    const std::size_t lastDot = name.find_last_of(u'.');
    if (extension != nullptr && (lastDot == std::u16string::npos ||
                                 (lastSlash != std::u16string::npos && lastDot < lastSlash))) {
        wanted += extension;
    }
    std::vector<std::u16string> candidates;
    const bool absolute = (wanted.size() >= 2 && wanted[1] == u':') ||
                          (!wanted.empty() && (wanted[0] == u'\\' || wanted[0] == u'/'));
    if (absolute || path == nullptr) {
        candidates.push_back(wanted);
    } else {
        std::u16string_view rest = path;
        while (true) {
            const std::size_t end = std::min(rest.find(u';'), rest.size());
            std::u16string directory(rest.substr(0, end));
            if (directory == u".") directory = currentDirectory;
            if (!directory.empty()) {
                if (directory.back() != u'\\') directory += u'\\';
                candidates.push_back(directory + wanted);
            }
            if (end == rest.size()) break;
            rest.remove_prefix(end + 1);
        }
    }
    for (const std::u16string& candidate : candidates) {
        if (files.count(candidate) == 0) continue;
        const DWORD answer = answerPath(candidate, buffer, bufferLength);
        if (filePart != nullptr && answer < bufferLength) {
            *filePart = buffer + (candidate.find_last_of(u'\\') + 1);
        }
        return answer;
    }
    lastError_ = ERROR_FILE_NOT_FOUND;
    return 0;
}

ULONGLONG FakeApi::GetTickCount64() {
    enter("GetTickCount64", "GetTickCount64");
    return tickCount;
}

DWORD FakeApi::GetCurrentProcessId() {
    enter("GetCurrentProcessId", "GetCurrentProcessId");
    return processId;
}

}  // namespace fake
