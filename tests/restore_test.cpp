// The built executable end to end: messages byte for byte, exit status, and
// what is on disk afterwards.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/cipher.hpp"
#include "support/facilities.hpp"
#include "support/files.hpp"
#include "support/messages.hpp"
#include "support/process.hpp"

namespace {

// Fixture for runs of the tool in a scratch folder of the test's own. The usual course is
// make_encrypted, then kestrelfix with the same relative name, then expect_restored with the bytes
// that make_encrypted returned.
class Restore : public testing::Test {
protected:
    ScratchDir dir;

    // The working folder is set here whatever options held, so relative names given to the tool
    // and paths built from dir mean the same files. Tests that call run directly do without this.
    RunResult kestrelfix(const std::vector<std::string>& args, RunOptions options = {})
    {
        options.cwd = dir.path();
        return run_kestrelfix(args, options);
    }

    // An encrypted file of plain under name; returns its encrypted content.
    Bytes make_encrypted(const std::string& name, const Bytes& plain) { return write_encrypted(dir / name, plain); }

    // encrypted must be the content from before the run: the backup is the original file under its
    // name with .bak added, byte for byte.
    void expect_restored(const std::string& name, const Bytes& plain, const Bytes& encrypted)
    {
        EXPECT_EQ(read_file(dir / name), plain) << name << ": restored content";
        EXPECT_EQ(read_file(dir / (name + ".bak")), encrypted) << name << ": backup content";
    }
};

#ifdef _WIN32
// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// ahead of any work that Windows cannot do.
#define SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "not on Windows: " << (reason)
#else
#define SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif

// The banner shows the path with links resolved, hence canonical. u8string gives char8_t units in
// UTF-8, which are copied one by one because std::string cannot be made from them directly.
std::string canonical_kestrelfix()
{
    const std::u8string path = fs::canonical(kestrelfix_path()).u8string();
    return std::string(path.begin(), path.end());
}

TEST_F(Restore, WithoutArgumentPrintsTheBannerWithTheExecutablePath)
{
    const RunResult r = kestrelfix({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner(canonical_kestrelfix()));
    EXPECT_EQ(r.err, "");
    // A run without an argument must leave nothing behind in the working folder.
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

TEST_F(Restore, BannerShowsALongExecutablePathWhole)
{
    // A copy of the tool whose path is longer than any first guess at a buffer.
    fs::path folder = dir.path();
    // Four folders of 120 characters add 480 and their separators to the scratch path, while each
    // single name stays within the usual limit of 255.
    for (char c : {'p', 'q', 'r', 's'})
        folder /= std::string(120, c);
    fs::create_directories(folder);
    const fs::path copy = folder / fs::path(kestrelfix_path()).filename();
    fs::copy_file(kestrelfix_path(), copy);
    const std::u8string name = fs::canonical(copy).u8string();
    const std::string expected(name.begin(), name.end());
    ASSERT_GT(expected.size(), 480u);

    RunResult r;
    // A failed start is thrown by run and counts as a limit of the system, not of the tool, so the
    // test is skipped. Wrong output from a copy that did start still fails below.
    try {
        r = run(copy.string(), {});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "the system cannot start a program from so long a path: " << e.what();
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner(expected));
}

TEST_F(Restore, BannerShowsTheExecutableNotTheNameItWasStartedUnder)
{
    SKIP_ON_WINDOWS("symbolic links need a right that users lack");
    const fs::path link = dir / "other-name";
    fs::create_symlink(fs::canonical(kestrelfix_path()), link);
    // run is called directly because the program to start is the link. The tool's own name for
    // itself must then come from the system, not from its first argument.
    const RunResult r = run(link.string(), {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner(canonical_kestrelfix()));
}

TEST_F(Restore, EmptyArgumentVectorPrintsTheBanner)
{
    SKIP_ON_WINDOWS("a process always has a command line");
    if (kestrelfix_wrapper() != nullptr)
        GTEST_SKIP() << "a wrapper cannot start the tool with no argument vector";
    RunOptions options;
    // The tool is started with no arguments at all, not even its own name, so code that reads the
    // first entry unchecked would fail here.
    options.empty_argument_vector = true;
    const RunResult r = kestrelfix({}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner(canonical_kestrelfix()));
    EXPECT_EQ(r.err, "");
}

TEST_F(Restore, FileWithoutTheMarkerIsLeftAlone)
{
    // The last two strings resemble each other but for case, digits and length. All four must be
    // taken as not encrypted, the empty file among them.
    const std::string cases[] = {"", "plain text\n", "Dusklock 00000000003", "dusklock 000000000032 and more"};
    for (const std::string& content : cases) {
        write_file(dir / "file.txt", to_bytes(content));
        const RunResult r = kestrelfix({"file.txt"});
        // An unencrypted file is no failure: the status is 0 and the message goes to standard
        // output.
        EXPECT_EQ(r.status, 0) << content;
        EXPECT_EQ(r.out, console("\n** File <file.txt> not encrypted\n")) << content;
        EXPECT_EQ(r.err, "") << content;
        // The exact listing shows that neither a backup nor a temporary file was left.
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"file.txt"}) << content;
        EXPECT_EQ(read_file(dir / "file.txt"), to_bytes(content)) << content;
    }
}

TEST_F(Restore, RestoresPayloadsAtChunkAndPeriodEdges)
{
    // Around the keystream's period, a chunk and the block the tool reads at once.
    for (const std::size_t size : std::initializer_list<std::size_t>{0, 1, 63, 64, 65, 4095, 4096, 4097, 8192, 8193,
                                                                     131071, 131072, 131073, 266240}) {
        const std::string name = "file-" + std::to_string(size);
        // The size serves as the seed too, so each size has its own content and a failure can be
        // repeated.
        const Bytes plain = random_bytes(size, static_cast<std::uint32_t>(size));
        const Bytes encrypted = make_encrypted(name, plain);
        const RunResult r = kestrelfix({name});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, finished_run(name));
        EXPECT_EQ(r.err, "") << name;
        expect_restored(name, plain, encrypted);
    }
}

TEST_F(Restore, RandomEncryptedBytesDecipherAsTheRecurrenceSays)
{
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        // Enciphering nothing gives what stands before the payload. Random bytes are then appended
        // as if they were ciphertext, so the tool is tested on input that encipher did not produce
        // from a known text.
        Bytes encrypted = encipher({});
        // Three chunks of 4096 and a part of a fourth: 13265 bytes for seed 1, up to 16196 for
        // seed 4. None of the sizes ends on a chunk edge.
        const Bytes payload = random_bytes(3 * 4096 + 977 * seed, seed);
        encrypted.insert(encrypted.end(), payload.begin(), payload.end());
        write_file(dir / "random", encrypted);
        // The backup of the round before would make the rename fail. In the first round there is
        // none, and remove then does nothing.
        fs::remove(dir / "random.bak");

        const RunResult r = kestrelfix({"random"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The expected text comes from the tests' own decipher, since there is no original
        // plaintext to compare with.
        expect_restored("random", decipher(encrypted), encrypted);
    }
}

TEST_F(Restore, BackupNameTakenFailsTheRenameAndChangesNothing)
{
    // Made once for both cases: a failed run must leave it as it was, so the second case also
    // depends on the first having changed nothing.
    const Bytes encrypted = make_encrypted("file", to_bytes("secret"));
    struct Case {
        const char* what;
        void (*make)(const fs::path&);
    };
    const Case cases[] = {
        {"a file", [](const fs::path& p) { write_file(p, to_bytes("earlier backup")); }},
        {"a directory",
         [](const fs::path& p) {
             fs::create_directory(p);
             // The folder is not empty, so a tool that replaced or cleared it would lose this
             // file.
             write_file(p / "inside", to_bytes("kept"));
         }},
    };
    for (const Case& c : cases) {
        // remove_all, because the second case leaves a folder with content, and because nothing is
        // there the first time.
        fs::remove_all(dir / "file.bak");
        c.make(dir / "file.bak");
        const RunResult r = kestrelfix({"file"});
        EXPECT_EQ(r.status, 1) << c.what;
        // The file was recognised as encrypted before the rename was tried, so those lines are
        // already out when the error follows on the other stream.
        EXPECT_EQ(r.out, encrypted_lines("file")) << c.what;
        EXPECT_EQ(r.err, error_line("renaming", "file")) << c.what;
        EXPECT_EQ(read_file(dir / "file"), encrypted) << c.what;
        if (fs::is_directory(dir / "file.bak"))
            EXPECT_EQ(read_file(dir / "file.bak" / "inside"), to_bytes("kept"));
        else
            EXPECT_EQ(read_file(dir / "file.bak"), to_bytes("earlier backup"));
    }
}

TEST_F(Restore, PathThatCannotBeOpenedIsReported)
{
    // A missing file, an empty path and a missing folder all fail at the opening step. The empty
    // path is an argument that is present, so it must give this error and not the banner.
    for (const std::string& path : {std::string("missing"), std::string(""), std::string("no-folder/file")}) {
        const RunResult r = kestrelfix({path});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.out, console("\n")) << path;
        EXPECT_EQ(r.err, error_line("opening", path)) << path;
        // A failed opening must not create the file or its backup.
        EXPECT_TRUE(list_dir(dir.path()).empty()) << path;
    }
}

TEST_F(Restore, OnlyTheFirstArgumentIsUsed)
{
    const Bytes first = make_encrypted("first", to_bytes("one"));
    const Bytes second = make_encrypted("second", to_bytes("two"));
    // The further arguments are a valid encrypted file and something like an option, so acting on
    // either would show in the output or on the disk.
    RunResult r = kestrelfix({"first", "second", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, finished_run("first"));
    EXPECT_EQ(r.err, "");
    expect_restored("first", to_bytes("one"), first);
    EXPECT_EQ(read_file(dir / "second"), second);

    // A first argument that fails must not make the tool go on to the second.
    r = kestrelfix({"missing", "second"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_line("opening", "missing"));
    // second has no backup beside it, so neither run touched it.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"first", "first.bak", "second"}));
}

TEST_F(Restore, NamesAreUsedAndShownExactlyAsGiven)
{
    // The percent signs would be garbled if a name were ever used as a format string. -h and
    // --help must be taken as files, and a name that already ends in .bak gets a second one.
    const std::string names[] = {"name with spaces.txt", "100% %s %n %%.txt",          "-h", "--help", "archive.bak",
                                 "folder/inner file",    "na\u00efve \u6587\u4ef6.txt"};
    fs::create_directory(dir / "folder");
    for (const std::string& name : names) {
        const Bytes plain = to_bytes("content of " + name);
        const Bytes encrypted = make_encrypted(name, plain);
        const RunResult r = kestrelfix({name});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, finished_run(name)) << name;
        EXPECT_EQ(r.err, "") << name;
        expect_restored(name, plain, encrypted);
    }
    EXPECT_TRUE(fs::exists(dir / "archive.bak.bak"));
}

TEST_F(Restore, WildcardsAndControlCharactersInNamesAreLiteral)
{
    SKIP_ON_WINDOWS("file names cannot hold *, ? or control characters");
    // A file that the pattern * would match, if the tool or the way it is started expanded it.
    make_encrypted("other", to_bytes("not to be touched"));
    for (const std::string name : {"star*and?mark[1]", "*", "tab\tand\nnewline"}) {
        const Bytes encrypted = make_encrypted(name, to_bytes(name));
        const RunResult r = kestrelfix({name});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, finished_run(name)) << name;
        expect_restored(name, to_bytes(name), encrypted);
    }
    // This relies on encipher giving the same bytes for the same text each time.
    EXPECT_EQ(read_file(dir / "other"), encipher(to_bytes("not to be touched")));
}

TEST_F(Restore, BackupNameTooLongForTheFilesystemFailsTheRename)
{
    // The name itself fits the usual limit of 255 bytes, so the file can be made and opened. Only
    // the four characters of .bak take it over the limit.
    const std::string name(252, 'n'); // the backup name has 256 characters
    const Bytes encrypted = make_encrypted(name, to_bytes("x"));
    const RunResult r = kestrelfix({name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, encrypted_lines(name));
    EXPECT_EQ(r.err, error_line("renaming", name));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{name});
    EXPECT_EQ(read_file(dir / name), encrypted);
}

// A path past 1,000 characters, relative and whole, with "." and ".." in
// it: restored, and shown as given.  (On Windows past the 260 characters of
// an ordinary path; Wine sets no limit, but takes an extended-length path
// only whole and resolved, which this shows the tool makes.)
TEST_F(Restore, PathsPastAThousandCharactersAreRestored)
{
    // Each level adds 122 characters: a slash, 120 letters and a digit. With "long" before the
    // nine levels and "/file" after them, name has 4 + 9 * 122 + 5 = 1107 characters.
    const std::string level(120, 'y');
    std::string folder = "long";
    for (int depth = 1; depth <= 9; ++depth) {
        folder += "/" + level + std::to_string(depth);
        fs::create_directories(dir / folder);
    }
    const std::string name = folder + "/file";
    // substr(5) drops "long/", so the path enters the first level, leaves it by ".." and enters it
    // again. That folder must exist for the detour to lead anywhere.
    const std::string detour = "long/./" + level + "1/../" + name.substr(5);
    const std::string whole = (dir.path() / fs::u8path(name)).string();
    ASSERT_GT(name.size(), 1000u);
    for (const std::string& given : {name, detour, whole}) {
        // The seed is the length of the path as given, so the three rounds have different content,
        // and a file left from an earlier round could not pass for a restored one.
        const Bytes plain = random_bytes(3000, static_cast<std::uint32_t>(given.size()));
        // The file is always written under name. Only the spelling handed to the tool changes, and
        // the backup must appear in the same place for all three.
        const Bytes encrypted = make_encrypted(name, plain);
        fs::remove(dir / (name + ".bak"));
        const RunResult r = kestrelfix({given});
        EXPECT_EQ(r.status, 0) << given;
        EXPECT_EQ(r.out, finished_run(given)) << given;
        EXPECT_EQ(r.err, "") << given;
        expect_restored(name, plain, encrypted);
    }
}

TEST_F(Restore, BothStreamsInOneLogKeepTheirOrder)
{
    make_encrypted("file", to_bytes("x"));
    write_file(dir / "file.bak", to_bytes("taken"));
    RunOptions options;
    // With this set, r.out holds both streams in the order they were written. Output still held in
    // a buffer when the error line was written would come after it here.
    options.merge_streams = true;
    const RunResult r = kestrelfix({"file"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, encrypted_lines("file") + error_line("renaming", "file"));
}

TEST_F(Restore, BackupKeepsItsAttributesAndTheRestoredFileHasItsBitsLessTheUmask)
{
    SKIP_ON_WINDOWS("files have no permission bits");
#ifndef _WIN32
    // The restored file gets the encrypted file's bits less the umask, as a
    // copy does: a script stays executable, a private file private, and no
    // restored file is ever set-user-ID, set-group-ID or sticky.
    struct Case {
        mode_t encrypted;
        mode_t umask;
        mode_t restored;
    };
    // The restored bits are encrypted & 0777 & ~umask. For 04755 under 022 this drops set-user-ID
    // and leaves 0755; for 0666 under 002 it gives 0664; for 06777 under 0 it gives 0777.
    const Case cases[] = {
        {0600, 022, 0600}, {0640, 022, 0640}, {0644, 022, 0644},  {0666, 022, 0644},  {0755, 022, 0755},
        {0700, 022, 0700}, {0400, 022, 0400}, {04755, 022, 0755}, {02755, 022, 0755}, {01777, 022, 0755},
        {06777, 0, 0777},  {0755, 077, 0700}, {0666, 002, 0664},
    };
    // A year back, so that a time that was kept cannot be confused with one set during the run.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.encrypted << " under umask " << c.umask);
        fs::remove(dir / "file");
        fs::remove(dir / "file.bak");
        const Bytes encrypted = make_encrypted("file", to_bytes("payload"));
        // The mode is set after the content is written, since 0400 would not let its owner write,
        // and chmod is not subject to the test's own umask.
        ASSERT_EQ(chmod((dir / "file").c_str(), c.encrypted), 0);
        // This follows the writing, which would set the time anew.
        fs::last_write_time(dir / "file", old_time);

        RunOptions options;
        options.umask = c.umask;
        const RunResult r = kestrelfix({"file"}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / "file.bak"), encrypted);
        // The backup is the original file renamed, so its time and its full mode must survive, the
        // special bits included.
        EXPECT_EQ(fs::last_write_time(dir / "file.bak"), old_time);
        struct stat st {};
        ASSERT_EQ(stat((dir / "file.bak").c_str(), &st), 0);
        // 07777 leaves out the file type but keeps set-user-ID, set-group-ID and sticky, which
        // 0777 would hide.
        EXPECT_EQ(st.st_mode & 07777, c.encrypted);
        ASSERT_EQ(stat((dir / "file").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.restored);
        EXPECT_GT(fs::last_write_time(dir / "file"), old_time);
    }
#endif
}

TEST_F(Restore, WhatIsNotARegularFileIsNotEncryptedAndNeverRead)
{
    fs::create_directory(dir / "folder");
#ifdef _WIN32
    // A folder, however it is named, and a device: none is a file on a disk.
    for (const std::string name : {"folder", "folder/", "folder\\", "NUL"}) {
        const RunResult r = kestrelfix({name});
        EXPECT_FALSE(r.timed_out) << name;
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, console("\n** File <" + name + "> not encrypted\n")) << name;
        EXPECT_EQ(r.err, "") << name;
    }
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"folder"});

    // A pipe that no one writes: the tool connects to it and reads nothing.
    const std::string pipe = "\\\\.\\pipe\\kestrelfix-test-" + std::to_string(GetCurrentProcessId());
    const std::wstring wide_pipe(pipe.begin(), pipe.end());
    const HANDLE server =
        CreateNamedPipeW(wide_pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const RunResult r = kestrelfix({pipe});
    // The tool has ended by now. The server end has to stay open during the run, or there would be
    // no pipe to connect to.
    CloseHandle(server);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console("\n** File <" + pipe + "> not encrypted\n"));
    EXPECT_EQ(r.err, "");
#else
    // A FIFO that no one writes, a device, a terminal, a folder: none blocks
    // the run, and the terminal does not become the tool's own.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir / "device");
    // A relative link target is resolved from the folder that holds the link, so this leads to the
    // FIFO beside it.
    fs::create_symlink("fifo", dir / "link-to-fifo");
    std::vector<std::string> names{"folder", "folder/", "fifo", "device", "link-to-fifo"};
    // Without a pseudo-terminal the other kinds are still tried, and the
    // test is skipped at the end for the one it could not try.
    const std::string no_terminal = missing_pseudo_terminal();
    // Stays -1 when there is no pseudo-terminal, which tells the code after the loop that there is
    // nothing to close.
    int terminal = -1;
    if (no_terminal.empty()) {
        // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal, 0) << std::strerror(errno);
        ASSERT_EQ(grantpt(terminal), 0);
        ASSERT_EQ(unlockpt(terminal), 0);
        // The link leads to the terminal side. The other side is the descriptor held here, which
        // stays open until the runs are over.
        fs::create_symlink(ptsname(terminal), dir / "terminal");
        names.emplace_back("terminal");
    }
    for (const std::string& name : names) {
        const RunResult r = kestrelfix({name});
        // Opening a FIFO for reading normally waits for a writer, so a tool that did so would run
        // into the time limit.
        EXPECT_FALSE(r.timed_out) << name;
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, console("\n** File <" + name + "> not encrypted\n")) << name;
        EXPECT_EQ(r.err, "") << name;
    }
    if (terminal >= 0)
        close(terminal);
    REQUIRE_FACILITY(no_terminal);
    // The list includes the terminal, so it holds only when one was made. No name with .bak may
    // appear in it.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"device", "fifo", "folder", "link-to-fifo", "terminal"}));
#endif
}

#ifdef _WIN32
// Windows: path forms of its own, names in UTF-16 on disk, share modes, and
// a C runtime that would translate line ends and stop at Ctrl-Z in text mode.

// A file held open by the test, as another program would hold it.
class Held {
public:
    // share says what others may do with the file while this handle is open. Opening can fail
    // without an exception, so users check is_open first.
    Held(const fs::path& path, DWORD access, DWORD share)
        : handle_(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr))
    {
    }
    ~Held()
    {
        if (is_open())
            CloseHandle(handle_);
    }
    // A copy would close the same handle a second time.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

std::string utf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

TEST_F(Restore, WindowsPathFormsAndNamesBeyondTheCodePageAreUsedAsGiven)
{
    fs::create_directory(dir / "sub");
    fs::create_directory(dir / "dossier \u00e9t\u00e9");
    // Each pair holds the argument as the tool gets it and the path under which the test itself
    // finds the same file.
    std::vector<std::pair<std::string, fs::path>> cases = {
        {"sub\\back slash", dir / "sub" / "back slash"},
        {"sub/..\\sub\\mixed", dir / "sub" / "mixed"},
        {"dossier \u00e9t\u00e9\\\u6587\u4ef6", dir / "dossier \u00e9t\u00e9" / fs::u8path("\u6587\u4ef6")},
        {"\U0001F600 beyond the first plane.txt", dir / "\U0001F600 beyond the first plane.txt"},
        {utf8(dir.path() / "absolute"), dir / "absolute"},
    };
    // A drive with no folder: the current folder of that drive.
    if (dir.path().root_name() == fs::path("C:"))
        cases.emplace_back("C:drive relative", dir / "drive relative");
    for (const auto& [name, path] : cases) {
        const Bytes plain = random_bytes(5000, static_cast<std::uint32_t>(name.size()));
        // write_encrypted takes the path itself, since the argument may be a spelling that should
        // be tested in the tool and not in the test's own file handling.
        const Bytes encrypted = write_encrypted(path, plain);
        const RunResult r = kestrelfix({name});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, finished_run(name)) << name;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(read_file(path), plain) << name;
        fs::path backup = path;
        // += adds to the file name, where /= would add a further path component.
        backup += ".bak";
        EXPECT_EQ(read_file(backup), encrypted) << name;
    }
}

TEST_F(Restore, BackupNameTakenInAnotherCaseFailsTheRename)
{
    // Windows names match whatever their case: FILE.BAK is file.bak.
    const Bytes encrypted = make_encrypted("file", to_bytes("secret"));
    write_file(dir / "FILE.BAK", to_bytes("earlier backup"));
    const RunResult r = kestrelfix({"file"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, encrypted_lines("file"));
    EXPECT_EQ(r.err, error_line("renaming", "file"));
    // One .bak entry, still in capitals: the earlier backup was neither replaced nor joined by a
    // second.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"FILE.BAK", "file"}));
    EXPECT_EQ(read_file(dir / "file"), encrypted);
    EXPECT_EQ(read_file(dir / "FILE.BAK"), to_bytes("earlier backup"));
}

TEST_F(Restore, FileThatAnotherProgramHoldsIsLeftAsItIs)
{
    struct Case {
        const char* what;
        DWORD access;
        // What the other program allows. Renaming needs FILE_SHARE_DELETE, which the second case
        // leaves out, so the tool can read the file and recognise it but not rename it.
        DWORD share;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        // No file is read while another program may write it.
        {"open for writing", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, console("\n"),
         error_line("opening", "file")},
        // A program that shares reading but not renaming keeps its name.
        {"open for reading, not to be renamed", GENERIC_READ, FILE_SHARE_READ, encrypted_lines("file"),
         error_line("renaming", "file")},
    };
    for (const Case& c : cases) {
        const Bytes encrypted = make_encrypted("file", to_bytes("secret"));
        {
            // The inner block closes this handle before the checks below read the file and before
            // the next round writes it anew.
            const Held other(dir / "file", c.access, c.share);
            ASSERT_TRUE(other.is_open()) << c.what;
            const RunResult r = kestrelfix({"file"});
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.out, c.out) << c.what;
            EXPECT_EQ(r.err, c.err) << c.what;
        }
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"file"}) << c.what;
        EXPECT_EQ(read_file(dir / "file"), encrypted) << c.what;
    }
}

TEST_F(Restore, LineEndsAndCtrlZInThePayloadAreRestoredWhole)
{
    // Bytes that a text-mode stream would change or stop at, across blocks.
    const std::string unit = std::string("\x1a\r\n\n\r", 5) + std::string(1, '\0') + "\x1a";
    Bytes pattern;
    // Whole units are added until the size passes 2 * 131072 + 5, which gives 262150 bytes. As 7
    // does not divide the block size, the block edges cut the unit at different places.
    while (pattern.size() < 2 * 131072 + 5)
        pattern.insert(pattern.end(), unit.begin(), unit.end());

    const Bytes plain_encrypted = make_encrypted("in the plain", pattern);
    // Here the pattern is the ciphertext, which tests reading in binary mode. In the other file it
    // is the plaintext, which tests writing.
    Bytes stored = encipher({});
    stored.insert(stored.end(), pattern.begin(), pattern.end());
    write_file(dir / "in the stored bytes", stored);

    const std::pair<std::string, Bytes> cases[] = {{"in the plain", plain_encrypted}, {"in the stored bytes", stored}};
    for (const auto& [name, encrypted] : cases) {
        const RunResult r = kestrelfix({name});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, finished_run(name)) << name;
        expect_restored(name, decipher(encrypted), encrypted);
    }
    // A check against the pattern itself, which does not depend on decipher being right.
    EXPECT_EQ(read_file(dir / "in the plain"), pattern);
}

TEST_F(Restore, ReadOnlyFileIsRestored)
{
    // A read-only file may be renamed; its backup stays read-only.
    const Bytes encrypted = make_encrypted("file", to_bytes("payload"));
    // On Windows, taking away the write permissions sets the read-only attribute.
    fs::permissions(dir / "file", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const RunResult r = kestrelfix({"file"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, finished_run("file"));
    expect_restored("file", to_bytes("payload"), encrypted);
    // The attribute went with the renamed file. The restored content checked above shows that it
    // did not hinder the writing of the new one.
    EXPECT_EQ(fs::status(dir / "file.bak").permissions() & fs::perms::owner_write, fs::perms::none);
}

// The restored file is made with the encrypted file's DACL, so that no one
// may read it who could not read that file.  Wine keeps no DACL as such: it
// turns a DACL given into the file's Unix permission bits and shows a DACL
// made of them, so under Wine the DACLs compared are those; the folder
// passes on a wider one (read for everyone), which the test checks first.
// kestrelfix's restored file has the attributes of a new file: the hidden
// one stays with the backup.
TEST_F(Restore, RestoredFileHasTheEncryptedFilesDacl)
{
    const std::string me = user_sid();
    ASSERT_FALSE(me.empty());
    struct Case {
        const char* name;
        std::string dacl; // given to the encrypted file
        DWORD attributes;
    };
    // In these strings D:P is a DACL that takes nothing from the folder, FA grants full access, FR
    // reading, and WD stands for everyone.
    const Case cases[] = {
        {"owner only", "D:P(A;;FA;;;" + me + ")", 0},
        {"read by everyone", "D:P(A;;FA;;;" + me + ")(A;;FR;;;WD)", 0},
        {"hidden", "D:P(A;;FA;;;" + me + ")", FILE_ATTRIBUTE_HIDDEN},
    };
    // A plain new file shows which DACL the folder gives by itself, to be compared with the cases
    // below.
    write_file(dir / "inherited", to_bytes("a new file, as the folder makes it"));
    const std::string inherited = dacl_of(dir / "inherited");
    ASSERT_FALSE(inherited.empty());
    for (const Case& c : cases) {
        const Bytes encrypted = make_encrypted(c.name, to_bytes(std::string("payload of ") + c.name));
        ASSERT_TRUE(set_dacl(dir / c.name, c.dacl)) << c.name;
        const std::wstring path = (dir / c.name).wstring();
        if (c.attributes != 0) {
            ASSERT_NE(SetFileAttributesW(path.c_str(), c.attributes), 0) << c.name;
        }
        // Read back instead of using c.dacl, because the system may show a DACL in another form
        // than the one it was given.
        const std::string wanted = dacl_of(dir / c.name);
        // If a restricted file had the folder's own DACL, a tool that copied nothing would pass
        // too. The case open to everyone is left out, as its DACL may match the folder's.
        if (c.dacl.find(";WD)") == std::string::npos) {
            ASSERT_NE(wanted, inherited) << c.name << ": the folder would give this file the same DACL";
        }

        const RunResult r = kestrelfix({c.name});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, finished_run(c.name)) << c.name;
        expect_restored(c.name, to_bytes(std::string("payload of ") + c.name), encrypted);
        EXPECT_EQ(dacl_of(dir / c.name), wanted) << c.name;
        EXPECT_EQ(dacl_of(dir / (std::string(c.name) + ".bak")), wanted) << c.name;
        EXPECT_EQ(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u) << c.name;
        // attributes is either 0 or the hidden flag, so it can be compared directly with the
        // masked value.
        EXPECT_EQ(GetFileAttributesW((path + L".bak").c_str()) & FILE_ATTRIBUTE_HIDDEN, c.attributes) << c.name;
    }
}

TEST_F(Restore, LinkGivenAsThePathIsRenamedAndItsTargetStaysWhereItIs)
{
    fs::create_directory(dir / "elsewhere");
    const Bytes encrypted = write_encrypted(dir / "elsewhere" / "target", to_bytes("linked"));
    // The C++ library of this toolchain makes no symbolic links on Windows.
    const fs::path target = dir / "elsewhere" / "target";
    // GetFileAttributesW describes the link and not its target, so the reparse point flag tells
    // the two apart. The invalid value has all bits set and must be ruled out first.
    const auto is_link = [](const fs::path& path) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    };
    if (CreateSymbolicLinkW((dir / "link").c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0)
        GTEST_SKIP() << "no symbolic link can be made here (it needs developer mode or a right): error "
                     << GetLastError();
    // Wine's CreateSymbolicLinkW reports success and makes nothing.
    if (!is_link(dir / "link"))
        GTEST_SKIP() << "the system reports a symbolic link made but made none";
    const RunResult r = kestrelfix({"link"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, finished_run("link"));
    // The name that was a link is now a file of its own with the restored content, while link.bak
    // is the link and still leads to the encrypted target.
    EXPECT_EQ(read_file(dir / "link"), to_bytes("linked"));
    EXPECT_FALSE(is_link(dir / "link"));
    EXPECT_TRUE(is_link(dir / "link.bak"));
    // No backup may appear beside the target: the rename concerns the name that was given.
    EXPECT_EQ(list_dir(dir / "elsewhere"), std::vector<std::string>{"target"});
    EXPECT_EQ(read_file(dir / "elsewhere" / "target"), encrypted);
}
#endif

} // namespace

#ifndef _WIN32
// When the lines cannot be written the run fails, with one line that says so,
// but the restore itself goes to its end as it would have.
TEST_F(Restore, StandardOutputThatCannotBeWrittenFailsTheRunAfterTheRestore)
{
    // Writing to /dev/full always fails with ENOSPC, and >&- starts the tool with standard output
    // closed, so that writing gives EBADF.
    const struct {
        const char* redirection;
        const char* reason;
    } cases[] = {
        {">/dev/full", "No space left on device"},
        {">&-", "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        const Bytes plain = random_bytes(5000, 3);
        const Bytes encrypted = make_encrypted("f", plain);
        RunOptions options;
        // run is used here without the fixture's kestrelfix, so the working folder has to be set
        // by hand for f to be found.
        options.cwd = dir.path();
        const RunResult r =
            run("/bin/sh", {"-c", std::string("exec \"$0\" f ") + c.redirection, kestrelfix_path()}, options);
        EXPECT_EQ(r.status, 1) << c.redirection;
        EXPECT_EQ(r.out, "") << c.redirection;
        EXPECT_EQ(r.err, std::string("kestrelfix: error writing standard output: ") + c.reason + "\n") << c.redirection;
        // Only the report of the run failed: the payload and the backup must be as complete as
        // after a run with status 0.
        expect_restored("f", plain, encrypted);
        // Clears the backup name for the second case, whose rename would otherwise fail.
        fs::remove(dir / "f.bak");
    }
}
#endif
