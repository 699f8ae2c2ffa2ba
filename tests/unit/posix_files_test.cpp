// The host build's file calls on real files in a temporary directory: the
// descriptor flags, the sharing locks, and the Win32 codes Windows gives in
// the same situations.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/native_text.h"
#include "platform/win32.h"
#include "tests/support/few_descriptors.h"

extern char** environ;

namespace {

// What every fsync of this test program made durable, by the path of the
// descriptor: the POSIX layer's fsync calls come here, and go on to the
// system's.
std::vector<std::string>& fsynced() {
    static std::vector<std::string> paths;
    return paths;
}

}  // namespace

extern "C" int fsync(int descriptor) {
    std::error_code error;
    fsynced().push_back(
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error).string());
    return static_cast<int>(::syscall(SYS_fsync, descriptor));
}

namespace {

namespace fs = std::filesystem;
using namespace win32;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kWriteFlags = FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL;

class PosixFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kovi-posix-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    static std::u16string wide(const std::string& path) { return platform::bytesToWide(path); }

    static Api& api() { return systemApi(); }

    static HANDLE openWriter(const std::string& path, DWORD disposition = CREATE_ALWAYS,
                             DWORD flags = kWriteFlags) {
        return api().CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, disposition, flags,
                                 nullptr);
    }
    static HANDLE openReader(const std::string& path, DWORD share = kShareAll) {
        return api().CreateFileW(wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    static void put(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // The open flags of the one descriptor of this process that names the path.
    static long descriptorFlags(const std::string& path) {
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (fs::read_symlink(entry.path(), error) != fs::path(path)) continue;
            std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
            std::string line;
            while (std::getline(info, line)) {
                if (line.rfind("flags:", 0) == 0) return std::stol(line.substr(6), nullptr, 8);
            }
        }
        return -1;
    }

    std::string dir_;
};

TEST_F(PosixFiles, WriteThroughIsSynchronousAndNoDescriptorIsInherited) {
    const std::string path = at("f");
    const HANDLE writer = openWriter(path);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const long flags = descriptorFlags(path);
    ASSERT_NE(flags, -1);
    EXPECT_EQ(flags & O_DSYNC, O_DSYNC);
    EXPECT_EQ(flags & O_CLOEXEC, O_CLOEXEC);
    EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
    EXPECT_EQ(flags & O_NONBLOCK, 0);  // used for the open only
    EXPECT_TRUE(api().CloseHandle(writer));

    const HANDLE plain = openWriter(path, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(plain, INVALID_HANDLE_VALUE);
    EXPECT_EQ(descriptorFlags(path) & O_DSYNC, 0);
    EXPECT_TRUE(api().CloseHandle(plain));

    const HANDLE reader = openReader(path);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(descriptorFlags(path) & (O_CLOEXEC | O_ACCMODE | O_NONBLOCK), O_CLOEXEC | O_RDONLY);
    EXPECT_TRUE(api().CloseHandle(reader));
}

TEST_F(PosixFiles, WritesReadsAndSizesAWholeFile) {
    const std::string path = at("f");
    put(path, "an older and longer content");
    const HANDLE writer = openWriter(path);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(api().GetLastError(), ERROR_ALREADY_EXISTS);  // CREATE_ALWAYS over an existing file
    EXPECT_EQ(get(path), "");  // truncated at the open
    DWORD written = 99;
    EXPECT_TRUE(api().WriteFile(writer, "record\n", 7, &written, nullptr));
    EXPECT_EQ(written, 7u);
    EXPECT_TRUE(api().WriteFile(writer, "", 0, &written, nullptr));
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(api().FlushFileBuffers(writer));
    EXPECT_TRUE(api().CloseHandle(writer));
    EXPECT_EQ(get(path), "record\n");

    const HANDLE fresh = openWriter(at("new"));
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    EXPECT_EQ(api().GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(api().CloseHandle(fresh));

    const HANDLE reader = openReader(path);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{-1};
    EXPECT_TRUE(api().GetFileSizeEx(reader, &size));
    EXPECT_EQ(size.QuadPart, 7);
    char buffer[16] = {};
    DWORD read = 99;
    EXPECT_TRUE(api().ReadFile(reader, buffer, sizeof buffer, &read, nullptr));  // stops at the end
    EXPECT_EQ(std::string(buffer, read), "record\n");
    EXPECT_TRUE(api().CloseHandle(reader));
    EXPECT_FALSE(api().CloseHandle(reader));
    EXPECT_EQ(api().GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(PosixFiles, AHandleDoesOnlyWhatItWasOpenedFor) {
    const std::string path = at("f");
    put(path, "content");
    const HANDLE reader = openReader(path);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    DWORD count = 99;
    EXPECT_FALSE(api().WriteFile(reader, "x", 1, &count, nullptr));
    EXPECT_EQ(api().GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(api().FlushFileBuffers(reader));
    EXPECT_EQ(api().GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(api().CloseHandle(reader));

    const HANDLE writer = openWriter(path);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    char byte = 0;
    EXPECT_FALSE(api().ReadFile(writer, &byte, 1, &count, nullptr));
    EXPECT_EQ(api().GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(api().CloseHandle(writer));
}

// Who holds the file, who comes second, and whether the second gets in. A
// refused second open changes nothing: CREATE_ALWAYS must not truncate.
TEST_F(PosixFiles, AFileHeldWithoutSharingRefusesEveryOtherOpenAndChangesNothing) {
    enum Opener { Writer, Reader, NewWriter, Delete };
    struct Case {
        const char* name;
        Opener holder;
        Opener second;
        bool allowed;
    };
    const Case cases[] = {
        {"writer then writer", Writer, Writer, false},
        {"writer then reader", Writer, Reader, false},
        {"writer then delete", Writer, Delete, false},
        {"reader then writer", Reader, Writer, false},
        {"reader then reader", Reader, Reader, true},
        {"reader then delete", Reader, Delete, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = at("held");
        put(path, "the holder's content");
        const HANDLE held = c.holder == Writer ? openWriter(path, OPEN_EXISTING) : openReader(path);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);

        bool got = false;
        if (c.second == Delete) {
            got = api().DeleteFileW(wide(path).c_str()) != FALSE;
        } else {
            const HANDLE second = c.second == Writer ? openWriter(path) : openReader(path);
            got = second != INVALID_HANDLE_VALUE;
            if (got) {
                EXPECT_TRUE(api().CloseHandle(second));
            }
        }
        EXPECT_EQ(got, c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(api().GetLastError(), ERROR_SHARING_VIOLATION);
            EXPECT_EQ(get(path), "the holder's content");
        }
        EXPECT_TRUE(api().CloseHandle(held));
    }
    // Closing releases the file.
    const std::string path = at("held");
    put(path, "x");
    const HANDLE first = openWriter(path);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(api().CloseHandle(first));
    const HANDLE second = openWriter(path);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(api().CloseHandle(second));
}

TEST_F(PosixFiles, FailedOpensGiveTheCodesWindowsGives) {
    put(at("file"), "unchanged");
    fs::create_directory(at("dir"));
    struct Case {
        const char* name;
        std::string path;
        DWORD access;
        DWORD disposition;
        DWORD code;
    };
    const Case cases[] = {
        {"missing file", at("missing"), GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"missing file, relative name", "kovi-surely-missing-file", GENERIC_READ, OPEN_EXISTING,
         ERROR_FILE_NOT_FOUND},
        {"missing file under the root", "/kovi-surely-missing-file", GENERIC_READ, OPEN_EXISTING,
         ERROR_FILE_NOT_FOUND},
        {"missing directory, read", at("nodir/file"), GENERIC_READ, OPEN_EXISTING,
         ERROR_PATH_NOT_FOUND},
        {"missing directory, write", at("nodir/file"), GENERIC_WRITE, CREATE_ALWAYS,
         ERROR_PATH_NOT_FOUND},
        {"missing directories, write", at("a/b/c/file"), GENERIC_WRITE, CREATE_NEW,
         ERROR_PATH_NOT_FOUND},
        {"a file as a directory", at("file/x"), GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"empty name", "", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"directory, read", at("dir"), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"directory, create always", at("dir"), GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"directory, create new", at("dir"), GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
        {"file, create new", at("file"), GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
        // A name to be created that ends in a separator names no file.
        {"new name and a separator", at("new/"), GENERIC_WRITE, CREATE_ALWAYS, ERROR_INVALID_NAME},
        {"new name and a separator, create new", at("new/"), GENERIC_WRITE, CREATE_NEW,
         ERROR_INVALID_NAME},
        {"file and a separator", at("file/"), GENERIC_WRITE, CREATE_ALWAYS, ERROR_INVALID_NAME},
        {"missing directory, a separator at the end", at("nodir/new/"), GENERIC_WRITE,
         CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"directory and a separator", at("dir/"), GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"no such disposition", at("other"), GENERIC_WRITE, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api().SetLastError(0);
        const DWORD share = c.access == GENERIC_READ ? kShareAll : 0;
        EXPECT_EQ(api().CreateFileW(wide(c.path).c_str(), c.access, share, nullptr, c.disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(api().GetLastError(), c.code);
    }
    EXPECT_EQ(get(at("file")), "unchanged");
    EXPECT_FALSE(fs::exists(at("other")));
    EXPECT_FALSE(fs::exists(at("nodir")));
    EXPECT_FALSE(fs::exists(at("new")));
}

// A flush makes the file durable, and for a file the open created also the
// directory entry of its new name, once; opening an existing file does not
// pay for the directory.
TEST_F(PosixFiles, TheFlushOfACreatedFileAlsoMakesItsNameDurable) {
    put(at("existing"), "old content");
    struct Case {
        const char* name;
        DWORD disposition;
        std::vector<std::string> firstFlush;
    };
    const std::string dir = fs::canonical(dir_).string();
    const Case cases[] = {
        {"create new", CREATE_NEW, {dir + "/new", dir}},
        {"create always, a new file", CREATE_ALWAYS, {dir + "/new", dir}},
        {"create always, an existing file", CREATE_ALWAYS, {dir + "/existing"}},
        {"open existing", OPEN_EXISTING, {dir + "/existing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(at("new"));
        const bool creates = c.firstFlush.size() == 2;
        const HANDLE writer = openWriter(at(creates ? "new" : "existing"), c.disposition);
        ASSERT_NE(writer, INVALID_HANDLE_VALUE);
        fsynced().clear();
        EXPECT_TRUE(api().FlushFileBuffers(writer));
        EXPECT_EQ(fsynced(), c.firstFlush);
        fsynced().clear();
        EXPECT_TRUE(api().FlushFileBuffers(writer));
        EXPECT_EQ(fsynced(), std::vector<std::string>{c.firstFlush[0]});
        EXPECT_TRUE(api().CloseHandle(writer));
    }
}

// The directory is had before the file is created: without a descriptor for
// both, the create fails and creates nothing.
TEST_F(PosixFiles, ACreateThatCannotHaveItsDirectoryCreatesNothing) {
    if (testing_support::kSanitizersNeedDescriptors) GTEST_SKIP() << "the sanitizers need descriptors";
    for (const DWORD disposition : {CREATE_NEW, CREATE_ALWAYS}) {
        SCOPED_TRACE(disposition);
        DWORD code = 0;
        {
            testing_support::FewDescriptorsLeft few(1);
            ASSERT_TRUE(few.holding());
            EXPECT_EQ(openWriter(at("new"), disposition), INVALID_HANDLE_VALUE);
            code = api().GetLastError();
        }
        EXPECT_EQ(code, ERROR_TOO_MANY_OPEN_FILES);
        EXPECT_FALSE(fs::exists(at("new")));
    }
    testing_support::FewDescriptorsLeft few(2);
    const HANDLE writer = openWriter(at("new"), CREATE_NEW);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(api().CloseHandle(writer));
}

// Writing over a program that runs is a sharing violation on Windows.
TEST_F(PosixFiles, ARunningProgramCannotBeOpenedForWriting) {
    const std::string program = at("program");
    fs::copy_file("/bin/sleep", program);
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // Busy once the exec has mapped it.
    for (int i = 0; i < 500; ++i) {
        std::error_code error;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == fs::path(program)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto size = fs::file_size(program);
    for (const DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS}) {
        SCOPED_TRACE(disposition);
        EXPECT_EQ(openWriter(program, disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(api().GetLastError(), ERROR_SHARING_VIOLATION);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(fs::file_size(program), size);
}

TEST_F(PosixFiles, DeleteGivesTheCodesWindowsGivesAndRemovesALinkNotItsTarget) {
    fs::create_directory(at("dir"));
    struct Case {
        const char* name;
        std::string path;
        DWORD code;
    };
    const Case cases[] = {
        {"missing file", at("missing"), ERROR_FILE_NOT_FOUND},
        {"missing directory", at("nodir/file"), ERROR_PATH_NOT_FOUND},
        {"directory", at("dir"), ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(api().DeleteFileW(wide(c.path).c_str()));
        EXPECT_EQ(api().GetLastError(), c.code);
    }
    EXPECT_TRUE(fs::is_directory(at("dir")));

    put(at("target"), "kept");
    fs::create_symlink(at("target"), at("link"));
    const HANDLE held = openWriter(at("target"), OPEN_EXISTING);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(api().DeleteFileW(wide(at("link")).c_str()));
    EXPECT_TRUE(api().CloseHandle(held));
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("link"))));
    EXPECT_EQ(get(at("target")), "kept");
    EXPECT_TRUE(api().DeleteFileW(wide(at("target")).c_str()));
    EXPECT_FALSE(fs::exists(at("target")));
}

// Special files at a path: a FIFO (also one with a reader waiting, and one
// reached through a symbolic link), a socket and a device. Each open is
// refused with 5 at once, and the file stays as it was. Should an open block,
// a second thread opens the FIFO's other end after a while, so that the test
// fails instead of hanging.
class PosixSpecialFiles : public PosixFiles {
protected:
    void SetUp() override {
        PosixFiles::SetUp();
        ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0666), 0);
        fs::create_symlink(at("fifo"), at("link-to-fifo"));
        fs::create_symlink("/dev/null", at("link-to-null"));
        socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(socket_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = at("socket");
        ASSERT_LT(name.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
        ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // A device node of our own needs the privilege to make one.
        hasDevice_ = ::mknod(at("device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    }
    void TearDown() override {
        if (socket_ >= 0) ::close(socket_);
        PosixFiles::TearDown();
    }

    std::vector<std::string> specialFiles() const {
        std::vector<std::string> names = {"fifo", "link-to-fifo", "socket", "link-to-null"};
        if (hasDevice_) names.push_back("device");
        return names;
    }

    // The file type at the path itself (not through a link).
    static mode_t typeAt(const std::string& path) {
        struct stat status{};
        return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
    }

    int socket_ = -1;
    bool hasDevice_ = false;
};

TEST_F(PosixSpecialFiles, OpensAreRefusedAtOnceAndChangeNothing) {
    struct Opener {
        const char* name;
        DWORD access;
        DWORD disposition;
        DWORD code;
    };
    const Opener openers[] = {
        {"read", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"write, open existing", GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"write, create always", GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"write, create new", GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
    };
    // A reader already waiting at the FIFO: a writer's open would then succeed.
    const int waitingReader = ::open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(waitingReader, 0);
    for (const bool withReader : {true, false}) {
        if (!withReader) ::close(waitingReader);
        for (const std::string& name : specialFiles()) {
            for (const Opener& o : openers) {
                SCOPED_TRACE(name + ", " + o.name + (withReader ? ", a reader waits" : ""));
                const mode_t before = typeAt(at(name));
                std::atomic<bool> done{false};
                std::thread unblock([&] {
                    for (int i = 0; i < 500 && !done; ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    if (!done) ::close(::open(at("fifo").c_str(), O_RDWR | O_NONBLOCK));
                });
                const DWORD share = o.access == GENERIC_READ ? kShareAll : 0;
                const HANDLE handle = api().CreateFileW(wide(at(name)).c_str(), o.access, share,
                                                        nullptr, o.disposition, kWriteFlags, nullptr);
                const DWORD code = api().GetLastError();
                done = true;
                unblock.join();
                EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
                if (handle != INVALID_HANDLE_VALUE) api().CloseHandle(handle);
                EXPECT_EQ(code, o.code);
                EXPECT_EQ(typeAt(at(name)), before);
            }
        }
    }
    EXPECT_EQ(typeAt("/dev/null"), S_IFCHR);
}

TEST_F(PosixSpecialFiles, DeleteRefusesThemButRemovesALinkToOne) {
    for (const std::string name : {"fifo", "socket", "device"}) {
        if (name == "device" && !hasDevice_) continue;
        SCOPED_TRACE(name);
        const mode_t before = typeAt(at(name));
        EXPECT_FALSE(api().DeleteFileW(wide(at(name)).c_str()));
        EXPECT_EQ(api().GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(typeAt(at(name)), before);
    }
    for (const std::string name : {"link-to-fifo", "link-to-null"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(api().DeleteFileW(wide(at(name)).c_str()));
        EXPECT_EQ(typeAt(at(name)), 0u);
    }
    EXPECT_EQ(typeAt(at("fifo")), S_IFIFO);
    EXPECT_EQ(typeAt("/dev/null"), S_IFCHR);
}

}  // namespace

#endif  // _WIN32
